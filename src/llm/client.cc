/*
 * Sends chat-completion requests to the gateway and turns the replies into answer text, either as
 * one decoded JSON reply (Chat) or as a stream of server-sent event lines passed to callbacks
 * (Stream, StreamEncoded). Both paths build the same body with EncodeChatBody, wrap it in
 * chatRequest's POST, and run each send inside withRetry with retry_policy_ and OnRetry. If the
 * named model ends in a 5xx transient status, the request is sent once more to kFallbackModel.
 * chatOnce overwrites last_model_ and last_usage_ and streamOnce hands them to its StreamParser,
 * so the client keeps state between calls and calls on one Client must not overlap.
 * CheckConnection probes two gateway paths under its own time-out.
 */
#include "llm/client.h"

#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "config/auth.h"
#include "config/config.h"
#include "core/strings.h"

namespace tavrune::llm {

namespace {

// CheckConnection drains probe bodies only up to this many bytes: its chunk callback returns false
// once 64 KiB have been counted, and the bytes are never looked at.
constexpr std::size_t kDiscardLimit = 64 * 1024;

// Ends a derived context when the call returns.
struct CancelOnExit {
  std::function<void()> cancel;
  // An empty cancel means there is nothing to end, as in chatOnce when the caller's context
  // already has a deadline.
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

// Decodes a whole reply the way a streaming JSON decoder would: the first JSON value
// counts, an empty or cut-off body is an end-of-input error.
core::Result<core::Json> DecodeReply(const std::string& body) {
  // A body of only whitespace is reported as end-of-input rather than a decode error, so it is
  // classified the same as a body that was cut off.
  if (core::TrimSpace(body).empty()) return core::Error("EOF", core::ErrorKind::kEndOfInput);
  std::istringstream in(body);
  core::Json j;
  // Extraction reads only the first JSON value and leaves the rest of the stream unread, so a
  // reply such as `{...} trailing` still decodes.
  try {
    in >> j;
  } catch (const core::Json::exception& e) {
    std::string what = e.what();
    // The library's exception text is the only signal that separates a truncated body
    // (kEndOfInput) from malformed JSON (kDecode).
    if (core::Contains(what, "unexpected end of input")) {
      return core::Error("unexpected EOF", core::ErrorKind::kEndOfInput);
    }
    return core::Error(what, core::ErrorKind::kDecode);
  }
  // A JSON null passes and later reads as an object with no fields; any other non-object, for
  // example the body `[1]`, is a kDecode error that names the JSON type.
  if (!j.is_object() && !j.is_null()) {
    return core::Error(std::string("reply is a JSON ") + j.type_name() + ", not an object", core::ErrorKind::kDecode);
  }
  return j;
}

// Reads "choices"[0].<key>."content".
std::string FirstChoiceContent(const core::Json& reply, const char* key) {
  auto choices = reply.find("choices");
  // Each missing or wrongly typed level yields an empty string rather than an error, so a reply
  // without choices gives an empty answer.
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return "";
  const core::Json& first = (*choices)[0];
  if (!first.is_object()) return "";
  auto inner = first.find(key);
  if (inner == first.end()) return "";
  return core::GetString(*inner, "content");
}

// An empty "choices" array counts as no choices, so chatOnce reads the top-level "content" instead
// (`{"choices":[],"content":"ok"}` gives "ok").
bool HasChoices(const core::Json& reply) {
  auto choices = reply.find("choices");
  return choices != reply.end() && choices->is_array() && !choices->empty();
}

// The request body around the conversation's JSON, written once into a buffer of its final
// size: the conversation is most of the body and grows every round.
std::string EncodeChatBody(const std::string& model, std::string_view messages_json, std::int64_t max_tokens,
                           bool stream, const std::optional<core::Json>& stream_options) {
  // The model name goes through the JSON dumper so that quotes and control characters in it are
  // escaped; the messages are inserted verbatim and must already be a valid JSON array.
  const std::string head = "{\"model\":" + core::Dump(core::Json(model)) + ",\"messages\":";
  std::string tail;
  // Zero leaves max_tokens out of the body. For example, model "code", messages "[]", max_tokens 0
  // and stream false give `{"model":"code","messages":[],"stream":false}`.
  if (max_tokens != 0) tail += ",\"max_tokens\":" + std::to_string(max_tokens);
  tail += stream ? ",\"stream\":true" : ",\"stream\":false";
  if (stream_options) tail += ",\"stream_options\":" + core::Dump(*stream_options);
  tail += "}";
  std::string out;
  // Reserving the exact final size lets the three appends fill one allocation, which matters
  // because the conversation is the largest part of the body.
  out.reserve(head.size() + messages_json.size() + tail.size());
  out.append(head).append(messages_json).append(tail);
  return out;
}

}  // namespace

std::string ChatRequest::Encode() const {
  // Dumping the messages and then using the shared builder keeps the key order model, messages,
  // max_tokens, stream, stream_options, whatever order the JSON type would choose for its own
  // keys.
  return EncodeChatBody(model, core::Dump(messages), max_tokens, stream, stream_options);
}

std::string ModelFromContext(const core::Ctx& ctx) {
  // A null context, a missing key and an empty name all become "auto".
  const std::string* model = ctx ? ctx->Value(kModelKey) : nullptr;
  if (model == nullptr || model->empty()) return "auto";
  return *model;
}

std::string GatewayRoot(std::string_view api_url) {
  std::string root = core::TrimRight(api_url, "/");
  if (core::EndsWith(root, "/v1")) root = core::TrimRight(root.substr(0, root.size() - 3), "/");
  return root;
}

// The URL is normalised once here, so each request URL is simply api_url_ plus a path that starts
// with "/".
Client::Client(std::string api_url, std::string api_key)
    : api_key_(std::move(api_key)), api_url_(GatewayRoot(api_url)) {}

Client Client::New() {
  config::Config cfg = config::LoadConfig();
  // An empty provider in the configuration selects the built-in default provider name.
  std::string provider = cfg.provider.empty() ? "marlox" : cfg.provider;
  return Client(config::GetAPIURL(provider), config::GetAPIKey(provider));
}

Client Client::NewWithCreds(const std::string& api_url, const std::string& api_key) {
  return Client(api_url, api_key);
}

Client Client::NewFromContext(const core::Ctx& ctx) {
  const Credentials* creds = ctx ? ctx->Value(kCredentialsKey) : nullptr;
  // Without a key, the context's URL is ignored as well, and both the URL and the key come from
  // the configured provider.
  if (creds != nullptr && !creds->api_key.empty()) return NewWithCreds(creds->api_url, creds->api_key);
  return New();
}

HttpRequest Client::chatRequest(std::string body, bool stream) const {
  HttpRequest req;
  req.method = "POST";
  req.url = api_url_ + "/v1/chat/completions";
  // The header list is assigned, not appended, so each request carries exactly these headers plus
  // the two stream headers below.
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + api_key_}};
  if (stream) {
    req.headers.emplace_back("Accept", "text/event-stream");
    req.headers.emplace_back("X-Stream-Usage-Delta", "true");
  }
  req.body = std::move(body);
  return req;
}

