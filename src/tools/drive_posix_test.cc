// The drive tools on the machine: sync-folder detection over a temporary HOME, the tray
// application among real processes, and opening, reading and downloading files with a
// stand-in for the system's opener (xdg-open, first on PATH) that records what it got.
#include "tools/drive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "config/timestamp.h"
#include "core/strings.h"
#include "platform/process.h"
#include "tools/box.h"
#include "tools/drive_test_env.h"

namespace tavrune::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using drivetest::DriveServiceTest;

class SyncRootTest : public DriveServiceTest {};

// Each case starts from an emptied HOME, builds only its own folders and files, then expects
// detectSyncRoot to return HOME joined with want. Read together, the cases set the order of
// precedence: the override variable, then the credentials' drive path, then the accounts files,
// then the tray settings, then the legacy config files, and last the default folders.
TEST_F(SyncRootTest, DetectionOrder) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string want;  // relative to HOME; "" for none
  };
  // Detection only accepts a candidate whose folder exists. So cases create folders for the
  // expected winner and leave out the folders of candidates that must be passed over.
  auto dir = [this](const std::string& rel) { fs::create_directories(home_ + "/" + rel); };
  auto file = [this](const std::string& rel, const std::string& text) { WriteText(home_ + "/" + rel, text); };
  // Writes an accounts file with an optional "last_active_account" key and an "accounts" object
  // built from acct members. An empty last leaves the key out entirely, which the "any account"
  // case relies on.
  auto accounts = [this](const std::string& rel, const std::string& last, const std::string& list) {
    std::string text = "{";
    if (!last.empty()) text += "\"last_active_account\": \"" + last + "\", ";
    text += "\"accounts\": {" + list + "}}";
    WriteText(home_ + "/" + rel, text);
  };
  // Builds one accounts member with an absolute sync_root under HOME. For example, acct("a", "a")
  // yields "a": {"sync_root": "<home>/a", ...}.
  auto acct = [this](const std::string& name, const std::string& rel) {
    return "\"" + name + "\": {\"sync_root\": \"" + home_ + "/" + rel + "\", \"last_used_at\": \"2026-12-01\"}";
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, ""},
      {"default folder", [&] { dir("Stowbin Drive"); }, "Stowbin Drive"},
      {"default folder in OneDrive", [&] { dir("OneDrive/Stowbin Drive"); },
       "OneDrive/Stowbin Drive"},
      {"both defaults",
       [&] {
         // With both default folders present, the one directly under HOME wins over the nested
         // one.
         dir("OneDrive/Stowbin Drive");
         dir("Stowbin Drive");
       },
       "Stowbin Drive"},
      {"legacy home file: first key naming a folder",
       [&] {
         // The first legacy key, sync_root, names a missing folder, so the next key, drive_path,
         // is taken. The existing default folder still loses to the legacy file.
         dir("Stowbin Drive");
         dir("legacy");
         file(".stowbin/config.json",
              "{\"sync_root\": \"" + home_ + "/missing\", \"drive_path\": \"" + home_ + "/legacy\"}");
       },
       "legacy"},
      {"legacy file of the app folder before the home one",
       [&] {
         // Both legacy files name existing folders; the one under .config is preferred to the one
         // in the home folder.
         dir("legacy");
         dir("roaming-legacy");
         file(".stowbin/config.json", "{\"sync_root\": \"" + home_ + "/legacy\"}");
         file(".config/Stowbin/config.json", "{\"local_path\": \"" + home_ + "/roaming-legacy\"}");
       },
       "roaming-legacy"},
      {"tray settings before legacy files",
       [&] {
         // The tray settings' syncRoot is checked before any legacy file.
         dir("legacy");
         dir("tray");
         file(".stowbin/config.json", "{\"sync_root\": \"" + home_ + "/legacy\"}");
         file(".local/state/Stowbin/tray.settings.json", "{\"syncRoot\": \"" + home_ + "/tray\"}");
       },
       "tray"},
      {"last active account",
       [&] {
         // last_active_account "b" picks b even though a is listed first. The accounts file also
         // beats the tray settings file, which names an existing folder too.
         dir("a");
         dir("b");
         dir("tray");
         file(".config/Stowbin/tray.settings.json", "{\"syncRoot\": \"" + home_ + "/tray\"}");
         accounts(".config/Stowbin/accounts.json", "b", acct("a", "a") + ", " + acct("b", "b"));
       },
       "b"},
      {"signed-in e-mail when the last active account's folder is gone",
       [&] {
         // The configured e-mail is mixed case, while the matching key holds it in lower case
         // inside a longer name. The last active account "gone" has no folder, and "other" exists
         // but is not chosen.
         Configure("Me@Example.com");
         dir("other");
         dir("mine");
         accounts(".config/Stowbin/accounts.json", "gone",
                  acct("gone", "gone") + ", " + acct("other", "other") + ", " +
                      acct("work me@example.com", "mine"));
       },
       "mine"},
      {"any account with a folder",
       [&] {
         // With no last active account and no key matching the e-mail, the first account whose
         // folder exists is taken, skipping "gone".
         Configure("nobody@example.com");
         dir("a");
         accounts(".config/Stowbin/accounts.json", "", acct("gone", "gone") + ", " + acct("a", "a"));
       },
       "a"},
      {"the local accounts file after a roaming one without folders",
       [&] {
         // The roaming file's only account points at a missing folder, so the search goes on to
         // the accounts file under .local/state.
         dir("local");
         accounts(".config/Stowbin/accounts.json", "x", acct("x", "gone"));
         accounts(".local/state/Stowbin/accounts.json", "", acct("y", "local"));
       },
       "local"},
      {"XDG folders named by the environment",
       [&] {
         // XDG_CONFIG_HOME moves the config lookup to HOME/cfg. The accounts file under .config is
         // then ignored, even though its folder exists, and the existing default folder loses as
         // well.
         dir("xdg-root");
         env_.Set("XDG_CONFIG_HOME", home_ + "/cfg");
         accounts(".config/Stowbin/accounts.json", "", acct("ignored", "Stowbin Drive"));
         dir("Stowbin Drive");
         accounts("cfg/Stowbin/accounts.json", "", acct("x", "xdg-root"));
       },
       "xdg-root"},
      {"credentials' drive path before the tray",
       [&] {
         // Configure's second argument sets the credentials' drive path. It wins over an accounts
         // file whose last active account has an existing folder.
         dir("cred");
         dir("a");
         Configure("", home_ + "/cred");
         accounts(".config/Stowbin/accounts.json", "a", acct("a", "a"));
       },
       "cred"},
      {"override variable before the credentials",
       [&] {
         // The override variable is consulted before the credentials; both folders exist here.
         dir("cred");
         dir("env");
         Configure("", home_ + "/cred");
         env_.Set("STOWBIN_DRIVE_PATH", home_ + "/env");
       },
       "env"},
      {"override naming no folder is passed over",
       [&] {
         // An override that names no folder is skipped, and detection falls through to the default
         // folder.
         dir("Stowbin Drive");
         env_.Set("STOWBIN_DRIVE_PATH", home_ + "/nowhere");
       },
       "Stowbin Drive"},
      {"broken files are passed over",
       [&] {
         // A truncated accounts file, tray settings that are an array, and a legacy sync_root that
         // is a number are each skipped. None of them stops detection.
         dir("Stowbin Drive");
         file(".config/Stowbin/accounts.json", "{\"accounts\": [1, 2");
         file(".config/Stowbin/tray.settings.json", "[]");
         file(".stowbin/config.json", "{\"sync_root\": 5}");
       },
       "Stowbin Drive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Recreating HOME for every case keeps one case's folders and files from satisfying a later
    // case's lookups.
    fs::remove_all(home_);
    fs::create_directories(home_);
    c.setup();
    const std::string got = detectSyncRoot();
    EXPECT_EQ(got, c.want.empty() ? "" : home_ + "/" + c.want);
    // env_ keeps its values across iterations. These two variables are the only ones cases set, so
    // clearing them stops an override from winning in every later case.
    env_.Unset("STOWBIN_DRIVE_PATH");
    env_.Unset("XDG_CONFIG_HOME");
  }
}

