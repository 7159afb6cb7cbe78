// The program's version: stamped in at build time, else derived from the embedded
// release-note files "v<version>.txt".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrune::app {

std::string Version();
// Negative, zero or positive as a is older than, equal to or newer than b.
int compareVer(std::string_view a, std::string_view b);
// The version from a stamp and the embedded file names (exposed for tests).
std::string VersionFrom(std::string_view stamp, const std::vector<std::string>& embedded_names);

// The effective version, stored by the root command for the banner.
void SetEffectiveVersion(std::string v);
std::string EffectiveVersion();

}  // namespace tavrune::app
