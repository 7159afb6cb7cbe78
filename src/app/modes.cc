/*
 * Provides the glue between the command line and the agent: context building, the API-key checks
 * before one-shot and eval modes, the REPL's dependency set, envelope handling for plain modes,
 * and banner placement. Every agent context is derived from the shutdown context with the
 * configured model attached. EnvelopeSeam runs before a plain task reaches the model. It registers
 * any envelope given in the environment's connection variable, then handles a task that parses as
 * an envelope as a registration and not as a prompt.
 */
#include "app/modes.h"

#include "agent/prompt.h"
#include "app/eval.h"
#include "app/json_mode.h"
#include "app/oneshot.h"
#include "app/root.h"
#include "app/shutdown.h"
#include "agent/graph.h"
#include "app/version.h"
#include "config/auth.h"
#include "config/config.h"
#include "connect/ingest.h"
#include "core/strings.h"
#include "llm/client.h"
#include "llm/context_keys.h"
#include "login/login.h"
#include "memory/memory.h"
#include "tools/context_keys.h"
#include "memory/session_store.h"
#include "tui/banner.h"
#include "tui/pickers.h"
#include "tui/renderer.h"
#include "tui/repl.h"
#include "mcp/envelope.h"
#include "platform/console.h"
#include "platform/home.h"
#include "tui/replay.h"
#include "tui/term_writer.h"