// Detection goes by command name. The first assertion fails early if such a process already runs,
// since that would make both later checks meaningless.
TEST_F(SyncRootTest, TrayApplicationAmongRunningProcesses) {
  auto ctx = core::Background();
  ASSERT_FALSE(detectTrayApp(ctx)) << "a process named like the tray application runs on this machine";
  // A real process whose command name is the tray application's.
  const std::string program = tmp_ + "/StowbinTray";
  // Copying /bin/sleep under the tray application's command name gives a real process with that
  // name. owner_all supplies the execute bit, and the argument keeps it alive for 60 seconds.
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = {"60"};
  auto proc = platform::Process::Start(spec);
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  // Eventually polls, because the process list may not show the new process at once. After
  // proc->reset(), detection is expected to turn false within the same polling window.
  EXPECT_TRUE(testsupport::Eventually([&] { return detectTrayApp(ctx); }));
  proc->reset();
  EXPECT_TRUE(testsupport::Eventually([&] { return !detectTrayApp(ctx); }));
}

// --- opening, reading and downloading -----------------------------------------------------------

class DriveFileTest : public DriveServiceTest {
 protected:
  // The override variable fixes the sync root for every test in this fixture. A script named
  // xdg-open, placed first on PATH, appends the path it is given to log_ and opens nothing.
  void SetUp() override {
    DriveServiceTest::SetUp();
    Configure();
    sync_ = home_ + "/sync";
    fs::create_directories(sync_);
    env_.Set("STOWBIN_DRIVE_PATH", sync_);
    bin_ = root_ + "/bin";
    fs::create_directories(bin_);
    log_ = root_ + "/opened.log";
    // printf '%s\n' writes each path verbatim on its own line, and >> appends. Several openings
    // therefore accumulate and can be split on newlines by Opened.
    std::ofstream(bin_ + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + log_ + "\"\n";
    ::chmod((bin_ + "/xdg-open").c_str(), 0755);
    // Prepending bin_ makes the script win over any system opener. "/usr/bin:/bin" is used only
    // when PATH is unset.
    env_.Set("PATH", bin_ + ":" + platform::GetEnv("PATH").value_or("/usr/bin:/bin"));
  }

  // The paths the opener was given, once it has been started n times.
  std::vector<std::string> Opened(std::size_t n = 1) {
    // Reads the log fresh on each call and drops empty lines, such as the one after the final
    // newline.
    auto lines = [&] {
      std::vector<std::string> out;
      for (const auto& l : core::Split(ReadText(log_), "\n")) {
        if (!l.empty()) out.push_back(l);
      }
      return out;
    };
    // The opener runs on its own, so the log may be written after the tool returns. This waits up
    // to 20 seconds for n lines. On timeout it returns whatever lines exist, so the caller's
    // comparison shows the difference.
    testsupport::Eventually([&] { return lines().size() >= n; }, std::chrono::seconds(20));
    return lines();
  }
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    // Lists the requests in order as "host target". Tests compare these against "api ..." for the
    // service endpoint and "files ..." for the download URL.
    for (const auto& r : drive_.Requests()) out.push_back(r.host + " " + r.target);
    return out;
  }
  // A modified_at of the current time makes any freshly written local copy count as current.
  static std::string Now() { return config::Timestamp::Now().Format(); }
  // Mirrors kDriveDownloadDir under tmp_, so tests can predict where downloads land.
  std::string DownloadDir() const { return tmp_ + "/tavrune_drive"; }

