#include "app/modes.h"

#include "app/eval.h"
#include "app/json_mode.h"
#include "app/oneshot.h"
#include "app/version.h"
#include "config/auth.h"
#include "config/config.h"
#include "core/strings.h"
#include "llm/client.h"
#include "llm/context_keys.h"
#include "llm/retry.h"
#include "tui/replay.h"

namespace tavrune::app {

namespace {
core::Error NotInThisBuild(const std::string& what) {
  return core::Error(what + " is not available in this build yet; run a task in plain mode: tvr -p \"...\"");
}
}  // namespace

core::Ctx AgentContext() {
  auto cfg = config::LoadConfig();
  return core::WithValue(core::Background(), llm::kModelKey, cfg.llm.model);
}

core::Status runPlainJSON(const std::string& task) { return RunJSONMode(task, PlainOutput::Std()); }

core::Status runOneShot(const std::string& task) {
  auto cfg = config::LoadConfig();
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

core::Status RunREPL(const std::string&) { return NotInThisBuild("the interactive console"); }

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
      // The client's own message may already carry the prefix: never say it twice.
      const std::string prefix = "서버에 연결할 수 없습니다: ";
      std::string reason = st.error().message();
      while (core::StartsWith(reason, prefix)) reason.erase(0, prefix.size());
      return core::WrapAs(prefix + reason + "\nAPI URL을 확인하거나 'tvr auth'로 재설정해주세요.", st.error());
    }
    // Start-up notices go to standard error: standard output carries the run's own output
    // (one JSON document with --json).
    std::fputs("만료된 API 키가 감지됐습니다. 다시 로그인합니다...\n", stderr);
  }
  // The browser sign-in is not part of this build: go on without a key, and the chosen
  // mode reports the missing key in its own words.
  return core::Ok();
}

void PrintBanner(bool) {
  // The console banner belongs to the interactive front end; scripts get no banner.
}

}  // namespace tavrune::app
