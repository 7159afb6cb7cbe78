// Child processes on Windows: CreateProcessW with our ends of the standard streams as
// overlapped named pipes, the child's tree in a job object, and the environment block
// merged case-insensitively.
#include "platform/process.h"
#include "platform/child_groups.h"

#include <algorithm>
#include <climits>
#include <cwctype>
#include <mutex>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "platform/home.h"
#include "platform/win32.h"

namespace tavrune::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using win::Handle;

// The size of each read and write on the pipes: the pipe buffers, each Sink's read buffer and each
// stdin write in Run and Process::Write use it, and ReadHandle asks for at most 16 times it (1
// MiB) per call.
constexpr DWORD kReadChunk = 64 * 1024;
// After the tree was killed, how long output still held open by a process outside the job
// is awaited.
constexpr milliseconds kKilledDrain{250};
// How long a killed tree is given to be gone before its status is read anyway.
constexpr DWORD kReapWaitMs = 5000;
// The exit code of a tree we end.
constexpr UINT kKilledCode = 1;

// Serialises process creation: the child's ends are inheritable only inside it, so no
// other child started at the same time inherits (and holds open) a pipe of this one.
std::mutex& SpawnMutex() {
  // A function-local static is built on first use with thread-safe initialisation, so the first
  // two concurrent spawns still share one mutex.
  static std::mutex mu;
  return mu;
}

// Lowers each wchar_t on its own with towlower; callers compare the result only with fixed
// lowercase ASCII such as ".bat" or "cmd.exe".
std::wstring Lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// The size check is a shortcut; the ordinal compare with case ignored then makes "Path" and "PATH"
// equal without depending on the user's locale.
bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

// Only a dot after the last separator counts: "C:\a.b\tool" gives "" (dot at 4, slash at 5), while
// "dir\run.CMD" gives ".cmd", lowered so it can be matched against PathExts().
std::wstring Extension(const std::wstring& path) {
  auto slash = path.find_last_of(L"\\/");
  auto dot = path.rfind(L'.');
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return L"";
  return Lower(path.substr(dot));
}