  std::string sync_, bin_, log_;
};

// 4096 bytes is well above kDriveMinDownload (100), so downloads with this body are not refused as
// too small.
const std::string kBody(4096, 'p');

// The copy sits at sync root + path + name with a modified_at of now, so it is current. It is
// opened directly, with no request.
TEST_F(DriveFileTest, CurrentLocalCopyIsOpenedWithoutARequest) {
  const std::string local = sync_ + "/51 근무기록/보고서.hwp";
  WriteText(local, "local bytes");
  auto ctx = core::Background();
  EXPECT_EQ(driveFileAction(ctx, {{"file_id", "f1"}, {"name", "보고서.hwp"}, {"path", "51 근무기록"},
                                  {"modified_at", Now()}}),
            "로컬에 최신 파일이 있어 바로 열었습니다.\n경로: " + local);
  EXPECT_EQ(Opened(), (std::vector<std::string>{local}));
  // Found by name (ignoring case) two folders down; no time to compare: current.
  const std::string deep = sync_ + "/x/y/Deep.PDF";
  WriteText(deep, "deep");
  EXPECT_EQ(driveFileAction(ctx, {{"file_id", "f2"}, {"name", "deep.pdf"}, {"intent", "read"}}),
            "[로컬 파일 읽기: " + deep + "]\ndeep");
  // A local copy newer than the service's by days is the user's latest work: still used.
  Age(local, std::chrono::seconds(0));
  EXPECT_THAT(driveFileAction(ctx, {{"file_id", "f1"}, {"name", "보고서.hwp"}, {"path", "51 근무기록"},
                                    {"modified_at", "2026-01-01T00:00:00Z"}, {"intent", "download"},
                                    {"save_to", root_ + "/copy.hwp"}}),
              "로컬 파일을 복사했습니다 (다운로드 없음).\n경로: " + root_ + "/copy.hwp (11 bytes)");
  EXPECT_EQ(ReadText(root_ + "/copy.hwp"), "local bytes");
  EXPECT_TRUE(drive_.Requests().empty());
}

