// The gateway's event stream: random bytes cut at random places go through the line
// splitter into the stream parser. Lines never hold a line feed or exceed the limit, the
// cut points do not change what is read, and the quick chunk reader agrees with the
// library's reader on every text it claims to have checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "llm/sse_parser.h"

using namespace tavrune;

namespace {

constexpr std::size_t kMaxLine = 512;

struct Seen {
  std::vector<std::string> lines;
  std::string text;
  int pieces = 0;
  bool done = false;
  bool failed = false;
};

// Feeds `body` in pieces whose sizes come from `cuts`.
Seen Read(std::string_view body, std::string_view cuts) {
  Seen seen;
  llm::StreamCallbacks callbacks;
  callbacks.on_delta = [&](const std::string& t) { seen.text += t; };
  callbacks.on_usage_delta = [](std::int64_t, double) {};
  callbacks.on_warming = [](const llm::WarmingMeta&) {};
  std::string model;
  llm::Usage usage;
  llm::StreamParser parser(callbacks, model, usage);
  llm::LineSplitter splitter(kMaxLine);
  auto on_line = [&](std::string_view line) -> core::Result<bool> {
    if (line.find('\n') != std::string_view::npos || line.size() > kMaxLine) std::abort();
    seen.lines.emplace_back(line);
    return parser.Line(line);
  };
  std::size_t ci = 0;
  bool more = true;
  while (!body.empty() && more) {
    std::size_t n = cuts.empty() ? body.size() : 1 + static_cast<unsigned char>(cuts[ci++ % cuts.size()]) % 64;
    n = std::min(n, body.size());
    auto r = splitter.Feed(body.substr(0, n), on_line);
    body.remove_prefix(n);
    if (!r.ok()) {
      seen.failed = true;
      return seen;
    }
    more = *r;
  }
  if (more) {
    auto r = splitter.Finish(on_line);
    if (!r.ok()) seen.failed = true;
  }
  seen.pieces = parser.pieces();
  seen.done = parser.done();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first bytes up to a NUL choose the cut points; the rest is the body.
  std::string_view cuts;
  if (auto nul = in.find('\0'); nul != std::string_view::npos && nul <= 16) {
    cuts = in.substr(0, nul);
    in.remove_prefix(nul + 1);
  }
  Seen whole = Read(in, "");
  Seen cut = Read(in, cuts);
  if (whole.failed != cut.failed) std::abort();
  if (!whole.failed && (whole.lines != cut.lines || whole.text != cut.text || whole.pieces != cut.pieces ||
                        whole.done != cut.done)) {
    std::abort();
  }

  // Each data payload through both chunk readers.
  for (const auto& line : whole.lines) {
    if (line.rfind("data: ", 0) != 0) continue;
    std::string_view payload = std::string_view(line).substr(6);
    llm::ChunkFields quick, library;
    if (llm::ReadChunkQuick(payload, quick)) {
      if (!llm::ReadChunkWithLibrary(payload, library)) std::abort();
      if (!(quick == library)) std::abort();
    }
  }
  return 0;
}
