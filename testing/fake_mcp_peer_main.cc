// tvr-fake-mcp-peer: an MCP server on standard input/output, well-behaved or not, for
// the client's tests.
//
//   tvr-fake-mcp-peer [--mode MODE] [--cpu-report FILE]
//
// Every mode answers the handshake and "tools/list" (tools "echo", "fail" and "env");
// MODE decides what a "tools/call" gets:
//   normal          the tool's answer
//   garbage         lines that are not JSON-RPC responses, then the answer
//   silent          nothing, ever
//   exit            the process exits (status 3) without answering
//   huge            one line of 100 MB, then the answer (on the first call only)
//   server-request  a request from the server ("sampling/createMessage", then "ping"),
//                   whose replies are awaited; the answer then reports what came back
//
// --cpu-report appends, when the peer ends (end of input or SIGTERM), one line to FILE with
// the CPU it used: user and system microseconds. The benchmark takes the server's own work
// off the client's.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "core/json.h"
#include "testing/fake_mcp_server.h"

namespace {

using tavrune::core::Json;
using tavrune::testing::FakeMCPServer;
using tavrune::testing::FakeToolAnswer;

int g_cpu_report = -1;

// "USER SYSTEM\n" in microseconds, with nothing but system calls (it runs in a signal handler).
void ReportCPU() {
  if (g_cpu_report < 0) return;
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto micros = [](const FILETIME& t) {  // 100 ns units
    return static_cast<long long>((static_cast<unsigned long long>(t.dwHighDateTime) << 32 | t.dwLowDateTime) / 10);
  };
  const long long user_us = micros(user);
  const long long system_us = micros(kernel);
#else
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const long long user_us = static_cast<long long>(ru.ru_utime.tv_sec) * 1000000 + ru.ru_utime.tv_usec;
  const long long system_us = static_cast<long long>(ru.ru_stime.tv_sec) * 1000000 + ru.ru_stime.tv_usec;
#endif
  char line[64];
  std::size_t n = 0;
  auto put = [&](long long v, char end) {
    char digits[24];
    std::size_t k = 0;
    do {
      digits[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    while (k > 0) line[n++] = digits[--k];
    line[n++] = end;
  };
  put(user_us, ' ');
  put(system_us, '\n');
  [[maybe_unused]] ssize_t w = ::write(g_cpu_report, line, n);
}

void WriteAll(const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t w = ::write(1, p, left);
    if (w <= 0) {
      ReportCPU();
      std::exit(0);
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

void WriteLine(const std::string& s) { WriteAll(s + "\n"); }

bool ReadLine(std::string& line) { return static_cast<bool>(std::getline(std::cin, line)); }

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "normal";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mode") == 0 && i + 1 < argc) mode = argv[++i];
    if (std::strcmp(argv[i], "--cpu-report") == 0 && i + 1 < argc) {
#ifdef _WIN32
      g_cpu_report = ::open(argv[++i], O_WRONLY | O_APPEND | O_CREAT, 0644);
#else
      g_cpu_report = ::open(argv[++i], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
#endif
      if (g_cpu_report < 0) {
        std::perror("--cpu-report");
        return 2;
      }
      signal(SIGTERM, [](int) {
        ReportCPU();
        _exit(0);
      });
    }
  }

  FakeMCPServer server;
  std::string server_replies;  // what the client answered to our own requests
  server.AddTool({"echo", "Echoes the message",
                  Json{{"type", "object"},
                       {"properties", {{"message", {{"type", "string"}, {"description", "text to echo"}}}}},
                       {"required", {"message"}}},
                  Json{{"readOnlyHint", true}}, [&](const Json& args) {
                    std::string text = "Echo: " + tavrune::core::GetString(args, "message");
                    if (!server_replies.empty()) text += " | " + server_replies;
                    return FakeToolAnswer::Text(text);
                  }});
  server.AddTool({"fail", "Always fails", Json{{"type", "object"}, {"properties", Json::object()}}, nullptr,
                  [](const Json&) { return FakeToolAnswer::Text("it broke", true); }});
  server.AddTool({"env", "Reports an environment variable",
                  Json{{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}}, nullptr,
                  [](const Json& args) {
                    const char* v = std::getenv(tavrune::core::GetString(args, "name").c_str());
                    return FakeToolAnswer::Text(v ? v : "<unset>");
                  }});

  std::string line;
  bool huge_sent = false;
  while (ReadLine(line)) {
    auto msg = tavrune::core::ParseJson(line);
    const bool is_call = msg && msg->is_object() && tavrune::core::GetString(*msg, "method") == "tools/call";
    if (is_call) {
      if (mode == "silent") continue;
      if (mode == "exit") std::_Exit(3);
      if (mode == "garbage") {
        WriteLine("this is not json");
        WriteLine("{\"jsonrpc\": \"2.0\", \"id\": ");
        WriteLine("[1, 2, 3]");
        WriteLine("{\"jsonrpc\":\"2.0\",\"id\":\"not-a-number\",\"result\":{}}");
        WriteLine("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"level\":\"info\"}}");
        WriteLine(std::string("\x01\x02\xff\xfe binary", 12));
      }
      if (mode == "huge" && !huge_sent) {
        huge_sent = true;
        std::string chunk(1 << 20, 'a');
        WriteAll("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"data\":\"");
        for (int i = 0; i < 100; ++i) WriteAll(chunk);
        WriteLine("\"}}");
      }
      if (mode == "server-request") {
        WriteLine(R"({"jsonrpc":"2.0","id":"s1","method":"sampling/createMessage","params":{"messages":[]}})");
        WriteLine(R"({"jsonrpc":"2.0","id":"s2","method":"ping"})");
        std::string got;
        for (int i = 0; i < 2 && ReadLine(got); ++i) {
          auto reply = tavrune::core::ParseJson(got);
          if (!reply || !reply->is_object()) continue;
          if (reply->contains("error")) {
            server_replies += "error " + std::to_string(tavrune::core::GetInt((*reply)["error"], "code")) + ";";
          } else if (reply->contains("result")) {
            server_replies += "result;";
          }
        }
      }
    }
    if (auto reply = server.Handle(line)) WriteLine(*reply);
  }
  ReportCPU();
  return 0;
}