// The copy is three days older than modified_at, past the one-day limit. The new version is
// downloaded over it in place. The service endpoint gets the Bearer key; the download URL gets no
// Authorization header.
TEST_F(DriveFileTest, StaleLocalCopyIsFetchedAgainInItsPlace) {
  drive_.AddFile({"f-stale", "예산.xlsx", "", false, Now(), kBody, std::nullopt});
  const std::string local = sync_ + "/재무/예산.xlsx";
  WriteText(local, "old version");
  Age(local, std::chrono::hours(24 * 3));
  EXPECT_EQ(driveFileAction(core::Background(),
                            {{"file_id", "f-stale"}, {"name", "예산.xlsx"}, {"path", "재무"}, {"modified_at", Now()}}),
            "로컬 파일이 오래되어 최신 버전을 다운로드 후 열었습니다.\n경로: " + local);
  EXPECT_EQ(ReadText(local), kBody);
  EXPECT_EQ(Opened(), (std::vector<std::string>{local}));
  auto reqs = drive_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].host + " " + reqs[0].target, "api /api/v1/files/f-stale/download");
  EXPECT_EQ(reqs[0].headers.find("Authorization")->second, "Bearer " + drive_.key());
  EXPECT_EQ(reqs[1].host + " " + reqs[1].target, "files /blobs/f-stale");
  EXPECT_EQ(reqs[1].headers.count("Authorization"), 0u) << "the download URL never gets the key";
  // A failed fetch leaves the stale copy as it was and no partial file beside it.
  WriteText(local, "old version");
  Age(local, std::chrono::hours(24 * 3));
  drive_.Script("GET", "/blobs/f-stale", {500, "storage down", "text/plain"});
  EXPECT_EQ(driveFileAction(core::Background(), {{"file_id", "f-stale"}, {"name", "예산.xlsx"}, {"path", "재무"},
                                                 {"modified_at", Now()}}),
            "Error: 다운로드 실패 — S3 HTTP 500: storage down");
  EXPECT_EQ(ReadText(local), "old version");
  // Searches all of root_ for any name containing ".part." to show the failed fetch left no
  // partial file behind.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (core::Contains(e.path().filename().string(), ".part.")) left.push_back(e.path().string());
  }
  EXPECT_TRUE(left.empty()) << core::Join(left, ", ");
  // Restores a working blob. The next step must still make no request, because the copy will count
  // as current.
  drive_.Script("GET", "/blobs/f-stale", {200, kBody, "application/octet-stream"});
  // Less than a day older: current.
  drive_.ClearRequests();
  // Twenty hours is under the 24-hour limit, so the copy counts as current and nothing is fetched.
  Age(local, std::chrono::hours(20));
  EXPECT_THAT(driveFileAction(core::Background(), {{"file_id", "f-stale"}, {"name", "예산.xlsx"}, {"path", "재무"},
                                                   {"modified_at", Now()}}),
              StartsWith("로컬에 최신 파일이 있어 바로 열었습니다."));
  EXPECT_TRUE(drive_.Requests().empty());
}

