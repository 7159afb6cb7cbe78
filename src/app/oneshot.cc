/*
 * Runs one task through the agent graph and prints its events as they arrive. NewOneShotPrinter
 * turns each event into terminal-writer output and hands error text to a caller-supplied callback.
 * RunOneShot opens the raw capture, registers its closing for the signal path, runs a fresh
 * session, and closes the capture again on the normal path.
 */
#include "app/oneshot.h"

#include <cstdio>

#include "agent/graph.h"
#include "agent/session.h"
#include "app/modes.h"
#include "app/plain.h"
#include "app/shutdown.h"
#include "platform/console.h"
#include "core/strings.h"
#include "render/output_filters.h"
#include "tui/raw_capture.h"
#include "tui/term_writer.h"

namespace tavrune::app {

agent::OnEvent NewOneShotPrinter(std::function<void(const std::string&)> err) {
  // On a terminal, text from the model and tools shows its control characters instead of
  // handing them to the terminal.
  const bool out_tty = platform::IsConsole(platform::StdStream::kOut);
  // The terminal check is made once, when the printer is built, not per event, so every later
  // event is filtered by the state of standard output at that moment.
  auto shown = [out_tty](const std::string& s) { return out_tty ? VisibleControls(s) : s; };
  return [err = std::move(err), shown](const agent::Event& ev) {
    namespace e = agent::events;
    // Stream text has its tool-call fences stripped first; a message made only of fences leaves
    // nothing and prints no line at all.
    if (ev.Type == e::kStream) {
      std::string text = render::StripToolCallFences(ev.Message);
      if (!text.empty()) tui::tprint(shown(text), "\n");
    } else if (ev.Type == e::kToolStart) {
      tui::tprintf("\n?? %s...\n", shown(ev.Message).c_str());
    } else if (ev.Type == e::kToolEnd) {
      tui::tprintf("   %s ??\n\n", shown(ev.Message).c_str());
    } else if (ev.Type == e::kError) {
      // Errors skip the terminal writer and go to err as given, so whether their control
      // characters are shown is decided by the callback, here the one in RunOneShot.
      err("\n오류: " + ev.Message + "\n");
    } else if (ev.Type == e::kDone) {
      tui::tprint("\n");
    }
  };
}

core::Status RunOneShot(const std::string& task) {
  tui::InitRawCapture(task);
  RegisterCleanup([] { tui::CloseRawCapture(); });  // a signal's way out keeps the capture whole
  agent::Session session;
  const bool err_tty = platform::IsConsole(platform::StdStream::kErr);
  // The callback flushes standard output before writing, so on a shared terminal an error line
  // appears after the text already printed and not ahead of it.
  agent::RunGraph(AgentContext(), task, session, NewOneShotPrinter([err_tty](const std::string& text) {
                    const std::string s = err_tty ? VisibleControls(text) : text;
                    std::fflush(stdout);
                    std::fwrite(s.data(), 1, s.size(), stderr);
                    std::fflush(stderr);
                  }));
  tui::CloseRawCapture();
  return core::Ok();
}

}  // namespace tavrune::app
