/*
 * Implements the environment and folder functions on Windows with the wide-character API,
 * converting through win::Widen and win::Narrow so names and values travel as UTF-8. Changes go to
 * both the C runtime's copy and the process environment block, and reads come from the block.
 * Arguments are re-split from the wide command line, and the executable path comes from
 * GetModuleFileNameW.
 */
#include <cstdlib>
#include <vector>

#include "core/strings.h"
#include "platform/home.h"
#include "platform/win32.h"

#include <shellapi.h>

namespace tavrune::platform {

namespace {

core::Status CheckName(const char* op, const std::string& name) {
  // A NUL inside the name is refused as well, since the wide C string handed to Windows would end
  // there.
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
    return core::Error(core::Sprintf("%s %s: invalid name", op, core::Quote(name).c_str()),
                       core::ErrorKind::kInvalidArgument);
  }
  return core::Ok();
}

}  // namespace

// The process environment block is the one truth (child processes get it, and so does
// everything reading GetEnvironmentVariable); the C runtime's copy is kept in step so that
// getenv agrees. Windows keeps empty values in the block but not in the runtime's copy.
std::optional<std::string> GetEnv(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
  std::wstring wname = win::Widen(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    // A zero return is ambiguous, hence the error code cleared just before: ERROR_ENVVAR_NOT_FOUND
    // means unset, anything else a set but empty value.
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return win::Narrow(std::wstring_view(buf.data(), n));
    // When the buffer is too small the call returns the size needed including the terminator; the
    // loop retries with that size, and again if the value grew in between.
    buf.resize(n + 1);
  }
}

core::Status SetEnv(const std::string& name, const std::string& value) {
  if (auto st = CheckName("setenv", name); !st) return st;
  std::wstring wname = win::Widen(name);
  std::wstring wvalue = win::Widen(value);
  ::_wputenv_s(wname.c_str(), wvalue.c_str());
  // The _wputenv_s result above is not checked; only this update of the environment block decides
  // the status.
  if (!::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str())) {
    return core::Error(core::Sprintf("setenv %s: %s", core::Quote(name).c_str(), win::ErrorText(::GetLastError()).c_str()));
  }
  return core::Ok();
}

core::Status UnsetEnv(const std::string& name) {
  if (auto st = CheckName("unsetenv", name); !st) return st;
  std::wstring wname = win::Widen(name);
  ::_wputenv_s(wname.c_str(), L"");
  // An empty value removes the variable from the runtime's copy; deleting from the block a
  // variable that is not there counts as success.
  if (!::SetEnvironmentVariableW(wname.c_str(), nullptr) && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return core::Error(core::Sprintf("unsetenv %s: %s", core::Quote(name).c_str(), win::ErrorText(::GetLastError()).c_str()));
  }
  return core::Ok();
}

std::string UserHomeDir() { return GetEnv("USERPROFILE").value_or(""); }

std::optional<std::string> LocalAppDataFromEnv() {
  auto v = GetEnv("LOCALAPPDATA");
  if (v && !v->empty()) return v;
  return std::nullopt;
}

std::string LocalAppDataDir() {
  if (auto v = LocalAppDataFromEnv()) return *v;
  std::string home = UserHomeDir();
  if (home.empty()) return "";
  // For USERPROFILE C:\h this gives C:\h\AppData\Local.
  return home + "\\AppData\\Local";
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  // argc and argv are used only when the wide command line cannot be split.
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(win::Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

core::Result<std::string> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return core::Error("executable path: " + win::ErrorText(::GetLastError()));
    if (n < buf.size()) return win::Narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 1 << 16) return core::Error("executable path: name too long");
    buf.resize(buf.size() * 4);
  }
}

}  // namespace tavrune::platform