// With no local copy, the destination is DownloadDir/<first 8 characters of the id>/<name>. Here
// "0123456789abcdef" gives the folder "01234567".
TEST_F(DriveFileTest, WithoutLocalCopyTheFileLandsInTheDownloadFolder) {
  drive_.AddFile({"0123456789abcdef", "도면.pdf", "", false, Now(), kBody, std::string("도면 텍스트")});
  auto ctx = core::Background();
  const std::string dest = DownloadDir() + "/01234567/도면.pdf";
  EXPECT_EQ(driveFileAction(ctx, {{"file_id", "0123456789abcdef"}, {"name", "도면.pdf"}}),
            "API에서 다운로드 후 열었습니다.\n경로: " + dest);
  EXPECT_EQ(ReadText(dest), kBody);
  EXPECT_EQ(Opened(), (std::vector<std::string>{dest}));
  EXPECT_EQ(Targets(), (std::vector<std::string>{"api /api/v1/files/0123456789abcdef/download",
                                                 "files /blobs/0123456789abcdef"}));
  // Without a name the ID names the file.
  EXPECT_EQ(driveFileAction(ctx, {{"file_id", "0123456789abcdef"}}),
            "API에서 다운로드 후 열었습니다.\n경로: " + DownloadDir() + "/01234567/0123456789abcdef");
  // read: the service's text; download: the file at save_to with its size.
  EXPECT_EQ(driveFileAction(ctx, {{"file_id", "0123456789abcdef"}, {"intent", "read"}}), "도면 텍스트");
  EXPECT_EQ(driveFileAction(ctx, {{"file_id", "0123456789abcdef"}, {"intent", "download"},
                                  {"save_to", root_ + "/saved/도면.pdf"}}),
            "API에서 다운로드했습니다.\n경로: " + root_ + "/saved/도면.pdf (4096 bytes)");
  EXPECT_EQ(ReadText(root_ + "/saved/도면.pdf"), kBody);
}

// Each failure is reported as "Error: " plus the download-failure prefix, a dash and the service's
// reason. The reasons covered are a 42-byte body below the 100-byte minimum, an unknown id's 404
// body, a response without download_url, and the blob's 403 body.
TEST_F(DriveFileTest, DownloadFailuresAsTheServiceGivesThem) {
  auto ctx = core::Background();
  auto open = [&](const std::string& id) { return driveFileAction(ctx, {{"file_id", id}, {"name", id + ".pdf"}}); };
  drive_.AddFile({"small", "s", "", false, "", std::string(42, 's'), std::nullopt});
  EXPECT_EQ(open("small"), "Error: 다운로드 실패 — 응답이 너무 작습니다 (42 bytes)");
  EXPECT_EQ(open("gone"), "Error: 다운로드 실패 — HTTP 404: {\"error\":\"file not found\"}");
  drive_.Script("GET", "/api/v1/files/nourl/download", {200, R"({"url":"x"})"});
  EXPECT_EQ(open("nourl"), "Error: 다운로드 실패 — download_url 파싱 실패 (응답: {\"url\":\"x\"})");
  drive_.AddFile({"denied", "d", "", false, "", kBody, std::nullopt});
  drive_.Script("GET", "/blobs/denied", {403, "<Error>AccessDenied</Error>", "application/xml"});
  EXPECT_EQ(open("denied"), "Error: 다운로드 실패 — S3 HTTP 403: <Error>AccessDenied</Error>");
  // Ids shorter than 8 characters name their folder whole, such as "small". No file is kept from a
  // failed download, and the opener is never started.
  EXPECT_FALSE(Exists(DownloadDir() + "/small/small.pdf"));
  EXPECT_FALSE(Exists(DownloadDir() + "/denied/denied.pdf"));
  EXPECT_FALSE(Exists(log_)) << "nothing was opened";

  // With the key cleared, the failure is reported through the same download-error path. The
  // argument checks that follow fail before any lookup.
  Configure("", "", "");
  EXPECT_EQ(open("small"), "Error: 다운로드 실패 — Stowbin API 키가 설정되지 않았습니다");
  EXPECT_EQ(driveFileAction(ctx, {}), "Error: file_id is required");
  EXPECT_EQ(driveFileAction(ctx, {{"file_id", "x"}, {"intent", "print"}}),
            "Error: unknown intent \"print\" — use \"open\", \"read\", or \"download\"");
  EXPECT_EQ(driveFileAction(ctx, {{"file_id", "x"}, {"intent", "download"}}),
            "Error: save_to is required for intent=\"download\"");
}

