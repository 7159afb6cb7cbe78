/*
 * Builds the folders, file names and time stamps used for session records, and masks account keys
 * in text before it is written. The folder functions share one rule through BaseFolder: the
 * working folder when known, else the home folder, else ".". CreateFresh opens a new file by
 * exclusive creation and adds a number to the name when it is taken. A Redactor gathers its keys
 * once, so Apply can mask them in any later text.
 */
#include "tui/log_files.h"


#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <set>

#include "config/auth.h"
#include "core/atomic_file.h"
#include "core/strings.h"
#include "core/private_file.h"
#include "core/u8path.h"
#include "platform/crypto.h"
#include "platform/crypto.h"
#include "platform/home.h"

namespace tavrune::tui {

namespace fs = std::filesystem;

namespace {

// Uses the reentrant localtime_r / localtime_s rather than std::localtime, whose shared static
// result is not thread-safe.
std::tm LocalTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  return tm;
}

// Both parts go through U8Path, so UTF-8 text is joined as a path and then turned back into text.
std::string JoinPath(const std::string& a, const std::string& b) { return core::PathText(core::U8Path(a) / core::U8Path(b)); }

// Home is used only when the working folder is empty; "." is the last resort when both are empty,
// which gives a relative ./.tavrune.
std::string BaseFolder(const LogPlace& place) {
  if (!place.workdir.empty()) return place.workdir;
  return place.home.empty() ? std::string(".") : place.home;
}

}  // namespace

LogPlace CurrentLogPlace() {
  LogPlace place;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) place.workdir = core::PathText(cwd);
  place.home = platform::UserHomeDir();
  return place;
}

std::string tavruneLogDir(const LogPlace& place) {
  return JoinPath(JoinPath(BaseFolder(place), ".tavrune"), "logs");
}

std::string ProjectID(std::string_view workdir) {
  return platform::Hex(platform::Sha1(workdir).data(), 4);
}

std::string TranscriptDir(const LogPlace& place) {
  std::string base = BaseFolder(place);
  // Without a working folder there is nothing to hash, so the fixed name "unknown" groups those
  // sessions.
  std::string project = place.workdir.empty() ? "unknown" : ProjectID(place.workdir);
  return core::PathText(core::U8Path(base) / ".tavrune" / "projects" / core::U8Path(project) / "sessions");
}

std::string FileStamp(std::chrono::system_clock::time_point t) {
  std::tm tm = LocalTime(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  std::tm tm = LocalTime(t);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  auto since = t.time_since_epoch();
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        since - std::chrono::duration_cast<std::chrono::seconds>(since))
                        .count();
  // duration_cast rounds toward zero, so before the epoch the remainder is negative; adding one
  // second of nanoseconds brings it into 0..999999999.
  if (nanos < 0) nanos += 1000000000LL;
  std::string out = date;
  if (nanos != 0) {
    // Example: 120000000 ns prints as "120000000", is trimmed to "12" and gives ".12"; a whole
    // second adds no fraction at all.
    std::string frac = core::Sprintf("%09lld", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
#ifdef _WIN32
  long offset = -_timezone + (tm.tm_isdst > 0 ? 3600 : 0);
#else
  long offset = tm.tm_gmtoff;
#endif
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  // Example: an offset of 19800 s gives 19800/3600 = 5 hours and 1800/60 = 30 minutes, so
  // "+05:30"; -18000 gives "-05:00".
  return out + core::Sprintf("%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
}

FilePtr CreateFresh(const std::string& dir, const std::string& base, const std::string& ext, std::string* path) {
  // Tries base+ext, then base_2+ext up to base_100+ext; after 100 taken names it gives up with
  // null.
  for (int n = 1; n <= 100; ++n) {
    std::string name = n == 1 ? base + ext : core::Sprintf("%s_%d%s", base.c_str(), n, ext.c_str());
    std::string full = JoinPath(dir, name);
    // "x": fail instead of truncating a file that is already there. Created for the user
    // alone: the captures and logs hold the whole session.
    std::FILE* f = core::OpenPrivateFile(full, "wbx");
    if (f) {
      if (path) *path = full;
      return FilePtr(f);
    }
    // A failure other than an existing name, such as a missing folder or no permission, is not
    // cured by another name, so it stops at once.
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

Redactor::Redactor(std::vector<std::string> secrets) {
  std::set<std::string> unique;
  for (auto& s : secrets) {
    // The set drops duplicate secrets before the length sort below.
    if (s.size() >= 8) unique.insert(std::move(s));
  }
  secrets_.assign(unique.begin(), unique.end());
  // Longest first, so a key that contains another is masked whole.
  std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

Redactor Redactor::AccountKeys() {
  std::set<std::string> providers = {"marlox", "openai", "anthropic"};
  // The three built-in providers plus every provider named in the stored auth; the set keeps each
  // name once.
  for (const auto& [name, entry] : config::LoadAuth()) providers.insert(name);
  std::vector<std::string> keys;
  for (const auto& p : providers) {
    std::string key = config::GetAPIKey(p);
    // A provider with no key adds nothing.
    if (!key.empty()) keys.push_back(key);
  }
  return Redactor(std::move(keys));
}

std::string Redactor::Apply(std::string_view text) const {
  std::string out(text);
  for (const auto& secret : secrets_) {
    std::size_t pos = 0;
    while ((pos = out.find(secret, pos)) != std::string::npos) {
      out.replace(pos, secret.size(), kMask);
      // Searching resumes after the inserted mask, so a secret that is part of the mask text
      // cannot be found again inside its own replacement and loop forever.
      pos += kMask.size();
    }
  }
  return out;
}

}  // namespace tavrune::tui
