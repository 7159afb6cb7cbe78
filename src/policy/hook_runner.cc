/*
 * Runs the shell hooks configured for an event and merges their replies. Dispatch fills in the
 * timestamp, working directory and event name, and skips entries whose matcher pattern does not
 * match the tool name. It calls Run for each remaining entry. Run starts the hook through the hook
 * shell with the context as JSON on stdin, caps the hook's output and turns every abnormal end
 * into an error. ParseHookOutput reads the reply as a JSON object of known fields, or else takes
 * the trimmed text as a system message.
 */
#include "policy/hook_runner.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "core/strings.h"
#include "core/u8path.h"
#include "diag/log.h"
#include "platform/process.h"
#include "policy/hook_shell.h"

namespace tavrune::policy {

namespace {

// Stderr quoted in an error message is cut to this many bytes.
constexpr std::size_t kStderrExcerpt = 200;
// Stderr is captured up to this many bytes, and only the first 200 of them reach an error message.
constexpr std::size_t kStderrCap = 4096;

std::string CurrentDir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  // An unreadable current directory gives an empty cwd in the context instead of failing the
  // dispatch.
  return ec ? std::string() : core::PathText(dir);
}

std::string StderrExcerpt(const std::string& err) {
  // Text of 200 bytes or less is kept whole. Longer text is cut without splitting a UTF-8
  // character and ends with an ellipsis.
  if (err.size() <= kStderrExcerpt) return err;
  return std::string(core::TruncateUTF8(err, kStderrExcerpt)) + "…";
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A to Z change; other bytes, including those of multi-byte characters, pass through, so
    // key matching ignores case for ASCII only.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Field by field, the way a strict decoder fills a record: key names are matched without
// regard to case, null leaves a field as it is, and a value of the wrong type rejects the
// whole object.
bool DecodeResponse(const core::Json& j, Response* out) {
  // The record starts with Continue false, so an object that omits continue, or gives it as null,
  // yields Continue false. *out is written only after every field has passed, so it is left
  // untouched when the object is rejected.
  Response r;
  r.Continue = false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Continue, CONTINUE and continue all reach the same field. If two spellings appear, the one
    // iterated later wins.
    const std::string key = LowerAscii(it.key());
    const core::Json& v = it.value();
    if (key != "continue" && key != "decision" && key != "systemmessage" && key != "updatedinput" &&
        key != "message") {
      // Unknown keys are skipped, whatever the type of their value.
      continue;
    }
    if (v.is_null()) continue;
    if (key == "continue") {
      // A non-boolean continue, such as the string "true", rejects the whole object, and
      // ParseHookOutput then falls back to plain text.
      if (!v.is_boolean()) return false;
      r.Continue = v.get<bool>();
    } else if (key == "updatedinput") {
      if (!v.is_object()) return false;
      r.UpdatedInput = v;
    } else {
      if (!v.is_string()) return false;
      std::string s = v.get<std::string>();
      if (key == "decision") {
        r.Decision = std::move(s);
      } else if (key == "systemmessage") {
        r.SystemMessage = std::move(s);
      } else {
        r.Message = std::move(s);
      }
    }
  }
  *out = std::move(r);
  return true;
}

// One UTF-8 character at the front of s: (code point, length); an invalid byte is
// (U+FFFD, 1).
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s) {
  // Empty input gives length 0, so nothing is consumed.
  if (s.empty()) return {0xFFFD, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // The lead byte gives the length: 0xF0 to 0xF7 gives four bytes, then 0xE0 and up gives three
  // and 0xC0 and up gives two. A byte from 0x80 to 0xBF cannot start a character.
  std::size_t n = b0 >= 0xF0 && b0 < 0xF8 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() < n) return {0xFFFD, 1};
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three and 0x07
  // for four. For é, encoded as C3 A9: 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
  char32_t cp = b0 & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    // A bad continuation byte marks only the lead byte as bad, so the caller resumes at the next
    // byte.
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n};
}

// The pattern matcher works chunk by chunk: a chunk is the text between stars.
struct Chunk {
  // Set when one or more stars came before the chunk.
  bool star = false;
  // Literal text, classes and ? up to the next star outside brackets.
  std::string_view chunk;
  // The pattern from that star on, empty at the end.
  std::string_view rest;
};

