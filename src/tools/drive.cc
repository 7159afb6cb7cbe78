/*
 * Implements the drive tools, which search, list, read, fetch and open files held by a remote
 * drive service and prefer a copy the desktop sync folder already holds. Each tool checks its
 * arguments first: file names, drive paths and ids. It then finds the sync root from the stored
 * credentials, the tray configuration files or default folder names, and compares any local copy
 * with the service's modification time. Without a usable local copy, a download streams into a
 * part file that is committed only after a complete and large enough answer. Sync-folder and
 * download-folder paths are checked to stay inside their folder, results and failures come back as
 * text, and BindDriveTools registers the eight handlers.
 */
#include "tools/drive.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "config/auth.h"
#include "config/timestamp.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/u8path.h"
#include "platform/home.h"
#include "platform/open_url.h"
#include "tools/args.h"
#include "tools/box.h"
#include "tools/builtins.h"
#include "tools/drive_sys.h"
#include "tools/fsys.h"
#include "tools/paths.h"
#include "tools/web.h"

namespace tavrune::tools {

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using core::Json;

// Highest limit any request asks the service for. driveRecent also asks for this many when a time
// window will filter the answer.
constexpr std::int64_t kMaxLimit = 50;
// Most rows localListing prints; its header still counts every item.
constexpr std::size_t kLocalListMax = 50;
// Depth at which searchByName stops descending, so files up to three folders below the sync root
// are found.
constexpr int kSearchDepth = 3;
// How much older than the service's copy a local file may be and still count as current.
constexpr auto kStaleAfter = std::chrono::hours(24);

// Process names whose presence means the desktop sync tray is running. detectTrayApp matches them
// case-insensitively without the .exe suffix.
const char* const kTrayProcesses[] = {"Stowbin.exe", "stowbin.exe", "StowbinTray.exe", "stowbin2.exe", "Stowbin2.exe"};

// Clamps a requested count to 1..kMaxLimit: 0 or a negative value gives 1, and 200 gives 50.
std::int64_t Clamp(std::int64_t v) { return std::clamp<std::int64_t>(v, 1, kMaxLimit); }

// The first n characters (Unicode code points) of s.
std::string HeadRunes(const std::string& s, std::size_t n) {
  // A length of 0 from MultiByteLength is taken as one byte, so the loop always advances; the cut
  // only falls where the steps stop.
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    std::size_t len = core::MultiByteLength(s, i);
    i += len == 0 ? 1 : len;
    ++count;
  }
  return s.substr(0, i);
}

// Debug lines go to stderr only when TAVRUNE_DRIVE_DEBUG is exactly "1". The variable is read
// again on each call.
bool DriveDebug() { return platform::GetEnv("TAVRUNE_DRIVE_DEBUG").value_or("") == "1"; }

void Debug(const std::string& line) {
  if (DriveDebug()) std::fprintf(stderr, "[drive_state] %s\n", line.c_str());
}

bool IsDir(const std::string& path) {
  std::error_code ec;
  // An empty path is rejected before the filesystem is touched. The error_code overload turns a
  // missing or unreadable path into false instead of an exception.
  return !path.empty() && fs::is_directory(core::U8Path(path), ec);
}

bool IsFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(core::U8Path(path), ec);
}

std::string Join(const std::string& a, const std::string& b) {
  // An empty b returns a unchanged, so Join(root, "") is the root itself rather than the root with
  // a trailing separator.
  if (b.empty()) return a;
  return core::PathText(core::U8Path(a) / core::U8Path(b));
}

// Whether path, links resolved, lies inside root (links resolved too).
bool Inside(const std::string& root, const std::string& path) {
  std::error_code ec;
  // The root must exist, because canonical fails on a missing path. The target only needs existing
  // leading parts, because weakly_canonical resolves those and keeps the rest as written.
  fs::path r = fs::canonical(core::U8Path(root), ec);
  if (ec) return false;
  fs::path p = fs::weakly_canonical(core::U8Path(path), ec);
  if (ec) return false;
  // Example with root /a: path /a/b/c gives "b/c" and is inside; /a itself gives "." and is
  // inside; /x gives "../x" and is outside. An empty result means no relative path exists, as
  // between different roots, and counts as outside.
  fs::path rel = p.lexically_relative(r);
  if (rel.empty()) return false;
  if (rel == ".") return true;
  return *rel.begin() != "..";
}

