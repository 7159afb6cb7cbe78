/*
 * Plays back the newest raw capture in a log place's folder by copying its bytes unchanged to the
 * terminal writer, after a header line and a rule. The newest file is simply the ".raw" name that
 * sorts last as text.
 */
#include "tui/replay.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/atomic_file.h"
#include "core/strings.h"
#include "core/u8path.h"
#include "tui/term_writer.h"

namespace tavrune::tui {

namespace fs = std::filesystem;

// Uses the log place of the current run.
core::Status PrintLastSession(const std::string& version) { return PrintLastSession(version, CurrentLogPlace()); }

core::Status PrintLastSession(const std::string& version, const LogPlace& place) {
  const fs::path dir = core::U8Path(tavruneLogDir(place));
  std::vector<std::string> names;
  std::error_code ec;
  // Any listing error, including a missing folder, ends the loop early, so a folder that cannot be
  // read reports "No session found.".
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Entries whose type cannot be read are skipped.
    if (!it->is_regular_file(type_ec)) continue;
    std::string name = core::PathText(it->path().filename());
    if (core::EndsWith(name, ".raw")) names.push_back(std::move(name));
  }
  if (names.empty()) return core::Error("No session found.");
  std::sort(names.begin(), names.end());
  const std::string& newest = names.back();
  const std::string path = core::PathText(dir / core::U8Path(newest));

  std::FILE* f = core::OpenFile(path, "rb");
  if (!f) {
    core::Error cause = core::PathError("open", path, errno);
    return core::WrapAs("세션 파일 열기 실패: " + cause.message(), cause);
  }
  auto out = getTermOut();
  std::string rule;
  for (int i = 0; i < 44; ++i) rule += "─";
  out->Write(core::Sprintf("[Replay] %s  (Tavrune %s)\n", newest.c_str(), version.c_str()) + rule + "\n");
  // The 64 KiB stack buffer streams files of any size; the loop ends when fread returns 0.
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->Write(std::string_view(buf, n));
  std::fclose(f);
  return core::Ok();
}

}  // namespace tavrune::tui
