/*
 * Compares dotted version strings and picks the program's version. The choice is the build stamp
 * when it is set and not "dev", else the highest "v<version>.txt" name among the embedded scripts,
 * else "dev". compareVer reads each dot-separated part as its leading decimal digits and pads the
 * shorter list with zeros, so "1.2.0" equals "1.2". The effective version is a separate string
 * guarded by a mutex: SetEffectiveVersion writes it and EffectiveVersion returns a copy.
 */
#include "app/version.h"

#include <mutex>

#include "app/embedded_scripts.h"
#include "core/strings.h"

namespace tavrune::app {

namespace {
// Only leading digits count: "2a" gives 2, while "x" and "" give 0.
long long ComponentValue(std::string_view c) {
  long long v = 0;
  for (char ch : c) {
    if (ch < '0' || ch > '9') break;
    v = v * 10 + (ch - '0');
    if (v > 1'000'000'000'000LL) break;  // absurdly long numbers compare as huge, never overflow
  }
  return v;
}

std::mutex g_version_mu;
std::string g_effective_version;
}  // namespace

int compareVer(std::string_view a, std::string_view b) {
  auto pa = core::Split(a, ".");
  auto pb = core::Split(b, ".");
  std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    long long va = i < pa.size() ? ComponentValue(pa[i]) : 0;
    long long vb = i < pb.size() ? ComponentValue(pb[i]) : 0;
    if (va != vb) return va < vb ? -1 : 1;
  }
  return 0;
}

std::string VersionFrom(std::string_view stamp, const std::vector<std::string>& embedded_names) {
  if (!stamp.empty() && stamp != "dev") return std::string(stamp);
  std::string best;
  for (const auto& name : embedded_names) {
    if (name.size() < 5 || name.front() != 'v' || !core::EndsWith(name, ".txt")) continue;
    // The size check guarantees at least "v" plus ".txt"; "v0.3.9.txt" yields "0.3.9".
    std::string v = name.substr(1, name.size() - 5);
    if (best.empty() || compareVer(v, best) > 0) best = v;
  }
  return best.empty() ? "dev" : best;
}

std::string Version() { return VersionFrom(TVR_VERSION_STAMP, EmbeddedScriptNames()); }

void SetEffectiveVersion(std::string v) {
  std::lock_guard lock(g_version_mu);
  g_effective_version = std::move(v);
}

std::string EffectiveVersion() {
  std::lock_guard lock(g_version_mu);
  return g_effective_version;
}

}  // namespace tavrune::app
