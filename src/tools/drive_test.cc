// The drive tools' listings, dates and sizes, against the fake drive service with a fixed
// clock and time zone.
#include "tools/drive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <memory>

#include "config/timestamp.h"
#include "core/json.h"
#include "core/strings.h"
#include "tools/box.h"
#include "tools/drive_test_env.h"

namespace tavrune::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using drivetest::DriveServiceTest;
using std::chrono::system_clock;

// Throws instead of using a gtest assertion, so it works inside initializer lists. A malformed
// literal aborts the test.
system_clock::time_point TimeAt(const char* rfc3339) {
  auto ts = config::Timestamp::Parse(rfc3339);
  if (!ts) throw std::runtime_error(std::string("bad time in test: ") + rfc3339);
  return ts->ToTimePoint();
}

class FixedClock : public core::Clock {
 public:
  explicit FixedClock(system_clock::time_point now) : now_(now) {}
  system_clock::time_point Now() override { return now_; }
  // Returns true at once without waiting, so code that sleeps between steps does not slow the
  // tests.
  bool Sleep(const core::Ctx&, std::chrono::nanoseconds) override { return true; }

 private:
  system_clock::time_point now_;
};

// Korean time (UTC+9, no daylight saving) for the length of a test.
class SeoulTime {
 public:
  // POSIX TZ syntax: the zone is named KST and lies 9 hours east of UTC. tzset makes the C library
  // read the new value.
  SeoulTime() : env_(std::make_unique<testsupport::ScopedEnv>("TZ", "KST-9")) { Reset(); }
  ~SeoulTime() {
    // The ScopedEnv goes first so that Reset's tzset reads the TZ value after the scope ends, not
    // the Seoul one.
    env_.reset();
    Reset();
  }

 private:
  static void Reset() {
#ifdef _WIN32
    // The Microsoft C runtime names the function _tzset.
    _tzset();
#else
    tzset();
#endif
  }
  std::unique_ptr<testsupport::ScopedEnv> env_;
};

