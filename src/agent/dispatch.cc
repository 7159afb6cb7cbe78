/*
 * Runs the tool calls of one model answer. dispatchCalls gathers the registry, the permission
 * engine and the hook runner into an Env, then walks the calls in order. Each run of two or more
 * adjacent concurrency-safe calls goes to runParallel; every other call goes to RunAlone. Both
 * paths reach ExecChecked, which performs lookup, permission, pre-tool hook, the tool's own
 * confirmation, file snapshot, the call, offload, write metadata and post-tool hook, in that
 * order. Both also append each result to the session as a capped tool result, and a per-session
 * MCP read cache serves repeat read-only calls.
 */
#include "agent/dispatch.h"

#include <atomic>
#include <cctype>
#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "agent/labels.h"
#include "core/strings.h"
#include "core/u8path.h"
#include "policy/engine.h"
#include "tools/args.h"
#include "tools/context_keys.h"
#include "tools/fsys.h"
#include "tools/paths.h"
#include "tools/registry.h"

namespace tavrune::agent {

namespace {

using core::Json;

// Slots holds a batch to at most this many calls running at once.
constexpr std::size_t kMaxParallel = 4;

// NextCallID and NextAskID share this counter, so no two IDs they hand out carry the same number.
// It is atomic because parallel tasks may ask for IDs.
std::atomic<std::uint64_t> g_call_counter{0};

// Digits are inserted at the front, so the most significant digit comes first: 37 becomes "11".
// NextCallID pre-increments the counter, so the "0" case never arises from it.
std::string Base36(std::uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    out.insert(out.begin(), kDigits[n % 36]);
    n /= 36;
  }
  return out;
}

void Emit(const OnEvent& onEvent, const char* type, std::string message, Json data) {
  if (onEvent) onEvent(Event{type, std::move(message), std::move(data)});
}

bool IsMCPTool(const std::string& tool) { return core::StartsWith(tool, "mcp__"); }

// The failure test of file-write metadata and the post-tool hook.
bool ResultFailed(const std::string& result) {
  return core::StartsWith(result, "Error") || core::StartsWith(result, "error:") || core::StartsWith(result, "오류");
}

std::string ReadCacheKey(const std::string& tool, const Json& args) {
  return tool + "|" + core::Dump(args);  // object keys encode in sorted order
}

// Snapshots of a file around a write hold at most this much; a larger file counts as empty.
constexpr std::uintmax_t kSnapshotMaxSize = 16u << 20;

// The file's bytes, or "" when it cannot be read (a missing file reads as empty). Only a
// regular file within kSnapshotMaxSize is read: a pipe would block and a device such as
// /dev/zero would never end.
std::string ReadFileOrEmpty(const core::Ctx& ctx, const std::string& path) {
  auto resolved = tools::cwdAbs(ctx, path);
  if (!resolved.ok()) return "";
  std::error_code ec;
  const std::filesystem::path p = core::U8Path(*resolved);
  if (!std::filesystem::is_regular_file(p, ec)) return "";
  const std::uintmax_t size = std::filesystem::file_size(p, ec);
  // A file_size error or a size over 16 MiB (16 << 20 bytes) gives "" without reading anything.
  if (ec || size > kSnapshotMaxSize) return "";
  std::string data(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  if (tools::fsys::ReadSmallFile(*resolved, data.data(), data.size(), &got) != tools::fsys::ReadStatus::kOk) {
    return "";
  }
  // The buffer is shrunk to the bytes actually read, in case the file shrank after its size was
  // taken.
  data.resize(got);
  return data;
}

// Everything one checked execution needs besides the call itself.
struct Env {
  std::shared_ptr<tools::Registry> registry;
  std::shared_ptr<policy::Engine> engine;
  std::shared_ptr<policy::Runner> hooks;
  // Borrowed from dispatchCalls' options argument, so it is valid only during that call.
  const DispatchOptions* opts;
};

// The outcome of one checked execution: the result text, the post-tool hook's system message, and
// the file-write metadata.
struct Checked {
  std::string result;
  std::string post_msg;
  Json meta;  // null when none
};

// The permission question names the tool, the rule's reason and what the call would do:
// the command, path, URL or query the rules judged (the arguments when the tool has no such
// target). Without it a destructive command came to the user as "Bash" and a reason only,
// and the yes that ran it was given blind (a tool's own question, which shows the command,
// is not asked again after this one).
std::string PermissionQuestion(const std::string& tool, const Json& args, const std::string& reason) {
  std::string q = "[권한 확인] " + tool + " 도구를 실행할까요?\n사유: " + reason;
  std::string what = policy::TargetForTool(tool, args);
  // A tool with no judged target shows its whole argument object, provided that object is not
  // empty.
  if (what.empty() && args.is_object() && !args.empty()) what = core::Dump(args);
  if (!what.empty()) q += "\n대상: " + what;
  return q;
}

// Puts a question to the user. Nothing when the answer is yes; otherwise the result text.
std::optional<std::string> AskUser(const core::Ctx& ctx, tools::AskRequest req, const OnEvent& onEvent) {
  if (req.AskID.empty()) req.AskID = NextAskID();
  // The ask event goes out before any input function is looked up, so listeners see the question
  // even when it cannot be answered.
  Emit(onEvent, events::kAskUser, "", Json{{"ask_id", req.AskID}, {"question", req.Question}, {"options", req.Options}});
  const tools::InputFunc* input = tools::InputFrom(ctx);
  // The refusal texts here start with "Error", which looksLikeError flags. The cancellation text
  // below does not start with an error prefix.
  if (input == nullptr) return std::string("Error: 사용자 확인이 필요하지만 입력 수단이 없습니다");
  auto answer = (*input)(ctx, req);
  if (!answer.ok()) return "Error: 확인 중 오류: " + answer.error().message();
  if (!answer->IsAffirmative()) return std::string("사용자가 취소했습니다.");
  return std::nullopt;
}

Checked ExecChecked(const core::Ctx& ctx, const std::string& tool, Json args, const Env& env, const OnEvent& onEvent,
                    bool stream) {
  Checked out;
  // 1. Lookup.
  auto def = env.registry ? env.registry->Get(tool) : nullptr;
  if (!def) {
    out.result = "Error: unknown tool '" + tool + "'";
    return out;
  }

  // 2. Permission.
  bool confirmed = false;
  if (env.engine) {
    // The rules judge the same target that PermissionQuestion later shows the user.
    policy::Evaluation ev = env.engine->Evaluate(def->Metadata(), policy::TargetForTool(tool, args));
    if (ev.decision == policy::Decision::kDeny) {
      out.result = "Error: tool call denied by permission rule — " + ev.reason + ". Tool: " + tool +
                   ". Adjust .tavrune/settings.json permissions to allow this.";
      return out;
    }
    if (policy::AsksUser(ev)) {
      tools::AskRequest req;
      req.Question = PermissionQuestion(tool, args, ev.reason);
      req.Options = {"yes", "no"};
      if (auto refusal = AskUser(ctx, std::move(req), onEvent)) {
        out.result = *refusal;
        return out;
      }
      // A yes here skips the tool's own confirmation in step 4, so the user is asked only once.
      confirmed = true;
    }
  }

  // 3. Pre-tool hook.
  if (env.hooks) {
    policy::HookContext hc;
    hc.tool = tool;
    hc.args = args;
    policy::Response resp = env.hooks->Dispatch(ctx, policy::kHookPreToolUse, std::move(hc));
    if (resp.Decision == "block") {
      out.result = "Error: " + (resp.Message.empty() ? std::string("blocked by hook") : resp.Message) +
                   " (tool: " + tool + ")";
      return out;
    }
    // Only a non-empty object replaces the arguments. Every later step uses the replacement: the
    // confirmation, the snapshot, the call, the metadata and the post-tool hook.
    if (resp.UpdatedInput.is_object() && !resp.UpdatedInput.empty()) args = resp.UpdatedInput;
  }

  // 4. The tool's own confirmation.
  if (def->NeedsConfirm && !confirmed) {
    if (auto req = def->NeedsConfirm(args)) {
      if (auto refusal = AskUser(ctx, std::move(*req), onEvent)) {
        out.result = *refusal;
        return out;
      }
    }
  }

  // 5. Snapshot of the file a write is about to change.
  std::string snapshot_path;
  std::string old_content;
  // Only Write and Edit take a snapshot; other tools never get file-write metadata.
  if (tool == "Write" || tool == "Edit") {
    snapshot_path = tools::strArg(args, "path");
    if (!snapshot_path.empty()) old_content = ReadFileOrEmpty(ctx, snapshot_path);
  }

  // 6. Run. Every call gets its own sink value, so that a nested run never sees its
  // caller's.
  std::unique_ptr<tools::ResultSink> sink;
  if (env.opts->resultSink) sink = env.opts->resultSink(*def);
  const core::Ctx call_ctx = core::WithValue(ctx, tools::resultSinkKey, sink.get());
  if (stream && def->HasStream()) {
    out.result = def->CallStream(call_ctx, args, [&](const std::string& piece) {
      Emit(onEvent, events::kToolChunk, piece, Json::object());
    });
  } else {
    out.result = def->Call(call_ctx, args);
  }
  // The sink is destroyed right after the call, so call_ctx's raw pointer to it is never used by
  // offload or the hooks.
  sink.reset();

  // 7. Offload.
  if (env.opts->offload) out.result = env.opts->offload(*def, out.result);

  // 8. File-write metadata.
  if (!snapshot_path.empty() && !ResultFailed(out.result)) {
    std::string new_content = ReadFileOrEmpty(ctx, snapshot_path);
    // When the file cannot be read back (missing, unreadable, over 16 MiB, or truly empty), the
    // "content" argument stands in for the new text. is_new is true whenever the old snapshot was
    // empty, and that includes an existing empty file.
    if (new_content.empty()) new_content = tools::strArg(args, "content");
    out.meta = Json{{"kind", "file_write"},         {"tool", tool},
                    {"path", snapshot_path},       {"old_content", old_content},
                    {"new_content", new_content},  {"is_new", old_content.empty()}};
  }

  // 9. Post-tool hook.
  if (env.hooks) {
    policy::HookContext hc;
    hc.tool = tool;
    hc.args = args;
    hc.result = out.result;
    // The hook's failed flag uses ResultFailed's three prefixes, not looksLikeError.
    hc.failed = ResultFailed(out.result);
    out.post_msg = env.hooks->Dispatch(ctx, policy::kHookPostToolUse, std::move(hc)).SystemMessage;
  }
  return out;
}

// Checked execution that never throws: a collaborator that breaks down gives an empty result.
Checked ExecCheckedSafe(const core::Ctx& ctx, const std::string& tool, const Json& args, const Env& env,
                        const OnEvent& onEvent, bool stream) {
  try {
    // Arguments that are not an object become {}. Any exception yields an empty result, which
    // looksLikeError does not count as an error.
    return ExecChecked(ctx, tool, args.is_object() ? args : Json::object(), env, onEvent, stream);
  } catch (...) {
    return Checked{};
  }
}

// A tool the registry does not know is never batched. It runs alone and gets the unknown-tool
// error there.
bool IsConcurrencySafe(const Env& env, const std::string& tool) {
  auto def = env.registry ? env.registry->Get(tool) : nullptr;
  return def && def->ConcurrencySafe;
}

// The cap applies only to the copy stored in the session; the CallResult and the end event keep
// the full text.
std::string Capped(const DispatchOptions& opts, const std::string& tool, const std::string& result) {
  return opts.cap ? opts.cap(tool, result) : result;
}

Json StartData(const ToolCall& call, const std::string& id) {
  return Json{{"args", call.Args}, {"label", ToolLabel(call.Tool)}, {"call_id", id}};
}

Json EndData(const CallResult& r) {
  Json data{{"result", r.Result}, {"call_id", r.CallID}};
  if (!r.Meta.is_null()) data["meta"] = r.Meta;
  if (!r.PostMsg.empty()) data["post_msg"] = r.PostMsg;
  return data;
}

// Order: start event, preflight, MCP cache lookup, then checked execution with streaming. A
// preflight that throws counts as no refusal. Only a result that is not an error updates git and
// mutation tracking and the cache.
CallResult RunAlone(const core::Ctx& ctx, Session& session, const ToolCall& call, const Env& env,
                    const OnEvent& onEvent) {
  CallResult r;
  r.Tool = call.Tool;
  r.Args = call.Args;
  r.CallID = NextCallID();
  r.Ran = true;
  Emit(onEvent, events::kToolStart, call.Tool, StartData(call, r.CallID));

  auto def = env.registry ? env.registry->Get(call.Tool) : nullptr;
  const bool mcp = IsMCPTool(call.Tool);
  // The cache key uses the arguments as called, before any pre-tool hook changed them.
  const std::string cache_key = mcp ? ReadCacheKey(call.Tool, call.Args) : std::string();

  std::string refusal;
  if (env.opts->preflight) {
    try {
      refusal = env.opts->preflight(call.Tool, call.Args, session);
    } catch (...) {
      refusal.clear();
    }
  }
  if (!refusal.empty()) {
    r.Result = refusal;
  } else if (mcp && def && def->ReadOnly && session.MCPReadCache() != nullptr &&
             session.MCPReadCache()->count(cache_key) != 0) {
    // A cache hit returns the stored result without asking the engine, running the hooks or
    // calling the tool.
    r.Result = session.MCPReadCache()->at(cache_key);
  } else {
    Checked c = ExecCheckedSafe(ctx, call.Tool, call.Args, env, onEvent, /*stream=*/true);
    r.Result = std::move(c.result);
    r.PostMsg = std::move(c.post_msg);
    r.Meta = std::move(c.meta);
    if (!looksLikeError(r.Result)) {
      trackPostExecution(call.Tool, call.Args, session);
      if (mcp && def) {
        if (def->ReadOnly) {
          session.EnsureMCPReadCache()[cache_key] = r.Result;
        } else {
          // A successful call to a non-read-only MCP tool clears the cache's content entries.
          mcpReadCacheInvalidateContent(session);
        }
      }
    }
  }
  r.IsError = looksLikeError(r.Result);
  Emit(onEvent, events::kToolEnd, call.Tool, EndData(r));
  session.AddToolResult(call.Tool, Capped(*env.opts, call.Tool, r.Result));
  return r;
}

// A counting gate for the batch's slots.
class Slots {
 public:
  // Acquire blocks while no slot is free; Release returns a slot and wakes one waiter.
  explicit Slots(std::size_t n) : free_(n) {}
  void Acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t free_;
};

std::vector<CallResult> runParallel(const core::Ctx& ctx, Session& session, const std::vector<ToolCall>& batch,
                                    const Env& env, const OnEvent& onEvent) {
  // Call IDs are assigned up front in batch order, before any task starts.
  std::vector<CallResult> results(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    results[i].Tool = batch[i].Tool;
    results[i].Args = batch[i].Args;
    results[i].CallID = NextCallID();
    results[i].Ran = true;
  }
  std::vector<Checked> checked(batch.size());
  Slots slots(kMaxParallel);
  std::vector<std::thread> tasks;
  tasks.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // A slot is taken before each task is started, so at most kMaxParallel calls run at once.
    slots.Acquire();
    // Each task writes only its own entry of checked, so the tasks share no data that needs a
    // lock.
    auto task = [&, i] {
      checked[i] = ExecCheckedSafe(ctx, batch[i].Tool, batch[i].Args, env, onEvent, /*stream=*/false);
      slots.Release();
    };
    try {
      tasks.emplace_back(task);
    } catch (const std::system_error&) {
      // The inline run releases its own slot, so the next Acquire does not wait forever.
      task();  // no thread to be had: run this call here
    }
  }
  // All tasks are joined before checked is read.
  for (auto& t : tasks) t.join();

  for (std::size_t i = 0; i < batch.size(); ++i) {
    CallResult& r = results[i];
    r.Result = std::move(checked[i].result);
    r.PostMsg = std::move(checked[i].post_msg);
    r.Meta = std::move(checked[i].meta);
    r.IsError = looksLikeError(r.Result);
    // Events are emitted only after every call has finished, in batch order, each start followed
    // directly by its end. Tool chunks are never streamed on this path.
    Emit(onEvent, events::kToolStart, r.Tool, StartData(batch[i], r.CallID));
    Emit(onEvent, events::kToolEnd, r.Tool, EndData(r));
    session.AddToolResult(r.Tool, Capped(*env.opts, r.Tool, r.Result));
    if (!r.IsError && IsMCPTool(r.Tool)) {
      auto def = env.registry ? env.registry->Get(r.Tool) : nullptr;
      if (def && !def->ReadOnly) mcpReadCacheInvalidateContent(session);
    }
  }
  return results;
}

bool ContainsCI(const std::string& haystack, const std::string& needle) {
  return core::Contains(core::ToLower(haystack), core::ToLower(needle));
}

}  // namespace

