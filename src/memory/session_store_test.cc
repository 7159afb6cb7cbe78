/*
 * Exercises the session store through its public calls, inside the temporary home and project
 * folders that MemoryTest sets up for each test. The tests cover saving twice and reloading, the
 * rules for ids, sources and titles, load errors, and the order and filtering of listing and
 * search. WriteSession places hand-made files in the fixture's sessions() folder, which the tests
 * treat as the store's folder. A last test checks that ScanSessionFile and DecodeSessionFile
 * accept and reject the same JSON documents, and that they agree on turns and created_at.
 */
#include "memory/session_store.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/json.h"
#include "memory/session_scan.h"
#include "memory/test_helpers.h"
#include "testing/regex_matchers.h"

namespace tavrune::memory {
namespace {

using ::testing::ElementsAre;

// Builds a JSON array of {"role", "content"} objects in the given order. An empty list gives an
// empty array, which Save still accepts.
core::Json Conversation(std::vector<std::pair<std::string, std::string>> msgs) {
  core::Json out = core::Json::array();
  for (auto& [role, content] : msgs) out.push_back({{"role", role}, {"content", content}});
  return out;
}

// Reduces a listing to its ids, so that ElementsAre checks both membership and order.
std::vector<std::string> Ids(const std::vector<SessionMeta>& list) {
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m.id);
  return ids;
}

// Adds WriteSession to the fixture, which writes a session file without going through Save.
class SessionStoreTest : public testing::MemoryTest {
 protected:
  // A session file written by hand, as another version or a client might have left it.
  void WriteSession(const std::string& id, const std::string& source, const std::string& title,
                    const std::string& updated_at, const core::Json& messages) {
    // created_at and turns are fixed whatever the messages hold. The listing tests depend only on
    // updated_at and source.
    core::Json meta = {{"id", id}, {"title", title}, {"created_at", "2024-01-01T00:00:00Z"},
                       {"updated_at", updated_at}, {"turns", 1}};
    // Leaving "source" out makes the store fall back to SourceFromID, as the cli-2 and web-3 cases
    // rely on.
    if (!source.empty()) meta["source"] = source;
    WriteText(sessions() + "/" + id + ".json", core::Dump(core::Json{{"meta", meta}, {"messages", messages}}, 2));
  }
};

TEST_F(SessionStoreTest, SecondSaveKeepsCreationAndUpdatesTimeAndTurns) {
  // An empty id makes Save create a new one from the "cli" source.
  auto id = Save("", "", "cli", Conversation({{"user", "안녕"}}));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_THAT(*id, tavrune::testing::FullyMatches("cli-[0-9a-f]+"));
  // The character after "cli-" is never '0', because the hex time is written without leading
  // zeros.
  EXPECT_NE(id->substr(4, 1), "0");

  // Age the saved file, as if the first save had been long ago.
  const std::string path = sessions() + "/" + *id + ".json";
  // Re-parses the first save: one user message gives one turn.
  auto first = core::ParseJson(ReadText(path));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["meta"]["turns"], 1);
  (*first)["meta"]["created_at"] = "2020-05-06T07:08:09.123Z";
  (*first)["meta"]["updated_at"] = "2020-05-06T07:08:09.123Z";
  // Written with Dump's default layout. The format checks further down apply to the file the
  // second Save writes.
  WriteText(path, core::Dump(*first));

  // The third message has role "user", so it counts as a turn even though it holds tool output:
  // user, assistant and user give turns 3. The empty title is derived from the first user message.
  auto again = Save(*id, "", "cli", Conversation({{"user", "안녕"}, {"assistant", "네"}, {"user", "[Tool: Read]\nx"}}));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);
  auto loaded = Load(*id);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // created_at comes from the aged file, milliseconds included, and not from the time of this
  // save.
  EXPECT_EQ(loaded->meta.created_at.Format(), "2020-05-06T07:08:09.123Z");
  EXPECT_TRUE(loaded->meta.updated_at.After(*config::Timestamp::Parse("2024-01-01T00:00:00Z")));
  EXPECT_EQ(loaded->meta.turns, 3);
  EXPECT_EQ(loaded->meta.title, "안녕");
  EXPECT_EQ(loaded->meta.source, "cli");
  // The fixture moved the working folder into "project", and Save records that folder as cwd.
  EXPECT_THAT(loaded->meta.cwd, ::testing::EndsWith("project"));
  EXPECT_EQ(loaded->messages.size(), 3u);
  EXPECT_EQ(loaded->messages[1]["content"], "네");

  // The file: meta first, two-space indentation, owner-only.
  const std::string text = ReadText(path);
  // rfind(prefix, 0) == 0 is a prefix test: the file must begin with "meta" and then "id".
  EXPECT_EQ(text.rfind("{\n  \"meta\": {\n    \"id\": ", 0), 0u) << text;
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // Nothing but the session file is left in the folder.
  std::vector<std::string> names;
  // An atomic replace must leave no temporary file beside the session file.
  for (const auto& e : std::filesystem::directory_iterator(sessions())) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ElementsAre(*id + ".json"));
}

