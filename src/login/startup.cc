// The start-up login check and the manual key entry.
#include <cstdlib>
#include <string>

#include "config/auth.h"
#include "config/config.h"
#include "core/strings.h"
#include "llm/client.h"
#include "llm/retry.h"
#include "login/echo.h"
#include "login/login.h"
#include "platform/console.h"
#include "platform/home.h"

namespace tavrune::login {

namespace {

constexpr std::size_t kMaxAnswer = 64 * 1024;

void Out(std::string_view text) { (void)platform::WriteStd(platform::StdStream::kOut, text); }
void Err(std::string_view text) { (void)platform::WriteStd(platform::StdStream::kErr, text); }

// One answer line, white space around it removed; end of input is an empty answer.
core::Result<std::string> ReadAnswer() {
  bool eof = false;
  auto line = platform::ReadStdinLine(kMaxAnswer, &eof);
  if (!line.ok()) return line.error();
  return std::string(core::TrimSpace(*line));
}

// The key, typed or pasted with the console's echo off. Ctrl+C puts the echo back before
// the program ends.
core::Result<std::string> ReadSecretAnswer() {
  ConsoleEchoOff quiet;
  if (quiet.active()) {
    platform::WatchConsoleSignals(
        [&quiet] {
          quiet.Restore();
          Out("\n");
          std::_Exit(130);
        },
        [&quiet] {
          quiet.Restore();
          std::_Exit(129);
        });
  }
  auto answer = ReadAnswer();
  if (quiet.active()) {
    platform::StopWatchingConsoleSignals();
    quiet.Restore();
    // The Enter that ended the line was not echoed either.
    Out("\n");
  }
  return answer;
}

// The account name as the gateway sent it, for the console: control characters (an escape
// sequence could retitle the window or forge a link) become "?".
std::string PrintableAccount(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += '?';  // a C1 control
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

bool NeedsLogin() {
  auto cfg = config::LoadConfig();
  if (config::GetAPIKey(cfg.provider).empty()) return true;
  return !llm::Client::New().CheckConnection().ok();
}

core::Status EnsureAuthenticated(const core::Ctx& ctx, const LoginOptions& opts) {
  const Print print = opts.print ? opts.print : Print(Err);
  const auto cfg = config::LoadConfig();
  const std::string provider = cfg.provider;
  const std::string key = config::GetAPIKey(provider);
  const std::string url = config::GetAPIURL(provider);

  if (!key.empty()) {
    auto st = llm::Client::New().CheckConnection(ctx);
    if (st.ok()) return core::Ok();
    if (!st.error().SameAs(llm::ErrUnauthorized())) {
      // The client's own message may already carry the prefix: never say it twice.
      const std::string prefix = "서버에 연결할 수 없습니다: ";
      std::string reason = st.error().message();
      while (core::StartsWith(reason, prefix)) reason.erase(0, prefix.size());
      return core::WrapAs(prefix + reason + "\nAPI URL을 확인하거나 'tvr auth'로 재설정해주세요.", st.error());
    }
    print("만료된 API 키가 감지됐습니다. 다시 로그인합니다...\n");
  }

  // Ctrl+C ends the waiting login with its own message instead of killing the program
  // with the callback port open.
  core::CancelCtx login = core::WithCancel(ctx);
  platform::WatchConsoleSignals(login.cancel, login.cancel);
  LoginOptions with_print = opts;
  with_print.print = print;
  auto result = RunBrowserLogin(login.ctx, url, with_print);
  platform::StopWatchingConsoleSignals();
  login.cancel();
  if (!result.ok()) return core::Wrap("로그인 실패", result.error());

  auto entries = config::LoadAuth();
  entries[provider] = config::AuthEntry{url, result->APIKey, result->Email, ""};
  if (auto st = config::SaveAuth(entries); !st.ok()) return core::Wrap("인증 정보 저장 실패", st.error());
  print(core::Sprintf("✓ %s 로 로그인됐습니다.\n\n", PrintableAccount(result->Email).c_str()));

  if (auto st = llm::Client::NewWithCreds(url, result->APIKey).CheckConnection(ctx); !st.ok()) {
    return core::Wrap("로그인 후에도 연결에 실패했습니다", st.error());
  }

  // A key in the environment wins over the stored one: for this process it must be the new one.
  // (An empty variable is no key at all, as for the key lookup.)
  if (auto env = platform::GetEnv("MARLOX_API_KEY"); env && !env->empty() && *env != result->APIKey) {
    (void)platform::SetEnv("MARLOX_API_KEY", result->APIKey);
    print("⚠️  MARLOX_API_KEY 환경변수가 이전 키로 설정되어 있어 이번 세션에서만 새 키로 덮어씁니다.\n");
    print("   영구 적용하려면 아래 명령으로 환경변수를 제거하세요:\n");
    print("   Remove-Item Env:MARLOX_API_KEY  (PowerShell)\n");
    print("   또는 셸 프로파일에서 해당 줄을 삭제하세요.\n");
  }
  return core::Ok();
}

core::Status runAuth() {
  if (auto st = config::EnsureDir(); !st.ok()) return core::Wrap("저장 실패", st.error());
  auto entries = config::LoadAuth();

  Out("Tavrune 인증 설정\n");
  Out("─────────────────\n");
  Out("보통은 이 명령이 필요 없습니다 — tvr 를 그냥 실행하면 브라우저로 로그인합니다.\n");
  Out(std::string("API 키는 ") + kGatewaySiteURL + "/settings/llm 에서 발급받아 여기에 붙여넣으세요.\n");
  Out("\n");

  const std::string provider = config::LoadConfig().provider;
  config::AuthEntry entry;
  if (auto it = entries.find(provider); it != entries.end()) entry = it->second;

  Out(core::Sprintf("API URL [%s]: ", entry.api_url.c_str()));
  auto url = ReadAnswer();
  if (!url.ok()) return url.error();
  if (!url->empty()) entry.api_url = *url;
  if (entry.api_url.empty()) entry.api_url = config::GetAPIURL(provider);

  Out("API Key: ");
  auto key = ReadSecretAnswer();
  if (!key.ok()) return key.error();
  if (!key->empty()) entry.api_key = *key;

  entries[provider] = entry;
  if (auto st = config::SaveAuth(entries); !st.ok()) return core::Wrap("저장 실패", st.error());
  Out("✓ 저장되었습니다: " + config::AuthPath() + "\n");
  return core::Ok();
}

}  // namespace tavrune::login