// The .desktop file is downloaded and kept, but opening is refused, and the reply still gives the
// path. A local file with an execute bit is refused too. driveFileAction and driveOpen word this
// differently.
TEST_F(DriveFileTest, ProgramsAndScriptsAreSavedButNotOpened) {
  drive_.AddFile({"desk", "setup.desktop", "", false, "", "[Desktop Entry]\nExec=sh -c 'touch /tmp/pwned'\n" + kBody,
                  std::nullopt});
  auto ctx = core::Background();
  const std::string dest = DownloadDir() + "/desk/setup.desktop";
  EXPECT_EQ(driveFileAction(ctx, {{"file_id", "desk"}, {"name", "setup.desktop"}}),
            "다운로드했으나 열기 실패: refusing to open a program, script or shortcut\n경로: " + dest);
  EXPECT_TRUE(Exists(dest));
  // A local copy with an execute bit.
  const std::string local = sync_ + "/run-me";
  WriteText(local, "#!/bin/sh\necho hi\n");
  ::chmod(local.c_str(), 0755);
  EXPECT_EQ(driveFileAction(ctx, {{"file_id", "x"}, {"name", "run-me"}}),
            "로컬 파일 열기 실패: refusing to open a program, script or shortcut\n경로: " + local);
  EXPECT_EQ(driveOpen(ctx, {{"file_id", "x"}, {"name", "run-me"}}),
            "로컬 경로를 찾았으나 열기 실패: refusing to open a program, script or shortcut\n위치: " + local);
  EXPECT_FALSE(Exists(log_)) << "the opener was never started";
}

TEST_F(DriveFileTest, HostileNamesAndPathsAreRefused) {
  WriteText(home_ + "/secret.txt", "top secret");
  auto ctx = core::Background();
  // Every name with a folder part, an absolute path, "." or "..", or a backslash is refused before
  // any lookup by both tools. driveOpenConfirm asks no question for any of them.
  for (const std::string& name : std::vector<std::string>{"../secret.txt", "a/b.pdf", "/etc/passwd", "..", ".", "a\\b.pdf"}) {
    const std::string want = "Error: invalid file name " + core::Quote(name) +
                             ": give the file's own name, without folders, \".\" or \"..\"";
    EXPECT_EQ(driveFileAction(ctx, {{"file_id", "f1"}, {"name", name}, {"intent", "read"}}), want);
    EXPECT_EQ(driveOpen(ctx, {{"file_id", "f1"}, {"name", name}}), want);
    EXPECT_FALSE(driveOpenConfirm({{"file_id", "f1"}, {"name", name}}).has_value());
  }
  // Any ".." component in the drive path is refused, including one that follows a plain folder as
  // in "a/../../..".
  EXPECT_EQ(driveFileAction(ctx, {{"file_id", "f1"}, {"name", "secret.txt"}, {"path", "../.."}}),
            "Error: invalid drive path \"../..\": \"..\" is not allowed");
  EXPECT_EQ(driveOpen(ctx, {{"file_id", "f1"}, {"name", "x"}, {"path", "a/../../.."}}),
            "Error: invalid drive path \"a/../../..\": \"..\" is not allowed");
  // An id without a name names no file outside the download folder either.
  EXPECT_EQ(driveFileAction(ctx, {{"file_id", ".."}}), "Error: invalid id \"..\"");
  EXPECT_TRUE(drive_.Requests().empty());

  // With a name given, the id only names the folder. The first 8 characters of "../../x" are its 7
  // characters, and each "." and "/" becomes "_", giving "______x". In the API path, "/" is sent
  // as %2F.
  drive_.AddFile({"../../x", "x", "", false, "", kBody, std::nullopt});
  EXPECT_EQ(driveFileAction(ctx, {{"file_id", "../../x"}, {"name", "x.pdf"}}),
            "API에서 다운로드 후 열었습니다.\n경로: " + DownloadDir() + "/______x/x.pdf");
  EXPECT_EQ(Targets().front(), "api /api/v1/files/..%2F..%2Fx/download");
  // Slashes in an id used as the file name fail the same check as a name.
  EXPECT_EQ(driveFileAction(ctx, {{"file_id", "a/b/c"}}), "Error: invalid file name \"a/b/c\": give the file's own "
                                                          "name, without folders, \".\" or \"..\"");
}