// Returns an empty optional for an unreadable file, text that does not parse, or JSON whose top
// level is not an object.
std::optional<Json> ReadJsonFile(const std::string& path) {
  auto text = fsys::ReadWholeFile(path);
  if (!text) return std::nullopt;
  auto j = core::ParseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

// --- time --------------------------------------------------------------------------------------

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Floor division for negative years, so era stays right before year 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for the epoch day itself: y becomes 1969, era is 4, yoe is 369, doy is 306 and doe is
  // 135080, so 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly n ASCII digits starting at at into out. It returns false when the text is too
// short or any character is not a digit, and out may then hold a partial value.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD" at the start of s.
bool ParseDate(std::string_view s, int& y, int& m, int& d) {
  // Only the first ten characters are checked. Callers that need the whole text to be a date check
  // its length themselves, as parseSinceCutoff and parseTimestamp do.
  return s.size() >= 10 && Digits(s, 0, 4, y) && s[4] == '-' && Digits(s, 5, 2, m) && s[7] == '-' &&
         Digits(s, 8, 2, d) && m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

// Breaks t into local calendar fields, so every helper below follows the machine's time zone.
std::tm LocalOf(system_clock::time_point t) { return core::LocalTm(system_clock::to_time_t(t)); }

// Local calendar day number of t. relativeDate subtracts two of these to count calendar days
// rather than 24-hour spans.
std::int64_t LocalDay(system_clock::time_point t) {
  std::tm tm = LocalOf(t);
  return DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
}

// Local HH:MM of t, used after the yesterday-style words in relativeDate.
std::string LocalClock(system_clock::time_point t) {
  std::tm tm = LocalOf(t);
  return core::Sprintf("%02d:%02d", tm.tm_hour, tm.tm_min);
}

std::string LocalDate(system_clock::time_point t) {
  std::tm tm = LocalOf(t);
  return core::Sprintf("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Local midnight of the day `days_back` days before the local day of `now`.
system_clock::time_point LocalMidnight(system_clock::time_point now, int days_back) {
  // mktime normalises a tm_mday below 1, so going three days back from the 2nd lands in the
  // previous month. tm_isdst = -1 lets mktime choose daylight saving for that day.
  std::tm tm = LocalOf(now);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_mday -= days_back;
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

// Half-open time span [start, end); an absent end leaves it open up to now.
struct Window {
  system_clock::time_point start;
  std::optional<system_clock::time_point> end;
};

// Maps since to a window, ignoring case and surrounding spaces: today, yesterday, this_week,
// last_week, or a YYYY-MM-DD date meaning from that local midnight on. Anything else, including an
// empty string, gives no window, and driveRecent then applies no filter.
std::optional<Window> parseSinceCutoff(const std::string& since, system_clock::time_point now) {
  const std::string s = core::ToLower(core::TrimSpace(since));
  // Days since the latest Monday: Monday gives 0 and Sunday gives 6. On a Wednesday, this_week
  // starts at Monday midnight two days back, and last_week runs from nine days back up to that
  // Monday.
  const int since_monday = (LocalOf(now).tm_wday + 6) % 7;
  if (s == "today") return Window{LocalMidnight(now, 0), std::nullopt};
  if (s == "yesterday") return Window{LocalMidnight(now, 1), LocalMidnight(now, 0)};
  if (s == "this_week") return Window{LocalMidnight(now, since_monday), std::nullopt};
  if (s == "last_week") return Window{LocalMidnight(now, since_monday + 7), LocalMidnight(now, since_monday)};
  int y = 0, m = 0, d = 0;
  // The size test rejects a date followed by more text, since ParseDate alone accepts longer
  // input.
  if (s.size() == 10 && ParseDate(s, y, m, d)) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_isdst = -1;
    return Window{system_clock::from_time_t(std::mktime(&tm)), std::nullopt};
  }
  return std::nullopt;
}

// --- local files -------------------------------------------------------------------------------

std::optional<system_clock::time_point> ModTime(const std::string& path) {
  // last_write_time yields a file_clock time. It is moved to system_clock so it compares with
  // service timestamps.
  std::error_code ec;
  auto ft = fs::last_write_time(core::U8Path(path), ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<system_clock::duration>(std::chrono::file_clock::to_sys(ft));
}

// A file named `name` (ignoring case) under root, at most kSearchDepth folders down; folder
// links are not followed.
std::string searchByName(const std::string& root, const std::string& name) {
  const std::string want = core::ToLower(name);
  std::error_code ec;
  // skip_permission_denied lets the walk pass over unreadable folders. Any other iteration error
  // ends the search with no result.
  fs::recursive_directory_iterator it(core::U8Path(root), fs::directory_options::skip_permission_denied, ec);
  if (ec) return "";
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return "";
    // A folder met at depth 3 is listed but not entered, so the deepest file checked lies three
    // folders below root.
    if (it.depth() >= kSearchDepth) it.disable_recursion_pending();
    // The first match in the filesystem's iteration order wins.
    if (core::ToLower(core::PathText(it->path().filename())) != want) continue;
    std::error_code sec;
    // A folder with the wanted name is passed over and the search goes on.
    if (fs::is_regular_file(it->path(), sec)) return core::PathText(it->path());
  }
  return "";
}

bool checkVersion(const std::string& path, const std::string& modifiedAt) {
  // An unparsable service time or an unreadable local time counts as current, so the local copy is
  // used rather than downloaded.
  auto server = parseTimestamp(modifiedAt);
  if (!server) return true;
  // Example with the 24-hour tolerance: a local copy 23 hours older than the service's stays
  // current, and one 25 hours older is stale and gets replaced.
  auto local = ModTime(path);
  if (!local) return true;
  // A local copy newer than the service's is the user's latest work: it is used, never
  // replaced by the older version.
  return *local >= *server - kStaleAfter;
}

// Refuses what would run when opened, then hands the path to the system's opener.
core::Status osOpen(const std::string& path) {
  if (RunsWhenOpened(path)) return core::Error("refusing to open a program, script or shortcut");
  return platform::OpenURL(path);
}

std::string AbsoluteText(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(core::U8Path(path), ec);
  // Falls back to the text as given when absolute fails. Otherwise . and .. segments are folded
  // lexically, without touching the filesystem.
  return ec ? path : core::PathText(abs.lexically_normal());
}

// --- downloads ---------------------------------------------------------------------------------

net::Request ApiGet(const std::string& path) {
  // Every service call carries the account key as a bearer token. Redirects are not followed, so a
  // 3xx answer reaches the caller as it is.
  net::Request req;
  req.url = stowbinBaseURL() + path;
  req.headers = {{"Authorization", "Bearer " + stowbinKey()}};
  req.follow_redirects = false;
  req.header_timeout = std::chrono::milliseconds(0);
  req.total_timeout = kBoxTimeout;
  return req;
}

std::string SchemeOf(const std::string& url) {
  // Lower-cased text before the first "://", or empty when there is none; downloadViaURL refuses
  // an empty scheme.
  auto colon = url.find("://");
  return colon == std::string::npos ? "" : core::ToLower(url.substr(0, colon));
}

// The download folder (a real folder, no link) with `sub` inside it, created.
core::Result<std::string> DownloadFolder(const std::string& sub) {
  std::error_code ec;
  // The download root sits under the system temp folder and is created on first use.
  const std::string root = core::PathText(fs::temp_directory_path(ec) / kDriveDownloadDir);
  if (ec) return core::Error("no temporary folder: " + ec.message());
  if (auto st = core::MakeDirs(root, 0755); !st) return st.error();
  // symlink_status does not follow links, so a root that is a link, or a file, is refused even
  // when a link points at a folder.
  if (fs::symlink_status(core::U8Path(root), ec).type() != fs::file_type::directory) {
    return core::Error(root + " is not a folder of its own");
  }
  // With sub empty, Join returns the root itself. With a sub such as an id prefix, the containment
  // check after creation refuses a sub that resolves outside the root.
  const std::string dir = Join(root, sub);
  if (auto st = core::MakeDirs(dir, 0755); !st) return st.error();
  if (!Inside(root, dir)) return core::Error(dir + " lies outside " + root);
  return dir;
}

// Fetches the file through the download URL the service hands out and writes it to dest
// (replaced whole, or left as it was). `root` (when given) is the folder dest must stay in.
// Returns the byte count, or the failure in words.
core::Result<std::int64_t> downloadViaURL(const core::Ctx& ctx, const std::string& id, const std::string& dest,
                                          const std::string& root) {
  // Makes two requests: the API answer names a download URL, and that URL is then fetched without
  // the account key.
  if (stowbinKey().empty()) return core::Error("Stowbin API 키가 설정되지 않았습니다");
  auto api = StowbinClient().Do(ctx, ApiGet("/api/v1/files/" + pathEscape(id) + "/download"), 4096);
  if (!api) return core::Error("API 호출 실패: " + api.error().message());
  // The start of a failed answer, cut at 200 characters, goes into the error text.
  if (api->head.status >= 400) {
    return core::Error(core::Sprintf("HTTP %d: %s", api->head.status, HeadRunes(api->body, 200).c_str()));
  }
  std::string url;
  if (auto j = core::ParseJson(api->body); j && j->is_object()) url = core::GetString(*j, "download_url");
  if (url.empty()) return core::Error("download_url 파싱 실패 (응답: " + HeadRunes(api->body, 200) + ")");
  const std::string scheme = SchemeOf(url);
  // Only http and https URLs are fetched. Any other scheme, or a URL without "://", is refused
  // before anything is written.
  if (scheme != "http" && scheme != "https") {
    return core::Error("S3 요청 생성 실패: only http and https download URLs are fetched: " + HeadRunes(url, 200));
  }
  // The parent folder is created before the containment check, so Inside can resolve any links in
  // it. With a root given, a dest resolving outside it is refused before the part file exists.
  const std::string dir = core::PathText(core::U8Path(dest).parent_path());
  if (!dir.empty()) {
    if (auto made = core::MakeDirs(dir, 0755); !made) return core::Error("디렉터리 생성 실패: " + made.error().message());
  }
  if (!root.empty() && !Inside(root, dest)) {
    return core::Error("파일 저장 실패: " + dest + " lies outside " + root);
  }
  // Data goes to a part file, and dest itself changes only at Commit, after the whole answer has
  // arrived and passed the size check.
  auto part = drivesys::PartFile::Create(dest);
  if (!part) return core::Error("파일 저장 실패: " + part.error().message());
  net::Request req;  // the URL carries its own grant: the account key never goes with it
  req.url = url;
  req.follow_redirects = false;
  req.header_timeout = std::chrono::milliseconds(0);
  req.total_timeout = kBoxTimeout;
  // got_head separates a failure after the header arrived from one before it, and the two get
  // different error prefixes.
  bool got_head = false;
  int status = 0;
  std::string error_body;
  std::optional<core::Error> write_error;
  auto st = StowbinClient().Send(
      ctx, req,
      [&](const net::Response& head) {
        got_head = true;
        status = head.status;
        return core::Ok();
      },
      [&](std::string_view data) -> core::Result<bool> {
        // For an error status, up to 1024 bytes of the body are kept for the message and nothing
        // is written to the part file. The sink returns false once that much is kept.
        if (status >= 400) {
          error_body.append(data.substr(0, 1024 - std::min<std::size_t>(error_body.size(), 1024)));
          return error_body.size() < 1024;
        }
        // A write failure is stored as well as returned, so it is reported as a save failure
        // before the transport status is looked at.
        if (auto w = (*part)->Write(data); !w) {
          write_error = w.error();
          return w.error();
        }
        return true;
      });
  if (write_error) return core::Error("파일 저장 실패: " + write_error->message());
  if (!st.ok()) {
    return core::Error((got_head ? "파일 읽기 실패: " : "S3 다운로드 실패: ") + st.error().message());
  }
  if (status >= 400) return core::Error(core::Sprintf("S3 HTTP %d: %s", status, HeadRunes(error_body, 200).c_str()));
  const std::uint64_t size = (*part)->size();
  // An answer smaller than kDriveMinDownload is refused and the part file is not committed, so
  // dest keeps its old content.
  if (size < kDriveMinDownload) {
    return core::Error(core::Sprintf("응답이 너무 작습니다 (%llu bytes)", static_cast<unsigned long long>(size)));
  }
  if (auto c = (*part)->Commit(); !c) return core::Error("파일 저장 실패: " + c.error().message());
  return static_cast<std::int64_t>(size);
}

// Outcome of fetchCandidates. status holds the last attempt's HTTP status, or 0 when its request
// failed, and body then holds the transport message. ok means dest now holds the file. save_error
// reports a local failure, which stops the attempts at once.
struct Candidate {
  int status = 0;
  std::string body;  // the start of a failed answer
  // Path of the endpoint this outcome came from, which driveGet reports back.
  std::string endpoint;
  std::uint64_t size = 0;
  bool ok = false;
  std::optional<std::string> save_error;
};

// The two download endpoints in turn; the first that answers with the file wins, and its
// body goes to dest (replaced whole, or left as it was). A redirect is no file: its target
// is not fetched and the next endpoint is tried.
Candidate fetchCandidates(const core::Ctx& ctx, const std::string& id, const std::string& dest) {
  Candidate last;
  const std::string dir = core::PathText(core::U8Path(dest).parent_path());
  if (!dir.empty()) {
    if (auto made = core::MakeDirs(dir, 0755); !made) {
      last.save_error = made.error().message();
      return last;
    }
  }
  // The id is path-escaped for the first endpoint and query-escaped for the second.
  for (const std::string& endpoint :
       {"/api/v1/files/" + pathEscape(id) + "/download", "/api/v1/drive/download?id=" + queryEscape(id)}) {
    // Each attempt starts from a fresh outcome and a fresh part file, so nothing from a failed
    // attempt carries over.
    last = Candidate{};
    last.endpoint = endpoint;
    auto part = drivesys::PartFile::Create(dest);
    if (!part) {
      last.save_error = part.error().message();
      return last;
    }
    std::optional<core::Error> write_error;
    auto st = StowbinClient().Send(
        ctx, ApiGet(endpoint),
        [&](const net::Response& head) {
          last.status = head.status;
          return core::Ok();
        },
        [&](std::string_view data) -> core::Result<bool> {
          // Any status of 300 or more, redirects included, makes the attempt fail. Up to four
          // times kBoxErrorBodyLimit bytes of its body are kept and nothing is written.
          if (last.status >= 300) {
            last.body.append(data.substr(0, kBoxErrorBodyLimit * 4 - std::min(last.body.size(), kBoxErrorBodyLimit * 4)));
            return last.body.size() < kBoxErrorBodyLimit * 4;
          }
          if (auto w = (*part)->Write(data); !w) {
            write_error = w.error();
            return w.error();
          }
          return true;
        });
    if (write_error) {
      last.save_error = write_error->message();
      return last;
    }
    // A transport failure moves on to the next endpoint; after the last one, that failure is what
    // the caller sees.
    if (!st.ok()) {
      last.status = 0;
      last.body = st.error().message();
      continue;
    }
    // Only a status below 300 commits. A failed status moves to the next endpoint, and that
    // attempt's part file is never committed.
    if (last.status < 300) {
      if (auto c = (*part)->Commit(); !c) {
        last.save_error = c.error().message();
        return last;
      }
      last.size = (*part)->size();
      last.ok = true;
      return last;
    }
  }
  return last;
}

// The local folder path of a drive path inside the sync root.
std::string LocalFolder(const std::string& root, const std::string& drivePath) {
  // Converts the drive path with drivesys::NativeDrivePath and joins it under the sync root. Every
  // caller here passes a path already cleaned by cleanDrivePath.
  return Join(root, drivesys::NativeDrivePath(drivePath));
}

// Message used whenever a found local path resolves outside the sync root. The tool then refuses
// to touch that path.
std::string OutsideError(const std::string& path, const std::string& root) {
  return "Error: local path " + path + " leads outside the sync folder " + root + "; refusing to use it";
}

// DriveOpen's local copy: drive path + name, then the drive folder itself.
struct LocalHit {
  // path is a usable file or folder, and outside is one that resolved outside the sync root. Both
  // empty means nothing local was found.
  std::string path;
  std::string outside;
};

LocalHit findOpenTarget(const std::string& drivePath, const std::string& name) {
  LocalHit hit;
  const std::string root = detectSyncRoot();
  if (root.empty()) return hit;
  std::vector<std::string> tries = {Join(LocalFolder(root, drivePath), name)};
  // The folder fallback applies only to a non-empty drive path, so the sync root itself is never
  // opened.
  if (!drivePath.empty()) tries.push_back(LocalFolder(root, drivePath));
  for (std::size_t i = 0; i < tries.size(); ++i) {
    // The first try must be a regular file and the second a folder. The first one that exists
    // decides, and one resolving outside the root is reported rather than skipped.
    if (i == 0 ? !IsFile(tries[i]) : !IsDir(tries[i])) continue;
    if (!Inside(root, tries[i])) {
      hit.outside = tries[i];
      return hit;
    }
    hit.path = tries[i];
    return hit;
  }
  return hit;
}

// --- listings ----------------------------------------------------------------------------------

struct fileEntry {
  std::string id, name, modified, folder;
  // Parsed form of modified; it is absent when the text does not parse, and such entries sort last
  // in driveRecent.
  std::optional<system_clock::time_point> time;
};

// Accepts either field spelling: file_id or id, and modified_at or updated_at. For the folder it
// uses path, then parent.path, then parent.name.
fileEntry EntryOf(const Json& j) {
  fileEntry e;
  e.id = core::GetString(j, "file_id");
  if (e.id.empty()) e.id = core::GetString(j, "id");
  e.name = core::GetString(j, "name");
  e.modified = core::GetString(j, "modified_at");
  if (e.modified.empty()) e.modified = core::GetString(j, "updated_at");
  e.folder = core::GetString(j, "path");
  if (e.folder.empty() && j.contains("parent") && j["parent"].is_object()) {
    e.folder = core::GetString(j["parent"], "path");
    if (e.folder.empty()) e.folder = core::GetString(j["parent"], "name");
  }
  e.time = parseTimestamp(e.modified);
  return e;
}

// Lists dir as the tool's answer, with shown, the cleaned drive path, in the header. A read error
// ends the loop, and the entries read so far are still listed.
std::string localListing(const std::string& dir, const std::string& shown) {
  struct Item {
    std::string name;
    bool folder = false;
    std::int64_t size = 0;
    std::optional<system_clock::time_point> time;
  };
  std::vector<Item> items;
  std::error_code ec;
  for (fs::directory_iterator it(core::U8Path(dir), ec), end; !ec && it != end; it.increment(ec)) {
    Item item;
    item.name = core::PathText(it->path().filename());
    std::error_code sec;
    // Folders get no size or date. A file whose size cannot be read shows 0 B.
    item.folder = it->is_directory(sec);
    if (!item.folder) {
      auto size = it->file_size(sec);
      item.size = sec ? 0 : static_cast<std::int64_t>(size);
      item.time = ModTime(core::PathText(it->path()));
    }
    items.push_back(std::move(item));
  }
  // Sorted by raw name bytes, so names starting with an upper-case ASCII letter come before
  // lower-case ones.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  // The header counts all items, while at most kLocalListMax are printed and the rest are summed
  // up in a final count.
  std::string out = core::Sprintf("[Drive: /%s] — %zu개 항목\n\n", shown.c_str(), items.size());
  for (std::size_t i = 0; i < items.size() && i < kLocalListMax; ++i) {
    const Item& item = items[i];
    if (item.folder) {
      out += "📁 " + item.name + "/\n";
    } else {
      out += core::Sprintf("📄 %s  (%s, %s)\n", item.name.c_str(), humanSize(item.size).c_str(),
                           item.time ? LocalDate(*item.time).c_str() : "");
    }
  }
  if (items.size() > kLocalListMax) out += core::Sprintf("\n... 외 %zu개", items.size() - kLocalListMax);
  return out;
}

}  // namespace

// --- time stamps, dates, sizes -----------------------------------------------------------------

std::optional<system_clock::time_point> parseTimestamp(std::string_view text) {
  // Tries config::Timestamp first. The fallback takes YYYY-MM-DD alone, or followed by T or a
  // space, HH:MM:SS and an optional fraction, with nothing after it.
  if (auto ts = config::Timestamp::Parse(text)) return ts->ToTimePoint();
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!ParseDate(text, y, mo, d)) return std::nullopt;
  std::size_t end = 10;
  if (text.size() > 10) {
    // The hour, minute and second must each be two digits with ':' between them. Seconds may be
    // 60.
    if ((text[10] != 'T' && text[10] != ' ') || !Digits(text, 11, 2, h) || text.size() < 19 || text[13] != ':' ||
        !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s) || h > 23 || mi > 59 || s > 60) {
      return std::nullopt;
    }
    end = 19;
    // Fraction digits are skipped and dropped, so only whole seconds are kept.
    if (end < text.size() && text[end] == '.') {
      ++end;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    }
  }
  // Anything left over, such as a zone suffix, makes the fallback fail.
  if (end != text.size()) return std::nullopt;
  // The fallback result is read as UTC: days times 86400 plus the clock time, with no local offset
  // applied.
  const std::int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                            h * 3600 + mi * 60 + s;
  return system_clock::time_point(std::chrono::seconds(secs));
}

// Returns text unchanged when it does not parse. A time in the future gives a negative difference
// and falls into the first case.
std::string relativeDate(const std::string& text, system_clock::time_point now) {
  auto t = parseTimestamp(text);
  if (!t) return text;
  const auto d = now - *t;
  if (d < std::chrono::minutes(1)) return "방금";
  if (d < std::chrono::hours(1)) {
    return core::Sprintf("%d분 전", static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(d).count()));
  }
  // Counts calendar days between the local dates, not 24-hour periods: from 23:50 to 00:10 the
  // next day is 20 minutes but one day.
  const std::int64_t days = LocalDay(now) - LocalDay(*t);
  // Within 24 hours, the same local day gives hours ago, and a different day gives yesterday with
  // the clock time.
  if (d < std::chrono::hours(24)) {
    if (days == 0) {
      return core::Sprintf("%d시간 전", static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(d).count()));
    }
    return "어제 " + LocalClock(*t);
  }
  // Beyond 24 hours: days 1 gives yesterday and 2 the day before yesterday. 3 to 6 give a day
  // count, 7 to 13 last week, and 14 to 29 whole weeks (20 days gives 2); 30 or more gives the
  // plain date.
  if (days <= 1) return "어제 " + LocalClock(*t);
  if (days == 2) return "그제 " + LocalClock(*t);
  if (days < 7) return core::Sprintf("%d일 전", static_cast<int>(days));
  if (days < 14) return "지난주";
  if (days < 30) return core::Sprintf("%d주 전", static_cast<int>(days / 7));
  return LocalDate(*t);
}

