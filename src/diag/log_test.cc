/*
 * Tests the structured logger in four areas: level-name parsing, the text and JSON line formats
 * one logger produces for the same key-value list, level filtering into a sink the caller
 * supplies, and the process-wide logger configured from the environment. Format takes an explicit
 * time string, so its expected lines can be exact. Log stamps a real time, so those checks match
 * around it. The process-wide cases run as death tests because that logger is built once per
 * process. Each child sends standard output to a temporary file with CaptureStdout, then prints
 * what it captured to standard error for matching.
 */
#include "diag/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/home.h"
#include "testing/regex_matchers.h"

namespace tavrune::diag {
namespace {

TEST(StructuredLogTest, ParseLevel) {
  struct Case {
    const char* text;
    Level want;
  };
  // Matching ignores case and accepts both "warn" and "warning". Anything else, including the
  // empty string and a name with a leading blank, falls back to info.
  const Case cases[] = {
      {"debug", Level::kDebug}, {"DEBUG", Level::kDebug}, {"Warn", Level::kWarn},
      {"warning", Level::kWarn}, {"WARNING", Level::kWarn}, {"error", Level::kError},
      {"ErRoR", Level::kError}, {"info", Level::kInfo}, {"", Level::kInfo},
      {"verbose", Level::kInfo}, {" debug", Level::kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << c.text;
}

TEST(StructuredLogTest, TextAndJsonLines) {
  // One value of each kind the formats must handle: strings with a blank, empty, with '=' or with
  // quotes, plus an integer, a boolean, a nested object, a fraction and null.
  std::vector<KeyValue> kv = {
      {"type", "event"}, {"stage", "graph"},  {"latency_ms", 812},   {"ok", true},
      {"note", "두 단어"}, {"empty", ""},      {"eq", "a=b"},         {"obj", core::Json{{"k", 1}}},
      {"ratio", 0.5},    {"nothing", nullptr}, {"quote", "say \"hi\""},
  };
  StructuredLogger text(Level::kInfo, true, nullptr);
  // In text form, the expected line quotes a value that has a blank, is empty, or contains '=' or
  // a quote. Objects are written as compact JSON and then quoted. Bare words, numbers, booleans
  // and null stay unquoted, and the message follows the same rule.
  EXPECT_EQ(text.Format(Level::kInfo, "model call done", kv, "T"),
            "time=T level=INFO msg=\"model call done\" type=event stage=graph latency_ms=812 ok=true "
            "note=\"두 단어\" empty=\"\" eq=\"a=b\" obj=\"{\\\"k\\\":1}\" ratio=0.5 nothing=null "
            "quote=\"say \\\"hi\\\"\"\n");
  StructuredLogger json(Level::kInfo, false, nullptr);
  // The JSON form keeps the key order and escapes the newline in the message. Objects, numbers,
  // booleans and null stay JSON values instead of strings.
  std::string line = json.Format(Level::kWarn, "slow\nround", kv, "T");
  EXPECT_EQ(line,
            "{\"time\":\"T\",\"level\":\"WARN\",\"msg\":\"slow\\nround\",\"type\":\"event\",\"stage\":\"graph\","
            "\"latency_ms\":812,\"ok\":true,\"note\":\"두 단어\",\"empty\":\"\",\"eq\":\"a=b\",\"obj\":{\"k\":1},"
            "\"ratio\":0.5,\"nothing\":null,\"quote\":\"say \\\"hi\\\"\"}\n");
  ASSERT_EQ(line.back(), '\n');
  // Without its trailing newline, each line must parse as exactly one JSON document.
  EXPECT_TRUE(core::ParseJson(line.substr(0, line.size() - 1)).has_value());
  // Invalid UTF-8 never throws and still gives one parseable line.
  std::string bad = json.Format(Level::kInfo, "x", {{"raw", std::string("\xff\xfe")}}, "T");
  EXPECT_TRUE(core::ParseJson(bad.substr(0, bad.size() - 1)).has_value());
}

TEST(StructuredLogTest, LevelFilterAndSink) {
  std::vector<std::string> lines;
  // With warn as the minimum level, the debug and info calls never reach the sink, so exactly two
  // lines arrive.
  StructuredLogger logger(Level::kWarn, true, [&](const std::string& l) { lines.push_back(l); });
  logger.Log(Level::kDebug, "d");
  logger.Log(Level::kInfo, "i", {{"k", 1}});
  logger.Log(Level::kWarn, "w", {{"k", 2}});
  logger.Log(Level::kError, "e");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" level=WARN msg=w k=2\n"), std::string::npos) << lines[0];
  // Log supplies the real time, so only the "time=" prefix is checked and the rest is matched by
  // substring.
  EXPECT_EQ(lines[0].rfind("time=", 0), 0u);
  EXPECT_NE(lines[1].find(" level=ERROR msg=e\n"), std::string::npos);

  // The discarding logger reports even the error level as disabled.
  EXPECT_FALSE(StructuredLogger::Discarding()->Enabled(Level::kError));
}

// Runs fn with standard output sent to a file and returns what it printed.
template <class Fn>
std::string CaptureStdout(Fn fn) {
  // mkstemp replaces the X's in place, so path then names the real file for the later reopen and
  // unlink.
  char path[] = "/tmp/tvr-log-XXXXXX";
  int fd = ::mkstemp(path);
  // Flushing before each swap keeps buffered output on the descriptor it was meant for. Descriptor
  // 1 is kept by dup and put back by dup2.
  std::fflush(stdout);
  int saved = ::dup(1);
  ::dup2(fd, 1);
  fn();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(path);
  return ss.str();
}

// The process-wide logger is built once, so each case runs in a fresh process and
// reports what reached standard output on standard error.
TEST(StructuredLogDeathTest, ProcessLoggerFromEnvironment) {
  // The threadsafe style runs the child from a fresh start of the test binary, so no process
  // logger exists yet when the child begins.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)platform::SetEnv("TAVRUNE_LOG_LEVEL", "WARNING");
        (void)platform::SetEnv("TAVRUNE_LOG_FORMAT", "Text");
        std::string out = CaptureStdout([] {
          // This info-level event is below the warn threshold read from the environment, so it is
          // absent from the expected output.
          Event("graph", "hidden at warn level");
          Warn("graph", "slow round", {{"n", 3}});
          // A request id stored in the context appears as the req_id field of the line.
          auto ctx = core::WithValue(core::Background(), kRequestID, std::string("r-1"));
          Warn(ctx, "mcp", "reconnect");
          // As the expected output shows, the later line is still text at warn level, so this call
          // does not reconfigure a logger that already exists.
          InitCLI();  // too late: the logger already exists
          Warn("late", "still written");
        });
        std::fprintf(stderr, "[%s]", out.c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      tavrune::testing::ContainsMatch("^\\[time=[^ ]+ level=WARN msg=\"slow round\" type=event stage=graph n=3\n"
      "time=[^ ]+ level=WARN msg=reconnect type=event stage=mcp req_id=r-1\n"
      "time=[^ ]+ level=WARN msg=\"still written\" type=event stage=late\n\\]$"));
}

TEST(StructuredLogDeathTest, JsonByDefaultAndInitCliSilences) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With the level unset and an unknown format name, the expected line is JSON at info level.
  EXPECT_EXIT(
      {
        (void)platform::UnsetEnv("TAVRUNE_LOG_LEVEL");
        (void)platform::SetEnv("TAVRUNE_LOG_FORMAT", "xml");
        std::string out = CaptureStdout([] { Event("graph", "round", {{"round", 1}}); });
        std::fprintf(stderr, "[%s]", out.c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      tavrune::testing::ContainsMatch("^\\[\\{\"time\":\"[^\"]+\",\"level\":\"INFO\",\"msg\":\"round\",\"type\":\"event\","
      "\"stage\":\"graph\",\"round\":1\\}\n\\]$"));
  // In a fresh child, InitCLI called before the first log call yields a logger that writes
  // nothing, even at debug level.
  EXPECT_EXIT(
      {
        (void)platform::SetEnv("TAVRUNE_LOG_LEVEL", "debug");
        InitCLI();
        std::string out = CaptureStdout([] {
          Event("graph", "round");
          Warn("graph", "bad");
        });
        std::fprintf(stderr, "[%s]", out.c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), tavrune::testing::ContainsMatch("^\\[\\]$"));
}

}  // namespace
}  // namespace tavrune::diag
