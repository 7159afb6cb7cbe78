// Runs one Grep or Glob call from the command line and prints its result, so that the
// search tools can be timed as whole processes next to rg and fd.
//   tvr-search grep PATTERN [PATH] [--ignore-case] [--multiline] [--context N] [--mode MODE]
//                   [--head-limit N] [--glob G]
//   tvr-search glob PATTERN
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/json.h"
#include "tools/result_sink.h"
#include "tools/search.h"

using namespace tavrune;

namespace {

class StdoutSink final : public tools::ResultSink {
 public:
  StdoutSink() { std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16); }
  void Append(std::string_view piece) override { std::fwrite(piece.data(), 1, piece.size(), stdout); }
  // Only an error replaces what was written, and the benchmark's searches make none.
  void Reset() override {}
  std::optional<std::string> Finish() override { return std::string(); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s grep|glob PATTERN [PATH] [options]\n", argv[0]);
    return 2;
  }
  const std::string tool = argv[1];
  core::Json args = core::Json::object();
  args["pattern"] = argv[2];
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(2);
      return argv[++i];
    };
    if (a == "--ignore-case") {
      args["ignore_case"] = true;
    } else if (a == "--multiline") {
      args["multiline"] = true;
    } else if (a == "--context") {
      args["context"] = std::atoll(next().c_str());
    } else if (a == "--mode") {
      args["output_mode"] = next();
    } else if (a == "--head-limit") {
      args["head_limit"] = std::atoll(next().c_str());
    } else if (a == "--glob") {
      args["glob"] = next();
    } else {
      args["path"] = a;
    }
  }
  if (tool == "glob") {
    std::string out = tools::globFiles(core::Background(), args);
    std::fwrite(out.data(), 1, out.size(), stdout);
  } else {
    // Grep's output goes to standard output as it is produced, as rg writes its own.
    StdoutSink out;
    tools::grepFilesInto(core::Background(), args, out);
  }
  std::fputc('\n', stdout);
  return 0;
}