// Binary units with one decimal. Below 1024 bytes the count is printed as it is.
std::string humanSize(std::int64_t bytes) {
  constexpr std::int64_t kUnit = 1024;
  if (bytes < kUnit) return core::Sprintf("%lld B", static_cast<long long>(bytes));
  std::int64_t div = kUnit;
  int exp = 0;
  // Example: 1536 gives n = 1, so the loop never runs and the result is 1.5 KB. 5,000,000 gives n
  // = 4882; one pass makes div 1048576 and exp 1, printing 4.8 MB. exp stops at 5, the last letter
  // in KMGTPE.
  for (std::int64_t n = bytes / kUnit; n >= kUnit && exp < 5; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return core::Sprintf("%.1f %cB", static_cast<double>(bytes) / static_cast<double>(div), "KMGTPE"[exp]);
}

// --- sync folder and tray ----------------------------------------------------------------------

namespace {

// Reads the tray's configuration from the roaming and local app-data folders, trying the accounts
// file, then the tray settings file, then older config files including one under the home folder.
// Each candidate must be an existing folder, and the first one found wins.
std::string detectFromTrayConfig() {
  std::vector<std::string> dirs;
  for (const std::string& base : {drivesys::RoamingAppDataDir(), drivesys::LocalAppDataDir()}) {
    if (!base.empty()) dirs.push_back(Join(base, "Stowbin"));
  }
  // The stored login email, lower-cased, picks an account whose key contains it.
  std::string email;
  {
    auto auth = config::LoadAuth();
    auto it = auth.find(kStowbinProvider);
    if (it != auth.end()) email = core::ToLower(it->second.email);
  }
  for (const std::string& dir : dirs) {
    const std::string file = Join(dir, "accounts.json");
    auto text = fsys::ReadWholeFile(file);
    if (!text) continue;
    // The file's own order decides which account is "first".
    core::OrderedJson j = core::OrderedJson::parse(*text, nullptr, false);
    // Parsing without exceptions marks bad JSON as discarded, and that file is skipped.
    if (j.is_discarded() || !j.is_object()) continue;
    const core::OrderedJson accounts = j.value("accounts", core::OrderedJson::object());
    if (!accounts.is_object()) continue;
    auto root_of = [](const core::OrderedJson& acct) -> std::string {
      if (!acct.is_object()) return "";
      auto it = acct.find("sync_root");
      return it != acct.end() && it->is_string() ? it->get<std::string>() : "";
    };
    // Within one accounts file, the order is: the last active account, then one matching the
    // email, then the first account in file order whose folder exists.
    auto last = j.find("last_active_account");
    if (last != j.end() && last->is_string() && accounts.contains(last->get<std::string>())) {
      std::string root = root_of(accounts[last->get<std::string>()]);
      Debug("accounts " + file + ": last active account " + last->get<std::string>() + " -> " + root);
      if (IsDir(root)) return root;
    }
    if (!email.empty()) {
      for (auto it = accounts.begin(); it != accounts.end(); ++it) {
        if (!core::Contains(core::ToLower(it.key()), email)) continue;
        std::string root = root_of(it.value());
        if (IsDir(root)) return root;
      }
    }
    for (auto it = accounts.begin(); it != accounts.end(); ++it) {
      std::string root = root_of(it.value());
      if (IsDir(root)) return root;
    }
  }
  // Reached only when no accounts file gave a folder.
  for (const std::string& dir : dirs) {
    auto j = ReadJsonFile(Join(dir, "tray.settings.json"));
    if (!j) continue;
    std::string root = core::GetString(*j, "syncRoot");
    if (IsDir(root)) return root;
  }
  std::vector<std::string> legacy;
  for (const std::string& dir : dirs) legacy.push_back(Join(dir, "config.json"));
  if (std::string home = platform::UserHomeDir(); !home.empty()) legacy.push_back(Join(Join(home, ".stowbin"), "config.json"));
  for (const std::string& file : legacy) {
    auto j = ReadJsonFile(file);
    if (!j) continue;
    // Each of these keys is tried in this order.
    for (const char* key : {"sync_root", "drive_path", "root_path", "local_path"}) {
      std::string root = core::GetString(*j, key);
      if (IsDir(root)) return root;
    }
  }
  return "";
}

}  // namespace

// Tries, in order, the drive path stored with the credentials, the tray configuration, then
// default folder names under the home folder. Nothing is cached, so each call reads these sources
// again.
std::string detectSyncRoot() {
  if (std::string path = config::GetDrivePath(kStowbinProvider); IsDir(path)) {
    Debug("sync root from credentials: " + path);
    return path;
  }
  if (std::string root = detectFromTrayConfig(); !root.empty()) {
    Debug("sync root from the tray configuration: " + root);
    return root;
  }
  if (std::string home = platform::UserHomeDir(); !home.empty()) {
    // The default folder name is tried directly in home and then inside one other folder in home.
    for (const std::string& dir : {Join(home, "Stowbin Drive"), Join(Join(home, "OneDrive"), "Stowbin Drive")}) {
      if (IsDir(dir)) {
        Debug("sync root by its default name: " + dir);
        return dir;
      }
    }
  }
  Debug("no sync root");
  return "";
}

bool detectTrayApp(const core::Ctx& ctx) {
  // Without a process list, the tray is reported as not running.
  auto names = drivesys::RunningProcessNames(ctx);
  if (!names) return false;
  const std::string lower = core::ToLower(*names);
  // Substring match on the whole lower-cased list. The first bare name is contained in the others,
  // so a match on any of them already matches on the first.
  for (const char* process : kTrayProcesses) {
    std::string name = core::ToLower(process);
    // Every entry ends in .exe, so dropping four characters leaves the bare name.
    name.resize(name.size() - 4);  // without ".exe"
    if (core::Contains(lower, name)) return true;
  }
  return false;
}

FileState ResolveFileState(const core::Ctx& ctx, const std::string& drivePath, const std::string& name,
                           const std::string& modifiedAt) {
  // syncRoot and trayRunning are always filled. localPath, outside and isCurrent are set only when
  // a copy is found.
  FileState st;
  st.syncRoot = detectSyncRoot();
  st.trayRunning = detectTrayApp(ctx);
  Debug(core::Sprintf("tray running: %s", st.trayRunning ? "true" : "false"));
  if (st.syncRoot.empty() || name.empty()) return st;
  // Looks in the expected folder first, then directly in the sync root, then by a name search.
  std::vector<std::string> tries = {Join(LocalFolder(st.syncRoot, drivePath), name), Join(st.syncRoot, name)};
  std::string found;
  for (const auto& path : tries) {
    Debug("looking at " + path);
    if (IsFile(path)) {
      found = path;
      break;
    }
  }
  if (found.empty()) {
    found = searchByName(st.syncRoot, name);
    Debug("search by name: " + (found.empty() ? std::string("nothing") : found));
  }
  if (found.empty()) return st;
  // A copy that resolves outside the root goes into outside while localPath stays empty, so it is
  // neither read nor opened.
  if (!Inside(st.syncRoot, found)) {
    Debug(found + " leads outside the sync root");
    st.outside = found;
    return st;
  }
  st.localPath = found;
  st.isCurrent = checkVersion(found, modifiedAt);
  Debug(core::Sprintf("local copy %s is %s", found.c_str(), st.isCurrent ? "current" : "stale"));
  return st;
}

// --- argument checks ---------------------------------------------------------------------------

std::string checkFileName(const std::string& name) {
  // The three-byte string includes the NUL, where a plain literal would end. An empty name passes
  // this check, and driveFileAction puts the id in its place before downloading.
  bool bad = name == "." || name == ".." || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
#ifdef _WIN32
  // A colon is also refused on Windows.
  bad = bad || name.find(':') != std::string::npos;
#endif
  // An empty result means the name is acceptable; otherwise the result is the error text to
  // return.
  if (!bad) return "";
  return "Error: invalid file name " + core::Quote(name) + ": give the file's own name, without folders, \".\" or \"..\"";
}

// Normalises a drive path: both slash kinds separate parts and empty or . parts are dropped. .. or
// a NUL is refused with error set. Example: /Docs//./Work/ becomes Docs/Work, and an empty path
// gives the empty root path.
std::optional<std::string> cleanDrivePath(const std::string& path, std::string& error) {
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&]() -> bool {
    if (part == "..") return false;
#ifdef _WIN32
    if (part.find(':') != std::string::npos) return false;
#endif
    if (!part.empty() && part != ".") parts.push_back(part);
    part.clear();
    return true;
  };
  for (char c : path) {
    if (c == '\0') {
      error = "Error: invalid drive path " + core::Quote(path);
      return std::nullopt;
    }
    if (c == '/' || c == '\\') {
      // On a refused part the loop stops with that part still held, so the flush after the loop
      // fails on it again and reports the error; a/../b ends this way.
      if (!flush()) break;
    } else {
      part.push_back(c);
    }
  }
  if (!flush()) {
    error = "Error: invalid drive path " + core::Quote(path) + ": \"..\" is not allowed";
    return std::nullopt;
  }
  return core::Join(parts, "/");
}

