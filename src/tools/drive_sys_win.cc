/*
 * Implements the same helpers for Windows. Settings folders come from %APPDATA% or the home
 * directory, drive paths get backslashes, and process names come from a PowerShell run with a time
 * limit. PartFile keeps a Win32 HANDLE in its integer field and creates its temporary file with
 * CREATE_NEW and no sharing, so the name is new and no other opener can use it. Commit flushes and
 * closes the handle, then moves the file over the target with a few timed retries. Until Commit
 * succeeds, the destructor deletes the temporary file.
 */
#include "tools/drive_sys.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "platform/crypto.h"
#include "platform/home.h"
#include "platform/process.h"
#include "platform/win32.h"

namespace tavrune::tools::drivesys {

std::string RoamingAppDataDir() {
  if (auto v = platform::GetEnv("APPDATA"); v && !v->empty()) return *v;
  std::string home = platform::UserHomeDir();
  return home.empty() ? "" : home + "\\AppData\\Roaming";
}

std::string LocalAppDataDir() { return platform::LocalAppDataDir(); }

std::string NativeDrivePath(const std::string& drive_path) {
  std::string out = drive_path;
  // Only '/' is changed, so "a/b/c" becomes "a\b\c" and any backslash already present stays.
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

core::Result<std::string> RunningProcessNames(const core::Ctx& ctx) {
  platform::ProcessSpec spec;
  spec.program = "powershell.exe";
  spec.args = {"-NoProfile", "-NonInteractive", "-Command", "Get-Process | Select-Object -ExpandProperty Name"};
  spec.stderr_mode = platform::StderrMode::kDiscard;
  spec.timeout = std::chrono::seconds(15);
  // Captured output is limited to 1 MiB (1 << 20 bytes).
  spec.stdout_cap = 1u << 20;
  auto run = platform::Run(ctx, spec);
  if (!run) return run.error();
  // A run stopped by the 15-second limit or by cancellation has an incomplete list, so it is
  // reported as an error rather than returned in part.
  if (run->timed_out || run->cancelled) return core::Error("list processes: powershell did not finish");
  return run->out;
}

// --- PartFile ---------------------------------------------------------------------------------

namespace {

core::Error SysError(const std::string& op, const std::string& path, DWORD err) {
  return core::Error(op + " " + path + ": " + platform::win::ErrorText(err));
}

// handle_ stores the HANDLE as an integer so the shared header needs no Windows types. -1 matches
// INVALID_HANDLE_VALUE.
HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

std::string TempSuffix() {
  static std::atomic<unsigned> counter{0};
  auto raw = platform::RandomBytes(6);
  if (raw) return platform::Hex(reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size());
  return std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++);
}

core::Result<std::unique_ptr<PartFile>> PartFile::Create(const std::string& target) {
  std::unique_ptr<PartFile> f(new PartFile());
  f->target_ = target;
  // Starting from "exists" means that running out of all 20 attempts reports a name collision.
  DWORD err = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 20; ++attempt) {
    f->tmp_ = target + ".part." + TempSuffix();
    // Share mode 0 keeps other openers out until the handle is closed. CREATE_NEW fails if the
    // name exists, so no existing file is ever reused.
    HANDLE h = ::CreateFileW(platform::win::Widen(f->tmp_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      f->handle_ = reinterpret_cast<std::intptr_t>(h);
      return f;
    }
    err = ::GetLastError();
    // Both codes mean the name was taken, so another suffix is tried. Any other failure ends the
    // loop with that error.
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
  }
  const std::string tmp = f->tmp_;
  f->tmp_.clear();  // nothing of ours to remove
  return SysError("open", tmp, err);
}

PartFile::~PartFile() {
  Close();
  if (!committed_ && !tmp_.empty()) ::DeleteFileW(platform::win::Widen(tmp_).c_str());
}

void PartFile::Close() {
  if (handle_ != -1) ::CloseHandle(AsHandle(handle_));
  handle_ = -1;
}

core::Status PartFile::Write(std::string_view data) {
  if (handle_ == -1) return core::Error("write " + tmp_ + ": file is closed");
  while (!data.empty()) {
    // WriteFile takes a DWORD length, so each call is capped at 1 GiB (1 << 30) and the cast
    // cannot truncate. A 3 GiB buffer goes out in at least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(AsHandle(handle_), data.data(), chunk, &written, nullptr)) {
      return SysError("write", tmp_, ::GetLastError());
    }
    data.remove_prefix(written);
    size_ += written;
  }
  return core::Ok();
}

core::Status PartFile::Commit() {
  if (handle_ == -1) return core::Error("commit " + tmp_ + ": file is closed");
  if (!::FlushFileBuffers(AsHandle(handle_))) return SysError("sync", tmp_, ::GetLastError());
  HANDLE h = AsHandle(handle_);
  // handle_ is cleared before CloseHandle, so the destructor never closes it a second time.
  handle_ = -1;
  if (!::CloseHandle(h)) return SysError("close", tmp_, ::GetLastError());
  // A reader or a virus scanner holding the target open makes the replace fail for a
  // moment: retried a few times.
  const std::wstring from = platform::win::Widen(tmp_);
  const std::wstring to = platform::win::Widen(target_);
  DWORD err = 0;
  // The move is tried six times, with a sleep after each failure, for 800 ms of waiting in total.
  // The error of the last failed try is reported.
  for (DWORD wait : {20, 40, 80, 160, 250, 250}) {
    // MOVEFILE_REPLACE_EXISTING lets the move overwrite the target. MOVEFILE_WRITE_THROUGH makes
    // the call return only once the move is flushed to disk.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      committed_ = true;
      return core::Ok();
    }
    err = ::GetLastError();
    ::Sleep(wait);
  }
  return SysError("rename", tmp_ + " " + target_, err);
}

}  // namespace tavrune::tools::drivesys