bool Client::fallbackAllowed(const std::string& model, const core::Error& err) const {
  // Fallback is only for an explicitly named model other than "auto" and the fallback model
  // itself. The error chain must also hold a transientStatusError of 500 or higher: a 502 on
  // "code" falls back, while a 429 or a connection failure does not.
  if (model.empty() || model == "auto" || model == kFallbackModel) return false;
  const auto* status = err.Find<transientStatusError>();
  return status != nullptr && status->StatusCode >= 500;
}

void Client::announceFallback(const std::string& model, const core::Error& err) {
  if (!OnRetry) return;
  // The notice wraps the original error, so the original error stays in the chain behind the
  // Korean text.
  core::Error notice = core::WrapAs(core::Sprintf("%s 브랜치를 쓸 수 없어 %s 로 한 번 더 시도합니다: %s", model.c_str(),
                                                  kFallbackModel, err.message().c_str()),
                                    err);
  // Attempt 0 with a zero delay marks this call as the fallback notice rather than a real retry
  // wait.
  OnRetry(0, std::chrono::nanoseconds(0), notice);
}

core::Result<std::string> Client::Chat(const core::Ctx& ctx, const core::Json& messages) {
  const std::string model = ModelFromContext(ctx);
  // Fallback is considered only after chatOnce has used all of its retries, and the fallback
  // result is returned as it is, without a second fallback.
  core::Result<std::string> result = chatOnce(ctx, model, messages);
  if (!result.ok() && fallbackAllowed(model, result.error())) {
    announceFallback(model, result.error());
    return chatOnce(ctx, kFallbackModel, messages);
  }
  return result;
}