// --- the tools ---------------------------------------------------------------------------------

std::string driveSearch(const core::Ctx& ctx, const Args& args) {
  // query is required. limit defaults to 10 and is clamped to 1..50, and file_type is added only
  // when given.
  const std::string query = strArg(args, "query");
  if (query.empty()) return "Error: query is required";
  std::string path = core::Sprintf("/api/v1/files?q=%s&limit=%lld", queryEscape(query).c_str(),
                                   static_cast<long long>(Clamp(intArg(args, "limit", 10))));
  if (std::string type = strArg(args, "file_type"); !type.empty()) path += "&type=" + queryEscape(type);
  return boxAPI(ctx, "GET", path);
}

std::string driveList(const core::Ctx& ctx, const Args& args) {
  // Without parent_id this lists the drive's top level; limit defaults to 20.
  const long long limit = static_cast<long long>(Clamp(intArg(args, "limit", 20)));
  const std::string parent = strArg(args, "parent_id");
  if (parent.empty()) return boxAPI(ctx, "GET", core::Sprintf("/api/v1/files?limit=%lld", limit));
  return boxAPI(ctx, "GET", core::Sprintf("/api/v1/files?parent_id=%s&limit=%lld", queryEscape(parent).c_str(), limit));
}

std::string driveRecent(const core::Ctx& ctx, const Args& args, const DriveOptions& opts) {
  const std::int64_t n = Clamp(intArg(args, "limit", 10));
  const std::string since = strArg(args, "since");
  // opts.clock, when set, replaces the system clock for now and every relative date.
  const auto now = (opts.clock != nullptr ? *opts.clock : core::SystemClock()).Now();
  const auto window = parseSinceCutoff(since, now);
  // A window filters after the fetch, so the service maximum is asked for. Otherwise twice the
  // limit leaves room for hidden names that get skipped; for example, limit 5 without since asks
  // for 10.
  const std::int64_t ask = window ? kMaxLimit : std::min<std::int64_t>(2 * n, kMaxLimit);
  BoxRaw raw = boxAPIRaw(ctx, "GET", core::Sprintf("/api/v1/files/recent?limit=%lld", static_cast<long long>(ask)));
  if (raw.error) return *raw.error;
  auto j = core::ParseJson(raw.body);
  if (!j || !j->is_object()) return raw.body;
  std::vector<fileEntry> entries;
  // Entries under files, items and data are all collected, in that order.
  for (const char* key : {"files", "items", "data"}) {
    auto it = j->find(key);
    if (it == j->end() || !it->is_array()) continue;
    for (const auto& e : *it) {
      if (e.is_object()) entries.push_back(EntryOf(e));
    }
  }
  // Newest first. Entries without a time go after all timed ones, and stable_sort keeps the
  // service's order among ties.
  std::stable_sort(entries.begin(), entries.end(), [](const fileEntry& a, const fileEntry& b) {
    if (!a.time || !b.time) return a.time.has_value() && !b.time.has_value();
    return *a.time > *b.time;
  });
  std::string body;
  std::int64_t shown = 0;
  for (const auto& e : entries) {
    if (shown >= n) break;
    // Names beginning with a dot are skipped and do not count toward the limit.
    if (core::StartsWith(e.name, ".") || core::StartsWith(e.name, ".syncengine_tmp_")) continue;
    // The window start is inclusive and its end exclusive. An entry without a time is dropped
    // whenever a window applies.
    if (window && (!e.time || *e.time < window->start || (window->end && *e.time >= *window->end))) continue;
    ++shown;
    body += core::Sprintf("%lld. %s\n", static_cast<long long>(shown), e.name.c_str());
    if (!e.folder.empty()) body += "   경로: " + e.folder + "\n";
    body += "   id: " + e.id + "\n   수정: " + relativeDate(e.modified, now) + "\n\n";
  }
  // When nothing is shown, a window gives a no-files message naming since, and without a window
  // the service's raw answer is returned.
  if (shown == 0) {
    if (window) return core::Sprintf("해당 기간(%s)에 수정된 파일이 없습니다.", since.c_str());
    return raw.body;
  }
  std::string header = window ? core::Sprintf("[Stowbin Drive 최근 파일 — %s, %lld개]\n", since.c_str(),
                                              static_cast<long long>(shown))
                              : core::Sprintf("[Stowbin Drive 최근 파일 — %lld개]\n", static_cast<long long>(shown));
  return header + body + "파일 열기: DriveOpen(file_id=<id>, name=<파일명>)";
}

