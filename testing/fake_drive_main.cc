// tvr-fake-drive [--key KEY]
// Serves the fake drive and box service on 127.0.0.1 until SIGTERM or SIGINT, with a few
// boxes and a small drive (a folder, a document with text, a scan without). Prints
// "listening on http://127.0.0.1:PORT" and the download host.
#include <cstdio>
#include <string>
#include <vector>

#include "testing/fake_drive.h"
#include "testing/stop_signals.h"

namespace {

constexpr char kUsage[] = "usage: tvr-fake-drive [--key KEY]\n";

}  // namespace

int main(int argc, char** argv) {
  std::string key = "sbk_test_key";
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (args[i] != "--key" || i + 1 >= args.size() || args[i + 1].empty()) {
      std::fprintf(stderr, "tvr-fake-drive: bad argument %s\n%s", args[i].c_str(), kUsage);
      return 2;
    }
    key = args[++i];
  }

  tavrune::testing::FakeDrive drive(key);
  drive.AddBox("b1", "분기 보고서");
  drive.AddBox("b2", "회의록");
  drive.AddFile({"d-work", "51 근무기록", "", true, "2026-04-17T09:00:00Z", "", std::nullopt});
  drive.AddFile({"f-memo", "간담회 메모.txt", "d-work", false, "2026-04-17T10:30:00Z",
                 std::string(512, '.') + "\n", std::string("간담회 메모\n1. 일정 확인\n2. 예산 검토")});
  drive.AddFile({"f-scan", "스캔.pdf", "d-work", false, "2026-04-16T08:00:00Z", std::string(2048, '%'), std::nullopt});
  tavrune::testing::StopSignals stop_signals;
  if (auto st = drive.Start(); !st.ok()) {
    std::fprintf(stderr, "tvr-fake-drive: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("listening on %s\ndownloads: %s\nkey: %s\n", drive.url().c_str(), drive.files_url().c_str(),
              drive.key().c_str());
  std::fflush(stdout);
  stop_signals.Wait();
  drive.Stop();
  return 0;
}
