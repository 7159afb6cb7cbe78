// The chat client: the only path from the agent to the model. Whole answers (Chat) or
// server-sent-event streams (Stream) from the gateway's chat-completions endpoint, with
// retries, one fallback to the "general" model, the last reported model and usage, and
// the connection check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "llm/context_keys.h"
#include "llm/http_client.h"
#include "llm/retry.h"
#include "llm/sse_parser.h"
#include "llm/usage.h"

namespace tavrune::llm {

inline constexpr std::int64_t kMaxTokens = 16384;
// The longest answer taken from the gateway (4 MiB): a streamed answer is cut there by the
// stream guards, a non-streamed reply past it is an error.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{4} << 20;
// A stream answered 200 whose body holds no data line of the stream's own.
inline constexpr const char* kEmptyResponseText = "empty response from the gateway";
inline constexpr std::chrono::seconds kChatTimeout{60};
inline constexpr std::chrono::seconds kCheckTimeout{10};
inline constexpr const char* kFallbackModel = "general";

// The root that the gateway's paths ("/v1/chat/completions", "/v1/models", "/server/info")
// join: the base URL without trailing slashes and without a final "/v1", which providers
// commonly include in their base URL ("https://api.openai.com/v1").
std::string GatewayRoot(std::string_view api_url);

// The JSON body of both request kinds.
struct ChatRequest {
  std::string model;
  core::Json messages = core::Json::array();  // passed through unchanged
  std::int64_t max_tokens = 0;                // omitted when 0
  bool stream = false;
  std::optional<core::Json> stream_options;   // omitted when absent

  // {"model", "messages", "max_tokens"?, "stream", "stream_options"?} in that order.
  std::string Encode() const;
};

// The number of text pieces the final attempt handed to onDelta, and how the call ended.
struct StreamResult {
  int pieces = 0;
  core::Status status;
  bool ok() const { return status.ok(); }
};

// One per conversation run; not for concurrent calls of Chat/Stream.
class Client {
 public:
  using DeltaFunc = std::function<void(const std::string& text)>;
  using UsageDeltaFunc = std::function<void(std::int64_t output_tokens_est, double elapsed_s)>;
  using WarmingFunc = std::function<void(const WarmingMeta&)>;

  // The configured provider's key and base URL.
  static Client New();
  // Exactly these credentials (trailing "/" of the URL removed).
  static Client NewWithCreds(const std::string& api_url, const std::string& api_key);
  // The context's credentials when they carry a key, else New().
  static Client NewFromContext(const core::Ctx& ctx);

  // The whole answer of one request. Adds a 60 s time-out when ctx has no deadline.
  core::Result<std::string> Chat(const core::Ctx& ctx, const core::Json& messages);
  // Streams the answer, handing each non-empty text piece to onDelta on this thread.
  // onUsageDelta may be empty.
  StreamResult Stream(const core::Ctx& ctx, const core::Json& messages, const DeltaFunc& onDelta,
                      const UsageDeltaFunc& onUsageDelta = nullptr);
  // The same with the messages already written as a compact JSON array (the agent writes its
  // conversation straight into one, without building a document of it every round).
  StreamResult StreamEncoded(const core::Ctx& ctx, const std::string& messages_json, const DeltaFunc& onDelta,
                             const UsageDeltaFunc& onUsageDelta = nullptr);

  const std::string& LastModel() const { return last_model_; }
  const Usage& LastUsage() const { return last_usage_; }

  // Reachability ("/server/info") and key check ("/v1/models") within 10 s.
  core::Status CheckConnection();
  core::Status CheckConnection(const core::Ctx& ctx);

  // Told before each retry wait and of the fallback to "general" (attempt 0, delay 0).
  RetryFunc OnRetry;
  // Told of "warming" and "ready" stream events.
  WarmingFunc OnWarming;

  const std::string& APIURL() const { return api_url_; }
  const std::string& APIKey() const { return api_key_; }
  // The connection pool, shared with other requests to the same gateway (pool status).
  HttpClient& Http() { return http_; }
  // Where retry waits come from (tests: a clock that does not sleep).
  void SetRetryPolicy(RetryPolicy policy) { retry_policy_ = std::move(policy); }

 private:
  Client(std::string api_url, std::string api_key);

  core::Result<std::string> chatOnce(const core::Ctx& ctx, const std::string& model, const core::Json& messages);
  StreamResult streamOnce(const core::Ctx& ctx, const std::string& model, const std::string& messages_json,
                          const DeltaFunc& onDelta, const UsageDeltaFunc& onUsageDelta, bool& emitted);
  bool fallbackAllowed(const std::string& model, const core::Error& err) const;
  void announceFallback(const std::string& model, const core::Error& err);
  HttpRequest chatRequest(std::string body, bool stream) const;

  std::string api_key_;
  std::string api_url_;
  std::string last_model_;
  Usage last_usage_;
  HttpClient http_;
  RetryPolicy retry_policy_;
};

// The model of a request: the context's model name, or "auto".
std::string ModelFromContext(const core::Ctx& ctx);

}  // namespace tavrune::llm
