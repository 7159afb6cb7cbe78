#include "tui/keys.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrune::tui {
namespace {

std::vector<KeyEvent> DecodeAll(const std::vector<std::string>& pieces, bool flush = true) {
  ByteKeyDecoder d;
  std::deque<KeyEvent> out;
  for (const auto& p : pieces) d.Feed(p, &out);
  if (flush) d.Flush(&out);
  return {out.begin(), out.end()};
}

KeyEvent C(const std::string& s) { return KeyEvent{Key::kChar, s}; }
KeyEvent K(Key k) { return KeyEvent{k, {}}; }

TEST(ByteKeys, SequencesControlsAndText) {
  struct Case {
    std::string bytes;
    std::vector<KeyEvent> want;
  };
  const std::vector<Case> cases = {
      {"a한", {C("a"), C("한")}},
      {"\r", {K(Key::kEnter)}},
      {"\n", {K(Key::kNewline)}},
      {"\x7f\x08", {K(Key::kBackspace), K(Key::kBackspace)}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {K(Key::kUp), K(Key::kDown), K(Key::kRight), K(Key::kLeft)}},
      {"\x1bOA\x1bOH\x1bOF", {K(Key::kUp), K(Key::kHome), K(Key::kEnd)}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
       {K(Key::kHome), K(Key::kEnd), K(Key::kHome), K(Key::kEnd), K(Key::kHome), K(Key::kEnd)}},
      {"\x1b[3~\x1b[5~\x1b[6~", {K(Key::kDelete), K(Key::kPageUp), K(Key::kPageDown)}},
      {"\x1b[1;5C\x1b[1;5D\x1b[1;3C\x1b[1;2C", {K(Key::kWordRight), K(Key::kWordLeft), K(Key::kWordRight), K(Key::kRight)}},
      {"\x1b" "b\x1b" "f\x1b\x7f\x1b\r", {K(Key::kWordLeft), K(Key::kWordRight), K(Key::kDeleteWordBack), K(Key::kNewline)}},
      {"\x03\x04\x01\x05\x0b\x15\x17\x0c",
       {K(Key::kInterrupt), K(Key::kEndOfInput), K(Key::kHome), K(Key::kEnd), K(Key::kKillToEnd), K(Key::kKillToStart),
        K(Key::kDeleteWordBack), K(Key::kClearScreen)}},
      // Focus reports, mouse-less unknown sequences and stray bytes are dropped.
      {"\x1b[I\x1b[Ox\x1b[99z\xff", {C("x")}},
      {"\x1b[Z", {K(Key::kBackTab)}},
      // A lone Escape, and Escape followed by an ordinary key.
      {"\x1b", {K(Key::kEscape)}},
      {"\x1bq", {K(Key::kEscape), C("q")}},
      {"\x1b\x1b[A", {K(Key::kEscape), K(Key::kUp)}},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeAll({c.bytes}), c.want) << "bytes: " << c.bytes.size();
}

TEST(ByteKeys, PiecesSplitAnywhereWaitForTheirRest) {
  // A sequence and a Hangul syllable cut between reads come out whole, without a flush.
  EXPECT_EQ(DecodeAll({"\x1b", "[", "1;5", "C", "\xED\x95", "\x9C"}, false), (std::vector<KeyEvent>{K(Key::kWordRight), C("한")}));
  // Held back until the flush, then an Escape (the wait ran out).
  ByteKeyDecoder d;
  std::deque<KeyEvent> out;
  d.Feed("\x1b", &out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(d.Pending());
  d.Flush(&out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], K(Key::kEscape));
  EXPECT_FALSE(d.Pending());
}

TEST(ByteKeys, LineFeedEndsALineWhenInputIsNotATerminal) {
  ByteKeyDecoder d;
  d.SetLineFeedIsEnter(true);
  std::deque<KeyEvent> out;
  d.Feed("a\nb\r\n", &out);
  EXPECT_EQ(std::vector<KeyEvent>(out.begin(), out.end()),
            (std::vector<KeyEvent>{C("a"), K(Key::kEnter), C("b"), K(Key::kEnter)}));
}

TEST(ByteKeys, BracketedPasteIsOneEventWhateverItHolds) {
  // Line breaks, an escape byte and a Hangul character split across pieces stay in the paste.
  auto got = DecodeAll({"x\x1b[200~첫 줄\r\n\r", "\n둘\x1b[A\xEC", "\x85\x8B\x1b[20", "1~y"}, false);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], C("x"));
  EXPECT_EQ(got[1], (KeyEvent{Key::kPaste, "첫 줄\r\n\r\n둘\x1b[A셋"}));
  EXPECT_EQ(got[2], C("y"));
}