core::Result<std::string> Client::chatOnce(const core::Ctx& ctx, const std::string& model,
                                           const core::Json& messages) {
  // Rejected before any request or retry, so an object in place of an array never reaches the
  // gateway.
  if (!messages.is_array()) {
    return core::Error("encode chat request: messages must be a JSON array", core::ErrorKind::kInvalidArgument);
  }
  ChatRequest body{model, messages, kMaxTokens, false, std::nullopt};
  const HttpRequest req = chatRequest(body.Encode(), false);

  core::Ctx call_ctx = ctx;
  CancelOnExit guard;
  // The 60 s limit is added only when the caller set no deadline, and the guard cancels the
  // derived context on every return path.
  if (!ctx->Deadline()) {
    core::CancelCtx timed = core::WithTimeout(ctx, kChatTimeout);
    call_ctx = timed.ctx;
    guard.cancel = timed.cancel;
  }
  // The clock from the retry policy, or the system clock, is passed to classifyResponse for each
  // attempt.
  core::Clock& clock = retry_policy_.clock ? *retry_policy_.clock : core::SystemClock();

  std::string text;
  core::Status st = withRetry(
      call_ctx, OnRetry,
      [&]() -> core::Status {
        // Head, flag and body are local to each attempt, so a retry never sees bytes from an
        // earlier response.
        HttpResponse head;
        bool got_head = false;
        std::string data;
        core::Status sent = http_.Send(
            call_ctx, req,
            [&](const HttpResponse& h) {
              head = h;
              got_head = true;
              return core::Ok();
            },
            [&](std::string_view chunk) -> core::Result<bool> {
              // Error bodies are kept only up to kErrorBodyLimit; returning false once the limit
              // is reached stops reading the rest.
              if (head.status >= 400) {
                data.append(chunk.substr(0, kErrorBodyLimit - data.size()));
                return data.size() < kErrorBodyLimit;
              }
              // A success body larger than kMaxAnswerBytes aborts the read with kDecode instead of
              // growing without bound.
              if (data.size() + chunk.size() > kMaxAnswerBytes) {
                return core::Error(core::Sprintf("reply larger than %zu bytes", kMaxAnswerBytes),
                                   core::ErrorKind::kDecode);
              }
              data.append(chunk);
              return true;
            });
        // The checks run in this order: with no head it is a transport failure; with a success
        // head it is a body read failure; on an error status a cancellation wins, and otherwise
        // the partial error body is still classified below.
        if (!sent.ok()) {
          if (!got_head) return core::Wrap("LLM request failed", sent.error());
          if (head.status < 400) return core::Wrap("LLM response decode", sent.error());
          if (call_ctx->Done()) return call_ctx->Err();
          // A read error on an error reply: classify what arrived.
        }
        // An error status becomes the attempt's error here, before any attempt to decode.
        if (auto err = classifyResponse(head, data, clock)) return *err;
        core::Result<core::Json> reply = DecodeReply(data);
        if (!reply.ok()) return core::Wrap("LLM response decode", reply.error());
        const core::Json& j = *reply;
        // Every successful reply overwrites the model, and replaces the usage even when the reply
        // has no usage block (then only the model is set).
        last_model_ = core::GetString(j, "model");
        auto usage = j.is_object() ? j.find("usage") : j.end();
        if (j.is_object() && usage != j.end() && usage->is_object()) {
          last_usage_ = FoldUsage(*usage, last_model_);
        } else {
          last_usage_ = Usage{last_model_};
        }
        // choices[0].message.content if choices exist, otherwise a top-level "content".
        text = HasChoices(j) ? FirstChoiceContent(j, "message") : core::GetString(j, "content");
        return core::Ok();
      },
      retry_policy_);
  // text is assigned only inside a successful attempt, so it holds the answer of the last attempt.
  if (!st.ok()) return st.error();
  return text;
}