std::string driveListByPath(const core::Ctx& ctx, const Args& args) {
  std::string error;
  auto path = cleanDrivePath(strArg(args, "path"), error);
  if (!path) return error;
  // A folder already present in the sync folder is listed locally, without calling the service.
  if (std::string root = detectSyncRoot(); !root.empty()) {
    const std::string dir = LocalFolder(root, *path);
    if (IsDir(dir)) {
      if (!Inside(root, dir)) return OutsideError(dir, root);
      return localListing(dir, *path);
    }
  }
  std::string parent;
  // Otherwise the path is walked one element at a time: each element is searched by name under the
  // current parent, and the matching folder's id becomes the next parent. Example: Docs/Work takes
  // two queries.
  for (const std::string& element : core::Split(*path, "/")) {
    if (element.empty()) continue;
    std::string query = "/api/v1/files?limit=100";
    if (!parent.empty()) query += "&parent_id=" + queryEscape(parent);
    query += "&q=" + queryEscape(element);
    BoxRaw raw = boxAPIRaw(ctx, "GET", query);
    if (raw.error) return *raw.error;
    auto j = core::ParseJson(raw.body);
    if (!j || !j->is_object() || (j->contains("files") && !(*j)["files"].is_array())) {
      return "Error parsing response: the answer is not a file list";
    }
    std::string found;
    // Only folders whose name matches case-insensitively count, among the at most 100 results
    // asked for. A missing files key is treated as an empty list.
    for (const auto& f : j->value("files", Json::array())) {
      if (f.is_object() && core::GetBool(f, "is_directory") &&
          core::ToLower(core::GetString(f, "name")) == core::ToLower(element)) {
        found = core::GetString(f, "id");
        break;
      }
    }
    if (found.empty()) return core::Sprintf("Error: 폴더를 찾을 수 없습니다: %s (in path %s)", element.c_str(), path->c_str());
    parent = found;
  }
  // An empty path lists the drive's top level.
  if (parent.empty()) return boxAPI(ctx, "GET", "/api/v1/files?limit=50");
  return boxAPI(ctx, "GET", "/api/v1/files?parent_id=" + queryEscape(parent) + "&limit=50");
}