// A linked file and a linked folder in the sync folder both resolve outside it. Reading, opening
// and listing through them are all refused.
TEST_F(DriveFileTest, LinksOutOfTheSyncFolderAreRefused) {
  const std::string outside = home_ + "/private";
  WriteText(outside + "/secret.txt", "top secret");
  fs::create_symlink(outside + "/secret.txt", sync_ + "/leak.txt");
  fs::create_directory_symlink(outside, sync_ + "/out");
  auto ctx = core::Background();
  const std::string refused = "Error: local path " + sync_ + "/leak.txt leads outside the sync folder " + sync_ +
                              "; refusing to use it";
  EXPECT_EQ(driveFileAction(ctx, {{"file_id", "f1"}, {"name", "leak.txt"}, {"intent", "read"}}), refused);
  EXPECT_EQ(driveOpen(ctx, {{"file_id", "f1"}, {"name", "leak.txt"}}), refused);
  EXPECT_THAT(driveListByPath(ctx, {{"path", "out"}}), HasSubstr("leads outside the sync folder"));
  // A stale copy behind a link is never written through.
  drive_.AddFile({"f1", "secret.txt", "", false, Now(), kBody, std::nullopt});
  Age(outside + "/secret.txt", std::chrono::hours(24 * 5));
  EXPECT_THAT(driveFileAction(ctx, {{"file_id", "f1"}, {"name", "secret.txt"}, {"path", "out"}, {"modified_at", Now()}}),
              HasSubstr("leads outside the sync folder"));
  EXPECT_EQ(ReadText(outside + "/secret.txt"), "top secret");
  EXPECT_TRUE(drive_.Requests().empty());
  EXPECT_FALSE(Exists(log_));
}

// A link planted at the download destination makes saving fail, because the resolved path lies
// outside the id's folder. The linked file keeps its contents.
TEST_F(DriveFileTest, LinksInTheDownloadFolderAreNotWrittenThrough) {
  const std::string secret = home_ + "/secret.txt";
  WriteText(secret, "top secret");
  drive_.AddFile({"linked01", "x", "", false, "", kBody, std::nullopt});
  auto ctx = core::Background();
  // A file of that name planted as a link to a file elsewhere.
  fs::create_directories(DownloadDir() + "/linked01");
  fs::create_symlink(secret, DownloadDir() + "/linked01/x.pdf");
  EXPECT_EQ(driveFileAction(ctx, {{"file_id", "linked01"}, {"name", "x.pdf"}}),
            "Error: 다운로드 실패 — 파일 저장 실패: " + DownloadDir() + "/linked01/x.pdf lies outside " + DownloadDir() +
                "/linked01");
  EXPECT_EQ(ReadText(secret), "top secret");
  // The download folder itself planted as a link.
  fs::remove_all(DownloadDir());
  fs::create_directories(home_ + "/elsewhere");
  fs::create_directory_symlink(home_ + "/elsewhere", DownloadDir());
  EXPECT_EQ(driveFileAction(ctx, {{"file_id", "linked01"}, {"name", "x.pdf"}}),
            "Error: 다운로드 실패 — 디렉터리 생성 실패: " + DownloadDir() + " is not a folder of its own");
  EXPECT_TRUE(fs::is_empty(home_ + "/elsewhere"));
  EXPECT_FALSE(Exists(log_));
}