TEST(DriveTimeTest, ParseTimestampLayouts) {
  struct Case {
    const char* text;
    std::optional<const char*> want;  // as RFC 3339 in UTC
  };
  // Explicit offsets are converted to UTC, for example 09:30+09:00 becomes 00:30Z. Text without a
  // zone is taken as UTC, and a bare date as midnight UTC. Missing seconds, hour 25 and a trailing
  // zone name are rejected.
  const std::vector<Case> cases = {
      {"2026-12-15T09:30:00.123456+09:00", "2026-12-15T00:30:00.123456Z"},
      {"2026-12-15T09:30:00-05:00", "2026-12-15T14:30:00Z"},
      {"2026-12-15T09:30:00.000Z", "2026-12-15T09:30:00Z"},
      {"2026-12-15T09:30:00Z", "2026-12-15T09:30:00Z"},
      {"2026-12-15T09:30:00", "2026-12-15T09:30:00Z"},
      {"2026-12-15 09:30:00", "2026-12-15T09:30:00Z"},
      {"2026-12-15", "2026-12-15T00:00:00Z"},
      {"", std::nullopt},
      {"15/12/2026", std::nullopt},
      {"2026-12-15T25:00:00", std::nullopt},
      {"2026-12-15T09:30", std::nullopt},
      {"2026-12-15 09:30:00 KST", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseTimestamp(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, TimeAt(*c.want)) << c.text;
  }
}

TEST(DriveTimeTest, HumanSize) {
  // Units step by 1024 with one decimal from KB upward. 1048575 is one byte short of 1 MiB, so it
  // stays in KB and rounds to "1024.0 KB". The largest int64 shows as "8.0 EB".
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {1048575, "1024.0 KB"},   {1048576, "1.0 MB"},
      {5LL << 30, "5.0 GB"}, {3LL << 40, "3.0 TB"},    {std::numeric_limits<std::int64_t>::max(), "8.0 EB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(humanSize(bytes), want) << bytes;
}

TEST(DriveTimeTest, RelativeDateInLocalTime) {
  SeoulTime seoul;
  // Labels are worked out from Seoul calendar days. A time 29 seconds ago and one in the future
  // both get the newest label. Times under an hour old count minutes and times on the same day
  // count hours. One or two days back give day labels with the time. Further back come days, last
  // week (Monday the 7th starts it), weeks, and then the plain date. Text that cannot be parsed,
  // including "", comes back unchanged.
  const auto now = TimeAt("2026-12-16T15:00:00+09:00");  // a Wednesday
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-12-16T14:59:31+09:00", "방금"},
      {"2026-12-16T16:00:00+09:00", "방금"},  // in the future
      {"2026-12-16T14:55:00+09:00", "5분 전"},
      {"2026-12-16T13:30:00+09:00", "1시간 전"},
      {"2026-12-16T00:30:00+09:00", "14시간 전"},
      {"2026-12-15T23:30:00Z", "6시간 전"},  // 08:30 in Seoul: today, though yesterday in UTC
      {"2026-12-15T20:00:00+09:00", "어제 20:00"},
      {"2026-12-15T09:05:00+09:00", "어제 09:05"},
      {"2026-12-14T23:59:00+09:00", "그제 23:59"},
      {"2026-12-11T10:00:00+09:00", "5일 전"},
      {"2026-12-07T10:00:00+09:00", "지난주"},
      {"2026-11-30T10:00:00+09:00", "2주 전"},
      {"2026-11-01T10:00:00+09:00", "2026-11-01"},
      {"not a time", "not a time"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(relativeDate(text, now), want) << text;
}

class DriveListingTest : public DriveServiceTest {
 protected:
  void SetUp() override {
    DriveServiceTest::SetUp();
    // The base fixture's setup runs first and Configure builds on it.
    Configure();
  }
};

// A listing item in the service's basic shape. The folder goes into "path" only when one is given.
core::Json Entry(const std::string& id, const std::string& name, const std::string& time, const char* folder = "") {
  core::Json j = {{"id", id}, {"name", name}, {"modified_at", time}};
  if (*folder != '\0') j["path"] = folder;
  return j;
}

TEST_F(DriveListingTest, RecentFilesNewestFirstWithoutHiddenOnes) {
  SeoulTime seoul;
  FixedClock clock(TimeAt("2026-12-16T15:00:00+09:00"));
  // Items come from the "items", "data" and "files" arrays together. Names starting with '.' are
  // dropped. "file_id" is preferred over "id" and "updated_at" stands in for "modified_at". A
  // parent's "path" is preferred over its "name". The output is sorted newest first and cut at the
  // limit, so the old PDF is not shown.
  core::Json answer = {
      {"items",
       {Entry("i1", "회의록.hwp", "2026-12-16T14:00:00+09:00", "51 근무기록"),
        Entry("i2", ".~lock.회의록.hwp#", "2026-12-16T14:59:00+09:00"),
        {{"file_id", "fid-3"}, {"id", "ignored"}, {"name", "예산.xlsx"}, {"updated_at", "2026-12-16T14:30:00+09:00"},
         {"parent", {{"name", "재무"}}}}}},
      {"data", {{{"id", "d1"}, {"name", "사진.jpg"}, {"modified_at", "2026-12-15T20:00:00+09:00"},
                 {"parent", {{"path", "사진/2026"}, {"name", "2026"}}}}}},
      {"files", {Entry("f1", ".syncengine_tmp_123", "2026-12-16T14:58:00+09:00"),
                 Entry("f2", "오래된.pdf", "2026-11-01T10:00:00+09:00")}},
  };
  drive_.Script("GET", "/api/v1/files/recent", {200, core::Dump(answer)});
  const std::string result = driveRecent(core::Background(), {{"limit", 3}}, {&clock});
  EXPECT_EQ(result,
            "[Stowbin Drive 최근 파일 — 3개]\n"
            "1. 예산.xlsx\n   경로: 재무\n   id: fid-3\n   수정: 30분 전\n\n"
            "2. 회의록.hwp\n   경로: 51 근무기록\n   id: i1\n   수정: 1시간 전\n\n"
            "3. 사진.jpg\n   경로: 사진/2026\n   id: d1\n   수정: 어제 20:00\n\n"
            "파일 열기: DriveOpen(file_id=<id>, name=<파일명>)");
  auto reqs = drive_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A limit of 3 is sent to the service as limit=6.
  EXPECT_EQ(reqs[0].target, "/api/v1/files/recent?limit=6");
}

TEST_F(DriveListingTest, RecentFilesInATimeWindow) {
  SeoulTime seoul;
  // The windows are set by this clock in Seoul time. "today" starts at 00:00 on the 16th and
  // "yesterday" covers the 15th. "this_week" starts Monday the 14th. "last_week" runs from the 7th
  // up to the 14th, so the file at 23:59 on the 6th falls outside it.
  FixedClock clock(TimeAt("2026-12-16T15:00:00+09:00"));  // Wednesday; the week began Monday the 14th
  core::Json files = core::Json::array();
  for (const auto& [name, time] : std::vector<std::pair<std::string, std::string>>{
           {"오늘새벽", "2026-12-16T00:05:00+09:00"},
           {"어제밤", "2026-12-15T23:59:59+09:00"},
           {"어제자정직후", "2026-12-14T15:10:00Z"},  // 00:10 on the 15th in Seoul
           {"그제밤", "2026-12-14T23:50:00+09:00"},
           {"지난주일", "2026-12-13T12:00:00+09:00"},
           {"지난주월", "2026-12-07T00:00:00+09:00"},
           {"지지난주", "2026-12-06T23:59:00+09:00"},
       }) {
    files.push_back(Entry("id-" + name, name, time));
  }
  files.push_back({{"id", "no-time"}, {"name", "시간없음"}});
  drive_.Script("GET", "/api/v1/files/recent", {200, core::Dump(core::Json{{"files", files}})});
  auto names = [&](const std::string& since) {
    std::string out = driveRecent(core::Background(), {{"since", since}, {"limit", 50}}, {&clock});
    std::vector<std::string> shown;
    for (const auto& line : core::Split(out, "\n")) {
      auto dot = line.find(". ");
      // Keeps only item lines of the form "<digits>. <name>" and takes the name after the dot and
      // space.
      if (dot != std::string::npos && dot > 0 && line.find_first_not_of("0123456789") == dot) {
        shown.push_back(line.substr(dot + 2));
      }
    }
    return shown;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names("today"), (V{"오늘새벽"}));
  EXPECT_EQ(names("yesterday"), (V{"어제밤", "어제자정직후"}));
  EXPECT_EQ(names("this_week"), (V{"오늘새벽", "어제밤", "어제자정직후", "그제밤"}));
  EXPECT_EQ(names("last_week"), (V{"지난주일", "지난주월"}));
  // A date as "since" starts the window at that local midnight, which matches "this_week" here.
  EXPECT_EQ(names("2026-12-14"), (V{"오늘새벽", "어제밤", "어제자정직후", "그제밤"}));
  // Not a window: everything, the file without a time last.
  EXPECT_EQ(names("someday").size(), 8u);
  EXPECT_EQ(names("someday").back(), "시간없음");
  // The window is applied to the answer, so the service always sees only the limit.
  for (const auto& r : drive_.Requests()) EXPECT_EQ(r.target, "/api/v1/files/recent?limit=50");

  const std::string header = driveRecent(core::Background(), {{"since", "yesterday"}}, {&clock});
  // The header names the window and the count of files shown.
  EXPECT_THAT(header, StartsWith("[Stowbin Drive 최근 파일 — yesterday, 2개]\n1. 어제밤\n   id: id-어제밤\n"));
  FixedClock later(TimeAt("2027-03-01T12:00:00+09:00"));
  // At a later clock none of the files fall in "yesterday", so the empty-window message replaces
  // the listing.
  EXPECT_EQ(driveRecent(core::Background(), {{"since", "yesterday"}}, {&later}),
            "해당 기간(yesterday)에 수정된 파일이 없습니다.");
}

TEST_F(DriveListingTest, RecentFilesRawAnswers) {
  FixedClock clock(TimeAt("2026-12-16T15:00:00+09:00"));
  drive_.Script("GET", "/api/v1/files/recent", {200, "<html>maintenance</html>", "text/html"});
  // A body that is not JSON is passed through unchanged. So is JSON with no recognised files. Any
  // status outside 2xx becomes "Error <status>: <body>".
  EXPECT_EQ(driveRecent(core::Background(), {}, {&clock}), "<html>maintenance</html>");
  drive_.Script("GET", "/api/v1/files/recent", {200, R"({"items":[]})"});
  EXPECT_EQ(driveRecent(core::Background(), {}, {&clock}), R"({"items":[]})");
  drive_.Script("GET", "/api/v1/files/recent", {503, "busy", "text/plain"});
  EXPECT_EQ(driveRecent(core::Background(), {}, {&clock}), "Error 503: busy");
}

TEST_F(DriveListingTest, SearchAndListRequests) {
  drive_.AddFile({"f1", "보고서 2026.hwp", "", false, "2026-12-01T00:00:00Z", "data", std::nullopt});
  auto ctx = core::Background();
  struct Case {
    std::string (*fn)(const core::Ctx&, const Args&);
    Args args;
    std::string target;
  };
  // Search limits are clamped to 1–50, so 100 becomes 50 and 0 becomes 1, and the text "7" gets
  // 10. Queries are form-encoded: a space becomes '+', and '&' and '=' are escaped. A list without
  // a limit asks for 20, and 5.9 becomes 5. A parent_id has '/' and '?' escaped.
  const std::vector<Case> cases = {
      {driveSearch, {{"query", "보고서 2026"}, {"limit", 100}, {"file_type", "hwp"}},
       "/api/v1/files?q=%EB%B3%B4%EA%B3%A0%EC%84%9C+2026&limit=50&type=hwp"},
      {driveSearch, {{"query", "x&y=1"}, {"limit", 0}}, "/api/v1/files?q=x%26y%3D1&limit=1"},
      {driveSearch, {{"query", "x"}, {"limit", "7"}}, "/api/v1/files?q=x&limit=10"},
      {driveList, Args::object(), "/api/v1/files?limit=20"},
      {driveList, {{"parent_id", "p/1?x"}, {"limit", 5.9}}, "/api/v1/files?parent_id=p%2F1%3Fx&limit=5"},
  };
  for (const auto& c : cases) {
    drive_.ClearRequests();
    c.fn(ctx, c.args);
    auto reqs = drive_.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.target;
    EXPECT_EQ(reqs[0].target, c.target);
  }
  // The answer is re-indented JSON with keys in sorted order. Its size of 4 is the length of the
  // file's content "data".
  EXPECT_EQ(driveSearch(ctx, {{"query", "보고서"}}),
            "{\n  \"files\": [\n    {\n      \"id\": \"f1\",\n      \"is_directory\": false,\n"
            "      \"modified_at\": \"2026-12-01T00:00:00Z\",\n      \"name\": \"보고서 2026.hwp\",\n"
            "      \"size\": 4\n    }\n  ]\n}");
  EXPECT_EQ(driveSearch(ctx, {}), "Error: query is required");
}

TEST_F(DriveListingTest, ListByPathWalksTheApi) {
  drive_.AddFile({"r1", "51 근무기록.pdf", "", false, "", "x", std::nullopt});
  drive_.AddFile({"r2", "51 근무기록", "", true, "", "", std::nullopt});
  drive_.AddFile({"c1", "260417-간담회", "r2", true, "", "", std::nullopt});
  drive_.AddFile({"d1", "회의록.hwp", "c1", false, "2026-04-17T10:00:00Z", "hwp bytes", std::nullopt});
  auto ctx = core::Background();
  const std::string result = driveListByPath(ctx, {{"path", "/51 근무기록/260417-간담회/"}});
  EXPECT_THAT(result, HasSubstr("\"name\": \"회의록.hwp\""));
  std::vector<std::string> targets;
  for (const auto& r : drive_.Requests()) targets.push_back(r.target);
  // Each folder of the path is looked up by name with limit=100, under the previous folder's id
  // from the second step on. Leading and trailing '/' are ignored. The last folder is then listed
  // with limit=50.
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "/api/v1/files?limit=100&q=51+%EA%B7%BC%EB%AC%B4%EA%B8%B0%EB%A1%9D",
                         "/api/v1/files?limit=100&parent_id=r2&q=260417-%EA%B0%84%EB%8B%B4%ED%9A%8C",
                         "/api/v1/files?parent_id=c1&limit=50",
                     }));

  drive_.ClearRequests();
  // With no path, the top level is listed.
  driveListByPath(ctx, {});
  ASSERT_EQ(drive_.Requests().size(), 1u);
  EXPECT_EQ(drive_.Requests()[0].target, "/api/v1/files?limit=50");

  EXPECT_EQ(driveListByPath(ctx, {{"path", "51 근무기록/없는폴더"}}),
            "Error: 폴더를 찾을 수 없습니다: 없는폴더 (in path 51 근무기록/없는폴더)");
  // Only folders count, whatever the case of the name.
  EXPECT_EQ(driveListByPath(ctx, {{"path", "회의록.hwp"}}),
            "Error: 폴더를 찾을 수 없습니다: 회의록.hwp (in path 회의록.hwp)");
  drive_.Script("GET", "/api/v1/files?limit=100&q=broken", {200, R"({"files":"nope"})"});
  // A "files" value that is not an array gives a parse error instead of a listing.
  EXPECT_THAT(driveListByPath(ctx, {{"path", "broken"}}), StartsWith("Error parsing response: "));

  drive_.ClearRequests();
  EXPECT_EQ(driveListByPath(ctx, {{"path", "51 근무기록/../.."}}),
            "Error: invalid drive path \"51 근무기록/../..\": \"..\" is not allowed");
  // ".." is rejected before any request goes out.
  EXPECT_TRUE(drive_.Requests().empty());
}