// Splits off the next chunk. For a*b[*]c the first call gives chunk a with rest *b[*]c, and the
// next call gives star set and chunk b[*]c, because a star inside brackets is a class member and
// not a split point.
Chunk ScanChunk(std::string_view pattern) {
  Chunk c;
  // A run of stars counts as one.
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool in_range = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char ch = pattern[i];
    if (ch == '\\') {
      // The escaped character, even a star, stays in the chunk.
      if (i + 1 < pattern.size()) ++i;
    } else if (ch == '[') {
      in_range = true;
    } else if (ch == ']') {
      in_range = false;
    } else if (ch == '*' && !in_range) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One class bound, with its escape; false for a malformed class.
bool GetEscaped(std::string_view* chunk, char32_t* r) {
  // A bound may not be missing, a bare '-' or a ']'. A backslash escapes the next character.
  // Something must follow the bound, since every class still needs its closing ']'.
  if (chunk->empty() || chunk->front() == '-' || chunk->front() == ']') return false;
  if (chunk->front() == '\\') {
    chunk->remove_prefix(1);
    if (chunk->empty()) return false;
  }
  auto [cp, n] = DecodeRune(*chunk);
  // An undecodable byte makes the class malformed instead of matching U+FFFD.
  if (cp == 0xFFFD && n == 1) return false;
  chunk->remove_prefix(n);
  if (chunk->empty()) return false;
  *r = cp;
  return true;
}

enum class ChunkResult { kMatch, kNoMatch, kBadPattern };

// Matches the chunk against the start of s and, on success, stores the unmatched tail in rest.
// After the first mismatch it keeps walking the chunk with failed set only to check the chunk's
// syntax, so a malformed class later in the chunk gives kBadPattern and not kNoMatch.
ChunkResult MatchChunk(std::string_view chunk, std::string_view s, std::string_view* rest) {
  bool failed = false;
  while (!chunk.empty()) {
    // Running out of text counts as a mismatch instead of an early return, for the same reason.
    if (!failed && s.empty()) failed = true;
    char c = chunk.front();
    if (c == '[') {
      char32_t r = 0;
      if (!failed) {
        auto [cp, n] = DecodeRune(s);
        r = cp;
        s.remove_prefix(n);
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk.front() == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      int nrange = 0;
      while (true) {
        // A ']' directly after '[' or '[^' is read as a bound, which GetEscaped rejects, so an
        // empty class is malformed.
        if (!chunk.empty() && chunk.front() == ']' && nrange > 0) {
          chunk.remove_prefix(1);
          break;
        }
        char32_t lo = 0;
        if (!GetEscaped(&chunk, &lo)) return ChunkResult::kBadPattern;
        char32_t hi = lo;
        if (chunk.front() == '-') {
          chunk.remove_prefix(1);
          if (!GetEscaped(&chunk, &hi)) return ChunkResult::kBadPattern;
        }
        // Each range is tested against the one character: [a-cx] matches b through a-c and matches
        // x through x-x.
        if (lo <= r && r <= hi) match = true;
        ++nrange;
      }
      // A plain class fails when no range matched, and a negated class fails when one did.
      if (match == negated) failed = true;
    } else if (c == '?') {
      if (!failed) {
        // ? matches any one character except '/'.
        if (s.front() == '/') failed = true;
        s.remove_prefix(DecodeRune(s).second);
      }
      chunk.remove_prefix(1);
    } else {
      if (c == '\\') {
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkResult::kBadPattern;
      }
      if (!failed) {
        // Literal text is compared byte by byte, so a multi-byte character matches only the same
        // bytes.
        if (chunk.front() != s.front()) failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    }
  }
  if (failed) return ChunkResult::kNoMatch;
  *rest = s;
  return ChunkResult::kMatch;
}

}  // namespace

// Matches the whole name chunk by chunk, using up the name as it goes. For mcp__* against
// mcp__s__read, the chunk mcp__ leaves s__read with the star still to come, and the trailing star
// takes that rest because it holds no '/'. A malformed pattern never matches.
bool MatchHookPattern(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    // A star with nothing after it can only end the pattern, and it takes the remaining name only
    // if that name has no '/'.
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t;
    ChunkResult r = MatchChunk(c.chunk, name, &t);
    // The first try at the current position is kept unless it is the last chunk and leaves text
    // over.
    if (r == ChunkResult::kMatch && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (r == ChunkResult::kBadPattern) return false;
    bool matched = false;
    if (c.star) {
      // With a star before the chunk, later starting points are tried one byte at a time, up to
      // the first '/'. For *_read against s__read, the chunk _read fails at the start and after
      // one byte, then matches after two.
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        ChunkResult rr = MatchChunk(c.chunk, name.substr(i + 1), &t);
        if (rr == ChunkResult::kMatch) {
          // For the last chunk, a match that leaves text over is not enough, so the scan moves on
          // to a later start.
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          matched = true;
          break;
        }
        if (rr == ChunkResult::kBadPattern) return false;
      }
    }
    if (!matched) return false;
  }
  // All chunks are used, so the match holds only if the name is used up too.
  return name.empty();
}

// Local time in ISO 8601 form followed by its UTC offset, or Z when the offset is zero.
std::string HookTimestamp() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  std::tm utc{};
#ifdef _WIN32
  localtime_s(&local, &t);
  gmtime_s(&utc, &t);
#else
  localtime_r(&t, &local);
  gmtime_r(&t, &utc);
#endif
  long days = local.tm_yday - utc.tm_yday;
  // The offset is local time minus UTC, field by field. Across a year boundary the day-of-year
  // difference means nothing, so it is replaced by ±1. At UTC+1, local Jan 1 00:30 against UTC Dec
  // 31 23:30 gives days = 1 and hours 0 − 23, so 86400 − 82800 = 3600 seconds.
  if (local.tm_year != utc.tm_year) days = local.tm_year > utc.tm_year ? 1 : -1;
  long offset = days * 86400L + (local.tm_hour - utc.tm_hour) * 3600L + (local.tm_min - utc.tm_min) * 60L +
                (local.tm_sec - utc.tm_sec);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  // Seconds are dropped from the offset: 3600 prints +01:00 and -19800 prints -05:30.
  return out + core::Sprintf("%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
}

// Keys go out in insertion order: event first, then tool, args, result, failed and prompt only
// when set, then timestamp and cwd always.
core::OrderedJson HookContextToJson(const HookContext& hc) {
  core::OrderedJson j = core::OrderedJson::object();
  j["event"] = hc.event;
  if (!hc.tool.empty()) j["tool"] = hc.tool;
  // args is copied through its JSON text because it is a core::Json while the output is ordered.
  // Non-object or empty args are left out.
  if (hc.args.is_object() && !hc.args.empty()) j["args"] = core::OrderedJson::parse(core::Dump(hc.args));
  if (!hc.result.empty()) j["result"] = hc.result;
  if (hc.failed) j["failed"] = true;
  if (!hc.prompt.empty()) j["prompt"] = hc.prompt;
  j["timestamp"] = hc.timestamp;
  j["cwd"] = hc.cwd;
  return j;
}

Response ParseHookOutput(std::string_view output) {
  std::string_view trimmed = core::TrimSpace(output);
  Response resp;
  // Blank output gives a default Response with no message and no decision.
  if (trimmed.empty()) return resp;
  // Only text that starts with '{' is tried as JSON. Invalid JSON, or a field of the wrong type,
  // falls through to plain text.
  if (trimmed.front() == '{') {
    auto j = core::ParseJson(trimmed);
    if (j && j->is_object() && DecodeResponse(*j, &resp)) return resp;
  }
  // Starts again from a default Response and takes the whole trimmed output as the system message.
  resp = Response{};
  resp.SystemMessage = std::string(trimmed);
  return resp;
}

core::Result<Response> Run(const core::Ctx& ctx, const std::string& command, std::int64_t timeout_seconds,
                           const HookContext& hook_ctx) {
  // An empty command runs nothing and returns a default Response.
  if (command.empty()) return Response{};
  // A zero or negative timeout means the default timeout.
  const std::chrono::seconds timeout =
      timeout_seconds > 0 ? std::chrono::seconds(timeout_seconds) : kDefaultHookTimeout;

  platform::ProcessSpec spec = HookShellSpec(command);
  // The hook reads its whole context as one JSON document on stdin.
  spec.stdin_data = core::Dump(HookContextToJson(hook_ctx));
  spec.timeout = timeout;
  spec.stdout_cap = kHookOutputCap;
  spec.stderr_cap = kStderrCap;
  spec.stderr_mode = platform::StderrMode::kPipe;

  // Every failure is reported with the quoted command, the cause and up to 200 bytes of stderr.
  auto failed = [&](const core::Error& reason, const std::string& err) {
    return core::WrapAs(core::Sprintf("hook %s failed: %s (stderr: %s)", core::Quote(command).c_str(),
                                      reason.message().c_str(), StderrExcerpt(err).c_str()),
                        reason);
  };

  auto res = platform::Run(ctx, spec);
  if (!res.ok()) return failed(res.error(), "");
  if (res->timed_out) return failed(core::DeadlineError(), res->err);
  // A cancellation reports the context's own error when the context is done, and a generic
  // cancellation otherwise.
  if (res->cancelled) return failed(ctx->Done() ? ctx->Err() : core::CancelledError(), res->err);
  if (!res->status.ok()) {
    // A signal is reported in place of an exit code.
    std::string why = res->status.signal != 0 ? core::Sprintf("signal: %d", res->status.signal)
                                              : core::Sprintf("exit status %d", res->status.code);
    return failed(core::Error(why), res->err);
  }
  // Output over kHookOutputCap fails the hook instead of parsing a cut-off reply.
  if (res->out_truncated) {
    return failed(core::Error(core::Sprintf("output larger than %zu bytes", kHookOutputCap)), res->err);
  }
  return ParseHookOutput(res->out);
}

Response HookRunner::Dispatch(const core::Ctx& ctx, const std::string& event, HookContext hook_ctx) {
  Response combined;
  auto it = hooks_.find(event);
  if (it == hooks_.end() || it->second.empty()) return combined;
  if (hook_ctx.timestamp.empty()) hook_ctx.timestamp = HookTimestamp();
  if (hook_ctx.cwd.empty()) hook_ctx.cwd = CurrentDir();
  hook_ctx.event = event;

  // The end of a run gets its hooks whatever ended it, a cancellation included.
  core::CancelCtx session_end;
  // Session-end hooks run under a new context with their own time budget, detached from ctx, so a
  // run that was cancelled still gets them. That context is cancelled after the loop, whether or
  // not a block ended it.
  const bool at_end = event == kHookSessionEnd;
  if (at_end) session_end = core::WithTimeout(core::Background(), kSessionEndBudget);
  const core::Ctx& run_ctx = at_end ? session_end.ctx : ctx;

  for (const auto& entry : it->second) {
    // An entry without a matcher, or a context without a tool, always runs. Otherwise the matcher
    // must match the whole tool name.
    if (!entry.matcher.empty() && !hook_ctx.tool.empty() && !MatchHookPattern(entry.matcher, hook_ctx.tool)) {
      continue;
    }
    auto resp = Run(run_ctx, entry.command, entry.timeout, hook_ctx);
    // A failing hook is logged and skipped; it neither blocks the call nor stops the hooks after
    // it.
    if (!resp.ok()) {
      diag::Printf("[tavrune/hooks] %s: %s", event.c_str(), resp.error().message().c_str());
      continue;
    }
    // One false Continue holds for the whole dispatch.
    if (!resp->Continue) combined.Continue = false;
    if (!resp->SystemMessage.empty()) {
      // The system messages of the hooks that ran are joined with newlines, in entry order.
      if (!combined.SystemMessage.empty()) combined.SystemMessage += "\n";
      combined.SystemMessage += resp->SystemMessage;
    }
    // The last hook that gives updatedInput wins.
    if (!resp->UpdatedInput.is_null()) combined.UpdatedInput = resp->UpdatedInput;
    // block ends the dispatch: later hooks do not run, and block replaces an earlier approve.
    if (resp->Decision == "block") {
      combined.Decision = "block";
      if (!resp->Message.empty()) combined.Message = resp->Message;
      break;
    }
    if (resp->Decision == "approve") combined.Decision = "approve";
  }
  if (at_end) session_end.cancel();
  return combined;
}

// The event map is taken by value and moved into the runner.
std::shared_ptr<HookRunner> NewHookRunner(std::map<std::string, std::vector<HookEntry>> hooks) {
  return std::make_shared<HookRunner>(std::move(hooks));
}

}  // namespace tavrune::policy
