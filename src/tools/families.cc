/*
 * Binds every tool family's handlers into the built-in definitions; call_once makes repeated or
 * concurrent calls run the binding only a single time.
 */
#include "tools/families.h"

#include <mutex>

#include "tools/box.h"
#include "tools/drive.h"
#include "tools/files.h"
#include "tools/interaction.h"
#include "tools/shell.h"

namespace tavrune::tools {

void BindFamilies() {
  static std::once_flag once;
  std::call_once(once, [] {
    // One line per family: BindFileTools(); BindSearchTools(); ...
    BindFileTools();
    BindShellGitWebTools();
    BindInteractionTools();
    BindBoxTools();
    BindDriveTools();
  });
}

}  // namespace tavrune::tools