StreamResult Client::Stream(const core::Ctx& ctx, const core::Json& messages, const DeltaFunc& onDelta,
                            const UsageDeltaFunc& onUsageDelta) {
  if (!messages.is_array()) {
    return {0, core::Error("encode chat request: messages must be a JSON array", core::ErrorKind::kInvalidArgument)};
  }
  // Stream only checks the messages and writes them out; the request and fallback logic lives in
  // StreamEncoded.
  return StreamEncoded(ctx, core::Dump(messages), onDelta, onUsageDelta);
}

StreamResult Client::StreamEncoded(const core::Ctx& ctx, const std::string& messages_json, const DeltaFunc& onDelta,
                                   const UsageDeltaFunc& onUsageDelta) {
  const std::string model = ModelFromContext(ctx);
  bool emitted = false;
  StreamResult result = streamOnce(ctx, model, messages_json, onDelta, onUsageDelta, emitted);
  // A stream falls back only if no piece has reached onDelta, because text already passed to the
  // caller cannot be taken back.
  if (!result.ok() && !emitted && fallbackAllowed(model, result.status.error())) {
    announceFallback(model, result.status.error());
    bool emitted_again = false;
    return streamOnce(ctx, kFallbackModel, messages_json, onDelta, onUsageDelta, emitted_again);
  }
  return result;
}

StreamResult Client::streamOnce(const core::Ctx& ctx, const std::string& model, const std::string& messages_json,
                                const DeltaFunc& onDelta, const UsageDeltaFunc& onUsageDelta, bool& emitted) {
  // As ChatRequest{model, messages, kMaxTokens, true, {"include_usage": true}}.Encode(), with
  // the messages already written.
  const HttpRequest req =
      chatRequest(EncodeChatBody(model, messages_json, kMaxTokens, true, core::Json{{"include_usage", true}}), true);
  // The clock is chosen as in chatOnce; the stream time-out comes only from the caller's context.
  core::Clock& clock = retry_policy_.clock ? *retry_policy_.clock : core::SystemClock();
  StreamCallbacks callbacks{onDelta, onUsageDelta, OnWarming};

  // pieces reports the attempt that ran last, and it is returned even when that attempt failed.
  int pieces = 0;
  core::Status st = withRetry(
      ctx, OnRetry,
      [&]() -> core::Status {
        // Once any piece has been emitted, a retry fails at once without sending, so the caller
        // never receives duplicated text.
        if (emitted) return core::Error("stream retry would double-emit: attempt aborted");
        HttpResponse head;
        bool got_head = false;
        std::string error_body;
        std::optional<LineSplitter> splitter;
        // A fresh parser for each attempt, writing into the client's last model and usage.
        StreamParser parser(callbacks, last_model_, last_usage_);
        auto on_line = [&](std::string_view line) -> core::Result<bool> {
          // Cancellation is checked on each line, so a cancelled stream stops at the next line it
          // receives.
          if (ctx->Done()) return ctx->Err();
          bool more = parser.Line(line);
          // Copied after every line, so a stream that fails partway still reports how many pieces
          // reached onDelta.
          pieces = parser.pieces();
          if (pieces > 0) emitted = true;
          return more;
        };
        core::Status sent = http_.Send(
            ctx, req,
            [&](const HttpResponse& h) {
              head = h;
              got_head = true;
              // The line splitter exists only for success statuses; the chunk callback uses it
              // only in that case.
              if (h.status < 400) {
                pieces = 0;
                splitter.emplace(kMaxStreamLine);
              }
              return core::Ok();
            },
            [&](std::string_view chunk) -> core::Result<bool> {
              if (head.status >= 400) {
                error_body.append(chunk.substr(0, kErrorBodyLimit - error_body.size()));
                return error_body.size() < kErrorBodyLimit;
              }
              return splitter->Feed(chunk, on_line);
            });
        // With no head, it is a request failure; cancellation is checked before body errors; for a
        // success status the read error is returned unwrapped.
        if (!sent.ok()) {
          if (!got_head) return core::Wrap("LLM stream request failed", sent.error());
          if (ctx->Done()) return ctx->Err();
          if (head.status < 400) return sent.error();
          // A read error on an error reply: classify what arrived.
        }
        // error_body stays empty for success statuses, so only error statuses produce an error
        // here.
        if (auto err = classifyResponse(head, error_body, clock)) return *err;
        if (!parser.done()) {
          // Unless the parser has already seen the end of the stream, Finish hands over a last
          // line that had no newline, such as a cut-off `data: {"c` fragment.
          core::Result<bool> last = splitter->Finish(on_line);
          if (!last.ok()) return last.error();
        }
        // A 200 whose body is not the stream (an error page, plain JSON, noise) is no
        // answer: an empty text reported as success would hide it.
        if (!parser.saw_valid_data()) return core::Error(kEmptyResponseText);
        return core::Ok();
      },
      retry_policy_);
  return {pieces, st};
}

