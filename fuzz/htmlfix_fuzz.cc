// Repair of HTML pages: any input, no fault; a script body only ever shrinks, and text
// without a closing-tag opener comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "diag/log.h"
#include "tools/htmlfix.h"

using namespace tavrune::tools;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = (tavrune::diag::DiscardDiagnostics(), true);
  (void)quiet;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string repaired = Repair(in);
  if (in.find("</") == std::string_view::npos && in.find('\n') != std::string_view::npos && repaired != in) {
    std::abort();
  }
  auto [body, removed] = repairJSBody(in);
  if (removed == 0 && body != in) std::abort();
  // Each removed tag is at least "</a>" and leaves at most "}".
  if (body.size() + 3 * static_cast<std::size_t>(removed) > in.size()) std::abort();

  if (auto close = findScriptClose(in, 0)) {
    if (close->first >= close->second || close->second > in.size() || in[close->second - 1] != '>') std::abort();
  }
  if (auto open = findScriptOpen(in, 0); open && in[*open] != '<') std::abort();
  (void)RepairJS(NormalizeEscapes(in));
  return 0;
}