// ':' counts as a separator too, so "C:cmd.exe" yields "cmd.exe".
std::wstring BaseName(const std::wstring& path) {
  auto slash = path.find_last_of(L"\\/:");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// A path whose attributes can't be read, for whatever reason, counts as no file, the same as a
// folder.
bool IsFile(const std::wstring& path) {
  DWORD attr = ::GetFileAttributesW(path.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Splits PATHEXT on ';', lowers each piece, drops empty pieces and adds a missing leading dot:
// "EXE;;.Bat" gives {".exe", ".bat"}. The fixed list is used only when PATHEXT is unset or empty.
std::vector<std::wstring> PathExts() {
  std::wstring raw = L".COM;.EXE;.BAT;.CMD";
  if (auto v = GetEnv("PATHEXT"); v && !v->empty()) raw = win::Widen(*v);
  std::vector<std::wstring> out;
  std::size_t start = 0;
  // "<=" lets the piece after the last ';' be read; start then becomes size + 1 and the loop ends.
  while (start <= raw.size()) {
    std::size_t end = raw.find(L';', start);
    if (end == std::wstring::npos) end = raw.size();
    std::wstring e = Lower(raw.substr(start, end - start));
    if (!e.empty()) out.push_back(e[0] == L'.' ? e : L"." + e);
    start = end + 1;
  }
  return out;
}

// The file for the name with PATHEXT's extensions: the name itself when its extension is
// one of them, else the name with each extension in turn.
std::optional<std::wstring> WithExtension(const std::wstring& name, const std::vector<std::wstring>& exts) {
  std::wstring ext = Extension(name);
  if (!ext.empty() && std::find(exts.begin(), exts.end(), ext) != exts.end()) {
    if (IsFile(name)) return name;
  }
  // A name without an extension is only ever found with one added: "tool" tries "tool.com",
  // "tool.exe" and so on in PATHEXT order.
  for (const auto& e : exts) {
    if (IsFile(name + e)) return name + e;
  }
  // A name whose extension is not listed (for example "run.py") is tried with each listed
  // extension first and only then as written.
  if (!ext.empty() && IsFile(name)) return name;
  return std::nullopt;
}

// A name with a separator or colon is checked where it stands, relative to this process's current
// folder; any other name is looked up only in the PATH entries, in order, so the current folder is
// searched only when PATH lists it.
core::Result<std::wstring> Resolve(const std::string& program) {
  std::wstring name = win::Widen(program);
  auto exts = PathExts();
  bool has_dir = name.find_first_of(L"\\/:") != std::wstring::npos;
  if (has_dir) {
    if (auto f = WithExtension(name, exts)) return *f;
    return core::Error(core::Sprintf("start %s: no such file", core::Quote(program).c_str()), core::ErrorKind::kNotFound);
  }
  std::wstring path = win::Widen(GetEnv("PATH").value_or(""));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    // A PATH entry may be written in quotes; those are removed before the folder is joined to the
    // name.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    // Empty entries, as from ";;" or a trailing ';', are skipped rather than read as the current
    // folder.
    if (!dir.empty()) {
      if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
      if (auto f = WithExtension(dir + name, exts)) return *f;
    }
    start = end + 1;
  }
  return core::Error(core::Sprintf("start %s: executable file not found in %%PATH%%", core::Quote(program).c_str()),
                     core::ErrorKind::kNotFound);
}

// One argument for the C runtime's parser (CommandLineToArgvW rules).
std::wstring QuoteArg(const std::wstring& a) {
  // An empty argument must still be quoted ("" ) or it would vanish from the child's argv.
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  // Backslashes are literal unless they come before a quote; such a run is doubled, plus one more
  // to escape the quote. Traces: `a"b` becomes `"a\"b"`, and `x y\` becomes `"x y\\"` so the
  // closing quote stays a closing quote.
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < a.size() && a[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == a.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (a[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(a[i]);
  }
  out.push_back(L'"');
  return out;
}

// One argument of a batch file, for cmd.exe: always quoted, quotes doubled, and "%" made
// inert ("%%cd:~,%" expands to nothing and keeps cmd from reading a variable name).
core::Result<std::wstring> QuoteBatchArg(const std::wstring& a) {
  // A line break is refused rather than quoted, with kInvalidArgument.
  if (a.find_first_of(L"\r\n") != std::wstring::npos) {
    return core::Error("batch file arguments may not hold line breaks", core::ErrorKind::kInvalidArgument);
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  // A run of n backslashes before a quote becomes 2n and the quote is doubled: `a\"b` becomes
  // `"a\\""b"`. Each "%" gets the prefix, so `50%` becomes `"50%%cd:~,%"`.
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++backslashes;
    } else {
      if (c == L'"') {
        out.append(backslashes, L'\\');
        out.push_back(L'"');
      } else if (c == L'%') {
        out += L"%%cd:~,";
      }
      backslashes = 0;
    }
    out.push_back(c);
  }
  // Trailing backslashes are doubled so they don't escape the closing quote.
  out.append(backslashes, L'\\');
  out.push_back(L'"');
  return out;
}

// Falls back to cmd.exe in the system folder when ComSpec is unset or empty.
std::wstring ComSpec() {
  if (auto v = GetEnv("ComSpec"); v && !v->empty()) return win::Widen(*v);
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  return std::wstring(dir, n) + L"\\cmd.exe";
}

}  // namespace

namespace win {

// A .bat or .cmd target runs through cmd.exe, so that its arguments get QuoteBatchArg's cmd
// quoting; any other target is started directly with QuoteArg's quoting. cl.application is the
// file CreateProcessW starts and cl.line is the command line the child sees.
core::Result<CommandLine> BuildCommandLine(const std::wstring& resolved, const std::vector<std::string>& args) {
  std::wstring ext = Extension(resolved);
  CommandLine cl;
  if (ext == L".bat" || ext == L".cmd") {
    cl.application = ComSpec();
    std::wstring inner = L"\"" + resolved + L"\"";
    for (const auto& a : args) {
      auto q = QuoteBatchArg(win::Widen(a));
      if (!q) return q.error();
      inner += L" " + *q;
    }
    // For "C:\x\run.bat" with args a and b the line is `cmd.exe /e:ON /v:OFF /d /s /c
    // ""C:\x\run.bat" "a" "b""`: /s makes cmd strip only the outer quote pair, /e:ON keeps the
    // extensions the "%cd:~,%" trick needs, /v:OFF keeps "!" literal and /d skips AutoRun
    // commands.
    cl.line = L"cmd.exe /e:ON /v:OFF /d /s /c \"" + inner + L"\"";
    return cl;
  }
  cl.application = resolved;
  // The program path is the child's argv[0]; it is quoted only when it holds a space or tab.
  cl.line = resolved.find_first_of(L" \t") == std::wstring::npos ? resolved : L"\"" + resolved + L"\"";
  std::wstring base = Lower(BaseName(resolved));
  bool is_cmd = base == L"cmd.exe" || base == L"cmd";
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::wstring a = win::Widen(args[i]);
    std::wstring la = Lower(a);
    // For cmd.exe, everything after /c or /k (any case, spelling kept) is joined raw with spaces
    // into one quoted string after /s: args {"/c", "echo", "a b"} give `... /s /c "echo a b"`, so
    // cmd reads the command as written. Arguments before it are quoted as usual.
    if (is_cmd && (la == L"/c" || la == L"/k")) {
      std::wstring rest;
      for (std::size_t j = i + 1; j < args.size(); ++j) {
        if (j > i + 1) rest += L" ";
        rest += win::Widen(args[j]);
      }
      cl.line += L" /s " + a + L" \"" + rest + L"\"";
      return cl;
    }
    cl.line += L" " + QuoteArg(a);
  }
  return cl;
}

}  // namespace win

namespace {

// This process's environment with the overrides applied; names compare without case, as
// Windows does ("Path" and "PATH" are one variable).
std::wstring EnvBlock(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::wstring> entries;
  // The name is the text before the first '=' after position 0; an entry without '=' is all name.
  auto name_of = [](const std::wstring& e) {
    // "=C:=C:\dir" entries keep their leading "=" as part of the name.
    auto eq = e.find(L'=', 1);
    return eq == std::wstring::npos ? e : e.substr(0, eq);
  };
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p != L'\0'; p += std::wcslen(p) + 1) {
      std::wstring entry(p);
      // Entries for which WithheldFromChildren answers true are dropped before the overrides
      // apply, though an override can add the same name back.
      if (WithheldFromChildren(win::Narrow(name_of(entry)), true)) continue;
      entries.push_back(std::move(entry));
    }
    ::FreeEnvironmentStringsW(env);
  }
  // An override replaces the first entry whose name matches without case, taking the override's
  // spelling, or else is appended; a second override of the same name thus replaces the first. An
  // override never removes a variable: an empty value gives "NAME=".
  for (const auto& [name, value] : overrides) {
    std::wstring wname = win::Widen(name);
    std::wstring entry = wname + L"=" + win::Widen(value);
    bool replaced = false;
    for (auto& e : entries) {
      if (EqualsNoCase(name_of(e), wname)) {
        e = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) entries.push_back(entry);
  }
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  // The block is NUL-terminated entries ended by one more NUL; with no entries that would be a
  // single NUL, so an extra one makes the empty block "\0\0".
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// A pipe whose one end (ours) is overlapped and whose other end (the child's) is ordinary.
struct PipePair {
  Handle ours;
  Handle theirs;
};

// Creates a single-instance named pipe under a unique name (FIRST_PIPE_INSTANCE makes creation
// fail if the name is taken) and opens its other end at once. Our end is overlapped; the child's
// end is opened without FILE_FLAG_OVERLAPPED, so the child gets an ordinary synchronous handle.
// Neither end is inheritable here; Spawn marks the child's end only around CreateProcessW.
core::Result<PipePair> MakePipe(bool child_reads) {
  std::wstring name = win::UniquePipeName(L"proc");
  PipePair p;
  p.ours.Reset(::CreateNamedPipeW(name.c_str(),
                                  (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
                                      FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                  kReadChunk, kReadChunk, 0, nullptr));
  if (!p.ours) return win::SystemError("pipe", ::GetLastError());
  p.theirs.Reset(::CreateFileW(name.c_str(), child_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0,
                               nullptr, OPEN_EXISTING, 0, nullptr));
  if (!p.theirs) return win::SystemError("pipe", ::GetLastError());
  return p;
}

// Stands in for standard input that is not piped and for a discarded or unavailable standard
// error.
Handle OpenNul(bool write) {
  return Handle(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
}

// Our own handles to the job objects of the children started so far, kept while a process
// of the job runs; the shutdown ends them all.
struct ChildJobs {
  std::mutex mu;
  std::vector<HANDLE> jobs;
};

ChildJobs& Jobs() {
  // A heap object that is never freed, so Jobs() stays usable while other statics are being
  // destroyed.
  static auto* j = new ChildJobs();  // never destroyed: the shutdown may run while statics go
  return *j;
}

// A job whose accounting can't be read counts as ended, so TrackJob closes its handle.
bool JobActive(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) {
    return false;
  }
  return info.ActiveProcesses > 0;
}

// Records a new child's job and lets go of the jobs whose processes have all ended.
void TrackJob(HANDLE job) {
  // A duplicate lets the registry keep its own handle, closed apart from Child::job. Should
  // duplication fail the job goes untracked and EndAllChildGroups can't reach it.
  HANDLE own = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), job, ::GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return;
  }
  ChildJobs& j = Jobs();
  std::lock_guard lock(j.mu);
  // Ended jobs are pruned only here, on the next spawn, so their handles stay open until then.
  std::vector<HANDLE> kept;
  for (HANDLE h : j.jobs) {
    if (JobActive(h)) {
      kept.push_back(h);
    } else {
      ::CloseHandle(h);
    }
  }
  kept.push_back(own);
  j.jobs = std::move(kept);
}

// Everything Spawn creates for one child; the Handle members own their handles until Run or
// Process::Start takes them.
struct Child {
  Handle process;
  Handle job;
  DWORD pid = 0;
  Handle in;   // our write end of its standard input, or none
  Handle out;  // our read end of its standard output
  Handle err;  // our read end of its standard error, or none
  // Whether this process had a console at spawn time; AskToStop can send Ctrl+Break only then.
  bool shared_console = false;
};

// Validates the working folder, resolves the program, builds the command line, then makes the
// pipes, the environment and the inheritable-handle list. The child is created suspended and
// resumed only after joining its job, so nothing it starts can escape the job.
core::Result<Child> Spawn(const ProcessSpec& spec, bool pipe_stdin) {
  if (spec.program.empty()) return core::Error("start: empty command", core::ErrorKind::kInvalidArgument);
  std::string quoted = core::Quote(spec.program);
  std::wstring dir = win::Widen(spec.dir);
  if (!spec.dir.empty()) {
    DWORD attr = ::GetFileAttributesW(dir.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES) {
      DWORD e = ::GetLastError();
      return core::Error(core::Sprintf("start %s: working folder %s: %s", quoted.c_str(), core::Quote(spec.dir).c_str(),
                                       win::ErrorText(e).c_str()),
                         (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) ? core::ErrorKind::kNotFound
                                                                                  : core::ErrorKind::kUnknown);
    }
    if ((attr & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return core::Error(core::Sprintf("start %s: working folder %s: not a folder", quoted.c_str(),
                                       core::Quote(spec.dir).c_str()),
                         core::ErrorKind::kInvalidArgument);
    }
  }
  auto resolved = Resolve(spec.program);
  if (!resolved) return resolved.error();
  auto cl = win::BuildCommandLine(*resolved, spec.args);
  if (!cl) return core::Wrap("start " + quoted, cl.error());

  Child child;
  Handle child_in, child_out, child_err;
  // Process::Start always pipes stdin; Run does only when it has stdin_data to send.
  bool want_in = pipe_stdin || spec.stdin_data.has_value();
  if (want_in) {
    auto p = MakePipe(true);
    if (!p) return core::Wrap("start " + quoted, p.error());
    child.in = std::move(p->ours);
    child_in = std::move(p->theirs);
  } else {
    child_in = OpenNul(false);
  }
  {
    auto p = MakePipe(false);
    if (!p) return core::Wrap("start " + quoted, p.error());
    child.out = std::move(p->ours);
    child_out = std::move(p->theirs);
  }
  // In merge mode stderr is the same handle as stdout, so nothing is created for it and child.err
  // stays empty.
  HANDLE err_for_child = nullptr;
  switch (spec.stderr_mode) {
    case StderrMode::kPipe: {
      auto p = MakePipe(false);
      if (!p) return core::Wrap("start " + quoted, p.error());
      child.err = std::move(p->ours);
      child_err = std::move(p->theirs);
      err_for_child = child_err.get();
      break;
    }
    case StderrMode::kMerge: err_for_child = child_out.get(); break;
    case StderrMode::kDiscard:
      child_err = OpenNul(true);
      err_for_child = child_err.get();
      break;
    case StderrMode::kInherit: {
      // Our standard error is duplicated so child_err owns a separate handle it can mark
      // inheritable and close; without a usable one the child writes to NUL.
      HANDLE mine = ::GetStdHandle(STD_ERROR_HANDLE);
      HANDLE dup = nullptr;
      if (mine != nullptr && mine != INVALID_HANDLE_VALUE &&
          ::DuplicateHandle(::GetCurrentProcess(), mine, ::GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        child_err.Reset(dup);
      } else {
        child_err = OpenNul(true);
      }
      err_for_child = child_err.get();
      break;
    }
  }

  std::wstring env = EnvBlock(spec.env);
  std::wstring line = cl->line;
  // With a console, the child shares it in a new process group whose id is its pid, so Ctrl+Break
  // can reach that group alone; without one, CREATE_NO_WINDOW keeps a console program from opening
  // its own window.
  child.shared_console = ::GetConsoleWindow() != nullptr;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                (child.shared_console ? CREATE_NEW_PROCESS_GROUP : CREATE_NO_WINDOW);

  std::vector<HANDLE> inherit;
  // Skips null and repeated handles: in merge mode stdout and stderr are the same handle and must
  // appear once.
  for (HANDLE h : {child_in.get(), child_out.get(), err_for_child}) {
    if (h != nullptr && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }
  // The first call only reports the size the attribute list needs.
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  bool have_attrs = attr_size > 0 && ::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                    ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                                inherit.size() * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child_in.get();
  si.StartupInfo.hStdOutput = child_out.get();
  si.StartupInfo.hStdError = err_for_child;
  si.lpAttributeList = have_attrs ? attrs : nullptr;
  // Without the list, CreateProcessW is given a plain STARTUPINFO and inheritance is limited only
  // by the inherit flags set under the mutex.
  if (!have_attrs) flags &= ~static_cast<DWORD>(EXTENDED_STARTUPINFO_PRESENT);

  PROCESS_INFORMATION pi{};
  BOOL created;
  DWORD create_error = 0;
  {
    // The inherit flags are set and cleared under SpawnMutex, so another spawn here never sees
    // these handles as inheritable.
    std::lock_guard lock(SpawnMutex());
    for (HANDLE h : inherit) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    created = ::CreateProcessW(cl->application.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                               spec.dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
    // Read before SetHandleInformation runs again, which could overwrite the last error.
    if (!created) create_error = ::GetLastError();
    for (HANDLE h : inherit) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }
  if (have_attrs) ::DeleteProcThreadAttributeList(attrs);
  if (!created) {
    core::ErrorKind kind = (create_error == ERROR_FILE_NOT_FOUND || create_error == ERROR_PATH_NOT_FOUND)
                               ? core::ErrorKind::kNotFound
                               : core::ErrorKind::kUnknown;
    return core::Error(core::Sprintf("start %s: %s", quoted.c_str(), win::ErrorText(create_error).c_str()), kind);
  }
  child.process.Reset(pi.hProcess);
  child.pid = pi.dwProcessId;
  Handle thread(pi.hThread);

  // The job holds the child and everything it starts, so that a kill ends the whole tree.
  // A crash in the tree ends that process instead of waiting on an error dialog.
  child.job.Reset(::CreateJobObjectW(nullptr, nullptr));
  if (child.job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Only this limit is set; closing the job's handles does not end the tree, only KillTree, Kill
    // or EndAllChildGroups do.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    ::SetInformationJobObject(child.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    // If the child can't join the job, the job is dropped and a kill ends only the child itself
    // via TerminateProcess.
    if (!::AssignProcessToJobObject(child.job.get(), child.process.get())) child.job.Reset();
    if (child.job) TrackJob(child.job.get());
  }
  ::ResumeThread(thread.get());
  return child;
}

// The polite request to stop: Ctrl+Break to the child's process group, which only reaches
// it through a console we share. False when there is no such way.
bool AskToStop(const Child& c) {
  if (!c.shared_console || c.pid == 0) return false;
  return ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, c.pid) != 0;
}

// Ending the job ends every process in it; TerminateProcess on the child alone is used when there
// is no job or its termination fails.
void KillTree(HANDLE job, HANDLE process) {
  if (job != nullptr && ::TerminateJobObject(job, kKilledCode)) return;
  if (process != nullptr) ::TerminateProcess(process, kKilledCode);
}

// A zero-timeout wait: polls without blocking.
bool Exited(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

ExitStatus StatusOf(HANDLE process) {
  ExitStatus s;
  DWORD code = 0;
  // s.code is assigned only when the exit code can be read and is not STILL_ACTIVE.
  if (::GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) s.code = static_cast<int>(code);
  return s;
}

// No deadline waits forever. One millisecond is added because the cast truncates: 3.7 ms left
// gives 3, then 4, so the wait doesn't wake just before the deadline and spin. A deadline already
// past gives 0, and the cap keeps a far deadline from becoming INFINITE.
DWORD WaitMs(std::optional<Clock::time_point> until) {
  if (!until) return INFINITE;
  auto left = std::chrono::duration_cast<milliseconds>(*until - Clock::now()).count() + 1;
  if (left < 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
}

// An empty optional means no deadline, so the other one wins.
std::optional<Clock::time_point> Earlier(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// One output stream of Run: an overlapped read always outstanding while the pipe is open,
// what is kept, and what the callbacks are owed.
struct Sink {
  Stream stream;
  Handle pipe;
  Handle event;
  OVERLAPPED ov{};
  bool pending = false;
  std::vector<char> buf;
  std::size_t cap = 0;
  std::string* kept = nullptr;
  std::size_t* total = nullptr;
  bool* truncated = nullptr;
  std::string line;  // the unterminated line so far (only with on_line)
  // How far into line no '\n' exists, so each Deliver scans only the new bytes.
  std::size_t scanned = 0;

  bool open() const { return static_cast<bool>(pipe); }
};

// total counts every byte while kept holds at most cap of them: with cap 10, 8 kept and 5
// arriving, 2 are appended and truncated is set. on_chunk sees every byte; on_line gets '\n'-split
// lines without the '\n', and any run longer than line_limit comes in line_limit-sized pieces.
void Deliver(const ProcessSpec& spec, Sink& s, const char* data, std::size_t n) {
  *s.total += n;
  if (s.kept->size() < s.cap) {
    std::size_t room = s.cap - s.kept->size();
    s.kept->append(data, std::min(room, n));
    if (n > room) *s.truncated = true;
  } else if (n > 0) {
    *s.truncated = true;
  }
  if (spec.on_chunk) spec.on_chunk(s.stream, std::string_view(data, n));
  if (!spec.on_line) return;
  s.line.append(data, n);
  // At least 1, so a line_limit of 0 can't loop forever on empty pieces.
  std::size_t limit = std::max<std::size_t>(spec.line_limit, 1);
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = s.line.find('\n', std::max(start, s.scanned));
    if (nl == std::string::npos) {
      if (s.line.size() - start >= limit) {
        spec.on_line(s.stream, std::string_view(s.line).substr(start, limit));
        start += limit;
        s.scanned = start;
        continue;
      }
      s.scanned = s.line.size();
      break;
    }
    // Limit 4 with "abcdefg\n": nl is 7 and 7 - 0 > 4, so "abcd" goes out and start becomes 4;
    // then 7 - 4 = 3 fits and "efg" goes out, leaving start at 8.
    if (nl - start > limit) {
      spec.on_line(s.stream, std::string_view(s.line).substr(start, limit));
      start += limit;
      s.scanned = start;
      continue;
    }
    spec.on_line(s.stream, std::string_view(s.line).substr(start, nl - start));
    start = nl + 1;
    s.scanned = start;
  }
  // The consumed prefix is erased and scanned is made relative to what remains.
  s.line.erase(0, start);
  s.scanned -= start;
}

// Called at the end of a stream: a last line without '\n' is still delivered; an empty remainder
// is not.
void FinishLine(const ProcessSpec& spec, Sink& s) {
  if (spec.on_line && !s.line.empty()) spec.on_line(s.stream, s.line);
  s.line.clear();
  s.scanned = 0;
}

// A pending read is cancelled and then waited for, so the pipe is not closed while that read can
// still write into ov and buf; bytes it had already got are still delivered.
void CloseSink(const ProcessSpec& spec, Sink& s) {
  if (!s.open()) return;
  if (s.pending) {
    ::CancelIoEx(s.pipe.get(), &s.ov);
    DWORD n = 0;
    if (::GetOverlappedResult(s.pipe.get(), &s.ov, &n, TRUE) && n > 0) Deliver(spec, s, s.buf.data(), n);
    s.pending = false;
  }
  s.pipe.Reset();
  FinishLine(spec, s);
}

// Starts the next read; closes the sink at the end of the output.
void StartRead(const ProcessSpec& spec, Sink& s) {
  if (!s.open() || s.pending) return;
  // A fresh OVERLAPPED for every read. Success at once also signals the event, so both that and
  // ERROR_IO_PENDING are collected the same way through the event.
  s.ov = OVERLAPPED{};
  s.ov.hEvent = s.event.get();
  if (::ReadFile(s.pipe.get(), s.buf.data(), static_cast<DWORD>(s.buf.size()), nullptr, &s.ov) ||
      ::GetLastError() == ERROR_IO_PENDING) {
    s.pending = true;
    return;
  }
  // Any other failure, such as a broken pipe once the child's end has closed, ends the stream.
  s.pipe.Reset();
  FinishLine(spec, s);
}

// Takes a finished read, if there is one, and starts the next.
void Collect(const ProcessSpec& spec, Sink& s) {
  // Returns at once unless the read's event is signalled, so it can be called on every sink after
  // any wake.
  if (!s.open() || !s.pending || ::WaitForSingleObject(s.event.get(), 0) != WAIT_OBJECT_0) return;
  DWORD n = 0;
  BOOL ok = ::GetOverlappedResult(s.pipe.get(), &s.ov, &n, FALSE);
  s.pending = false;
  if (n > 0) Deliver(spec, s, s.buf.data(), n);
  // ERROR_MORE_DATA still counts as data; any other failure means the writers are gone and the
  // stream ends.
  if (!ok && ::GetLastError() != ERROR_MORE_DATA) {
    s.pipe.Reset();
    FinishLine(spec, s);
    return;
  }
  StartRead(spec, s);
}

}  // namespace

// The grace argument is not used here. Each job that still has processes is ended while the lock
// is held, so a TrackJob running at the same time waits.
void EndAllChildGroups(std::chrono::milliseconds) {
  // A child of a console we share could be asked with Ctrl+Break first, but the console
  // itself may be what is going away: the jobs end at once.
  ChildJobs& j = Jobs();
  std::lock_guard lock(j.mu);
  for (HANDLE h : j.jobs) {
    if (JobActive(h)) ::TerminateJobObject(h, kKilledCode);
  }
}

core::Result<RunResult> Run(const core::Ctx& ctx, const ProcessSpec& spec) {
  if (ctx->Done()) return ctx->Err();
  // pipe_stdin is false, so stdin is piped only when spec.stdin_data is set.
  auto spawned = Spawn(spec, false);
  if (!spawned) return spawned.error();
  Child& child = *spawned;
  const auto started = Clock::now();

  RunResult result;
  Sink sinks[2];
  sinks[0].stream = Stream::kStdout;
  sinks[0].pipe = std::move(child.out);
  sinks[0].cap = spec.stdout_cap;
  sinks[0].kept = &result.out;
  sinks[0].total = &result.out_total;
  sinks[0].truncated = &result.out_truncated;
  sinks[1].stream = Stream::kStderr;
  // Empty when stderr is not piped; that sink is then never open and counts as finished.
  sinks[1].pipe = std::move(child.err);
  sinks[1].cap = spec.stderr_cap;
  sinks[1].kept = &result.err;
  sinks[1].total = &result.err_total;
  sinks[1].truncated = &result.err_truncated;
  for (auto& s : sinks) {
    s.event = win::NewEvent();
    s.buf.resize(kReadChunk);
    StartRead(spec, s);
  }

  Handle in = std::move(child.in);
  Handle in_event = win::NewEvent();
  OVERLAPPED in_ov{};
  bool in_pending = false;
  std::string_view pending_in;
  if (spec.stdin_data) pending_in = *spec.stdin_data;
  // A pending write is cancelled and waited for before the handle is closed, so in_ov is not used
  // after that.
  auto close_in = [&] {
    if (in && in_pending) {
      ::CancelIoEx(in.get(), &in_ov);
      DWORD n = 0;
      ::GetOverlappedResult(in.get(), &in_ov, &n, TRUE);
      in_pending = false;
    }
    in.Reset();
  };
  // Writes at most kReadChunk per operation; when all the data is written the pipe is closed,
  // which ends the child's input.
  auto start_write = [&] {
    if (!in || in_pending) return;
    if (pending_in.empty()) {
      in.Reset();
      return;
    }
    in_ov = OVERLAPPED{};
    in_ov.hEvent = in_event.get();
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(pending_in.size(), kReadChunk));
    if (::WriteFile(in.get(), pending_in.data(), chunk, nullptr, &in_ov) || ::GetLastError() == ERROR_IO_PENDING) {
      in_pending = true;
    } else {
      in.Reset();  // the child stopped reading
    }
  };
  start_write();

  win::CtxEvent ctx_event(ctx);

  // kRunning becomes kTerminating after a Ctrl+Break, waiting up to kill_grace, and then kKilled;
  // with no way to ask, kRunning goes straight to kKilled.
  enum class Phase { kRunning, kTerminating, kKilled };
  Phase phase = Phase::kRunning;
  std::optional<Clock::time_point> timeout_at;
  // A zero or negative timeout means none.
  if (spec.timeout.count() > 0) timeout_at = started + spec.timeout;
  Clock::time_point term_deadline{};
  std::optional<Clock::time_point> drain_deadline;
  bool exited = false;

  auto outputs_open = [&] { return sinks[0].open() || sinks[1].open(); };
  auto kill = [&] {
    KillTree(child.job.get(), child.process.get());
    phase = Phase::kKilled;
    drain_deadline = Clock::now() + kKilledDrain;
  };
  auto start_terminating = [&] {
    close_in();
    if (AskToStop(child)) {
      phase = Phase::kTerminating;
      term_deadline = Clock::now() + spec.kill_grace;
    } else {
      kill();
    }
  };

  for (;;) {
    if (!exited && Exited(child.process.get())) {
      exited = true;
      // After exit, output is awaited for exit_drain, or kKilledDrain after a kill; while
      // terminating the remaining grace serves as the drain deadline.
      drain_deadline = Clock::now() + (phase == Phase::kKilled ? kKilledDrain : spec.exit_drain);
      if (phase == Phase::kTerminating) drain_deadline = term_deadline;
    }
    auto now = Clock::now();
    if (phase == Phase::kRunning) {
      bool cancelled = ctx->Done();
      bool timed_out = !cancelled && timeout_at && now >= *timeout_at;
      // A child that has already exited is not signalled: the outputs are closed, the loop ends
      // and its own exit status is reported.
      if ((cancelled || timed_out) && exited) {
        for (auto& s : sinks) CloseSink(spec, s);
        break;
      }
      if (cancelled || timed_out) {
        result.cancelled = cancelled;
        result.timed_out = timed_out;
        start_terminating();
      }
    }
    // While terminating, the tree is killed when the grace runs out, or when the child has exited
    // and its outputs are closed, so that what it left in the job ends too.
    if (phase == Phase::kTerminating && ((exited && !outputs_open()) || now >= term_deadline)) kill();
    // The usual end: the child has exited and both outputs have reached their end.
    if (exited && !outputs_open()) break;
    if (drain_deadline && outputs_open() && now >= *drain_deadline && (exited || phase == Phase::kKilled)) {
      // Output held open by a process outside the tree: stop waiting for it.
      for (auto& s : sinks) CloseSink(spec, s);
      if (exited) break;
    }

    // At most five handles: two reads, one write, the process and the context.
    std::vector<HANDLE> handles;
    for (auto& s : sinks) {
      if (s.open() && s.pending) handles.push_back(s.event.get());
    }
    if (in && in_pending) handles.push_back(in_event.get());
    if (!exited) handles.push_back(child.process.get());
    if (phase == Phase::kRunning && ctx_event.get() != nullptr) handles.push_back(ctx_event.get());
    std::optional<Clock::time_point> until;
    if (phase == Phase::kRunning) until = Earlier(until, timeout_at);
    if (phase == Phase::kTerminating) until = Earlier(until, term_deadline);
    if (drain_deadline && (exited || phase == Phase::kKilled)) until = Earlier(until, drain_deadline);
    // Nothing to wait on (for example, killed, outputs closed, exit not yet seen): polls in steps
    // of at most 10 ms.
    if (handles.empty()) {
      ::Sleep(std::min<DWORD>(WaitMs(until), 10));
      continue;
    }
    DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, WaitMs(until));
    if (r == WAIT_FAILED) break;
    // After any wake or timeout every sink and the stdin write are polled; the loop's top then
    // re-checks exit, phase and deadlines.
    for (auto& s : sinks) Collect(spec, s);
    if (in && in_pending && ::WaitForSingleObject(in_event.get(), 0) == WAIT_OBJECT_0) {
      DWORD n = 0;
      BOOL ok = ::GetOverlappedResult(in.get(), &in_ov, &n, FALSE);
      in_pending = false;
      // The min guards remove_prefix against a count larger than what is left.
      pending_in.remove_prefix(std::min<std::size_t>(n, pending_in.size()));
      if (!ok) {
        in.Reset();
      } else {
        start_write();
      }
    }
  }

  for (auto& s : sinks) CloseSink(spec, s);
  close_in();
  if (!exited) {
    KillTree(child.job.get(), child.process.get());  // only after a failed wait
    ::WaitForSingleObject(child.process.get(), kReapWaitMs);
  }
  result.status = StatusOf(child.process.get());
  return result;
}

// ---------------------------------------------------------------------------------------
// Process

core::Result<std::unique_ptr<Process>> Process::Start(const ProcessSpec& spec) {
  // Input goes through Write instead, so stdin_data is cleared and stdin is always piped.
  ProcessSpec s = spec;
  s.stdin_data.reset();
  auto spawned = Spawn(s, true);
  if (!spawned) return spawned.error();
  std::unique_ptr<Process> p(new Process());
  p->pid_ = static_cast<int>(spawned->pid);
  // Ownership moves from the Handles to the raw members, which the destructor closes.
  p->process_ = spawned->process.Release();
  p->job_ = spawned->job.Release();
  p->in_ = spawned->in.Release();
  p->out_ = spawned->out.Release();
  p->err_ = spawned->err.Release();
  p->shared_console_ = spawned->shared_console;
  // Signalled by Close, to wake a Write or Read that is blocked in OverlappedIo.
  p->closed_event_ = win::NewEvent().Release();
  return p;
}

Process::~Process() {
  bool running;
  {
    std::lock_guard lock(wait_mu_);
    // Checked under wait_mu_, like status_ everywhere; a running child is stopped with a 200 ms
    // grace.
    running = !status_.has_value();
  }
  if (running) Kill(std::chrono::milliseconds(200));
  {
    // Taking in_mu_ waits for a Write in progress before stdin is closed.
    std::lock_guard lock(in_mu_);
    if (in_ != nullptr) ::CloseHandle(in_);
    in_ = nullptr;
  }
  for (void* h : {out_, err_, process_, job_, closed_event_}) {
    if (h != nullptr) ::CloseHandle(h);
  }
}

bool Process::Closed() const {
  std::lock_guard lock(closed_mu_);
  return closed_;
}

// This platform uses handles, not descriptors, so there is no stdin descriptor.
int Process::StdinFd() const { return -1; }

core::Status Process::Write(const core::Ctx& ctx, std::string_view data) {
  // in_mu_ is held for the whole write, so CloseStdin and the destructor wait until it ends.
  std::lock_guard lock(in_mu_);
  if (in_ == nullptr) return core::Error("write stdin: closed", core::ErrorKind::kEndOfInput);
  win::CtxEvent ctx_event(ctx);
  while (!data.empty()) {
    if (Closed()) return core::Error("write stdin: process closed", core::ErrorKind::kEndOfInput);
    if (ctx->Done()) return ctx->Err();
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), kReadChunk));
    // woken_by indexes this list: 0 is the context event and 1 the closed event.
    auto io = win::OverlappedIo(in_, true, const_cast<char*>(data.data()), chunk, {ctx_event.get(), closed_event_});
    // Bytes written before a failure still count, so data is advanced before the error is looked
    // at.
    data.remove_prefix(io.bytes);
    if (io.error == 0) continue;
    if (io.woken_by == 0 || ctx->Done()) return ctx->Err();
    if (io.woken_by == 1 || Closed()) return core::Error("write stdin: process closed", core::ErrorKind::kEndOfInput);
    // Errors meaning the child closed its end of the pipe are reported as kEndOfInput, not as
    // system errors.
    if (io.error == ERROR_BROKEN_PIPE || io.error == ERROR_NO_DATA || io.error == ERROR_PIPE_NOT_CONNECTED) {
      return core::Error("write stdin: broken pipe", core::ErrorKind::kEndOfInput);
    }
    return win::SystemError("write stdin", io.error);
  }
  return core::Ok();
}

