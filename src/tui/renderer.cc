/*
 * Turns agent events into terminal output. Streamed answer text is shown dim line by line, and
 * code fences longer than 20 lines collapse to a running counter. Tool calls show as bullet lines
 * with a timer, and consecutive results of the same tool merge into one block. Errors get a
 * headline and hints, and the session ends with a time, token and cost summary. OnEvent dispatches
 * by type. A set of flags (chunkStarted_, visibleChunkWritten_, needsBlankBefore_,
 * needsLeadingNL_, pendingColorDim_) decides blank lines and colour when an answer's first visible
 * text appears; resetChunkState clears all but needsBlankBefore_ at each answer end and tool
 * start. The status line sl_ draws spinners and timers on the current line, so it is stopped and
 * cleared before anything else is printed there, and the session log and JSONL transcript record
 * the same events.
 */
#include "tui/renderer.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>

#include "core/strings.h"
#include "core/u8path.h"
#include "platform/console.h"
#include "render/controls.h"
#include "render/markdown.h"
#include "render/output_filters.h"
#include "tui/steps.h"
#include "tui/term_writer.h"

namespace tavrune::tui {

namespace {

using namespace colors;
namespace ev = agent::events;

// Used after "\r" rewrites, so a shorter line does not leave the tail of the longer one it
// overwrites.
constexpr char kErase[] = "\x1b[K";
// One threshold shared by the streamed fence collapsing and by renderText's collapsing of whole
// code blocks.
constexpr int kShownCodeLines = 20;

// A non-object, a missing key and a non-string value all give "", so callers treat each of them as
// absent.
std::string jstr(const core::Json& data, const char* key) {
  if (!data.is_object()) return "";
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The pointer points into data and is only valid while data lives; null when data is not an object
// or lacks the key.
const core::Json* jget(const core::Json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

std::string trimRightBlank(std::string_view s) { return core::TrimRight(s, " \t\r\n"); }

// Outside text made safe to print.
std::string safe(std::string_view s) { return render::ShowControls(s); }

// "file:///" and the absolute path with forward slashes, without a leading slash.
std::string fileURL(std::string_view absPath) {
  std::string p(absPath);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  return "file:///" + p;
}

std::string hyperlink(std::string_view target, std::string_view text) {
  // An OSC 8 hyperlink: the target goes between "]8;;" and the string terminator, and the empty
  // second link ends it.
  return "\x1b]8;;" + std::string(target) + "\x1b\\" + std::string(text) + "\x1b]8;;\x1b\\";
}

// Process-wide and atomic, so every renderer draws from one count and the thinking labels rotate
// across turns.
std::atomic<std::uint64_t> g_thinkingCounter{0};

}  // namespace

std::string ThinkingLabel(std::uint64_t n) {
  static const char* kLabels[] = {"코드 분석 중...", "구조 파악 중...", "계획 수립 중...", "요청 분석 중..."};
  // The counter is pre-incremented, so the first thinking event gets index 1, not 0.
  return kLabels[n % 4];
}

// Adds up counts when every result is digits followed by " lines" or " items". For example {"12
// lines", "30 lines"} gives "42 lines". Any other shape returns the first result unchanged.
std::string coalesceSummary(const std::string&, const std::vector<std::string>& results) {
  if (results.empty()) return "";
  if (results.size() == 1) return results[0];
  std::int64_t sum = 0;
  std::string unit;
  for (const auto& r : results) {
    std::size_t digits = 0;
    while (digits < r.size() && r[digits] >= '0' && r[digits] <= '9') ++digits;
    std::string_view rest = std::string_view(r).substr(digits);
    // Allowing at most 15 digits keeps each value, and the sum of many, well inside the 64-bit
    // total.
    if (digits == 0 || digits > 15 || (rest != " lines" && rest != " items")) return results[0];
    sum += std::stoll(r.substr(0, digits));
    unit = std::string(rest);
  }
  return std::to_string(sum) + unit;
}

std::vector<std::string> errorBodyLines(std::string_view body, std::string_view header, int maxLines, int maxRunes) {
  std::vector<std::string> out;
  std::string_view b = core::TrimSpace(body);
  if (b.empty()) return out;
  std::string head(header);
  // The header may arrive cut with an ellipsis; dropping it lets the prefix test below match body
  // lines that repeat the full header.
  if (core::EndsWith(head, "…")) head.resize(head.size() - std::string_view("…").size());
  for (const auto& raw : core::Split(b, "\n")) {
    // The limit is checked before a line is added, so skipped blank or header-repeating lines do
    // not count toward maxLines.
    if (static_cast<int>(out.size()) >= maxLines) break;
    std::string line = core::TrimRight(raw, " \t");
    if (line.empty() || (!head.empty() && core::StartsWith(line, head))) continue;
    // Keeps maxRunes in all: with 160, a 200-rune line becomes 159 runes plus "…".
    if (runeCount(line) > static_cast<std::size_t>(maxRunes)) line = runePrefix(line, maxRunes - 1) + "…";
    out.push_back(std::move(line));
  }
  return out;
}

std::string WarmingLabel(const std::string& state, const std::string& phase, const std::string& role) {
  // Any state other than these three gives "", which onWarming ignores; for booting, the phase is
  // checked before the role.
  if (state == "ready") return "응답 준비 중…";
  if (state == "waiting_for_server") return "AI 서버 상태를 확인하고 있습니다…";
  if (state != "booting_runtime") return "";
  if (phase == "mid") return "AI 서버 시작 중 — 거의 다 준비됐습니다";
  if (phase == "late") return "AI 서버 시작 중 — 잠시만 더 기다려주세요";
  if (phase == "overdue") return "AI 서버 시작 중 — 예상보다 오래 걸리고 있습니다";
  if (role == "main") return "메인 AI 서버를 시작하고 있습니다 — 시간이 다소 걸릴 수 있습니다";
  if (role == "backup") return "절전 상태의 AI 서버를 시작하고 있습니다 — 보통 5분 이내";
  return "AI 서버를 시작하고 있습니다 — 보통 5분 이내";
}

CLIRenderer::CLIRenderer(const std::string& prompt, RendererOptions options) : opts_(std::move(options)) {
  if (opts_.out) {
    out_ = opts_.out;
  } else {
    // The writer is fetched once here, so a later setTermOut does not change where this renderer
    // prints.
    auto writer = getTermOut();
    out_ = [writer](std::string_view s) { writer->Write(s); };
  }
  errOut_ = opts_.err ? opts_.err : [](std::string_view s) {
    (void)platform::WriteStd(platform::StdStream::kErr, s);
  };
  width_ = opts_.width ? opts_.width : [] { return termWidth(); };
  ticker_ = opts_.ticker ? opts_.ticker : Ticker::Real();
  if (opts_.cwd.empty()) opts_.cwd = currentDir();
  startTime_ = now();
  sl_ = std::make_unique<StatusLine>(StatusOutput{out_, width_}, ticker_, opts_.verbose);
  if (!opts_.no_logs) {
    const LogPlace place = opts_.place ? *opts_.place : CurrentLogPlace();
    sessLog_ = NewSessionLog(prompt, place, opts_.wall_now);
    transcript_ = NewJSONLTranscript(prompt, place, opts_.wall_now);
  }
  transcript_.write({{"type", "user_message"}, {"content", prompt}});
}

CLIRenderer::~CLIRenderer() { close(); }

// The closed_ flag makes a second call, such as the destructor's after an explicit close, do
// nothing.
void CLIRenderer::close() {
  if (closed_) return;
  closed_ = true;
  sl_->StopThinking();
  sl_->StopToolTimer();
  sessLog_.Close();
  transcript_.Close();
}

void CLIRenderer::print(std::string_view text) {
  if (!text.empty()) out_(text);
}

void CLIRenderer::clearStatus() {
  // Only an active status line is erased, so calling this when nothing is drawn prints nothing.
  if (sl_->Active()) {
    print("\r\x1b[K");
    sl_->Clear();
  }
}

void CLIRenderer::endThinking() {
  // Resetting the start time keeps a second call from adding the same thinking span twice.
  if (thinkingAt_) {
    thoughtTotal_ += now() - *thinkingAt_;
    thinkingAt_.reset();
  }
}

void CLIRenderer::resetChunkState() {
  chunkStarted_ = needsLeadingNL_ = visibleChunkWritten_ = pendingColorDim_ = false;
  lineBuf_.clear();
  codeFence_ = CodeFence{};
}

void CLIRenderer::OnEvent(const agent::Event& e) { OnEvent(e.Type, e.Message, e.Data); }

void CLIRenderer::OnEvent(const std::string& type, const std::string& message, const core::Json& data) {
  // Types not listed here are ignored.
  if (type == ev::kThinking) {
    onThinking();
  } else if (type == ev::kChunk) {
    onChunk(message);
  } else if (type == ev::kTokenDelta) {
    // Only a positive integer estimate updates the subtext, for example "~120 tok".
    if (const auto* est = jget(data, "output_tokens_est"); est && est->is_number_integer() && est->get<std::int64_t>() > 0) {
      sl_->SetSubtext(core::Sprintf("~%lld tok", static_cast<long long>(est->get<std::int64_t>())));
    }
  } else if (type == ev::kLLMWarming) {
    onWarming(data);
  } else if (type == ev::kStream) {
    onStream(message, data);
  } else if (type == ev::kToolStart) {
    onToolStart(message, data);
  } else if (type == ev::kToolChunk) {
    std::string t = trimmed(message);
    if (!t.empty()) sl_->SetSubtext(safe(t));
  } else if (type == ev::kAskUser) {
    onAskUser();
  } else if (type == ev::kToolEnd) {
    onToolEnd(message, data);
  } else if (type == ev::kError) {
    onError(message, data);
  } else if (type == ev::kDone) {
    onDone();
  }
}

// --- thinking and streamed text ---

void CLIRenderer::onThinking() {
  // Pending tool blocks are printed before the status line is cleared and the spinner restarts, so
  // they appear above it.
  sl_->StopToolTimer();
  sl_->StopThinking();
  sl_->StartTitleSpin("생각 중");
  flushCoalesce();
  clearStatus();
  thinkingAt_ = now();
  const std::uint64_t n = ++g_thinkingCounter;
  sl_->startPrimary(ThinkingLabel(n), "thinking", std::chrono::milliseconds(50));
}

void CLIRenderer::onWarming(const core::Json& data) {
  std::string label = WarmingLabel(jstr(data, "state"), jstr(data, "phase"), jstr(data, "role"));
  if (label.empty()) return;
  sl_->UpdatePrimaryLabel(label);
  sl_->UpdateTitleLabel(label);
}

void CLIRenderer::onChunk(const std::string& piece) {
  // Only the first chunk of an answer sets these. A leading newline is needed only when no blank
  // line is already pending, and dim starts with the first visible text.
  if (!chunkStarted_) {
    chunkStarted_ = true;
    endThinking();
    needsLeadingNL_ = !needsBlankBefore_;
    pendingColorDim_ = true;
  }
  writeChunkFiltered(piece);
}

// The stream buffer may hold a tail back; only what it releases is shown.
void CLIRenderer::writeChunkFiltered(const std::string& piece) { writeVisible(streamBuf_.Feed(piece)); }

void CLIRenderer::writeVisible(const std::string& text) {
  if (text.empty()) return;
  // The first visible text stops the spinner and erases the status line before printing. onChunk
  // sets needsLeadingNL_ as the opposite of needsBlankBefore_, so only one of these separators is
  // normally printed.
  if (!visibleChunkWritten_) {
    visibleChunkWritten_ = true;
    sl_->StopThinking();
    clearStatus();
    if (needsBlankBefore_) {
      print("\n");
      needsBlankBefore_ = false;
    }
    if (needsLeadingNL_) {
      print("\n");
      needsLeadingNL_ = false;
    }
    if (pendingColorDim_) {
      print(kDim);
      pendingColorDim_ = false;
    }
  }
  lineBuf_ += text;
  // Recorded so onStream knows whether the answer's last shown line still needs a newline.
  visibleEndsLine_ = text.back() == '\n';
  flushCompleteLines();
}

void CLIRenderer::flushCompleteLines() {
  // Only text through the last newline is styled now; the partial line waits in lineBuf_ for more
  // text or for flushLineBuf.
  const std::size_t last = lineBuf_.rfind('\n');
  if (last == std::string::npos) return;
  const std::string complete = lineBuf_.substr(0, last + 1);
  lineBuf_.erase(0, last + 1);
  // Each line is styled on its own, so that what is shown does not depend on how the
  // answer was cut into pieces.
  std::string out;
  auto emit = [&](std::string_view line) { out += render::ApplyInlineStream(line, kDim); };
  auto flush = [&] {
    print(out);
    out.clear();
  };
  std::size_t start = 0;
  while (start < complete.size()) {
    const std::size_t nl = complete.find('\n', start);
    // Every line here ends with '\n', because complete stops right after a newline.
    const std::string_view line = std::string_view(complete).substr(start, nl - start + 1);
    start = nl + 1;
    const std::string t = trimmed(line);
    // A fence line opens or closes a block. When a block of more than 20 lines closes, the counter
    // line is finished with a newline and dim is restored. For example, a 25-line block shows 20
    // lines, then a counter that runs from 21 to 25 in place.
    if (t.size() > 2 && core::StartsWith(t, "```")) {
      if (codeFence_.inside) {
        if (codeFence_.lines > kShownCodeLines) {
          // Lines gathered so far are printed first, so the counter cannot appear before them.
          flush();
          print(std::string("\r  ") + kDim + "... (" + safe(codeFence_.lang) + " " + std::to_string(codeFence_.lines) +
                "줄)" + kReset + "\n" + kDim);
        }
        codeFence_ = CodeFence{};
      } else {
        codeFence_.inside = true;
        codeFence_.lang = trimmed(std::string_view(t).substr(3));
        if (codeFence_.lang.empty()) codeFence_.lang = "코드";
        codeFence_.lines = codeFence_.shown = 0;
      }
      emit(line);
      continue;
    }
    if (codeFence_.inside) {
      ++codeFence_.lines;
      if (codeFence_.lines <= kShownCodeLines) {
        ++codeFence_.shown;
        emit(line);
      } else {
        flush();
        print(std::string("\r  ") + kDim + "... (" + safe(codeFence_.lang) + " " + std::to_string(codeFence_.lines) +
              "줄) " + StatusLine::kFrames[codeFence_.lines % 10] + kReset + kErase);
      }
      continue;
    }
    emit(line);
  }
  flush();
}

void CLIRenderer::flushLineBuf() {
  // Prints the unfinished last line without adding a newline.
  if (lineBuf_.empty()) return;
  print(render::ApplyInlineStream(lineBuf_, kDim));
  lineBuf_.clear();
}

void CLIRenderer::flushStreamBuf() {
  // The held-back tail continues the text already shown: only trailing blanks go, the
  // line break in front of it stays.
  const std::string pending = streamBuf_.Pending();
  std::string rest = streamBuf_.Flush();
  // Any blank run at the front of the held tail is put back before the flushed text, and
  // trimRightBlank then removes only the trailing blanks.
  if (!rest.empty()) rest = pending.substr(0, std::min(pending.find_first_not_of(" \t\r\n"), pending.size())) + rest;
  writeVisible(trimRightBlank(rest));
}

// Handles the end of one model response. It counts tokens, falling back to 1 per response when no
// count comes, and adds usage and cost to the session totals. It logs the response, then finishes
// the streamed text or, when no chunks came, treats the message as plan text.
void CLIRenderer::onStream(const std::string& message, const core::Json& data) {
  sl_->StopThinking();
  endThinking();
  const auto* tokens = jget(data, "tokens");
  if (tokens && tokens->is_number_integer() && tokens->get<std::int64_t>() > 0) {
    totalTokens_ += tokens->get<std::int64_t>();
  } else {
    totalTokens_ += 1;
  }
  if (const auto* usage = jget(data, "usage"); usage && usage->is_object()) {
    const auto u = usage->get<llm::Usage>();
    sessionUsage_.InputTokens += u.InputTokens;
    sessionUsage_.OutputTokens += u.OutputTokens;
    sessionUsage_.CacheReadTokens += u.CacheReadTokens;
    sessionUsage_.CacheCreateTokens += u.CacheCreateTokens;
    // Keeps the first model name reported.
    if (sessionUsage_.Model.empty()) sessionUsage_.Model = u.Model;
  }
  if (const auto* cost = jget(data, "cost_estimate"); cost && cost->is_number()) sessionCost_ += cost->get<double>();

  ++llmRound_;
  sessLog_.LogLLMResponse(llmRound_, message);
  transcript_.LogAssistant(llmRound_, message,
                           TranscriptUsage{sessionUsage_.InputTokens, sessionUsage_.OutputTokens,
                                           sessionUsage_.CacheReadTokens, sessionUsage_.CacheCreateTokens, sessionCost_});

  // These are read before resetChunkState clears the flags they come from.
  const bool hadChunks = chunkStarted_;
  flushStreamBuf();
  flushLineBuf();
  const bool wroteVisible = visibleChunkWritten_;
  const bool visibleEndsLine = visibleEndsLine_;
  resetChunkState();
  streamBuf_.Reset();

  if (!hadChunks) {
    std::string text = render::StripLargeCodeBlocks(render::StripToolCallFences(message));
    // Only the first non-empty chunkless response is printed as the plan; later ones wait in
    // textBuf_ for flushText.
    if (planShown_ || text.empty()) {
      textBuf_ += text;
    } else {
      sl_->StopThinking();
      clearStatus();
      printPlan(text);
      planShown_ = true;
      sl_->startPrimary("응답 작성 중", "writing", std::chrono::milliseconds(0));
      needsBlankBefore_ = true;
    }
    return;
  }
  if (wroteVisible) {
    print(kReset);
    // The shown text loses its trailing blank lines: end its last line whatever the answer
    // ended with, so that nothing drawn next lands on it.
    if (!visibleEndsLine) print("\n");
    if (!planShown_) {
      planShown_ = true;
      sl_->startPrimary("응답 작성 중", "writing", std::chrono::milliseconds(0));
    }
    needsBlankBefore_ = true;
  }
}

void CLIRenderer::printPlan(const std::string& text) {
  // Nothing is printed for text that renders empty, which leaves needsBlankBefore_ as it was.
  const std::string r = renderText(text);
  if (r.empty()) return;
  if (needsBlankBefore_) {
    print("\n");
    needsBlankBefore_ = false;
    print(std::string(kDim) + r + kReset + "\n");
  } else {
    print(std::string("\n") + kDim + r + kReset + "\n");
  }
}

void CLIRenderer::flushText() {
  std::string text = std::move(textBuf_);
  textBuf_.clear();
  const std::string r = renderText(render::StripToolCallFences(text));
  if (r.empty()) return;
  // A pending blank line is printed once. Otherwise a newline separates the text, unless the
  // status line's kind is "thinking".
  if (needsBlankBefore_) {
    print("\n");
    needsBlankBefore_ = false;
  } else if (sl_->Kind() != "thinking") {
    print("\n");
  }
  print(r);
  if (!core::EndsWith(r, "\n")) print("\n");
}

std::string CLIRenderer::renderText(const std::string& input) {
  // Fenced JSON tool calls are replaced by a newline before rendering.
  static const RE2 toolBlock(R"(```(?:json)?\s*\{\s*"tool"(?s:.*?)```)");
  std::string text = input;
  RE2::GlobalReplace(&text, toolBlock, "\n");
  if (!opts_.verbose) {
    // Outside verbose mode, a code block of more than 20 lines becomes a fence holding only its
    // language and line count; for example, a 30-line python block becomes "```python", "(python
    // 30…)" and "```". Trailing newlines are removed before counting, so a body of "a\nb\n" counts
    // 2 lines.
    static const RE2 codeBlock(R"(```(\w*)\n((?s:.*?))```)");
    std::string out;
    re2::StringPiece all(text);
    std::size_t pos = 0;
    re2::StringPiece m[3];
    while (pos <= text.size() && codeBlock.Match(all, pos, text.size(), RE2::UNANCHORED, m, 3)) {
      const std::size_t start = static_cast<std::size_t>(m[0].data() - text.data());
      out.append(text, pos, start - pos);
      std::string body(m[2].data(), m[2].size());
      while (!body.empty() && body.back() == '\n') body.pop_back();
      const int lines = body.empty() ? 0 : static_cast<int>(std::count(body.begin(), body.end(), '\n')) + 1;
      const std::string lang(m[1].data(), m[1].size());
      if (lines > kShownCodeLines) {
        out += "```" + lang + "\n(" + (lang.empty() ? std::string("코드") : lang) + " " + std::to_string(lines) +
               "줄)\n```";
      } else {
        out.append(m[0].data(), m[0].size());
      }
      pos = start + m[0].size();
    }
    out.append(text, std::min(pos, text.size()), std::string::npos);
    text = std::move(out);
  }
  std::string_view t = core::TrimSpace(text);
  if (t.empty()) return "";
  return render::RenderMarkdown(t, width());
}

// --- tools ---

void CLIRenderer::onToolStart(const std::string& name, const core::Json& data) {
  sl_->StopThinking();
  endThinking();
  sl_->StopToolTimer();
  resetChunkState();
  clearStatus();
  flushText();
  std::string id = jstr(data, "call_id");
  // Without a call_id the tool name is the key, so two such calls of one tool share one entry.
  if (id.empty()) id = name;
  core::Json args = data.is_object() && data.contains("args") && data["args"].is_object() ? data["args"] : core::Json();
  activeTools_[id] = ToolState{name, args, now()};
  sessLog_.LogToolCall(name, args.is_null() ? core::Json::object() : args);
  transcript_.write({{"type", "tool_call"}, {"tool", name}, {"args", args}, {"decision", ""}});

  // Fits the call to width minus 3 columns, leaving room for the bullet and the space after it.
  const std::string line = core::FitColumns(safe(name + "(" + formatToolArgs(name, args, width() / 2) + ")"), width() - 3);
  const char* colour = isChangingTool(name) ? kGreen : kLight;
  std::string label = jstr(data, "label");
  if (label.empty()) label = extractStepInfo(name, args);
  sl_->UpdateTitleLabel(safe(label));
  print(std::string("\r") + colour + "●" + kReset + " " + line + kErase);
  sl_->MarkActive("running");
  sl_->StartToolTimer(colour, line);
}

void CLIRenderer::PauseForInput() {
  sl_->StopToolTimer();
  clearStatus();
}

void CLIRenderer::onAskUser() {
  sl_->StopToolTimer();
  clearStatus();
  if (activeTools_.empty()) return;
  // Shows the first entry of activeTools_ as the call waiting for confirmation.
  const auto& t = activeTools_.begin()->second;
  const char* colour = isChangingTool(t.name) ? kGreen : kLight;
  print(std::string("\r") + colour + "●" + kReset + " " + safe(t.name + "(" + formatToolArgs(t.name, t.args, width() / 2) + ")") +
        "  " + kDim + "⏎ 확인 대기" + kReset + kErase + "\n");
}

void CLIRenderer::onToolEnd(const std::string& eventName, const core::Json& data) {
  sl_->StopToolTimer();
  std::string id = jstr(data, "call_id");
  if (id.empty()) id = eventName;
  // A result with no matching start keeps the event name and the current time, so its duration is
  // 0.
  ToolState state{eventName, core::Json(), now()};
  if (auto it = activeTools_.find(id); it != activeTools_.end()) {
    state = std::move(it->second);
    activeTools_.erase(it);
  }
  const std::string name = state.name.empty() ? eventName : state.name;
  const std::string result = jstr(data, "result");
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(now() - state.startedAt);

  sessLog_.LogToolResult(result);
  transcript_.write({{"type", "tool_result"},
                     {"tool", name},
                     {"result", result},
                     {"failed", core::StartsWith(result, "Error")},
                     {"duration_ms", duration.count()}});

  if (name == "Write" || name == "Edit") {
    std::string path = jstr(state.args, "path");
    if (path.empty()) path = jstr(state.args, "file_path");
    if (!path.empty()) writtenFiles_.push_back(path);
  }

  // File writes print their own block at once, without merging. Earlier merged blocks are flushed
  // first so they appear above it.
  if (const auto* meta = jget(data, "meta"); meta && meta->is_object() && jstr(*meta, "kind") == "file_write") {
    clearStatus();
    flushCoalesce();
    needsBlankBefore_ = false;
    print(fileWriteBlockText(*meta, opts_.cwd, width()));
    if (std::string post = jstr(data, "post_msg"); !post.empty()) print(lintBlockText(post));
    needsBlankBefore_ = true;
    return;
  }

  const std::string argText = formatToolArgs(name, state.args, width() / 2);
  const auto [summary, failed] = shortResultSingle(name, result);
  // A result of the same tool as the last group joins that group; a different tool flushes it
  // first. Since this is the only push in this file and it follows a flush, the buffer holds at
  // most one group.
  if (!coalesceBuf_.empty() && coalesceBuf_.back().name == name) {
    auto& g = coalesceBuf_.back();
    g.args.push_back(argText);
    g.results.push_back(summary);
    g.rawResults.push_back(result);
    g.failed = g.failed || failed;
    return;
  }
  flushCoalesce();
  coalesceBuf_.push_back(CoalescedTool{name, {argText}, {summary}, {result}, failed});
}

void CLIRenderer::printToolBlock(const char* colour, const std::string& name, const std::string& args,
                                 const std::string& summary) {
  print(std::string(colour) + "●" + kReset + " " + safe(name + "(" + args + ")") + "\n" + "  " + kGray + "⎿" + kReset +
        "  " + safe(summary) + "\n");
}

void CLIRenderer::flushCoalesce() {
  if (coalesceBuf_.empty()) return;
  clearStatus();
  if (needsBlankBefore_) {
    print("\n");
    needsBlankBefore_ = false;
  }
  for (const auto& g : coalesceBuf_) {
    std::vector<std::string> args;
    for (const auto& a : g.args) {
      // Only adjacent duplicates are dropped: Read(a), Read(a), Read(b) shows "a, b".
      if (args.empty() || args.back() != a) args.push_back(a);
    }
    const std::string summary = coalesceSummary(g.name, g.results);
    const char* colour = g.failed ? kError : (isChangingTool(g.name) ? kGreen : kLight);
    if (g.failed) hadFailure_ = true;
    printToolBlock(colour, g.name, core::Join(args, ", "), summary);
    if (g.failed) {
      std::string last;
      for (auto it = g.rawResults.rbegin(); it != g.rawResults.rend(); ++it) {
        if (!core::TrimSpace(*it).empty()) {
          last = *it;
          break;
        }
      }
      // A failed group adds up to two lines of its last non-blank raw result, each at most 160
      // runes, skipping lines that repeat the summary.
      for (const auto& l : errorBodyLines(last, summary, 2, 160)) print(std::string("  ") + kDim + safe(l) + kReset + "\n");
    }
  }
  coalesceBuf_.clear();
  needsBlankBefore_ = true;
}

// --- errors and the end ---

void CLIRenderer::printLogLink() {
  // Without a session log, for example with no_logs set, nothing is printed.
  const std::string& path = sessLog_.Path();
  if (path.empty()) return;
  const std::string shown = safe(path);
  print("\n" + hyperlink(fileURL(shown), shown) + "\n\n");
}

void CLIRenderer::onError(const std::string& message, const core::Json& data) {
  sl_->StopTitleSpin("error");
  // Nothing may draw over the explanation while it is printed.
  sl_->StopThinking();
  sl_->StopToolTimer();
  clearStatus();
  flushText();
  // These markers print a dim note and return without logging an error.
  if (message == "repetition_detected") {
    hadRepetition_ = true;
    print(std::string("\n") + kDim + "(반복 감지 — 출력 중단)" + kReset + "\n");
    return;
  }
  if (message == "code_block_aborted") {
    print(std::string("\n") + kDim + "(코드가 길어져 편집 모드에서 이어서 작성합니다)" + kReset + "\n");
    return;
  }
  // An answer the loop cut for its length is a marker too, not an error of the request.
  if (message == "stream_interrupted" || message == "answer_too_long") {
    print(std::string("\n") + kDim + "(출력 중단)" + kReset + "\n");
    return;
  }
  sessLog_.LogError(message);
  transcript_.write({{"type", "error"}, {"message", message}});
  std::string kind = jstr(data, "kind");
  if (kind.empty()) kind = "unknown";
  struct Explained {
    const char* kind;
    const char* headline;
    std::vector<const char*> hint;
  };
  static const Explained kKinds[] = {
      {"network", "오류: 서버 연결 실패", {"  네트워크 연결을 확인하거나, 서버 상태를 확인해주세요."}},
      {"timeout",
       "오류: 서버 응답 시간 초과",
       {"  서버가 응답하지 않습니다. 잠시 후 다시 시도하거나,", "  'tvr auth'로 서버 연결 상태를 확인해주세요."}},
      {"overloaded", "오류: 서버 과부하", {"  서버가 일시적으로 바쁩니다. 잠시 후 다시 시도해주세요."}},
      {"rate_limit", "오류: 요청 한도 초과", {"  잠시 후 다시 시도해주세요."}},
      {"server_error", "오류: 서버 내부 오류", {"  서버에 문제가 발생했습니다. 잠시 후 다시 시도해주세요."}},
      {"unauthorized", "오류: 인증 만료", {"  API 키가 만료되었거나 유효하지 않습니다.", "  'tvr auth'로 다시 로그인해주세요."}},
  };
  const Explained* found = nullptr;
  for (const auto& k : kKinds) {
    // Kinds are unique, so at most one entry matches.
    if (kind == k.kind) found = &k;
  }
  if (found) {
    // The headline goes to the error stream, while the hint goes through the normal output.
    errOut_(std::string(kError) + found->headline + kReset + "\n");
    std::string hint = kDim;
    for (const char* line : found->hint) hint += std::string(line) + "\n";
    print(hint + kReset);
  } else {
    errOut_(std::string(kError) + "오류: " + safe(message) + kReset + "\n");
  }
  printLogLink();
}

void CLIRenderer::onDone() {
  sl_->StopThinking();
  endThinking();
  sl_->StopTitleSpin("done");
  const std::int64_t sumTokens = sessionUsage_.InputTokens + sessionUsage_.OutputTokens;
  // The session end is logged before any output, from the totals gathered so far.
  transcript_.LogSessionEnd(llmRound_, sumTokens, hadFailure_, sessionUsage_.Model, hadRepetition_, sessionCost_);
  flushCoalesce();
  clearStatus();
  flushText();

  if (!writtenFiles_.empty()) {
    print("\n");
    std::set<std::string> seen;
    for (const auto& p : writtenFiles_) {
      std::filesystem::path fp = core::U8Path(p);
      // Relative paths are resolved against cwd and normalized with forward slashes, so one file
      // written by both Write and Edit is listed once.
      if (fp.is_relative() && !opts_.cwd.empty()) fp = core::U8Path(opts_.cwd) / fp;
      std::string abs = core::PathText(fp.lexically_normal());
      for (char& c : abs) {
        if (c == '\\') c = '/';
      }
      if (!seen.insert(abs).second) continue;
      const std::string shown = safe(displayPath(abs, opts_.cwd));
      print(std::string(kDim) + "📄 " + kReset + hyperlink(fileURL(safe(abs)), shown) + "\n");
    }
    writtenFiles_.clear();
  }

  const auto elapsed = std::chrono::duration<double>(now() - startTime_);
  std::vector<std::string> parts{fmtDuration(elapsed)};
  // Reported usage is preferred; the per-response stream count is used only when usage sums to
  // zero.
  const std::int64_t tokens = sumTokens > 0 ? sumTokens : totalTokens_;
  if (tokens > 0) parts.push_back(fmtTokens(tokens));
  if (sessionCost_ > 0) parts.push_back(fmtCost(sessionCost_));
  const std::string summary = "✓ " + core::Join(parts, " · ");
  const int w = width();
  // Right-aligns the summary: at width 80 with a 20-rune summary the pad is 58, and it never drops
  // below 1.
  const int pad = std::max(1, w - static_cast<int>(runeCount(summary)) - 2);
  std::string rule;
  for (int i = 0; i < w - 2; ++i) rule += "─";
  print("\n" + std::string(static_cast<std::size_t>(pad), ' ') + kGray + summary + kReset + "\n" + "\n" + kSep + rule +
        kReset + "\n\n");
  // The log link is repeated at the end only when a tool failed.
  if (hadFailure_) printLogLink();
}

}  // namespace tavrune::tui