core::Status Client::CheckConnection() { return CheckConnection(core::Background()); }

core::Status Client::CheckConnection(const core::Ctx& ctx) {
  // One time-out covers both probes together.
  core::CancelCtx timed = core::WithTimeout(ctx, kCheckTimeout);
  CancelOnExit guard{timed.cancel};

  // status is written only when a head arrives, so a probe that fails before its head leaves the
  // previous value.
  auto get = [&](const std::string& path, HeaderList headers, int& status) -> core::Status {
    HttpRequest req;
    req.method = "GET";
    req.url = api_url_ + path;
    req.headers = std::move(headers);
    bool got_head = false;
    std::size_t seen = 0;
    core::Status st = http_.Send(
        timed.ctx, req,
        [&](const HttpResponse& h) {
          status = h.status;
          got_head = true;
          return core::Ok();
        },
        [&](std::string_view chunk) -> core::Result<bool> {
          seen += chunk.size();
          return seen < kDiscardLimit;
        });
    // Errors after the head, such as a failed body read or the drain limit, do not fail the probe;
    // only failing to get a response at all does.
    if (!st.ok() && !got_head) return st;
    return core::Ok();  // the body is not looked at
  };

  int status = 0;
  // The first probe sends no credentials and only checks reachability: its status is overwritten
  // by the second probe and never checked.
  core::Status info = get("/server/info", {}, status);
  if (!info.ok()) return core::Wrap("서버에 연결할 수 없습니다", info.error());

  core::Status models = get("/v1/models", {{"Authorization", "Bearer " + api_key_}}, status);
  if (!models.ok()) return core::Wrap("인증 확인 중 오류", models.error());

  // 401 means the key was rejected; 404 or 410 means the URL no longer serves the model API; any
  // other status below 400 passes.
  if (status == 401) return ErrUnauthorized();
  if (status == 404 || status == 410) {
    return core::Error(core::Sprintf("%s 은(는) 더 이상 모델 API를 제공하지 않습니다 (HTTP %d).\n", api_url_.c_str(), status) +
                       "tvr auth 로 API URL을 " + config::kDefaultGatewayURL +
                       " 으로 바꾸거나, ~/.tavrune/secrets/auth.json 을 확인하세요");
  }
  if (status < 400) return core::Ok();
  return core::Error(core::Sprintf("서버 오류 (HTTP %d)", status));
}

}  // namespace tavrune::llm