std::string NextCallID() { return Base36(++g_call_counter); }
std::string NextAskID() { return "ask-" + std::to_string(++g_call_counter); }

std::vector<CallResult> dispatchCalls(const core::Ctx& ctx, Session& session, const std::vector<ToolCall>& calls,
                                      const OnEvent& onEvent, const DispatchOptions& opts) {
  Env env;
  env.registry = tools::RegistryFrom(ctx);
  env.engine = tools::EngineFrom(ctx);
  // A hook runner given in the options takes precedence over the one in the context.
  env.hooks = opts.hooks ? opts.hooks : ctx->ValueOr(policy::hookRunnerKey, std::shared_ptr<policy::Runner>());
  env.opts = &opts;

  std::vector<CallResult> results(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    results[i].Tool = calls[i].Tool;
    results[i].Args = calls[i].Args;
  }
  std::size_t i = 0;
  while (i < calls.size()) {
    // Cancellation is checked only between runs, so a batch that has started finishes. Results
    // after the stop keep only Tool and Args.
    if (ctx->Done()) break;
    std::size_t j = i;
    while (j < calls.size() && IsConcurrencySafe(env, calls[j].Tool)) ++j;
    // A single safe call (j - i == 1) or an unsafe call (j == i) goes to RunAlone.
    if (j - i >= 2) {
      std::vector<ToolCall> batch(calls.begin() + static_cast<std::ptrdiff_t>(i),
                                  calls.begin() + static_cast<std::ptrdiff_t>(j));
      auto batch_results = runParallel(ctx, session, batch, env, onEvent);
      for (std::size_t k = 0; k < batch_results.size(); ++k) results[i + k] = std::move(batch_results[k]);
      i = j;
    } else {
      results[i] = RunAlone(ctx, session, calls[i], env, onEvent);
      ++i;
    }
  }
  return results;
}