void Process::CloseStdin() {
  std::lock_guard lock(in_mu_);
  if (in_ != nullptr) ::CloseHandle(in_);
  in_ = nullptr;
}

core::Result<std::size_t> Process::Read(const core::Ctx& ctx, char* buf, std::size_t n) {
  return ReadHandle(ctx, out_, buf, n);
}

core::Result<std::size_t> Process::ReadStderr(const core::Ctx& ctx, char* buf, std::size_t n) {
  // Only StderrMode::kPipe gives a stderr handle.
  if (err_ == nullptr) return core::Error("read stderr: not piped", core::ErrorKind::kInvalidArgument);
  return ReadHandle(ctx, err_, buf, n);
}

core::Result<std::size_t> Process::ReadFd(const core::Ctx& ctx, int, char*, std::size_t) {
  if (ctx->Done()) return ctx->Err();
  return core::Error("read: descriptors are not used on this platform", core::ErrorKind::kInvalidArgument);
}

// Returns as soon as any bytes arrive, at most want of them; 0 means the child's end has closed,
// and a zero read without an error is simply tried again.
core::Result<std::size_t> Process::ReadHandle(const core::Ctx& ctx, void* handle, char* buf, std::size_t n) {
  if (n == 0) return std::size_t{0};
  win::CtxEvent ctx_event(ctx);
  // 16 reads' worth (1 MiB) per call keeps the count within a DWORD.
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, kReadChunk * 16));
  for (;;) {
    if (Closed()) return core::Error("read: process closed", core::ErrorKind::kEndOfInput);
    if (ctx->Done()) return ctx->Err();
    auto io = win::OverlappedIo(handle, false, buf, want, {ctx_event.get(), closed_event_});
    if (io.bytes > 0) return static_cast<std::size_t>(io.bytes);
    if (io.error == 0 || io.error == ERROR_MORE_DATA) continue;
    if (io.woken_by == 0 || ctx->Done()) return ctx->Err();
    if (io.woken_by == 1 || Closed()) return core::Error("read: process closed", core::ErrorKind::kEndOfInput);
    if (io.error == ERROR_BROKEN_PIPE || io.error == ERROR_PIPE_NOT_CONNECTED || io.error == ERROR_HANDLE_EOF) {
      return std::size_t{0};
    }
    return win::SystemError("read", io.error);
  }
}