std::string driveReadText(const core::Ctx& ctx, const Args& args) {
  const std::string id = strArg(args, "id");
  if (id.empty()) return "Error: id is required";
  std::string error;
  // idSegment checks the id and gives the form placed in the URL path.
  auto seg = idSegment(id, error);
  if (!seg) return error;
  std::string result = boxAPI(ctx, "GET", "/api/v1/files/" + *seg + "/text");
  // A result starting with Error 404 or Error 501 is turned into advice to use DriveGet.
  if (core::StartsWith(result, "Error 404") || core::StartsWith(result, "Error 501")) {
    return "Error: text extraction not available for this file — use DriveGet to download instead";
  }
  return result;
}

std::string driveGet(const core::Ctx& ctx, const Args& args) {
  const std::string id = strArg(args, "id");
  if (id.empty()) return "Error: id is required";
  const std::string save_to = strArg(args, "save_to");
  if (save_to.empty()) return "Error: save_to is required (local filesystem path where the file should be written)";
  std::string error;
  // Argument checks run before the key check, so a bad call is reported as such even without an
  // account key.
  if (!idSegment(id, error)) return error;
  // save_to is resolved by cwdAbs. No sync-root containment check applies here, since
  // fetchCandidates takes no root.
  auto dest = cwdAbs(ctx, save_to);
  if (!dest) return "Error: " + dest.error().message();
  if (stowbinKey().empty()) return kBoxNotConfigured;
  // dest keeps its old content unless an endpoint delivers the file.
  Candidate got = fetchCandidates(ctx, id, *dest);
  if (got.save_error) return "Error: " + *got.save_error;
  if (!got.ok) {
    return core::Sprintf(
        "Error %d: drive_get failed on all candidate endpoints (last body: %s). Stowbin Drive API may require a "
        "different endpoint — verify and update internal/tools/stowbin driveGet candidates.",
        got.status, std::string(core::TruncateUTF8(got.body, 300)).c_str());
  }
  return core::Sprintf("Downloaded %llu bytes to %s (endpoint: %s)", static_cast<unsigned long long>(got.size),
                       dest->c_str(), got.endpoint.c_str());
}

