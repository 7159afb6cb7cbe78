// The human-readable log of one request: <workdir>/.tavrune/logs/<stamp>.log with the tool
// calls, their results, the model's answers and the errors, in the order they happened.
// Inert when its file cannot be made; write failures are ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/json.h"
#include "tui/log_files.h"

namespace tavrune::tui {

class SessionLog {
 public:
  using NowFunc = std::function<std::chrono::system_clock::time_point()>;

  SessionLog() = default;  // inert
  SessionLog(SessionLog&&) noexcept = default;
  SessionLog& operator=(SessionLog&&) noexcept = default;
  ~SessionLog() { Close(); }

  // "[15:04:05] TOOL: name" and one line per argument in key order.
  void LogToolCall(const std::string& tool, const core::Json& args);
  // The result between two rules of 52 "─".
  void LogToolResult(const std::string& result);
  void LogLLMResponse(std::int64_t round, const std::string& text);
  void LogError(const std::string& text);
  const std::string& Path() const { return path_; }
  void Close();

 private:
  friend SessionLog NewSessionLog(const std::string&, const LogPlace&, NowFunc);
  void Put(const std::string& text);
  std::string Clock() const;

  std::string path_;
  FilePtr f_;
  Redactor redactor_;
  NowFunc now_;
};

// Opens a new log for the task and writes its header.
SessionLog NewSessionLog(const std::string& task, const LogPlace& place, SessionLog::NowFunc now = {});
SessionLog NewSessionLog(const std::string& task);

// A value in its default text form: strings as they are, numbers in their shortest form,
// lists as "[a b]", objects as "map[k:v]", null as "<nil>".
std::string ValueText(const core::Json& v);

}  // namespace tavrune::tui