TEST_F(DriveListingTest, ListByPathInTheSyncFolder) {
  SeoulTime seoul;
  const std::string sync = home_ + "/sync";
  // With the sync folder set and the path present in it, the listing is read from local disk and
  // the API is never asked.
  env_.Set("STOWBIN_DRIVE_PATH", sync);
  const std::string dir = sync + "/51 근무기록/260417-간담회";
  WriteText(dir + "/b 회의록.hwp", std::string(2048, 'h'));
  std::filesystem::create_directories(core::U8Path(dir + "/a 사진"));
  std::filesystem::last_write_time(core::U8Path(dir + "/b 회의록.hwp"),
                                   std::chrono::file_clock::from_sys(TimeAt("2026-12-01T16:00:00Z")));
  auto ctx = core::Background();
  // Folders come first with a trailing '/'. The date is local: 16:00 UTC on the 1st is 01:00 on
  // the 2nd in Seoul. 2048 bytes show as 2.0 KB.
  EXPECT_EQ(driveListByPath(ctx, {{"path", "51 근무기록/260417-간담회"}}),
            "[Drive: /51 근무기록/260417-간담회] — 2개 항목\n\n"
            "📁 a 사진/\n"
            "📄 b 회의록.hwp  (2.0 KB, 2026-12-02)\n");
  for (int i = 0; i < 55; ++i) WriteText(core::Sprintf("%s/many/f%02d.txt", sync.c_str(), i), "x");
  const std::string many = driveListByPath(ctx, {{"path", "many"}});
  EXPECT_THAT(many, StartsWith("[Drive: /many] — 55개 항목\n\n📄 f00.txt  (1 B, "));
  EXPECT_THAT(many, HasSubstr("📄 f49.txt"));
  EXPECT_THAT(many, ::testing::Not(HasSubstr("f50.txt")));
  // Only the first 50 of 55 entries are listed, and a trailer gives the remaining 5.
  EXPECT_THAT(many, ::testing::EndsWith("\n\n... 외 5개"));
  EXPECT_TRUE(drive_.Requests().empty());
}