// Asks a question before DriveOpen only when it would download. A call with a bad path, a bad name
// or no file_id gets no question, and neither does one that finds a local copy, even one outside
// the sync root.
std::optional<AskRequest> driveOpenConfirm(const Args& args) {
  std::string error;
  auto path = cleanDrivePath(strArg(args, "path"), error);
  const std::string name = strArg(args, "name", "file");
  // A call the handler refuses needs no question.
  if (!path || !checkFileName(name).empty() || strArg(args, "file_id").empty()) return std::nullopt;
  LocalHit hit = findOpenTarget(*path, name);
  if (!hit.path.empty() || !hit.outside.empty()) return std::nullopt;
  return DriveOpenDownloadQuestion(strArg(args, "name"));
}

std::string driveOpen(const core::Ctx& ctx, const Args& args) {
  const std::string id = strArg(args, "file_id");
  if (id.empty()) return "Error: file_id is required (use the 'id' field from drive_recent / drive_list / drive_search)";
  std::string name = strArg(args, "name");
  if (name.empty()) name = "file";
  if (std::string bad = checkFileName(name); !bad.empty()) return bad;
  std::string error;
  if (!idSegment(id, error)) return error;
  auto path = cleanDrivePath(strArg(args, "path"), error);
  if (!path) return error;

  // A local copy opens without a download, and one resolving outside the sync root is refused.
  LocalHit hit = findOpenTarget(*path, name);
  if (!hit.outside.empty()) return OutsideError(hit.outside, detectSyncRoot());
  if (!hit.path.empty()) {
    if (auto st = osOpen(hit.path); !st) {
      return "로컬 경로를 찾았으나 열기 실패: " + st.error().message() + "\n위치: " + hit.path;
    }
    return "로컬에서 열었습니다: " + hit.path;
  }

  if (stowbinKey().empty()) return kBoxNotConfigured;
  // Otherwise, after the key check, the file goes into the download root itself under its given
  // name.
  auto dir = DownloadFolder("");
  if (!dir) return "Error: 디렉터리 생성 실패: " + dir.error().message();
  const std::string dest = Join(*dir, name);
  // Refuses a name that resolves outside the folder even after checkFileName.
  if (!Inside(*dir, dest)) return "Error: 파일 저장 실패: " + dest + " lies outside " + *dir;
  Candidate got = fetchCandidates(ctx, id, dest);
  if (got.save_error) return "Error: 파일 저장 실패: " + *got.save_error;
  if (!got.ok) return "Error: 파일을 다운로드할 수 없습니다 (id=" + id + "). 파일 ID가 올바른지 확인해 주세요.";
  // An open failure after a completed download still reports where the file is.
  if (auto st = osOpen(dest); !st) return "파일을 다운로드했습니다 (열기 실패: " + st.error().message() + ")\n위치: " + dest;
  return "파일을 열었습니다: " + dest;
}