TEST_F(SessionStoreTest, IdsSourcesAndTitles) {
  struct SourceCase {
    const char* id;
    const char* source;
  } source_cases[] = {{"cli-1a", "cli"}, {"web-ff", "web"}, {"box-0", "box"}, {"webx-1", "cli"}, {"plain", "cli"}, {"", "cli"}};
  for (const auto& c : source_cases) EXPECT_EQ(SourceFromID(c.id), c.source) << c.id;

  // Ids of one process never repeat, even when made in the same instant.
  std::string prev = NewSessionID("web");
  // A thousand ids made back to back: each one must differ from the one before it.
  for (int i = 0; i < 1000; ++i) {
    std::string next = NewSessionID("web");
    ASSERT_NE(next, prev);
    prev = next;
  }

  // An empty source comes from the id; an empty id is made from the source.
  auto web = Save("web-abc", "", "", Conversation({{"user", "x"}}));
  ASSERT_TRUE(web.ok());
  EXPECT_EQ(Load("web-abc")->meta.source, "web");
  // An empty conversation with a given title keeps that title and is not derived.
  auto box = Save("", "given title", "box", Conversation({}));
  ASSERT_TRUE(box.ok());
  EXPECT_EQ(box->rfind("box-", 0), 0u);
  EXPECT_EQ(Load(*box)->meta.title, "given title");

  // 30 Hangul syllables of 3 bytes each make 90 bytes.
  const std::string hangul30 = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "가";
    return s;
  }();
  struct TitleCase {
    core::Json messages;
    std::string title;
  } title_cases[] = {
      {Conversation({{"user", std::string(100, 'a')}}), std::string(60, 'a') + "..."},
      {Conversation({{"user", std::string(60, 'b')}}), std::string(60, 'b')},
      // 90 bytes of Hangul: cut after the 20th character (60 bytes), never inside one.
      {Conversation({{"user", hangul30}}), hangul30.substr(0, 60) + "..."},
      {Conversation({{"user", "x" + hangul30}}), "x" + hangul30.substr(0, 57) + "..."},
      {Conversation({{"system", "sys"}, {"assistant", "hi"}, {"user", "  \n first question \n"}}), "first question"},
      {core::Json::parse(R"([{"role":"user","content":[{"type":"text"}]},{"role":"user","content":"second"}])"),
       "second"},
      {Conversation({{"assistant", "only me"}}), "???몄뀡"},
      {core::Json::array(), "???몄뀡"},
  };
  // Worked cuts: 100 'a' give 60 bytes plus "...", while exactly 60 'b' stay unchanged. With "x"
  // in front, byte 60 falls inside the 20th syllable, so only 19 syllables fit: 1 + 57 = 58 bytes,
  // then "...". System and assistant messages are skipped, and a user message with array content
  // is passed over for the next one.
  for (const auto& c : title_cases) EXPECT_EQ(DeriveTitle(c.messages), c.title) << c.messages.dump();
  // Pins the constant's length at 9 bytes, so that any change to the stored title shows up here.
  EXPECT_EQ(std::string(kUntitledSession).size(), 9u);
}

TEST_F(SessionStoreTest, LoadErrors) {
  // No file for the id gives kNotFound, not a decode error.
  auto missing = Load("cli-123");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(core::ErrorKind::kNotFound));

  // Ids name a file in the sessions folder and nothing else.
  WriteText(tavrune() + "/outside.json", R"({"meta":{},"messages":[]})");
  // Covers the forward slash, the backslash, the colon and the empty id. Each must fail as
  // kInvalidArgument, not kNotFound.
  for (const char* bad : {"../outside", "..\\outside", "a/b", "c:x", ""}) {
    auto r = Load(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().Is(core::ErrorKind::kInvalidArgument)) << bad;
    // The empty id is skipped for Save, because there it means "make a new id".
    if (*bad != '\0') EXPECT_FALSE(Save(bad, "", "cli", Conversation({})).ok()) << bad;
  }

  // Truncated JSON gives kDecode.
  WriteText(sessions() + "/cli-broken.json", R"({"meta": {"id": "cli-broken"}, "messages": [)");
  auto broken = Load("cli-broken");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().Is(core::ErrorKind::kDecode));
}

