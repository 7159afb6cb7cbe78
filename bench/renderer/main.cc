// Streams a markdown answer through the console renderer into a pty and times it.
//   tvr-renderer-bench RUNS KB...
// For each size: a generated answer of that many KB (Hangul prose with bold and inline code,
// tables, short and long code blocks, a hidden tool call now and then), cut into pieces of
// 50 bytes, fed as chunk events after a thinking event and followed by the stream and done
// events, the way the agent loop sends them. The renderer writes to the slave side of a pty
// whose master is drained by another thread. Measured on the feeding thread: its CPU time
// for the whole request (the renderer's work and its write calls), and for each piece the
// wall time from its arrival to the return of the event call, by which its bytes are on the
// pty.
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tui/renderer.h"

using namespace tavrune;

namespace {

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

std::string makeAnswer(std::size_t bytes) {
  std::string out;
  for (int block = 0; out.size() < bytes; ++block) {
    out += "## " + std::to_string(block + 1) + ". 변경 사항 요약\n\n";
    out += "이번 단계에서는 **설정 파일**을 읽고 `config.json`의 값을 검토했습니다. "
           "오류 처리 경로와 재시도 정책을 함께 살펴보았으며, 필요한 경우 *로그*를 남기도록 했습니다.\n\n";
    out += "ㅇ 확인한 항목\n  - 파일 경로와 권한\n  - 네트워크 시간 제한\n\n";
    out += "| 항목 | 이전 값 | 새 값 | 비고 |\n|---|---|---|---|\n";
    for (int r = 0; r < 6; ++r) {
      out += "| timeout_" + std::to_string(r) + " | " + std::to_string(10 * r) + "s | " + std::to_string(15 * r) +
             "s | 조정됨 |\n";
    }
    out += "\n```python\n";
    const int lines = block % 3 == 2 ? 30 : 8;  // every third block is folded
    for (int l = 0; l < lines; ++l) out += "    value_" + std::to_string(l) + " = compute(" + std::to_string(l) + ")\n";
    out += "```\n\n";
    if (block % 5 == 4) out += "Action\n```json\n{\"tool\": \"Read\", \"args\": {\"path\": \"src/main.py\"}}\n```\n\n";
  }
  out.resize(bytes);
  // Never end inside a UTF-8 character.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out + "\n";
}

struct Result {
  double cpuMs = 0;
  std::vector<double> latUs;
};

Result runOnce(const std::string& answer, const std::filesystem::path& logDir) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 40;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    std::perror("openpty");
    std::exit(1);
  }
  std::thread drain([&] {
    char buf[65536];
    while (true) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
    }
  });

  tui::RendererOptions o;
  o.out = [slave](std::string_view s) {
    while (!s.empty()) {
      ssize_t n = write(slave, s.data(), s.size());
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  o.err = o.out;
  o.width = [] { return 100; };
  o.cwd = logDir.string();
  o.place = tui::LogPlace{logDir.string(), logDir.string()};

  Result res;
  constexpr std::size_t kPiece = 50;
  res.latUs.reserve(answer.size() / kPiece + 1);
  {
    const double cpu0 = threadCpuMs();
    tui::CLIRenderer r("벤치마크", o);
    r.OnEvent("thinking", "", core::Json::object());
    for (std::size_t i = 0; i < answer.size(); i += kPiece) {
      const std::string piece = answer.substr(i, kPiece);
      const auto t = std::chrono::steady_clock::now();
      r.OnEvent("chunk", piece, core::Json::object());
      res.latUs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
    }
    r.OnEvent("stream", answer, core::Json{{"tokens", static_cast<long long>(answer.size() / 4)}});
    r.OnEvent("done", "", core::Json::object());
    r.close();
    res.cpuMs = threadCpuMs() - cpu0;
  }
  tui::CancelTitleRestore();
  close(slave);
  drain.join();
  close(master);
  return res;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(k, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tvr-renderer-bench RUNS KB...\n");
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  const auto logDir = std::filesystem::temp_directory_path() / ("tvr-renderer-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(logDir);
  std::printf("| answer | pieces | renderer CPU (median) | CPU per KB | piece to pty p50 | p99 | max |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (int a = 2; a < argc; ++a) {
    const std::size_t kb = static_cast<std::size_t>(std::atoi(argv[a]));
    const std::string answer = makeAnswer(kb * 1024);
    std::vector<double> cpu, lat;
    runOnce(answer, logDir);  // warm-up
    for (int i = 0; i < runs; ++i) {
      Result r = runOnce(answer, logDir);
      cpu.push_back(r.cpuMs);
      lat.insert(lat.end(), r.latUs.begin(), r.latUs.end());
    }
    const double med = percentile(cpu, 0.5);
    std::printf("| %zu KB | %zu | %.1f ms | %.3f ms | %.0f µs | %.0f µs | %.0f µs |\n", kb, (answer.size() + 49) / 50, med,
                med / static_cast<double>(kb), percentile(lat, 0.5), percentile(lat, 0.99), percentile(lat, 1.0));
  }
  std::error_code ec;
  std::filesystem::remove_all(logDir, ec);
  return 0;
}