void trackPostExecution(const std::string& tool, const core::Json& args, Session& session) {
  if (tool == "Bash") {
    std::string c = tools::strArg(args, "command");
    // A command that both checks status and runs "git reset --hard" first confirms the pre-check,
    // then clears it below. Only the listed destructive Bash commands record a mutation.
    if (core::Contains(c, "git status") || core::Contains(c, "git rev-parse")) session.ConfirmGitPreCheck();
    for (const char* destructive : {"git reset --hard", "git clean -f", "git push --force", "git push -f ", "git push -f\t"}) {
      if (core::Contains(c, destructive)) {
        session.ClearGitPreCheck();
        session.RecordMutation();
        break;
      }
    }
    return;
  }
  // Four file tools count as mutations on every successful call, whatever their arguments.
  if (tool == "Edit" || tool == "Write" || tool == "InsertAfter" || tool == "InsertBefore") session.RecordMutation();
}

bool looksLikeError(const std::string& text) {
  std::string_view s = text;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  if (s.empty()) return false;
  // The "error" prefix is matched case-insensitively after trimming blanks, so "  ERROR: x"
  // counts. An all-blank text is never an error.
  if (s.size() >= 5 && core::ToLower(s.substr(0, 5)) == "error") return true;
  if (core::StartsWith(s, "오류") || core::StartsWith(s, "실패")) return true;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Three leading characters of 4 or 5 followed by two digits count as a status code: "404 Not
  // Found" and "500" match, while "42 apples" does not.
  return s.size() >= 3 && (s[0] == '4' || s[0] == '5') && digit(s[1]) && digit(s[2]);
}

