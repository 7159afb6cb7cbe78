// The drive tools: DriveSearch, DriveList, DriveRecent, DriveListByPath, DriveReadText,
// DriveGet, DriveOpen and DriveFileAction. Where the sync application keeps the drive in a
// local folder, files are opened, read and listed there without a download; otherwise they
// come through the service's REST API (tools/box.h, the same client and credentials).
//
// Names and folder paths that build local paths (from the model or the service) must be
// plain: a file name has no folder part, no "." or "..", and every local path used, links
// resolved, stays inside its sync or download folder. Download URLs from the service are
// fetched over http(s) only and without the account key. Opening refuses programs,
// scripts and shortcuts and says where the file is.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "tools/tool_def.h"

namespace tavrune::tools {

// The folder of the temporary directory that downloads land in.
inline constexpr const char* kDriveDownloadDir = "tavrune_drive";
// Downloads through a download URL shorter than this are refused.
inline constexpr std::size_t kDriveMinDownload = 100;

struct DriveOptions {
  core::Clock* clock = nullptr;  // nullptr: the system clock
};

// A time stamp of the service: RFC 3339 (with or without a fraction), or date and time
// without a zone ("T" or a space between them; read as UTC), or a date alone.
std::optional<std::chrono::system_clock::time_point> parseTimestamp(std::string_view text);
// The time in Korean relative to now, in local time ("방금", "5분 전", "어제 14:30", ...);
// an unreadable text is returned as it is.
std::string relativeDate(const std::string& text, std::chrono::system_clock::time_point now);
// "512 B", "1.5 KB", "3.0 MB", ...
std::string humanSize(std::int64_t bytes);

// The local sync folder of the drive, or "" when there is none.
std::string detectSyncRoot();
// Whether the sync application is running.
bool detectTrayApp(const core::Ctx& ctx);

struct FileState {
  std::string syncRoot;
  bool trayRunning = false;
  std::string localPath;   // the local copy, "" when none was found
  bool isCurrent = false;  // the local copy may be used instead of a download
  std::string outside;     // a copy that was found but leads outside the sync folder
};
// Looks for the local copy of a drive file: sync root + drive path + name, sync root +
// name, then a search by name (ignoring case) at most 3 folders deep. The copy is current
// unless it is more than a day older than modified_at.
FileState ResolveFileState(const core::Ctx& ctx, const std::string& drivePath, const std::string& name,
                           const std::string& modifiedAt);

// "" when name is a plain file name, else the error text.
std::string checkFileName(const std::string& name);
// A drive folder path ("a/b", "/a/b/") cleaned to "a/b", or an error text in error.
std::optional<std::string> cleanDrivePath(const std::string& path, std::string& error);

std::string driveSearch(const core::Ctx& ctx, const Args& args);
std::string driveList(const core::Ctx& ctx, const Args& args);
std::string driveRecent(const core::Ctx& ctx, const Args& args, const DriveOptions& opts = {});
std::string driveListByPath(const core::Ctx& ctx, const Args& args);
std::string driveReadText(const core::Ctx& ctx, const Args& args);
std::string driveGet(const core::Ctx& ctx, const Args& args);
std::string driveOpen(const core::Ctx& ctx, const Args& args);
std::string driveFileAction(const core::Ctx& ctx, const Args& args);
// DriveOpen asks before it downloads: a question unless the file is in the sync folder.
std::optional<AskRequest> driveOpenConfirm(const Args& args);

// Binds the eight drive tools to their definitions (which no registry holds).
void BindDriveTools();

}  // namespace tavrune::tools