std::optional<ExitStatus> Process::TryWait() {
  std::lock_guard lock(wait_mu_);
  // Once the child has exited its status is kept, and later calls return that kept value.
  if (!status_ && Exited(process_)) status_ = StatusOf(process_);
  return status_;
}

core::Result<ExitStatus> Process::Wait(const core::Ctx& ctx) {
  win::CtxEvent ctx_event(ctx);
  for (;;) {
    if (auto st = TryWait()) return *st;
    if (ctx->Done()) return ctx->Err();
    // With no context event only the process is waited on; after each wake the loop checks again.
    HANDLE handles[2] = {process_, ctx_event.get()};
    ::WaitForMultipleObjects(handles[1] != nullptr ? 2 : 1, handles, FALSE, INFINITE);
  }
}

// Sends Ctrl+Break and waits up to grace (negative counts as 0) without holding wait_mu_, so
// TryWait can still run meanwhile. Then, under the lock, it checks status_ again and either kills
// the tree or, with the child gone, ends what it left in its job.
void Process::Kill(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(wait_mu_);
    if (status_) return;
  }
  // Only pid and shared_console are set, which AskToStop needs; its Handle members stay empty.
  Child view;  // borrowed: released below, never closed here
  view.pid = static_cast<DWORD>(pid_);
  view.shared_console = shared_console_;
  if (AskToStop(view)) {
    ::WaitForSingleObject(process_, static_cast<DWORD>(std::max<long long>(grace.count(), 0)));
  }
  std::lock_guard lock(wait_mu_);
  if (status_) return;
  if (!Exited(process_)) {
    KillTree(job_, process_);
    ::WaitForSingleObject(process_, kReapWaitMs);
  } else if (job_ != nullptr) {
    // The child is gone; what it left running in the tree goes with it, as a group kill does.
    ::TerminateJobObject(job_, kKilledCode);
  }
  status_ = StatusOf(process_);
}

// Runs once: the first call sets closed_, wakes blocked reads and writes through the event, then
// calls Kill with its default grace.
void Process::Close() {
  {
    std::lock_guard lock(closed_mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (closed_event_ != nullptr) ::SetEvent(closed_event_);
  Kill();
}

}  // namespace tavrune::platform
