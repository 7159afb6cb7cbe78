// Times the line diff and the highlighter from the command line, for bench/codeview/run.
//   tvr-codeview-bench patch OLD NEW RUNS        CPU ms of ComputePatch per run (median), hunks
//   tvr-codeview-bench highlight HELPER FILE     wall ms of the first highlight (helper start
//                                                included), a repeated one (cache) and one of
//                                                a changed text (helper running)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "render/diff.h"
#include "render/highlight.h"

using namespace tavrune::render;

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double wallMsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "patch") {
    std::string a = readFile(argv[2]), b = readFile(argv[3]);
    int runs = std::atoi(argv[4]);
    std::vector<double> times;
    std::size_t hunks = 0;
    for (int i = 0; i < runs; ++i) {
      double t = cpuMs();
      hunks = ComputePatch(a, b, 3).size();
      times.push_back(cpuMs() - t);
    }
    std::sort(times.begin(), times.end());
    std::printf("%.3f %zu\n", times[times.size() / 2], hunks);
    return 0;
  }
  if (argc >= 4 && std::string(argv[1]) == "highlight") {
    UseHighlightHelper(std::make_shared<HighlightHelper>(argv[2], std::chrono::seconds(30)));
    std::string text = readFile(argv[3]);
    auto t = std::chrono::steady_clock::now();
    auto first = HighlightLines(text, argv[3]);
    double firstMs = wallMsSince(t);
    t = std::chrono::steady_clock::now();
    auto again = HighlightLines(text, argv[3]);
    double againMs = wallMsSince(t);
    t = std::chrono::steady_clock::now();
    auto changed = HighlightLines(text + "// one more line\n", argv[3]);
    double changedMs = wallMsSince(t);
    if (again != first || changed.size() != first.size() + 1) return 1;
    std::printf("%.1f %.3f %.1f %zu %d\n", firstMs, againMs, changedMs, first.size(),
                CurrentHighlightHelper()->Failed() ? 0 : 1);
    return 0;
  }
  std::fprintf(stderr, "usage: %s patch OLD NEW RUNS | highlight HELPER FILE\n", argv[0]);
  return 2;
}
