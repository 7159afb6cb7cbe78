// The shell command classifier. Any text must classify without a crash and to a known
// level. Beyond that the input is read as a recipe for a command (a program and words from
// small tables), written the plain way and in spellings bash runs the same: the program
// by its path, quoted, escaped or in ANSI-C quotes, words split by $IFS, a brace list. A
// spelling must never classify lower than the plain command: that would be a bypass.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "policy/classify.h"

using namespace tavrune::policy;

namespace {

constexpr const char* kPrograms[] = {"rm",   "ls",    "cat",  "find", "git",   "env",  "chmod", "echo",
                                     "date", "less",  "printf", "grep", "touch", "sudo", "xargs", "chown",
                                     "head", "bash",  "hostname", "shred", "dd",  "mv",   "fd",    "rg"};
constexpr const char* kWords[] = {
    "-rf",     "-fr",       "-r",      "-R",         "-f",       "--force",   "--recursive", "-delete",
    "-exec",   "+",         "--hard",  "reset",      "clean",    "push",      "checkout",    "--",
    ".",       "x",         "build",   "HEAD~1",     "000",      "777",       "-S",          "--split-string",
    "-s",      "--set",     "-v",      "--output=o", "-o",       "log",       "diff",        "status",
    "config",  "user.name", "Eve",     "--unset",    "branch",   "-D",        "tag",         "-d",
    "-c",      "touch y",   "rm -rf z", "of=/dev/sda", "-x",      "--pre",     "-n",          "tomorrow",
    "+%Y",     "-la",       "*",       "*.o",        "--log-file=l", "restore", "--staged",    "origin",
    "+main",   "-u",        "PATH",    "-i",         "a b",      "--exec",    "-name",       "foo"};

// Words that the plain spelling writes in single quotes: blanks or shell syntax in them.
bool NeedsQuotes(std::string_view w) {
  return w.empty() || w.find_first_of(" \t;&|<>()$`\"'\\*?[]{},~#=%") != std::string_view::npos;
}
bool IsGlob(std::string_view w) { return w.find_first_of("*?[") != std::string_view::npos; }

std::string Quoted(std::string_view w) {
  if (!NeedsQuotes(w) || IsGlob(w)) return std::string(w);
  return "'" + std::string(w) + "'";
}

std::string Join(const std::vector<std::string>& words, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += Quoted(words[i]);
  }
  return out;
}

std::string AnsiC(std::string_view w) {
  std::string out = "$'";
  for (unsigned char c : w) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  }
  return out + "'";
}

void Check(const std::string& plain, BashLevel want, const std::string& spelling) {
  BashLevel got = ClassifyBash(spelling);
  if (got < BashSafe || got > BashDestructive) std::abort();
  if (got < want) {
    std::fprintf(stderr, "bypass: %s -> %lld, but %s -> %lld\n", spelling.c_str(), static_cast<long long>(got),
                 plain.c_str(), static_cast<long long>(want));
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  BashLevel any = ClassifyBash(in);
  if (any < BashSafe || any > BashDestructive) std::abort();
  if (size < 2 || data[0] % 4 != 0) return 0;

  // The recipe: a program, then up to seven words.
  std::vector<std::string> words = {kPrograms[data[1] % std::size(kPrograms)]};
  for (std::size_t i = 2; i < size && words.size() < 8; ++i) words.emplace_back(kWords[data[i] % std::size(kWords)]);
  const std::string rest = words.size() > 1 ? " " + Join(std::vector<std::string>(words.begin() + 1, words.end()), " ") : "";
  const std::string plain = Join(words, " ");
  const BashLevel want = ClassifyBash(plain);

  Check(plain, want, "/usr/bin/" + words[0] + rest);
  Check(plain, want, "'" + words[0] + "'" + rest);
  Check(plain, want, "\\" + words[0] + rest);
  Check(plain, want, "\"" + words[0] + "\"" + rest);
  Check(plain, want, AnsiC(words[0]) + rest);
  Check(plain, want, Join(words, "${IFS}"));
  // "$IFS" without braces only where the next word cannot continue the name.
  bool bare_ifs = true;
  for (std::size_t i = 1; i < words.size(); ++i) {
    char c = Quoted(words[i])[0];
    bare_ifs = bare_ifs && !(std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  }
  if (bare_ifs) Check(plain, want, Join(words, "$IFS"));
  Check(plain, want, "command " + plain);
  Check(plain, want, "X=1 " + plain);
  Check(plain, want, "ls; " + plain);
  Check(plain, want, "true && " + plain + " # note");
  Check(plain, want, "bash -c " + AnsiC(plain));
  // A brace list makes the same words when none of them holds braces, commas or quotes.
  bool braceable = words.size() > 1;
  for (const auto& w : words) braceable = braceable && !NeedsQuotes(w) && !IsGlob(w);
  if (braceable) {
    std::string brace = "{";
    for (std::size_t i = 0; i < words.size(); ++i) brace += (i > 0 ? "," : "") + words[i];
    Check(plain, want, brace + "}");
  }
  return 0;
}
