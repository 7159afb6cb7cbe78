// Helpers shared by the Windows variants of the platform layer (*_win.cc): UTF-8 and
// UTF-16 conversion, system error texts, owned handles and overlapped I/O that a context
// or a close can interrupt. Included only by Windows code.
#pragma once

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tavrune::platform::win {

// UTF-8 to UTF-16 and back; invalid input is replaced, never refused.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

// The system's text for an error code, first letter lower-cased and without the final
// period: "the system cannot find the file specified".
std::string ErrorText(DWORD code);

// An error "op: system text" with a kind derived from the code (missing file or path:
// kNotFound; broken or closed pipe: kEndOfInput).
core::Error SystemError(const std::string& op, DWORD code);

// What CreateProcessW gets for a resolved program and its arguments. A batch file runs
// through cmd.exe with every argument quoted so that cmd expands and runs nothing in it
// (an argument with a line break is refused); cmd.exe itself gets everything after "/c" or
// "/k" as written; any other program gets its arguments quoted for the C runtime's parser.
struct CommandLine {
  std::wstring application;
  std::wstring line;
};
core::Result<CommandLine> BuildCommandLine(const std::wstring& resolved, const std::vector<std::string>& args);

// An owned handle, closed on destruction.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { Reset(); }
  Handle(Handle&& o) noexcept : h_(o.Release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = o.Release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

// A manual-reset event, unsignalled at first.
Handle NewEvent();

// An event that is set when the context ends, for as long as the object lives.
class CtxEvent {
 public:
  explicit CtxEvent(const core::Ctx& ctx);
  HANDLE get() const { return event_.get(); }

 private:
  Handle event_;
  core::DoneHook hook_;
};

struct IoOutcome {
  DWORD error = 0;   // 0 on success, else the system error (ERROR_OPERATION_ABORTED when woken)
  DWORD bytes = 0;   // bytes transferred (also when woken: what arrived before the cancel)
  int woken_by = -1;  // index into `wake` of the event that interrupted the wait, or -1
};

// One overlapped read or write on a handle opened with FILE_FLAG_OVERLAPPED. Waits for it
// to finish or for one of the wake events; a woken call cancels its own I/O and reports
// whatever was transferred before the cancel took effect.
IoOutcome OverlappedIo(HANDLE h, bool write, void* buf, DWORD n, std::initializer_list<HANDLE> wake);

// Unique per-process pipe names: "tvr-<pid>-<counter>-<random>".
std::wstring UniquePipeName(const wchar_t* purpose);

}  // namespace tavrune::platform::win

#endif  // _WIN32