TEST_F(SessionStoreTest, ListNewestFirstFilteredAndSkippingStrays) {
  // Times in UTC: cli-1 03-01 10:00, cli-2 03-02 11:00, web-3 03-02 10:00, any-4 03-02 12:00.
  WriteSession("cli-1", "cli", "old", "2024-03-01T10:00:00Z", Conversation({{"user", "a"}}));
  WriteSession("cli-2", "", "newest", "2024-03-02T20:00:00+09:00", Conversation({{"user", "b"}}));
  WriteSession("web-3", "", "from the web", "2024-03-02T10:00:00Z", Conversation({{"user", "c"}}));
  WriteSession("any-4", "box", "box one", "2024-03-02T12:00:00Z", Conversation({}));
  // Strays: a text file, a folder named like a session, broken and mistyped files.
  WriteText(sessions() + "/notes.txt", "hello");
  // A folder whose name ends in ".json" must be skipped rather than read.
  std::filesystem::create_directories(sessions() + "/cli-9.json");
  // Files that are syntactically broken or that have mistyped fields. These include a string or
  // fractional turns, an unparsable updated_at, a numeric title, meta as an array, messages as an
  // object, a message that is a string, trailing text, and a byte 0xff that is not valid UTF-8.
  const char* broken[] = {
      R"({"meta": {"id": "x"}, "messages": [)",
      "not json",
      "",
      R"([1, 2])",
      R"({"meta": {"turns": "3"}, "messages": []})",
      R"({"meta": {"turns": 1.5}, "messages": []})",
      R"({"meta": {"updated_at": "yesterday"}, "messages": []})",
      R"({"meta": {"title": 7}, "messages": []})",
      R"({"meta": [], "messages": []})",
      R"({"meta": {}, "messages": {}})",
      R"({"meta": {}, "messages": ["text"]})",
      R"({"meta": {}, "messages": []} trailing)",
      "{\"meta\": {\"title\": \"\xff\"}, \"messages\": []}",
  };
  for (std::size_t i = 0; i < std::size(broken); ++i) {
    // Each is named "cli-badN.json", so the "cli" filter would show it if the store accepted it.
    WriteText(sessions() + "/cli-bad" + std::to_string(i) + ".json", broken[i]);
  }

  auto all = ListSessions();
  // Instants, not texts, are compared: 20:00+09:00 is 11:00 UTC.
  EXPECT_THAT(Ids(all), ElementsAre("any-4", "cli-2", "web-3", "cli-1"));
  // any-4 keeps its stored "box". Its id alone would give "cli".
  EXPECT_EQ(all[0].source, "box");
  EXPECT_EQ(all[1].source, "cli");
  EXPECT_EQ(all[1].title, "newest");
  EXPECT_EQ(all[2].source, "web");

  EXPECT_THAT(Ids(ListSessions({"cli"})), ElementsAre("cli-2", "cli-1"));
  EXPECT_THAT(Ids(ListSessions({"web", "box"})), ElementsAre("any-4", "web-3"));
  // An unknown source matches nothing and does not fall back to all sources.
  EXPECT_TRUE(ListSessions({"none"}).empty());

  // No folder at all: an empty list.
  std::filesystem::remove_all(sessions());
  EXPECT_TRUE(ListSessions().empty());
}

TEST_F(SessionStoreTest, SearchTitlesThenTextsIgnoringCase) {
  WriteSession("cli-a", "cli", "Parser rewrite", "2024-03-05T00:00:00Z", Conversation({{"user", "x"}}));
  WriteSession("cli-b", "cli", "untitled", "2024-03-04T00:00:00Z",
               Conversation({{"user", "hi"}, {"assistant", "The PARSER keeps state"}}));
  WriteSession("cli-c", "cli", "구문 분석기", "2024-03-03T00:00:00Z", Conversation({{"user", "한글 제목"}}));
  WriteSession("cli-d", "cli", "other", "2024-03-02T00:00:00Z",
               Conversation({{"user", "세션 저장소를 고쳐 줘"}, {"assistant", "ÉCOLE Straße"}}));
  // Words only in keys, roles or meta fields are no match; escapes in texts are decoded.
  WriteText(sessions() + "/cli-e.json",
            R"({"meta": {"title": "keys", "cwd": "/parser", "updated_at": "2024-03-01T00:00:00Z"},
                "messages": [{"role": "assistant", "parser": "x", "content": "\u0050arse\u0052 \ud83d\ude00 line\nbreak"},
                             {"role": "user", "content": ["parser"]}, null]})");
  WriteSession("web-f", "", "parser on the web", "2024-03-06T00:00:00Z", Conversation({}));

  // cli-a matches through its title, cli-b through the upper-case PARSER in an assistant message,
  // and cli-e only through its escaped content. web-f is filtered out by source.
  EXPECT_THAT(Ids(SearchSessions("Parser", {"cli"})), ElementsAre("cli-a", "cli-b", "cli-e"));
  // Empty sources means all sources, and web-f comes first as the newest (03-06).
  EXPECT_THAT(Ids(SearchSessions("parser", {})), ElementsAre("web-f", "cli-a", "cli-b", "cli-e"));
  EXPECT_THAT(Ids(SearchSessions("분석", {"cli"})), ElementsAre("cli-c"));
  EXPECT_THAT(Ids(SearchSessions("저장소를", {"cli"})), ElementsAre("cli-d"));
  // Lower-casing maps one character to one, so "ß" never equals "ss". Only the É in the next query
  // is lowered to match.
  EXPECT_THAT(Ids(SearchSessions("école strasse", {"cli"})), ElementsAre());
  EXPECT_THAT(Ids(SearchSessions("école straße", {"cli"})), ElementsAre("cli-d"));
  // Matches the decoded surrogate pair and the "\n" escape in cli-e, with LINE/line and BR/br
  // compared without case.
  EXPECT_THAT(Ids(SearchSessions("😀 LINE\nBR", {"cli"})), ElementsAre("cli-e"));
  EXPECT_THAT(Ids(SearchSessions("assistant", {"cli"})), ElementsAre());
  EXPECT_THAT(Ids(SearchSessions("/parser", {"cli"})), ElementsAre());
  // Every cli file appears in updated_at order, cli-e included. The null entry and the array
  // content in its messages do not keep it out of the list.
  EXPECT_THAT(Ids(SearchSessions("", {"cli"})), ElementsAre("cli-a", "cli-b", "cli-c", "cli-d", "cli-e"));
  EXPECT_THAT(Ids(SearchSessions("nothing like it", {})), ElementsAre());
}