TEST_F(DriveListingTest, ReadTextAndItsErrors) {
  drive_.AddFile({"t1", "메모.txt", "", false, "", "bytes", std::string("첫 줄\n둘째 줄")});
  drive_.AddFile({"s1", "스캔.pdf", "", false, "", "bytes", std::nullopt});
  auto ctx = core::Background();
  EXPECT_EQ(driveReadText(ctx, {{"id", "t1"}}), "첫 줄\n둘째 줄");
  const std::string no_text = "Error: text extraction not available for this file — use DriveGet to download instead";
  // Both a 501 and a 404 lead to the hint to download instead. Other failures are shown as "Error
  // <status>: <body>".
  EXPECT_EQ(driveReadText(ctx, {{"id", "s1"}}), no_text);   // 501
  EXPECT_EQ(driveReadText(ctx, {{"id", "gone"}}), no_text);  // 404
  drive_.Script("GET", "/api/v1/files/e1/text", {500, "boom", "text/plain"});
  EXPECT_EQ(driveReadText(ctx, {{"id", "e1"}}), "Error 500: boom");
  EXPECT_EQ(driveReadText(ctx, {}), "Error: id is required");
  drive_.ClearRequests();
  driveReadText(ctx, {{"id", "a/../t1"}});
  ASSERT_EQ(drive_.Requests().size(), 1u);
  // The id is escaped into a single path segment, so "a/../t1" cannot climb the URL path.
  EXPECT_EQ(drive_.Requests()[0].target, "/api/v1/files/a%2F..%2Ft1/text");
}