platform::ConsoleKeyRecord Rec(std::uint16_t vk, char16_t ch, bool down = true, std::uint32_t ctrl = 0,
                               std::uint16_t repeat = 1) {
  platform::ConsoleKeyRecord r;
  r.virtual_key = vk;
  r.ch = ch;
  r.key_down = down;
  r.control_state = ctrl;
  r.repeat = repeat;
  return r;
}

TEST(RecordKeys, KeyRecordsBecomeTheSameKeys) {
  RecordKeyDecoder d;
  std::deque<KeyEvent> out;
  std::vector<platform::ConsoleKeyRecord> recs = {
      Rec(0x41, u'a'),
      Rec(0x41, u'a', false),                 // key-up: dropped
      Rec(0, u'한'),                          // an IME character comes without a key code
      Rec(0x10, 0, true, 0x10),               // Shift alone: dropped
      Rec(0x26, 0), Rec(0x21, 0), Rec(0x2E, 0),
      Rec(0x25, 0, true, 0x8),                // Ctrl+Left
      Rec(0x0D, u'\r'), Rec(0x0D, u'\r', true, 0x10),  // Enter, Shift+Enter
      Rec(0x08, 0x08), Rec(0x1B, 0x1B),
      Rec(0x43, 0x03, true, 0x8),             // Ctrl+C
      Rec(0x5A, 0x1A, true, 0x8),             // Ctrl+Z
      Rec(0x42, u'b', true, 0, 3),            // repeat count 3
  };
  platform::ConsoleKeyRecord focus;
  focus.event_type = 0x10;
  recs.insert(recs.begin() + 1, focus);
  for (const auto& r : recs) d.Feed(r, &out);
  std::vector<KeyEvent> want = {C("a"),          C("한"),          K(Key::kUp),      K(Key::kPageUp),
                                K(Key::kDelete), K(Key::kWordLeft), K(Key::kEnter),   K(Key::kNewline),
                                K(Key::kBackspace), K(Key::kEscape), K(Key::kInterrupt), K(Key::kEndOfInput),
                                C("b"),          C("b"),            C("b")};
  EXPECT_EQ(std::vector<KeyEvent>(out.begin(), out.end()), want);
}

TEST(RecordKeys, SurrogatePairsJoinAcrossRecords) {
  RecordKeyDecoder d;
  std::deque<KeyEvent> out;
  // U+1F600 arrives as two records; a key-up between them does not break the pair.
  d.Feed(Rec(0, 0xD83D), &out);
  d.Feed(Rec(0, 0xD83D, false), &out);
  d.Feed(Rec(0, 0xDE00), &out);
  // A low half alone is dropped; a high half followed by an ordinary character is dropped.
  d.Feed(Rec(0, 0xDE00), &out);
  d.Feed(Rec(0, 0xD83D), &out);
  d.Feed(Rec(0x41, u'a'), &out);
  EXPECT_EQ(std::vector<KeyEvent>(out.begin(), out.end()), (std::vector<KeyEvent>{C("😀"), C("a")}));
}

}  // namespace
}  // namespace tavrune::tui