// The fast scanner that lists and searches must accept exactly the files a full decode
// accepts, so that a file lists if and only if it loads.
TEST(SessionScanTest, ScannerAgreesWithDecoder) {
  // Nesting 5000 levels deep under a key that neither reader uses.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // Cases at the edges of what the two readers accept. They include nulls, negative turns, turns
  // just above and exactly at the int64 maximum, every JSON escape, lone or unpaired surrogates,
  // bad escapes, a raw tab, encoded surrogates, overlong and truncated UTF-8, malformed numbers,
  // trailing commas, a missing colon, a second document, an impossible date and a half-hour offset
  // with a fractional second.
  const std::vector<std::string> docs = {
      R"({})",
      R"(  {"meta": null, "messages": null}  )",
      R"({"messages": [], "meta": {"id": "z", "turns": -2, "extra": [1, {"a": [true, false, null]}]}})",
      R"({"meta": {"turns": 18446744073709551615}})",
      R"({"meta": {"turns": 9223372036854775807}})",
      R"({"other": )" + deep + "}",
      R"({"messages": [{"content": "a\"b\\c\/d\b\f\n\r\t\u00e9\uD83D\uDE00"}]})",
      R"({"messages": [{"content": "\ud800"}]})",
      R"({"messages": [{"content": "\udc00x"}]})",
      R"({"messages": [{"content": "\ud800\u0041"}]})",
      R"({"messages": [{"content": "\x"}]})",
      R"({"messages": [{"content": "\u12G4"}]})",
      "{\"messages\": [{\"content\": \"tab\there\"}]}",
      "{\"messages\": [{\"content\": \"\xed\xa0\x80\"}]}",
      "{\"messages\": [{\"content\": \"\xc0\xaf\"}]}",
      "{\"messages\": [{\"content\": \"\xe2\x82\"}]}",
      "{\"a\": \"" + std::string(40, 'x') + "\xf0\x9f\x98\x80" + std::string(40, 'y') + "\"}",
      "{\"a\": \"" + std::string(15, 'x') + "\xf0\x9f\x98\"}",
      R"({"a": 01})",
      R"({"a": 1.})",
      R"({"a": -})",
      R"({"a": 1e})",
      R"({"a": -0.5E+10})",
      R"({"a": [1,]})",
      R"({"a": {"b" 1}})",
      R"({"a": tru})",
      R"({"a": 1,})",
      R"({"a": 1} {})",
      R"({"a": 1})" "\n",
      R"({"messages": [{"role": "user", "content": "x"}, {}], "meta": {"created_at": "2024-02-30T00:00:00Z"}})",
      R"({"meta": {"created_at": "2024-02-03T04:05:06.5-07:30"}})",
  };
  for (const auto& doc : docs) {
    auto decoded = DecodeSessionFile(doc);
    auto scanned = ScanSessionFile(doc, nullptr);
    // Acceptance must agree both ways. When both accept, the fields the scanner reports must equal
    // the decoded ones.
    EXPECT_EQ(decoded.has_value(), scanned.has_value()) << doc.substr(0, 200);
    if (decoded && scanned) {
      EXPECT_EQ(decoded->meta.turns, scanned->turns);
      EXPECT_EQ(decoded->meta.created_at, scanned->created_at);
    }
  }
}

}  // namespace
}  // namespace tavrune::memory