TEST_F(DriveListingTest, GetFallsBackToTheSecondEndpoint) {
  drive_.AddFile({"g1", "도면.dwg", "", false, "", std::string(300, 'd'), std::nullopt});
  auto ctx = core::Background();
  const std::string out = root_ + "/out/도면.dwg";
  // The first endpoint refuses, the second serves the bytes.
  drive_.Script("GET", "/api/v1/files/g1/download", {404, R"({"error":"use the other one"})"});
  EXPECT_EQ(driveGet(ctx, {{"id", "g1"}, {"save_to", out}}),
            "Downloaded 300 bytes to " + out + " (endpoint: /api/v1/drive/download?id=g1)");
  EXPECT_EQ(ReadText(out), std::string(300, 'd'));
  std::vector<std::string> targets;
  for (const auto& r : drive_.Requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/v1/files/g1/download", "/api/v1/drive/download?id=g1"}));

  // A redirect is no file: the next endpoint is asked and the redirect's target is not.
  drive_.ClearRequests();
  drive_.Script("GET", "/api/v1/files/g1/download", {302, "", "text/plain", drive_.files_url() + "/blobs/g1"});
  EXPECT_THAT(driveGet(ctx, {{"id", "g1"}, {"save_to", out}}), StartsWith("Downloaded 300 bytes"));
  // Every request goes to the API host, so the 302's Location is never followed.
  for (const auto& r : drive_.Requests()) EXPECT_EQ(r.host, "api");

  // Both fail: the last status and body, and the file stays as it was.
  drive_.Script("GET", "/api/v1/drive/download", {410, std::string(400, 'g'), "text/plain"});
  // The last endpoint's status is shown, and its 400-byte body is cut to 300 characters.
  EXPECT_EQ(driveGet(ctx, {{"id", "g1"}, {"save_to", out}}),
            "Error 410: drive_get failed on all candidate endpoints (last body: " + std::string(300, 'g') +
                "). Stowbin Drive API may require a different endpoint — verify and update internal/tools/stowbin "
                "driveGet candidates.");
  // The file from the earlier successful download is unchanged.
  EXPECT_EQ(ReadText(out), std::string(300, 'd'));
  EXPECT_EQ(driveGet(ctx, {{"id", "g1"}}),
            "Error: save_to is required (local filesystem path where the file should be written)");
  EXPECT_EQ(driveGet(ctx, {{"save_to", out}}), "Error: id is required");
}

}  // namespace
}  // namespace tavrune::tools
