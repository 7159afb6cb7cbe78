// Windows has no termination signal: a console's close button, the user's log-off and the
// system's shutdown arrive as console control events on a thread of the system's making,
// and the process is ended once the handler returns. The handler hands the event to the
// watcher thread and then holds on, so the orderly shutdown gets its time. Ctrl+C and
// Ctrl+Break are not termination: they stay with whoever handles them.
#include <memory>
#include <mutex>
#include <thread>

#include "platform/signals.h"
#include "platform/win32.h"

namespace tavrune::platform {

namespace {

struct Watcher {
  std::mutex mu;
  HANDLE event = nullptr;  // auto-reset: one wake per control event
  int status = 143;        // the exit status of the last control event (under mu)
};

Watcher& TheWatcher() {
  static Watcher* w = new Watcher();  // lives until the process ends
  return *w;
}

BOOL WINAPI OnControl(DWORD type) {
  switch (type) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      HANDLE event;
      {
        std::lock_guard lock(TheWatcher().mu);
        event = TheWatcher().event;
        TheWatcher().status = type == CTRL_CLOSE_EVENT ? 129 : 143;
      }
      if (event == nullptr) return FALSE;
      ::SetEvent(event);
      // Returning ends the process: leave the shutdown its budget (the system allows a
      // console close about five seconds before it ends the process anyway).
      ::Sleep(10000);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

void BlockTerminationSignal() {}

void WatchTerminationSignal(std::function<void(int status)> on_signal) {
  HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) return;
  {
    std::lock_guard lock(TheWatcher().mu);
    TheWatcher().event = event;
  }
  std::thread([event, fn = std::move(on_signal)] {
    for (;;) {
      if (::WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) return;
      int status;
      {
        std::lock_guard lock(TheWatcher().mu);
        status = TheWatcher().status;
      }
      if (fn) fn(status);
    }
  }).detach();
  // Without a console there are no control events; that is not a failure.
  ::SetConsoleCtrlHandler(OnControl, TRUE);
}

}  // namespace tavrune::platform