std::string editFailureHint(const std::string& errorSignature) {
  // "old_string not found" is tested first, case-insensitively. The hint begins with two newlines
  // so it can be appended to an existing message. Any other error gets "".
  if (ContainsCI(errorSignature, "old_string not found")) {
    return "\n\n[전략 전환 가이드]\nEdit(old_string) 매칭 실패 → InsertAfter 또는 InsertBefore를 사용하세요.\n- anchor: 삽입 "
           "위치의 고유한 코드 토큰\n- content: 삽입할 코드\nEdit를 같은 방식으로 재시도하지 마세요.";
  }
  if (ContainsCI(errorSignature, "matches found")) {
    return "\n\n[전략 전환 가이드]\nEdit(old_string)이 여러 곳에 매칭됨 → 두 가지 방법:\n1. old_string에 더 많은 주변 줄을 "
           "포함하여 유일하게 만들기\n2. InsertAfter/InsertBefore에 occurrence 파라미터를 사용하기\nEdit를 같은 "
           "old_string으로 재시도하지 마세요.";
  }
  return "";
}

std::string mcpFailureHint(const std::string& tool, const std::string& errorSignature) {
  // The first hint needs both conditions: a tool whose name contains update_paragraph and that
  // specific block phrase in the error. The schema hint below applies to any tool. Neither hint
  // starts with newlines.
  if (ContainsCI(tool, "update_paragraph") && ContainsCI(errorSignature, "표·이미지 블록")) {
    return "[전략 전환] update_paragraph는 표·이미지 블록에 사용할 수 없습니다.\n표 셀 내용을 수정하려면:\n  1. "
           "read_table(table_index) — 표 인덱스(0부터)로 셀 목록과 ID 확인\n  2. update_table_cells(table_index, cells) — "
           "셀 ID와 새 텍스트 전달\nread_table 호출은 시스템에 의해 차단되지 않습니다. 즉시 호출하세요.";
  }
  if (ContainsCI(errorSignature, "Input validation error") || ContainsCI(errorSignature, "invalid_type") ||
      ContainsCI(errorSignature, "Expected array")) {
    return "[인자 형식 오류] 도구 호출 인자 형식이 서버 스키마와 맞지 않습니다.\n같은 인자로 재시도하지 마세요. 대신 "
           "다음 중 하나를 선택하세요:\n  • 배열 인자가 필요한 경우 항목 하나씩 개별 호출로 나누기\n  • "
           "read_context_window / box_get_as_markdown 등 대안 도구 사용\n  • 도구 스키마를 다시 확인한 뒤 올바른 "
           "형식으로 재구성";
  }
  return "";
}

// Keeps only the outline and describe entries. The "|" ties each match to the end of the tool name
// in ReadCacheKey's "tool|args" form. erase returns the next iterator, so the loop steps forward
// without skipping entries.
void mcpReadCacheInvalidateContent(Session& session) {
  auto* cache = session.MCPReadCache();
  if (cache == nullptr) return;
  for (auto it = cache->begin(); it != cache->end();) {
    if (core::Contains(it->first, "__read_document_outline|") || core::Contains(it->first, "__describe_document|")) {
      ++it;
    } else {
      it = cache->erase(it);
    }
  }
}

}  // namespace tavrune::agent