// Single entry point for open, read and download, with open as the default. ResolveFileState finds
// the sync copy, which is used only when current; otherwise the service is used.
std::string driveFileAction(const core::Ctx& ctx, const Args& args) {
  const std::string id = strArg(args, "file_id");
  if (id.empty()) return "Error: file_id is required";
  std::string intent = strArg(args, "intent");
  if (intent.empty()) intent = "open";
  if (intent != "open" && intent != "read" && intent != "download") {
    return "Error: unknown intent " + core::Quote(intent) + " — use \"open\", \"read\", or \"download\"";
  }
  const std::string name = strArg(args, "name");
  // An empty name passes here. For open, the id then serves as the file name.
  if (std::string bad = checkFileName(name); !bad.empty()) return bad;
  std::string error;
  if (!idSegment(id, error)) return error;
  auto path = cleanDrivePath(strArg(args, "path"), error);
  if (!path) return error;
  std::string save_to;
  // For download, save_to is resolved up front, so a bad path fails before any lookup.
  if (intent == "download") {
    save_to = strArg(args, "save_to");
    if (save_to.empty()) return "Error: save_to is required for intent=\"download\"";
    auto dest = cwdAbs(ctx, save_to);
    if (!dest) return "Error: " + dest.error().message();
    save_to = *dest;
  }

  FileState state = ResolveFileState(ctx, *path, name, strArg(args, "modified_at"));
  if (!state.outside.empty()) return OutsideError(state.outside, state.syncRoot);
  // A copy counts only when it was found inside the sync root and checkVersion did not find it
  // stale.
  const bool current = !state.localPath.empty() && state.isCurrent;

  if (intent == "read") {
    if (current) {
      // An unreadable local copy falls back to the service's text extraction.
      auto text = fsys::ReadWholeFile(state.localPath);
      if (text) return "[로컬 파일 읽기: " + state.localPath + "]\n" + *text;
    }
    return driveReadText(ctx, {{"id", id}});
  }

  if (intent == "download") {
    if (current) {
      // A current copy is written to save_to atomically, and no download happens.
      auto data = fsys::ReadWholeFile(state.localPath);
      if (data) {
        if (auto w = core::WriteFileAtomic(save_to, *data, 0644); !w) return "Error: 파일 저장 실패: " + w.error().message();
        return core::Sprintf("로컬 파일을 복사했습니다 (다운로드 없음).\n경로: %s (%zu bytes)", AbsoluteText(save_to).c_str(),
                             data->size());
      }
    }
    // Without a current copy the file is fetched through the download URL, with no containment
    // root because save_to is already resolved.
    auto got = downloadViaURL(ctx, id, save_to, "");
    if (!got) return "Error: 다운로드 실패 — " + got.error().message();
    return core::Sprintf("API에서 다운로드했습니다.\n경로: %s (%lld bytes)", AbsoluteText(save_to).c_str(),
                         static_cast<long long>(*got));
  }

  // open
  if (current) {
    if (auto st = osOpen(state.localPath); !st) {
      return "로컬 파일 열기 실패: " + st.error().message() + "\n경로: " + state.localPath;
    }
    return "로컬에 최신 파일이 있어 바로 열었습니다.\n경로: " + state.localPath;
  }
  // A stale copy is downloaded to its own path, bounded by the sync root. If that download fails,
  // the code falls through to the temporary folder below.
  if (!state.localPath.empty()) {
    // A stale copy is replaced in its own place (or kept as it was when that fails).
    if (auto got = downloadViaURL(ctx, id, state.localPath, state.syncRoot); got) {
      if (auto st = osOpen(state.localPath); !st) {
        return "다운로드했으나 열기 실패: " + st.error().message() + "\n경로: " + state.localPath;
      }
      return "로컬 파일이 오래되어 최신 버전을 다운로드 후 열었습니다.\n경로: " + state.localPath;
    }
  }
  // Names the download subfolder from up to eight characters of the id, turning anything but
  // letters, digits, - and _ into _. An id beginning ab/cd.ef gives ab_cd_ef.
  std::string sub = id.substr(0, std::min<std::size_t>(8, id.size()));
  for (char& c : sub) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  }
  // An empty name falls back to the id, which is checked again as a file name.
  const std::string file_name = name.empty() ? id : name;
  if (std::string bad = checkFileName(file_name); !bad.empty()) return bad;
  // Files whose ids differ within their first eight characters land in different subfolders.
  auto dir = DownloadFolder(sub);
  if (!dir) return "Error: 다운로드 실패 — 디렉터리 생성 실패: " + dir.error().message();
  const std::string dest = Join(*dir, file_name);
  auto got = downloadViaURL(ctx, id, dest, *dir);
  if (!got) return "Error: 다운로드 실패 — " + got.error().message();
  if (auto st = osOpen(dest); !st) return "다운로드했으나 열기 실패: " + st.error().message() + "\n경로: " + dest;
  return "API에서 다운로드 후 열었습니다.\n경로: " + dest;
}

// Registers the eight drive handlers by tool name. DriveRecent is wrapped so it runs with default
// options, and only DriveOpen has a function, driveOpenConfirm, in the third slot.
void BindDriveTools() {
  BindBuiltin("DriveSearch", {driveSearch, nullptr, nullptr});
  BindBuiltin("DriveList", {driveList, nullptr, nullptr});
  BindBuiltin("DriveRecent", {[](const core::Ctx& ctx, const Args& args) { return driveRecent(ctx, args); }, nullptr,
                              nullptr});
  BindBuiltin("DriveListByPath", {driveListByPath, nullptr, nullptr});
  BindBuiltin("DriveReadText", {driveReadText, nullptr, nullptr});
  BindBuiltin("DriveGet", {driveGet, nullptr, nullptr});
  BindBuiltin("DriveOpen", {driveOpen, nullptr, driveOpenConfirm});
  BindBuiltin("DriveFileAction", {driveFileAction, nullptr, nullptr});
}

}  // namespace tavrune::tools
