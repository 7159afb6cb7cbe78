/*
 * Prints every event of an agent run as marker lines on two streams, for scripts that read the
 * output. VisibleControls makes terminal-bound text inert; PlainOutput::Std wraps the process's
 * streams with it, and NewPlainPrinter formats each event type into one block ended by kSeparator.
 * runPlain checks for an API key and dispatches to the JSON or text mode; runPlainText runs the
 * task and then follows the session's pending suggestions for a bounded number of extra rounds.
 */
#include "app/plain.h"

#include "agent/graph.h"
#include "agent/session.h"
#include "app/modes.h"
#include "config/auth.h"
#include "config/config.h"
#include "core/context.h"
#include "core/strings.h"
#include "llm/context_keys.h"
#include "platform/console.h"

namespace tavrune::app {

const char* const kSeparator = "────────────────────────────────────────────────";

std::string VisibleControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // ASCII is handled byte by byte; any byte from 0x80 up starts a multi-byte sequence measured
    // below.
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
        // U+2400 + c, and U+2421 for DEL: three bytes E2 90 xx.
        const unsigned picture = c == 0x7f ? 0x21 : c;
        out += '\xE2';
        out += '\x90';
        // Example: ESC (0x1b) gives 0x80 + 0x1b = 0x9b, so the bytes E2 90 9B; DEL gives E2 90 A1.
        out += static_cast<char>(0x80 + picture);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t len = core::MultiByteLength(text, i);
    // A length of zero means no well-formed sequence starts here: one U+FFFD replaces just this
    // byte, and the scan resumes at the next one, so one bad byte never swallows valid text after
    // it.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // C1 controls are the two-byte sequences C2 80 to C2 9F; C2 A0 (no-break space) and above pass
    // through as text.
    if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      out += core::Sprintf("<U+%04X>", static_cast<unsigned>(static_cast<unsigned char>(text[i + 1])));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

PlainOutput PlainOutput::Std() {
  const bool out_tty = platform::IsConsole(platform::StdStream::kOut);
  const bool err_tty = platform::IsConsole(platform::StdStream::kErr);
  return PlainOutput{
      [out_tty](const std::string& s) {
        // The filtered copy is built only for a terminal; otherwise text binds to the caller's
        // string and nothing is copied. Each write is flushed, so a script reading the pipe sees
        // each block at once.
        const std::string shown = out_tty ? VisibleControls(s) : std::string();
        const std::string& text = out_tty ? shown : s;
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
      },
      [err_tty](const std::string& s) {
        const std::string shown = err_tty ? VisibleControls(s) : std::string();
        const std::string& text = err_tty ? shown : s;
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
      }};
}

namespace {

std::string IndentJson(const core::Json& args) {
  // A missing or null args value prints as the word null; every line of the dump, not just the
  // first, is indented two spaces.
  std::string text = args.is_null() ? "null" : core::Dump(args, 2);
  std::string out = "  ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

std::string JoinCategories(const core::Json& data) {
  std::vector<std::string> parts;
  // Absent, non-array or non-string categories are skipped, so an event without them prints an
  // empty list after the label.
  if (data.is_object() && data.contains("categories") && data["categories"].is_array()) {
    for (const auto& c : data["categories"]) {
      if (c.is_string()) parts.push_back(c.get<std::string>());
    }
  }
  return core::Join(parts, ", ");
}

}  // namespace

agent::OnEvent NewPlainPrinter(PlainOutput output) {
  return [output = std::move(output)](const agent::Event& ev) {
    namespace e = agent::events;
    const std::string sep = kSeparator;
    // A done event with an empty message prints nothing; event types not listed here, such as
    // chunk, print nothing either.
    if (ev.Type == e::kDone) {
      if (!ev.Message.empty()) output.out("??DONE\n" + ev.Message + "\n" + sep + "\n");
    } else if (ev.Type == e::kError) {
      output.err("??ERROR: " + ev.Message + "\n");
    } else if (ev.Type == e::kStream) {
      output.out(ev.Message + "\n" + sep + "\n\n");
    } else if (ev.Type == e::kThinking) {
      // A missing round prints as round 0.
      auto round = core::GetInt(ev.Data, "round", 0);
      output.out(core::Sprintf("??LLM [round %lld]  categories: %s\n", static_cast<long long>(round),
                               JoinCategories(ev.Data).c_str()) +
                 sep + "\n");
    } else if (ev.Type == e::kToolStart) {
      core::Json args = ev.Data.is_object() && ev.Data.contains("args") ? ev.Data["args"] : core::Json();
      output.out("??TOOL: " + ev.Message + "\n" + IndentJson(args) + "\n" + sep + "\n");
    } else if (ev.Type == e::kToolEnd) {
      std::string result = core::GetString(ev.Data, "result");
      // The limit is compared with the byte size of the result, and both numbers in the notice are
      // byte counts.
      if (result.size() > kDisplayLimit) {
        // Cut on a character boundary so the console never gets half a character.
        std::string_view shown = core::TruncateUTF8(result, kDisplayLimit);
        // Example: 20000 bytes of ASCII keep 16000 and report shown=16000; a three-byte character
        // straddling byte 16000 is dropped whole, leaving 15999.
        result = core::Sprintf("[DISPLAY TRUNCATED: original=%zu chars, shown=%zu chars]\n", result.size(),
                               shown.size()) +
                 std::string(shown);
      }
      output.out(result + "\n" + sep + "\n\n");
    }
  };
}

core::Status runPlain(const std::string& task, bool json) {
  auto cfg = config::LoadConfig();
  // Only runPlain checks for a stored key; callers of RunPlainWithOpts skip this check.
  if (config::GetAPIKey(cfg.provider).empty()) {
    return core::Error("API 키가 설정되지 않았습니다. 'tvr auth' 를 실행하세요.");
  }
  return RunPlainWithOpts(task, json);
}

core::Status RunPlainWithOpts(const std::string& task, bool json) {
  if (json) return runPlainJSON(task);
  return runPlainText(task);
}

core::Status runPlainText(const std::string& task) {
  auto output = PlainOutput::Std();
  // Connection envelopes from the environment and in the task are handled by the
  // envelope layer when it is present; see EnvelopeSeam.
  if (auto handled = EnvelopeSeam(task, output); handled.has_value()) return *handled;

  agent::Session session;
  core::Ctx ctx = AgentContext();
  output.out(core::Sprintf("??TASK: %s\n\n", task.c_str()));
  agent::RunGraph(ctx, task, session, NewPlainPrinter(output));
  // Each follow-up reuses the same context and session; the loop ends at the first empty
  // suggestion, so a run makes at most kMaxAutoContinue + 1 graph runs in total.
  for (int i = 1; i <= kMaxAutoContinue; ++i) {
    std::string next = session.PopPendingSuggestion();
    if (next.empty()) break;
    output.out(core::Sprintf("\n??AUTO-CONTINUE (%d/%d): %s\n%s\n\n", i, kMaxAutoContinue, next.c_str(), kSeparator));
    agent::RunGraph(ctx, next, session, NewPlainPrinter(output));
  }
  return core::Ok();
}

}  // namespace tavrune::app