// With TAVRUNE_DRIVE_DEBUG=1, ResolveFileState writes at least three lines to stderr, each
// prefixed "[drive_state] ", including the path it looks at. A value of "0" writes nothing.
TEST_F(DriveFileTest, DebugLinesTellEachStep) {
  env_.Set("TAVRUNE_DRIVE_DEBUG", "1");
  WriteText(sync_ + "/a/b.txt", "b");
  ::testing::internal::CaptureStderr();
  FileState st = ResolveFileState(core::Background(), "a", "b.txt", "");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(st.syncRoot, sync_);
  EXPECT_EQ(st.localPath, sync_ + "/a/b.txt");
  EXPECT_TRUE(st.isCurrent);
  const auto lines = core::Split(core::TrimRight(err, "\n"), "\n");
  ASSERT_GE(lines.size(), 3u) << err;
  for (const auto& line : lines) EXPECT_THAT(line, StartsWith("[drive_state] "));
  EXPECT_THAT(err, HasSubstr("[drive_state] looking at " + sync_ + "/a/b.txt\n"));
  env_.Set("TAVRUNE_DRIVE_DEBUG", "0");
  ::testing::internal::CaptureStderr();
  ResolveFileState(core::Background(), "a", "b.txt", "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(DriveFileTest, DownloadUrlsOtherThanHttpAreNotFetched) {
  WriteText(home_ + "/secret.txt", std::string(200, 's'));
  drive_.AddFile({"f1", "x", "", false, "", kBody, std::nullopt});
  auto ctx = core::Background();
  for (const std::string& url : std::vector<std::string>{"file://" + home_ + "/secret.txt", "ftp://127.0.0.1/x", "gopher://h/x"}) {
    drive_.SetDownloadURL("f1", url);
    EXPECT_EQ(driveFileAction(ctx, {{"file_id", "f1"}, {"name", "copy.txt"}, {"intent", "download"},
                                    {"save_to", root_ + "/copy.txt"}}),
              "Error: 다운로드 실패 — S3 요청 생성 실패: only http and https download URLs are fetched: " + url);
  }
  EXPECT_FALSE(Exists(root_ + "/copy.txt"));
}

// A file found in the sync folder gets no question and is opened in place. A name missing from
// that folder opens the folder instead.
TEST_F(DriveFileTest, DriveOpenLocallyOrAfterAsking) {
  auto ctx = core::Background();
  const std::string local = sync_ + "/회의/안건.docx";
  WriteText(local, "agenda");
  EXPECT_FALSE(driveOpenConfirm({{"file_id", "f1"}, {"name", "안건.docx"}, {"path", "회의"}}).has_value());
  EXPECT_EQ(driveOpen(ctx, {{"file_id", "f1"}, {"name", "안건.docx"}, {"path", "회의"}}), "로컬에서 열었습니다: " + local);
  // The folder itself when the file is not there.
  EXPECT_EQ(driveOpen(ctx, {{"file_id", "f1"}, {"name", "없는.docx"}, {"path", "회의"}}),
            "로컬에서 열었습니다: " + sync_ + "/회의");
  // The two openers run on their own: either may write first.
  EXPECT_THAT(Opened(2), ::testing::UnorderedElementsAre(local, sync_ + "/회의"));
  EXPECT_TRUE(drive_.Requests().empty());

  // A file not found locally gets a yes/no question naming it.
  auto question = driveOpenConfirm({{"file_id", "f2"}, {"name", "도면.pdf"}});
  ASSERT_TRUE(question.has_value());
  EXPECT_EQ(question->Question, "'도면.pdf' 파일을 다운로드하고 열까요?");
  EXPECT_EQ(question->Options, (std::vector<std::string>{"예", "아니오"}));
  // Downloaded from the first endpoint that answers with the file.
  drive_.AddFile({"f2", "도면.pdf", "", false, "", kBody, std::nullopt});
  // The first endpoint's 404 makes driveOpen try the second one. It saves directly in DownloadDir
  // without an id folder, unlike driveFileAction. An id that no endpoint serves gets the message
  // asking the user to check the ID.
  drive_.Script("GET", "/api/v1/files/f2/download", {404, R"({"error":"not here"})"});
  EXPECT_EQ(driveOpen(ctx, {{"file_id", "f2"}, {"name", "도면.pdf"}}), "파일을 열었습니다: " + DownloadDir() + "/도면.pdf");
  EXPECT_EQ(ReadText(DownloadDir() + "/도면.pdf"), kBody);
  EXPECT_EQ(Targets(), (std::vector<std::string>{"api /api/v1/files/f2/download", "api /api/v1/drive/download?id=f2"}));
  EXPECT_EQ(driveOpen(ctx, {{"file_id", "nope"}, {"name", "x.pdf"}}),
            "Error: 파일을 다운로드할 수 없습니다 (id=nope). 파일 ID가 올바른지 확인해 주세요.");
  EXPECT_EQ(driveOpen(ctx, {}),
            "Error: file_id is required (use the 'id' field from drive_recent / drive_list / drive_search)");
}

}  // namespace
}  // namespace tavrune::tools
