/*
 * Converts between UTF-8 and UTF-16, turns system error codes into lower-case messages and error
 * kinds, and runs one overlapped read or write that a wake event can cut short. OverlappedIo waits
 * on its own completion event together with the caller's events, such as a CtxEvent, and cancels
 * the pending I/O when another event fires first. UniquePipeName combines the process id, a
 * counter and a random salt.
 */
#include "platform/win32.h"

#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "core/strings.h"

namespace tavrune::platform::win {

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  // The first call only measures the output length; the second fills a buffer of exactly that
  // size.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // Asks for the English text first and falls back to the system's default language when that
  // fails.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) {
    n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  std::string text;
  if (n != 0 && buf != nullptr) text = Narrow(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  // For example "The system cannot find the file specified.\r\n" becomes "the system cannot find
  // the file specified".
  text = std::string(core::TrimSpace(text));
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty()) return core::Sprintf("system error %lu", static_cast<unsigned long>(code));
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

core::Error SystemError(const std::string& op, DWORD code) {
  core::ErrorKind kind = core::ErrorKind::kUnknown;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
      kind = core::ErrorKind::kNotFound;
      break;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_HANDLE_EOF:
      kind = core::ErrorKind::kEndOfInput;
      break;
    default: break;
  }
  return core::Error(op + ": " + ErrorText(code), kind);
}

Handle NewEvent() { return Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

CtxEvent::CtxEvent(const core::Ctx& ctx) : event_(NewEvent()) {
  HANDLE h = event_.get();
  // The hook lives as long as this object, so the event is set only while the object exists.
  if (h != nullptr) hook_ = ctx->OnDone([h] { ::SetEvent(h); });
}

IoOutcome OverlappedIo(HANDLE h, bool write, void* buf, DWORD n, std::initializer_list<HANDLE> wake) {
  IoOutcome out;
  Handle done = NewEvent();
  if (!done) {
    out.error = ::GetLastError();
    return out;
  }
  OVERLAPPED ov{};
  ov.hEvent = done.get();
  // Passing nullptr for the byte count defers it to GetOverlappedResult below.
  BOOL ok = write ? ::WriteFile(h, buf, n, nullptr, &ov) : ::ReadFile(h, buf, n, nullptr, &ov);
  if (!ok) {
    DWORD e = ::GetLastError();
    if (e != ERROR_IO_PENDING) {
      out.error = e;
      return out;
    }
    // The completion event is always index 0, so WAIT_OBJECT_0 means the I/O itself finished.
    std::vector<HANDLE> handles{done.get()};
    for (HANDLE w : wake) {
      if (w != nullptr) handles.push_back(w);
    }
    DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
    if (r != WAIT_OBJECT_0) {
      // Woken (or the wait failed): cancel, then collect what the I/O did meanwhile.
      ::CancelIoEx(h, &ov);
      if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + handles.size()) {
        HANDLE which = handles[r - WAIT_OBJECT_0];
        int i = 0;
        // i counts every entry of wake, null ones included, so woken_by indexes wake as passed in:
        // with wake {nullptr, e}, handles are {done, e} and a wake by e gives 1.
        for (HANDLE w : wake) {
          if (w == which) {
            out.woken_by = i;
            break;
          }
          ++i;
        }
      }
    }
  }
  DWORD got = 0;
  // Waiting here is needed even after a cancel: ov lives on this stack and buf must stay in use
  // until the system is done with them.
  if (!::GetOverlappedResult(h, &ov, &got, TRUE)) {
    out.error = ::GetLastError();
    // An abort that no wake event accounts for is reported as woken by the first event.
    if (out.error == ERROR_OPERATION_ABORTED && out.woken_by < 0) out.woken_by = 0;
  } else {
    out.error = 0;
  }
  out.bytes = got;
  return out;
}

std::wstring UniquePipeName(const wchar_t* purpose) {
  static std::atomic<unsigned long> counter{0};
  static const unsigned long long salt = [] {
    std::random_device rd;
    // Two 32-bit draws make a 64-bit salt, shared by every name this process makes.
    return (static_cast<unsigned long long>(rd()) << 32) ^ rd();
  }();
  wchar_t buf[128];
  ::swprintf(buf, sizeof buf / sizeof buf[0], L"\\\\.\\pipe\\tvr-%ls-%lu-%lu-%llx", purpose,
             static_cast<unsigned long>(::GetCurrentProcessId()), ++counter, salt);
  return buf;
}

}  // namespace tavrune::platform::win
