#include "app/root.h"
#include "app/shutdown.h"
#include "diag/log.h"
#include "diag/trace.h"
#include "tools/families.h"

int main(int argc, char** argv) {
  using namespace tavrune;
  // The termination signal is blocked before any thread starts, so only the watcher sees it.
  app::SetupSignals();
  diag::InitCLI();
  diag::DiscardDiagnostics();
  diag::trace::Init();
  tools::BindFamilies();
  int status = app::RunCommandLine(argc, argv);
  if (status == 0) app::Shutdown();
  return status;
}
