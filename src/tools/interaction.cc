/*
 * Implements AskUserQuestion, the two plan-mode tools and ToolSearch. Each one takes what it needs
 * from the call context: the input function, the permission engine or the tool registry. When that
 * value is missing, the tool returns an "Error: ..." string instead of failing. AskUserQuestion
 * turns its arguments into askQuestion values and puts each one to the input function in turn.
 * ToolSearch renders each tool it finds through a one-tool registry, so its text matches the
 * registry's own documentation. BindInteractionTools registers the four handlers under their
 * built-in names and then binds the task tools.
 */
#include "tools/interaction.h"

#include <algorithm>
#include <memory>

#include "core/json.h"
#include "core/strings.h"
#include "tools/args.h"
#include "tools/builtins.h"
#include "tools/context_keys.h"
#include "tools/registry.h"
#include "tools/tasks.h"

namespace tavrune::tools {

namespace {

// Missing or wrongly typed fields keep their defaults. Options keep only string elements, so
// ["Go", 3, "C++"] yields Go and C++.
askQuestion QuestionFromObject(const core::Json& obj) {
  askQuestion q;
  q.question = strArg(obj, "question");
  q.header = strArg(obj, "header");
  if (auto it = obj.find("options"); it != obj.end() && it->is_array()) {
    for (const auto& option : *it) {
      if (option.is_string()) q.options.push_back(option.get<std::string>());
    }
  }
  q.multiSelect = boolArg(obj, "multiSelect");
  return q;
}

// Elements that are not objects, such as a bare string inside the array, are dropped without an
// error.
std::vector<askQuestion> QuestionsFromArray(const core::Json& array) {
  std::vector<askQuestion> out;
  for (const auto& element : array) {
    if (element.is_object()) out.push_back(QuestionFromObject(element));
  }
  return out;
}

// White-space separated words.
std::vector<std::string> Fields(const std::string& s) {
  std::vector<std::string> out;
  std::string word;
  for (char c : s) {
    // Runs of these six characters produce no empty words, so "file  edit" gives two words.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Exactly the registry documentation block of one tool.
std::string DocBlock(const ToolDef& tool) {
  // ToolSearchTest builds its expected text the same way, so the two outputs compare byte for
  // byte.
  Registry one;
  one.Add(tool);
  return one.BuildDocs();
}

}  // namespace

std::vector<askQuestion> ParseQuestions(const Args& args) {
  if (!args.is_object()) return {};
  auto it = args.find("questions");
  if (it == args.end()) return {};
  const core::Json& value = *it;
  if (value.is_array()) return QuestionsFromArray(value);
  if (value.is_object()) return {QuestionFromObject(value)};
  // A string is tried as JSON text. Text that fails to parse, or parses to anything other than an
  // array or object, yields no questions, so askUserQuestion falls back to prompt or question.
  if (value.is_string()) {
    auto parsed = core::ParseJson(value.get<std::string>());
    if (parsed && parsed->is_array()) return QuestionsFromArray(*parsed);
    if (parsed && parsed->is_object()) return {QuestionFromObject(*parsed)};
  }
  return {};
}

std::string askUserQuestion(const core::Ctx& ctx, const Args& args) {
  const InputFunc* input = InputFrom(ctx);
  // The tests show that an empty InputFunc placed in the context also ends here, before any
  // argument is read.
  if (input == nullptr) return kNoUserInput;

  std::vector<askQuestion> questions = ParseQuestions(args);
  // Fallback order is prompt, then question. The result is one question with no header, no options
  // and multiSelect false.
  if (questions.empty()) {
    std::string text = strArg(args, "prompt");
    if (text.empty()) text = strArg(args, "question");
    if (text.empty()) return "Error: questions is required";
    questions.push_back(askQuestion{text, "", {}, false});
  }

  std::vector<std::string> answers;
  for (const auto& q : questions) {
    AskRequest req;
    // A header is put on its own line above the question text, e.g. "설정\n포트?".
    req.Question = q.header.empty() ? q.question : q.header + "\n" + q.question;
    req.Options = q.options;
    auto answer = (*input)(ctx, req);
    // A failed answer becomes "Error: <message>" for that question only; the remaining questions
    // are still asked.
    answers.push_back(answer.ok() ? answer->Value : "Error: " + answer.error().message());
  }
  // One answer is returned bare. Several are numbered from 1 and the final newline is trimmed,
  // e.g. "Q1: 8080\nQ2: localhost".
  if (answers.size() == 1) return answers.front();
  std::string out;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    out += core::Sprintf("Q%zu: %s\n", i + 1, answers[i].c_str());
  }
  return std::string(core::TrimSpace(out));
}

std::string enterPlanMode(const core::Ctx& ctx, const Args&) {
  auto engine = EngineFrom(ctx);
  if (!engine) return "Error: permission engine not available in this context";
  // Set whatever the current mode is; the earlier mode is not remembered.
  engine->SetMode(policy::Mode::kPlan);
  return kPlanModeEnabled;
}

std::string exitPlanMode(const core::Ctx& ctx, const Args& args) {
  auto engine = EngineFrom(ctx);
  if (!engine) return "Error: permission engine not available in this context";
  // Leaving plan mode never widens what the run was started with: a sandboxed run goes
  // back to the sandbox, every other run to the default mode.
  engine->SetMode(ModeFrom(ctx) == policy::Mode::kSandbox ? policy::Mode::kSandbox : policy::Mode::kDefault);
  std::string plan = strArg(args, "plan");
  // The plan is echoed under a heading after the exit notice.
  if (!plan.empty()) return "Plan mode exited.\n\n## Implementation Plan\n\n" + plan;
  return kPlanModeExited;
}

std::string toolSearch(const core::Ctx& ctx, const Args& args) {
  const std::string query = strArg(args, "query");
  if (query.empty()) return "Error: query is required";
  // Clamped further down to the range 1 to 20.
  const std::int64_t max_results = intArg(args, "max_results", 5);
  auto registry = RegistryFrom(ctx);
  if (!registry) return "Error: tool registry not available";

  // In exact lookup, names are split at commas and trimmed, and empty names are skipped.
  // "select:Read, Nope" gives Read's block followed by a not-found block. "select:" alone gives
  // the no-tools message.
  if (core::StartsWith(query, "select:")) {
    std::string out;
    for (const auto& part : core::Split(query.substr(7), ",")) {
      std::string name(core::TrimSpace(part));
      if (name.empty()) continue;
      if (auto tool = registry->Get(name)) {
        out += DocBlock(*tool);
      } else {
        out += "## " + name + "\nNot found in registry.\n\n";
      }
    }
    return out.empty() ? "No tools found matching the query." : out;
  }

  const std::vector<std::string> words = Fields(core::ToLower(query));
  std::string required;
  // With a leading "+", the first word without its "+" must appear in the tool's name. The "+task"
  // word itself never scores, because no lowercase name contains "+". query.front() is safe here
  // because an empty query has already returned.
  if (query.front() == '+' && !words.empty()) required = words.front().substr(1);

  struct Scored {
    std::shared_ptr<const ToolDef> tool;
    int score;
  };
  std::vector<Scored> scored;
  for (const auto& tool : registry->All()) {
    const std::string name = core::ToLower(tool->Name);
    const std::string description = core::ToLower(tool->Description);
    if (query.front() == '+' && !core::Contains(name, required)) continue;
    int score = 0;
    // Each word scores 10 for appearing in the name and 3 for the description. For "file edit",
    // Edit gets 10 from its name plus 3 for each word in its description, which puts it first.
    for (const auto& word : words) {
      if (core::Contains(name, word)) score += 10;
      if (core::Contains(description, word)) score += 3;
    }
    if (score >= 1) scored.push_back({tool, score});
  }
  // stable_sort keeps registry order among tools with equal scores.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  // Example: 0 or a negative value shows one tool, 50 shows at most 20.
  std::size_t n = max_results < 1 ? 1 : max_results > 20 ? 20 : static_cast<std::size_t>(max_results);
  if (scored.size() > n) scored.resize(n);

  if (scored.empty()) {
    return "No tools found matching " + core::Quote(query) + ". Use 'select:ToolName' for exact lookup.";
  }
  std::string out = core::Sprintf("Found %zu tool(s) matching %s:\n\n", scored.size(), core::Quote(query).c_str());
  for (const auto& s : scored) out += DocBlock(*s.tool);
  return out;
}

void BindInteractionTools() {
  BindBuiltin("AskUserQuestion", BuiltinBinding{askUserQuestion, nullptr, nullptr});
  BindBuiltin("EnterPlanMode", BuiltinBinding{enterPlanMode, nullptr, nullptr});
  BindBuiltin("ExitPlanMode", BuiltinBinding{exitPlanMode, nullptr, nullptr});
  BindBuiltin("ToolSearch", BuiltinBinding{toolSearch, nullptr, nullptr});
  // The task tools are bound here too, so one call covers everything that interaction.h lists.
  BindTaskTools();
}

}  // namespace tavrune::tools