namespace tavrune::app {

// Each call reloads the configuration, so a changed model is picked up by the next run.
core::Ctx AgentContext() { return AgentContextFrom(ShutdownContext()); }

core::Ctx AgentContextFrom(const core::Ctx& parent) {
  auto cfg = config::LoadConfig();
  return core::WithValue(parent, llm::kModelKey, cfg.llm.model);
}

void InstallMemoryContext() {
  agent::SetMemoryContextProvider([](const core::Ctx& ctx) {
    // Memory is built for the working folder stored in the context, or for an empty path when none
    // is set.
    return memory::BuildContext(ctx, ctx->ValueOr(tools::cwdKeyType, std::string()));
  });
}

core::Status runPlainJSON(const std::string& task) { return RunJSONMode(task, PlainOutput::Std()); }

core::Status runOneShot(const std::string& task) {
  auto cfg = config::LoadConfig();
  // The key is checked before the run so a missing key fails at once with the auth hint.
  if (config::GetAPIKey(cfg.provider).empty()) {
    return core::Error("API 키가 설정되지 않았습니다. 'tvr auth' 를 실행하세요.");
  }
  return RunOneShot(task);
}

core::Status runEval(const std::string& task) {
  auto cfg = config::LoadConfig();
  if (config::GetAPIKey(cfg.provider).empty()) {
    return core::Error("API 키가 설정되지 않았습니다. 'tvr auth' 를 실행하세요.");
  }
  return RunEval(task);
}

core::Status RunREPL(const std::string& connect_uri) {
  tui::ReplDeps deps;
  // One renderer per request: it shows the request's events and writes its session log and
  // transcript.
  deps.run_graph = [](const core::Ctx& ctx, const std::string& prompt, agent::Session& session) {
    tui::RendererOptions options;
    // Either the command flag or the config setting turns verbose on; the config is reloaded per
    // request.
    options.verbose = CommandFlags().verbose || config::LoadConfig().ui.verbose;
    tui::CLIRenderer renderer(prompt, std::move(options));
    // A tool that asks the user directly (AskUserQuestion) sends no event first: the status
    // line is stopped here, before any question reaches the console.
    core::Ctx run_ctx = ctx;
    // The input function is wrapped only when the context has one; without it the context passes
    // through unchanged.
    if (const tools::InputFunc* input = tools::InputFrom(ctx)) {
      run_ctx = core::WithValue(ctx, tools::inputKeyType,
                                tools::InputFunc([inner = *input, &renderer](const core::Ctx& c, const tools::AskRequest& req) {
                                  renderer.PauseForInput();
                                  return inner(c, req);
                                }));
    }
    agent::RunGraph(run_ctx, prompt, session, [&renderer](const agent::Event& ev) { renderer.OnEvent(ev); });
    // Closed after the graph returns, so the renderer's session log and transcript end with the
    // request.
    renderer.close();
  };
  deps.agent_context = AgentContext;
  deps.register_cleanup = RegisterCleanup;
  deps.set_shutdown_task_cancel = setShutdownTaskCancel;
  deps.graceful_shutdown = [](int code) { GracefulShutdown(code); };
  deps.save_session = [](const std::string& id, const agent::Session& session) {
    // Saved with an empty title.
    return memory::Save(id, "", memory::kSourceCLI, agent::MessagesToJson(session.Messages));
  };
  deps.load_session = [](const std::string& id,
                         std::string* title) -> core::Result<std::shared_ptr<agent::Session>> {
    auto file = memory::Load(id);
    if (!file.ok()) return file.error();
    auto session = std::make_shared<agent::Session>();
    // Non-object messages and messages without a string role are skipped; a missing or non-string
    // content becomes empty text.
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
  deps.slash_picker = [](const std::string& query) -> std::optional<std::string> {
    std::string args;
    const tui::SlashCommand* c = tui::RunSlashPicker(query, &args);
    if (c == nullptr) return std::nullopt;
    // The picked command name, followed by a space and its arguments when the picker returned any.
    return args.empty() ? c->Name : c->Name + " " + args;
  };
  return tui::RunREPL("", connect_uri, std::move(deps));
}

core::Status replayLastSession() { return tui::PrintLastSession(EffectiveVersion()); }

std::optional<core::Status> EnvelopeSeam(const std::string& task, const PlainOutput& output, bool json) {
  auto adapt = [](std::function<void(const std::string&)> f) -> connect::Print {
    // Adapts the string callbacks of PlainOutput to the string_view printers the ingest code
    // takes.
    return [f = std::move(f)](std::string_view text) { f(std::string(text)); };
  };
  const connect::PlainStreams streams{adapt(output.out), adapt(output.err), nullptr};
  const auto now = config::Timestamp::Now();
  // The environment's envelope is registered before the run; its failures do not stop it.
  if (auto value = platform::GetEnv("QUILLPAD_AGENT_CONNECTION"); value && !value->empty()) {
    auto parsed = mcp::ParseEnvelope(mcp::EnvironmentEnvelopeText(*value), now);
    // A parse error or an empty result from the environment's envelope is silently ignored, and
    // the task still runs.
    if (parsed.ok() && parsed->has_value()) {
      const mcp::Envelope& env = **parsed;
      // Expiry notices appear only outside JSON mode. An expired token prints to standard error.
      // With under 30 minutes left, for example 12 minutes, "12" is printed to standard output
      // with the expiry time.
      if (!json && env.HasExpiry()) {
        const auto left = env.Expires.ToTimePoint() - now.ToTimePoint();
        if (now.After(env.Expires)) {
          output.err("⛔ 환경변수 QUILLPAD_AGENT_CONNECTION 토큰이 이미 만료됐습니다 (" +
                     connect::LocalTime(env.Expires, "%Y-%m-%d %H:%M:%S") + ")\n" +
                     "   새 토큰을 발급하거나 REPL에서 envelope을 다시 붙여넣으세요.\n");
        } else if (left < std::chrono::minutes(30)) {
          output.out(core::Sprintf("⚠ 토큰 만료 임박: %lld분 후 만료됩니다 (%s)\n",
                                   static_cast<long long>(std::chrono::duration_cast<std::chrono::minutes>(left).count()),
                                   connect::LocalTime(env.Expires, "%H:%M:%S").c_str()) +
                     "  작업이 완료되기 전에 만료될 수 있습니다. 필요시 새 토큰을 발급하세요.\n\n");
        }
      }
      if (auto st = connect::runPlainEnvelopeIngest(env, streams); !st) {
        // An ingest failure is reported in English in JSON mode and in Korean otherwise, and the
        // run continues.
        output.err((json ? "  (MCP auto-register skip: " : "  (MCP 자동 등록 건너뜀: ") + mcp::EscapeControls(st.error().message()) +
                   ")\n\n");
      }
    }
  }
  // A task that is itself an envelope is registered and never sent to the model.
  auto task_env = mcp::ParseEnvelope(task, now);
  if (!task_env.ok()) {
    // In JSON mode nothing is printed; the parse error is only returned.
    if (!json) output.err("envelope parse failed: " + mcp::EscapeControls(task_env.error().message()) + "\n");
    return core::Status(task_env.error());
  }
  // The envelope task ends here with the ingest status; the model never sees it.
  if (task_env->has_value()) return connect::runPlainEnvelopeIngest(**task_env, streams);
  // No envelope: the caller goes on to run the task.
  return std::nullopt;
}

bool NeedsLogin() { return login::NeedsLogin(); }

core::Status EnsureAuthenticated() { return login::EnsureAuthenticated(ShutdownContext()); }

void PrintBanner(bool logged_in) {
  // Standard output of the JSON and eval modes holds only the document or the answer: their
  // banner goes to standard error. The banner is for a person at a terminal; output read by a
  // program (a pipe, a file) stays exactly the run's own.
  const auto eval = platform::GetEnv("TVR_EVAL");
  // The banner moves to standard error for the JSON flag or when TVR_EVAL is exactly "1".
  const bool to_stderr = CommandFlags().json || (eval && *eval == "1");
  // When the chosen stream is not a console, as with a pipe or a file, no banner is printed.
  if (!platform::IsConsole(to_stderr ? platform::StdStream::kErr : platform::StdStream::kOut)) return;
  tui::PrintBanner(logged_in, EffectiveVersion(), to_stderr);
}

}  // namespace tavrune::app
