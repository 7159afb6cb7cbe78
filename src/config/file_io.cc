/*
 * Portable helpers that work on path text alone. They join two parts, clean a path lexically, and
 * make a path absolute by joining it to the current folder before cleaning.
 */
#include "config/file_io.h"

#include <vector>

#include "core/strings.h"

namespace tavrune::config {

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  for (const std::string& part : core::Split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the previous real part. At the start of a relative path, or after another
      // "..", it is kept; in a rooted path it is dropped. For example, "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = core::Join(parts, "/");
  // A rooted path that cleans to nothing, such as "/..", becomes "/".
  if (rooted) return "/" + out;
  return out.empty() ? "." : out;
}

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
#ifdef _WIN32
  // "C:..." and "\\server\share" name their own root.
  if ((path.size() >= 2 && path[1] == ':') || (!path.empty() && path[0] == '\\')) return CleanPath(path);
#endif
  return CleanPath(JoinPath(CurrentDir(), path));
}

}  // namespace tavrune::config
