// `tvr serve`: the agent loop behind a small HTTP server on the loopback interface, for the
// companion desktop applications. POST /run streams a request's progress as server-sent
// events; conversations are kept in memory by a client-chosen id.
//
// Any web page the user opens can send requests to 127.0.0.1, and /run executes tools, so
// the server listens on 127.0.0.1 only, refuses a Host other than 127.0.0.1:PORT or
// localhost:PORT (DNS rebinding), refuses a request carrying an Origin header unless the
// user listed that origin in "serveAllowedOrigins" of ~/.tavrune/settings.json (browsers
// send Origin on cross-site requests, native clients do not), and refuses a `workdir` that
// is not an existing folder. Other accounts of the machine reach 127.0.0.1 as well: a
// connection whose client socket belongs to another user is answered 403 before any
// routing. Bodies over 16 MiB are refused unread (413), a request's headers must arrive
// within 10 s, and `workdir` is the working folder of every tool of the run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/event.h"
#include "agent/session.h"
#include "core/error.h"
#include "core/json.h"

namespace httplib {
class Server;
}

namespace tavrune::app {

inline constexpr const char* kServeProtocolVersion = "1";
inline constexpr const char* kChatModeText =
    "[Pontiq AI 채팅 모드]\n- 이 세션은 Pontiq 앱 내 채팅 패널에서 실행됩니다. 브라우저나 터미널 입력이 없습니다.\n- tvr "
    "login, tvr auth 등 인터랙티브 인증 명령을 Bash로 실행하지 마세요 — 타임아웃됩니다.\n- Drive API 403/401 에러 발생 시: "
    "사용자에게 인증 문제임을 안내하고 작업을 중단하세요.\n- 열린 HWP 문서 작업은 pontiq MCP 도구(get_status, get_text, "
    "get_structure 등)를 사용하세요.\n- 문서 작성 시 write_markdown 한 번 대신 append_paragraph를 섹션/단락 단위로 반복 "
    "호출하세요.\n  사용자가 HWP에서 실시간으로 작성 과정을 볼 수 있어 UX가 훨씬 좋습니다.\n  예: # 제목 → append_paragraph, "
    "본문 단락 → append_paragraph, ## 소제목 → append_paragraph, ...";

// The JSON body of POST /run.
struct runRequest {
  std::string Prompt;       // "prompt"
  std::string SessionID;    // "session_id"
  std::string WorkDir;      // "workdir"
  std::string Connect;      // "connect"
  std::string ContextHint;  // "context_hint"
};
// Fails for a body that is not a JSON object (null counts as an empty one) or a known key
// holding something other than a string or null.
core::Result<runRequest> decodeRunRequest(std::string_view body);

// One server-sent event; every key but "type" is left out when empty or false.
struct serveEvent {
  std::string Type{};
  std::string Phase{};
  std::string Name{};
  std::string Status{};
  core::Json Args{};  // left out when null or an empty object
  std::string Result{};
  std::string Message{};
  std::string Code{};
  bool Retryable = false;

  core::OrderedJson ToJson() const;
};
// "data: <json>\n\n".
std::string sseFrame(const serveEvent& ev);
inline constexpr std::string_view kDoneFrame = "data: [DONE]\n\n";

// Maps the loop's events of one request to server-sent events.
class EventMapper {
 public:
  std::vector<serveEvent> Map(const agent::Event& ev);

 private:
  std::atomic<bool> executing_{false};
};

// The pipe and token of a "pontiq://connect?pipe=...&token=..." URI; both empty for
// anything else.
std::pair<std::string, std::string> parseServeConnectURI(std::string_view uri);

// A conversation kept by the server: its session (which owns its MCP connections) and
// the run lock that keeps two requests of one id from running the loop on it at once.
struct ServeSession {
  agent::Session session;
  std::mutex run_mu;
};

class SessionStore {
 public:
  // An empty id gives a new session that is not kept.
  std::shared_ptr<ServeSession> GetOrCreate(const std::string& id);
  void Delete(const std::string& id);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ServeSession>> sessions_;
};

// The request checks against cross-site use. `origin` is null when the header is absent.
bool HostAllowed(std::string_view host, int port);
bool OriginAllowed(const std::optional<std::string>& origin, const std::vector<std::string>& allowed);
// "serveAllowedOrigins" of the user settings file (strings only); empty when absent.
std::vector<std::string> LoadAllowedOrigins();

// Bodies larger than this are refused with 413 before any of them is read.
inline constexpr std::size_t kMaxRequestBody = 16u << 20;
// The error event an open stream gets when the server ends before its run has.
inline constexpr const char* kServerEndingMessage = "서버가 종료되어 작업이 취소되었습니다.";

struct ServeOptions {
  int port = 7373;  // 0 picks a free port
  std::vector<std::string> allowed_origins;
  std::size_t max_threads = 256;  // HTTP tasks at once; later connections wait in the queue
  // A request whose line and headers have not all arrived in this time is dropped.
  std::chrono::milliseconds header_timeout{10000};
  // After POST /shutdown, runs still going after this long are cancelled.
  std::chrono::milliseconds shutdown_grace{10000};
};

class ServeHttp;
struct StreamBook;

class Server {
 public:
  explicit Server(ServeOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1. "listen 127.0.0.1:%d: ..." when the port cannot be had.
  core::Status Bind();
  int port() const { return port_; }
  // Serves until a graceful shutdown has finished: no new connections, every open stream
  // ended. Returns without an error then.
  core::Status Serve();
  // Starts the graceful shutdown (from any thread): no new connections; open streams get
  // the grace period, then their runs are cancelled.
  void Shutdown();
  std::size_t OpenStreams() const;
  // Sends every open stream an error event and its end frame, ends it and cancels its run.
  void EndStreams(const std::string& message);
  // The same, reachable after the server is gone (then it does nothing): for the signal
  // handler's clean-up.
  std::function<void()> StreamEnder();

 private:
  class StreamGuard;
  void Routes();
  void StreamRun(const std::shared_ptr<ServeSession>& stored, const runRequest& req,
                 const std::function<bool(std::string_view)>& write, const std::function<bool()>& alive,
                 const std::function<void(std::function<void()>)>& set_cancel);

  ServeOptions options_;
  std::unique_ptr<ServeHttp> http_;
  std::shared_ptr<StreamBook> book_;
  int port_ = 0;
  SessionStore store_;
  std::once_flag shutdown_once_;
  std::atomic<bool> abandon_{false};
  std::thread shutdown_thread_;
  mutable std::mutex streams_mu_;
  std::condition_variable streams_cv_;
  std::size_t open_streams_ = 0;
};

// `tvr serve --port N`: prints "tvr serve  http://127.0.0.1:N  (version 1)" and serves
// until POST /shutdown.
core::Status runServe(int port);

}  // namespace tavrune::app
