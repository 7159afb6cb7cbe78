/*
 * Runs the `tvr demo` subcommands. RunDemo takes the first argument as the subcommand and passes
 * the rest to a helper, which prints the colour palette, runs the slash picker and reports its
 * choice, logs raw key reads through RawKeyInput, or renders the joined words as markdown. Write
 * failures are ignored, and the return value is the exit status.
 */
#include "tui/demo.h"

#include <cstdio>

#include "core/strings.h"
#include "platform/console.h"
#include "render/markdown.h"
#include "tui/pickers.h"

namespace tavrune::tui {

namespace {

constexpr const char* kUsage =
    "사용법: tvr demo <subcommand>\n\n"
    "  picker          슬래시 피커 단독 실행\n"
    "  picker --keys   키 이벤트 raw hex 스트리밍 (Ctrl+C로 종료)\n"
    "  render \"<md>\"   마크다운 렌더링 결과 출력\n"
    "  ansi            색상 상수 팔레트 출력\n";

struct PaletteEntry {
  const char* name;
  const char* seq;
  const char* desc;
};
constexpr PaletteEntry kPalette[] = {
    {"Reset", "\033[0m", "colorReset"},
    {"Blue", "\033[38;2;96;165;250m", "colorBlue  — 실행 중"},
    {"Green", "\033[38;2;52;211;153m", "colorGreen — 완료"},
    {"Gray", "\033[38;2;107;114;128m", "colorGray  — 생각 중"},
    {"Dim", "\033[38;2;156;163;175m", "colorDim   — 라벨"},
    {"Sep", "\033[38;2;55;55;55m", "colorSep   — 구분선"},
    {"Error", "\033[38;2;220;80;80m", "colorError — 오류"},
};

void Out(const std::string& s) { (void)platform::WriteStd(platform::StdStream::kOut, s); }
void Err(const std::string& s) { (void)platform::WriteStd(platform::StdStream::kErr, s); }

// Left-aligned in a field of n characters.
std::string PadChars(const std::string& s, std::size_t n) {
  // Counts characters, not bytes, so a description with Hangul or an em dash pads like an ASCII
  // one of the same length. A text of n or more characters is returned unchanged.
  const std::size_t count = core::RuneCount(s);
  return count >= n ? s : s + std::string(n - count, ' ');
}

void demoAnsi() {
  std::string out = "\n";
  for (const auto& e : kPalette) out += "  " + std::string(e.seq) + PadChars(e.desc, 40) + "\033[0m  " + e.name + "\n";
  out += "\n  ";
  for (const auto& e : kPalette) {
    // Reset has no colour of its own, so it gets no swatch.
    if (std::string_view(e.name) == "Reset") continue;
    out += std::string(e.seq) + "█ █ █" + "\033[0m" + "  ";
  }
  out += "\n\n";
  Out(out);
}

void demoPicker() {
  const SlashCommand* c = RunSlashPicker("");
  if (c) {
    Out(core::Sprintf("\n선택: %s  (%s)\n", c->Korean.c_str(), c->Name.c_str()));
  } else {
    Out("\n취소됨\n");
  }
}

void runKeyLogger() {
  RawKeyInput in;
  if (auto err = in.Enter()) {
    Err("raw mode 진입 실패: " + *err + "\n");
    return;
  }
  // Lines end in "\r\n" because raw mode on POSIX also turns off output processing, so a bare "\n"
  // would not return the carriage.
  Out("키 이벤트 기록 중 (Ctrl+C / ESC 로 종료)\r\n\r\n");
  for (;;) {
    auto bytes = in.Read(32);
    if (!bytes || bytes->empty()) return;
    // Only a read of exactly one byte 3 (Ctrl+C) or 27 (Escape) ends the loop. A cursor key's
    // sequence also starts with 27 but is longer, so it is logged instead.
    if (bytes->size() == 1 && ((*bytes)[0] == 3 || (*bytes)[0] == 27)) {
      Out("\r\n종료\r\n");
      return;
    }
    Out(keyLogLine(*bytes) + "\r\n");
  }
}

int demoRender(const std::vector<std::string>& words) {
  if (words.empty()) {
    Err("사용법: tvr demo render \"<markdown>\"\n");
    return 1;
  }
  const int cols = platform::ConsoleColumns();
  // A width under 20 columns falls back to 80.
  const int width = cols >= 20 ? cols : 80;
  Out(render::RenderMarkdown(core::Join(words, " "), width) + "\n");
  return 0;
}

}  // namespace

std::string keyLogLine(const std::string& bytes) {
  std::string hex;
  // Each byte becomes two lowercase hex digits, so "\x1b[A" gives "1b5b41". The hex field is
  // padded to 20 so the quoted form lines up.
  for (unsigned char c : bytes) hex += core::Sprintf("%02x", c);
  return core::Sprintf("hex: %-20s  %s", hex.c_str(), core::Quote(bytes).c_str());
}

int RunDemo(const std::vector<std::string>& args) {
  // An unknown subcommand also prints the usage, but returns 1.
  if (args.empty() || args.front() == "-h" || args.front() == "--help") {
    Out(kUsage);
    return 0;
  }
  const std::string& sub = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "ansi") {
    demoAnsi();
    return 0;
  }
  if (sub == "picker") {
    if (!rest.empty() && rest.front() == "--keys") {
      runKeyLogger();
    } else {
      demoPicker();
    }
    return 0;
  }
  if (sub == "render") return demoRender(rest);
  Err(core::Sprintf("알 수 없는 demo 서브커맨드: %s\n", sub.c_str()));
  Out(kUsage);
  return 1;
}

}  // namespace tavrune::tui
