#include "app/modes.h"

#include "agent/prompt.h"
#include "app/eval.h"
#include "app/json_mode.h"
#include "app/oneshot.h"
#include "app/shutdown.h"
#include "agent/graph.h"
#include "app/version.h"
#include "config/auth.h"
#include "config/config.h"
#include "core/strings.h"
#include "llm/client.h"
#include "llm/context_keys.h"
#include "llm/retry.h"
#include "memory/memory.h"
#include "tools/context_keys.h"
#include "memory/session_store.h"
#include "tui/repl.h"
#include "tui/replay.h"
#include "tui/term_writer.h"

namespace tavrune::app {

core::Ctx AgentContext() {
  auto cfg = config::LoadConfig();
  return core::WithValue(ShutdownContext(), llm::kModelKey, cfg.llm.model);
}

void InstallMemoryContext() {
  agent::SetMemoryContextProvider([](const core::Ctx& ctx) {
    return memory::BuildContext(ctx, ctx->ValueOr(tools::cwdKeyType, std::string()));
  });
}

core::Status runPlainJSON(const std::string& task) { return RunJSONMode(task, PlainOutput::Std()); }

core::Status runOneShot(const std::string& task) {
  auto cfg = config::LoadConfig();
  if (config::GetAPIKey(cfg.provider).empty()) {
    return core::Error("API 키가 설정되지 않았습니다. 'tavrune auth' 를 실행하세요.");
  }
  return RunOneShot(task);
}

core::Status runEval(const std::string& task) {
  auto cfg = config::LoadConfig();
  if (config::GetAPIKey(cfg.provider).empty()) {
    return core::Error("API 키가 설정되지 않았습니다. 'tavrune auth' 를 실행하세요.");
  }
  return RunEval(task);
}

core::Status RunREPL(const std::string& connect_uri) {
  tui::ReplDeps deps;
  // Until the console's own event renderer exists, a request shows its events as the
  // one-shot mode prints them.
  deps.run_graph = [](const core::Ctx& ctx, const std::string& prompt, agent::Session& session) {
    agent::RunGraph(ctx, prompt, session, NewOneShotPrinter([](const std::string& s) {
                      std::fflush(stdout);
                      std::fwrite(s.data(), 1, s.size(), stderr);
                      std::fflush(stderr);
                    }));
  };
  deps.agent_context = AgentContext;
  deps.register_cleanup = RegisterCleanup;
  deps.set_shutdown_task_cancel = setShutdownTaskCancel;
  deps.graceful_shutdown = [](int code) { GracefulShutdown(code); };
  deps.save_session = [](const std::string& id, const agent::Session& session) {
    return memory::Save(id, "", memory::kSourceCLI, agent::MessagesToJson(session.Messages));
  };
  deps.load_session = [](const std::string& id,
                         std::string* title) -> core::Result<std::shared_ptr<agent::Session>> {
    auto file = memory::Load(id);
    if (!file.ok()) return file.error();
    auto session = std::make_shared<agent::Session>();
    for (const auto& m : file->messages) {
      if (!m.is_object()) continue;
      const auto role = m.find("role");
      const auto content = m.find("content");
      if (role == m.end() || !role->is_string()) continue;
      session->Messages.push_back(
          {role->get<std::string>(), content != m.end() && content->is_string() ? content->get<std::string>() : ""});
    }
    *title = file->meta.title;
    return session;
  };
  deps.history_path = config::HomeDir() + "/repl_history";
  return tui::RunREPL("", connect_uri, std::move(deps));
}

core::Status replayLastSession() { return tui::PrintLastSession(EffectiveVersion()); }

std::optional<core::Status> EnvelopeSeam(const std::string&, const PlainOutput&) {
  // Envelope parsing and ingest come with the MCP connection layer; until then neither the
  // environment value nor the task is treated as an envelope.
  return std::nullopt;
}

bool NeedsLogin() {
  auto cfg = config::LoadConfig();
  if (config::GetAPIKey(cfg.provider).empty()) return true;
  return !llm::Client::New().CheckConnection().ok();
}

core::Status EnsureAuthenticated() {
  auto cfg = config::LoadConfig();
  std::string key = config::GetAPIKey(cfg.provider);
  if (!key.empty()) {
    auto st = llm::Client::New().CheckConnection();
    if (st.ok()) return core::Ok();
    if (!st.error().SameAs(llm::ErrUnauthorized())) {
      return core::WrapAs("서버에 연결할 수 없습니다: " + st.error().message() +
                              "\nAPI URL을 확인하거나 'tvr auth'로 재설정해주세요.",
                          st.error());
    }
    std::fputs("만료된 API 키가 감지됐습니다. 다시 로그인합니다...\n", stdout);
  }
  // The browser sign-in is not part of this build: go on without a key, and the chosen
  // mode reports the missing key in its own words.
  return core::Ok();
}

void PrintBanner(bool) {
  // The console banner belongs to the interactive front end; scripts get no banner.
}

}  // namespace tavrune::app
