// Runs one Grep or Glob call from the command line and prints its result, so that the
// search tools can be timed as whole processes next to rg and fd.
//   tvr-search grep PATTERN [PATH] [--ignore-case] [--multiline] [--context N] [--mode MODE]
//                   [--head-limit N] [--glob G]
//   tvr-search glob PATTERN
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/context.h"
#include "core/json.h"
#include "tools/search.h"

using namespace tavrune;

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
  std::string out = tool == "glob" ? tools::globFiles(core::Background(), args)
                                   : tools::grepFiles(core::Background(), args);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
