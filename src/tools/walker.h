// A parallel, ordered walk of a folder tree, shared by Glob and Grep.
//
// Folders are listed and files processed by worker threads (one per core) that take
// tasks from one shared stack, so the work moves depth-first through the tree, roughly
// in the order the results are needed. The calling thread receives the results strictly
// in walk order (names sorted byte-wise in every folder, a folder's content where its
// name sorts) and helps with the tasks while it waits. When its sink says stop, or the
// context ends, the remaining work is dropped.
//
// Symlinks are never followed inside the tree (a link is reported like a file, so a link
// to a parent folder cannot loop); a root that is itself a symlink is followed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "tools/fsys.h"

namespace tavrune::tools {

// What the work function hands to the sink; each user derives its own record.
struct WalkItem {
  virtual ~WalkItem() = default;
  // The memory the item holds, as far as it matters: the walk stops running ahead of the
  // sink while the items waiting for it hold more than WalkSpec::ahead_bytes.
  std::size_t bytes = 0;
};

// A file (any entry that is not a folder) met by the walk.
struct WalkFile {
  const std::string& path;  // the root joined with the relative path, lexically cleaned
  std::string_view name;    // the last path element
  fsys::EntryType type;     // as listed: kFile, kSymlink, kOther or kUnknown
};

struct WalkSpec {
  std::string root;
  // Folders with this name are not entered, wherever they lie (the root included).
  std::function<bool(std::string_view name)> skip_dir;
  // Files for which this is false are left out before any work is done. rel_dir is the
  // path of the file's folder relative to the root, with "/" separators ("" at the root
  // and for a file root). Absent: every file goes on.
  std::function<bool(std::string_view name, std::string_view rel_dir)> accept_file;
  // False when accept_file looks at the name alone: rel_dir is then always "".
  bool accept_uses_rel = true;
  // Runs on a worker thread (worker is in [0, WalkSlots())) for every accepted file;
  // a null result reports nothing. Absent: every accepted file is reported, without item.
  std::function<std::unique_ptr<WalkItem>(int worker, const WalkFile& file)> work;
  // Called on the calling thread, in walk order, for every reported file. Return false
  // to stop the walk.
  std::function<bool(const std::string& path, std::unique_ptr<WalkItem> item)> sink;
  // Worker threads besides the caller; 0 = one per core.
  int threads = 0;
  // While the finished items not yet handed to the sink hold more than this many bytes,
  // only the work the sink waits for is started (tasks already running finish).
  std::size_t ahead_bytes = std::size_t{8} << 20;
};

// The number of distinct worker indices a walk with this many threads uses (the
// workers and the calling thread), for per-thread state of the work function.
int WalkSlots(int threads = 0);

void Walk(const core::Ctx& ctx, const WalkSpec& spec);

}  // namespace tavrune::tools
