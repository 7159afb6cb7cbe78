#include "app/oneshot.h"

#include <cstdio>

#include "agent/graph.h"
#include "agent/session.h"
#include "app/modes.h"
#include "core/strings.h"
#include "render/output_filters.h"
#include "tui/raw_capture.h"
#include "tui/term_writer.h"

namespace tavrune::app {

agent::OnEvent NewOneShotPrinter(std::function<void(const std::string&)> err) {
  return [err = std::move(err)](const agent::Event& ev) {
    namespace e = agent::events;
    if (ev.Type == e::kStream) {
      std::string text = render::StripToolCallFences(ev.Message);
      if (!text.empty()) tui::tprint(text, "\n");
    } else if (ev.Type == e::kToolStart) {
      tui::tprintf("\n?? %s...\n", ev.Message.c_str());
    } else if (ev.Type == e::kToolEnd) {
      tui::tprintf("   %s ??\n\n", ev.Message.c_str());
    } else if (ev.Type == e::kError) {
      err("\n오류: " + ev.Message + "\n");
    } else if (ev.Type == e::kDone) {
      tui::tprint("\n");
    }
  };
}

core::Status RunOneShot(const std::string& task) {
  tui::InitRawCapture(task);
  agent::Session session;
  agent::RunGraph(AgentContext(), task, session, NewOneShotPrinter([](const std::string& s) {
                    std::fflush(stdout);
                    std::fwrite(s.data(), 1, s.size(), stderr);
                    std::fflush(stderr);
                  }));
  tui::CloseRawCapture();
  return core::Ok();
}

}  // namespace tavrune::app
