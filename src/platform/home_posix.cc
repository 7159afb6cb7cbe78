/*
 * Reads and changes the process environment through getenv, setenv and unsetenv, and derives the
 * user's folders from it: HOME for the profile, LOCALAPPDATA or XDG_STATE_HOME for application
 * data, else HOME plus /.local/state. Arguments pass through unchanged, and the program's own path
 * comes from the /proc/self/exe link.
 */
#include "platform/home.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/strings.h"

namespace tavrune::platform {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied at once, since the pointer getenv returns may be changed by a later setenv or unsetenv.
  return std::string(v);
}

core::Status SetEnv(const std::string& name, const std::string& value) {
  // An empty name or one holding '=' is refused with kInvalidArgument before setenv runs.
  if (name.empty() || name.find('=') != std::string::npos) {
    return core::Error(core::Sprintf("setenv %s: invalid name", core::Quote(name).c_str()),
                       core::ErrorKind::kInvalidArgument);
  }
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    return core::Error(core::Sprintf("setenv %s: %s", core::Quote(name).c_str(), std::strerror(errno)));
  }
  return core::Ok();
}

core::Status UnsetEnv(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) {
    return core::Error(core::Sprintf("unsetenv %s: invalid name", core::Quote(name).c_str()),
                       core::ErrorKind::kInvalidArgument);
  }
  if (::unsetenv(name.c_str()) != 0) {
    return core::Error(core::Sprintf("unsetenv %s: %s", core::Quote(name).c_str(), std::strerror(errno)));
  }
  return core::Ok();
}

std::string UserHomeDir() { return GetEnv("HOME").value_or(""); }

std::optional<std::string> LocalAppDataFromEnv() {
  // LOCALAPPDATA wins over XDG_STATE_HOME; an empty value is passed over as if unset.
  for (const char* name : {"LOCALAPPDATA", "XDG_STATE_HOME"}) {
    auto v = GetEnv(name);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

std::string LocalAppDataDir() {
  if (auto v = LocalAppDataFromEnv()) return *v;
  std::string home = UserHomeDir();
  if (home.empty()) return "";
  return home + "/.local/state";
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) { return {argv, argv + argc}; }

core::Result<std::string> ExecutablePath() {
  std::vector<char> buf(1024);
  for (;;) {
    // readlink writes no terminating NUL and returns the stored length; a length equal to the
    // buffer size may mean truncation, so the buffer grows fourfold, 1024 to 4096, 16384, then
    // 65536, after which a still-full read is an error.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      return core::Error(core::Sprintf("executable path: %s", std::strerror(errno)));
    }
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    if (buf.size() >= 1 << 16) return core::Error("executable path: name too long");
    buf.resize(buf.size() * 4);
  }
}

}  // namespace tavrune::platform
