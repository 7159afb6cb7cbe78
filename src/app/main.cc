#include "app/modes.h"
#include "app/root.h"

#include <string>
#include <vector>

#include "app/shutdown.h"
#include "diag/log.h"
#include "diag/trace.h"
#include "platform/home.h"
#include "tools/builtins.h"
#include "tools/families.h"

int main(int argc, char** argv) {
  using namespace tavrune;
  // The termination signal is blocked before any thread starts, so only the watcher sees it.
  app::SetupSignals();
  diag::InitCLI();
  diag::DiscardDiagnostics();
  diag::trace::Init();
  // Tool handlers are bound when the first tool definition is needed: --version and --help
  // never build the tool table.
  tools::SetFamilyBinder(&tools::BindFamilies);
  app::InstallMemoryContext();
  std::vector<std::string> args = platform::CommandLineArgs(argc, argv);
  std::vector<char*> arg_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  int status = app::RunCommandLine(static_cast<int>(args.size()), arg_ptrs.data());
  // A termination cancelled the command: the shutdown sequence ends the process with the
  // signal's status (this call waits for it).
  if (app::ShutdownStarted()) app::GracefulShutdown(status);
  if (status == 0) app::Shutdown();
  return status;
}
