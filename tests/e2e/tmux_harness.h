// A terminal for end-to-end tests of the console: the built tvr runs in a tmux pane of a
// fixed size on a private tmux server, with a temporary HOME. Tests type with SendKeys,
// paste with Paste, and wait for what the pane shows with WaitFor, which polls capture-pane
// until a deadline and dumps the pane when it runs out.
//
// The pane runs a small shell that records the terminal settings (stty -g) before and after
// tvr and tvr's exit status, so a test can check that the terminal was given back intact.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "platform/process.h"

namespace tavrune::e2e {

namespace fs = std::filesystem;

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

inline std::string ReadFileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TmuxPane {
 public:
  // dir: a temporary folder of the test (the socket, the config and the records go there).
  // Each pane has a server of its own: a pane started right after another one was closed never
  // meets the old server while it is still going away.
  TmuxPane(fs::path dir, int width, int height)
      : dir_(std::move(dir)), socket_(dir_ / ("sock" + std::to_string(NextId()))), width_(width), height_(height) {}
  ~TmuxPane() { Tmux({"kill-server"}); }

  static bool Available() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

  // Starts `program args...` in the pane, in folder cwd, with env added to a clean
  // environment (PATH, TERM, LANG and the given variables only).
  bool Start(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
             const std::vector<std::pair<std::string, std::string>>& env) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "tmux.conf") << "set -g remain-on-exit on\n"
                                         "set -g escape-time 0\n"
                                         "set -g status off\n"
                                         "set -g history-limit 2000\n"
                                         "set -g default-terminal tmux-256color\n";
    std::string cmd = "env -i PATH=/usr/bin:/bin LANG=C.UTF-8 LC_ALL=C.UTF-8 TERM=tmux-256color";
    for (const auto& [k, v] : env) cmd += " " + k + "=" + ShellQuote(v);
    std::string run = ShellQuote(program);
    for (const auto& a : args) run += " " + ShellQuote(a);
    // The shell outlives a Ctrl+C sent to the program (the whole foreground group gets it);
    // a trap, unlike an ignored signal, is not passed on to the program.
    const std::string inner = "trap : INT; cd " + ShellQuote(cwd) + " && stty -g > " + ShellQuote((dir_ / "stty.before").string()) +
                              "; " + run + "; echo $? > " + ShellQuote((dir_ / "status.tmp").string()) + "; stty -g > " +
                              ShellQuote((dir_ / "stty.after").string()) + "; mv " +
                              ShellQuote((dir_ / "status.tmp").string()) + " " + ShellQuote((dir_ / "status").string());
    cmd += " /bin/sh -c " + ShellQuote(inner);
    auto res = Tmux({"-f", (dir_ / "tmux.conf").string(), "new-session", "-d", "-s", "t", "-x", std::to_string(width_), "-y",
                     std::to_string(height_), cmd});
    return res.has_value();
  }

  // tmux send-keys: key names ("Enter", "Up", "C-c", "Escape") or, with literal, text.
  void SendKeys(const std::vector<std::string>& keys) {
    std::vector<std::string> a = {"send-keys", "-t", "t"};
    a.insert(a.end(), keys.begin(), keys.end());
    Tmux(a);
  }
  void Type(const std::string& text) { Tmux({"send-keys", "-t", "t", "-l", text}); }
  // Pastes text through a tmux buffer; bracketed: as a terminal does when the program asked
  // for bracketed paste.
  void Paste(const std::string& text, bool bracketed) {
    Tmux({"set-buffer", "-b", "p", text});
    std::vector<std::string> a = {"paste-buffer", "-b", "p", "-t", "t"};
    if (bracketed) a.push_back("-p");
    Tmux(a);
  }
  void Resize(int width, int height) {
    width_ = width;
    height_ = height;
    Tmux({"resize-window", "-t", "t", "-x", std::to_string(width), "-y", std::to_string(height)});
  }
  // The visible pane, one string per row, trailing blanks removed.
  std::vector<std::string> Rows() {
    auto out = Tmux({"capture-pane", "-p", "-t", "t"});
    std::vector<std::string> rows;
    if (!out) return rows;
    for (auto& r : core::Split(*out, "\n")) rows.push_back(std::string(core::TrimRight(r, " ")));
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
  }
  std::string Screen() { return core::Join(Rows(), "\n"); }
  // The cursor as "col,row".
  std::pair<int, int> Cursor() {
    auto out = Tmux({"display-message", "-p", "-t", "t", "#{cursor_x},#{cursor_y}"});
    if (!out) return {-1, -1};
    auto parts = core::Split(std::string(core::TrimSpace(*out)), ",");
    if (parts.size() != 2) return {-1, -1};
    return {std::atoi(parts[0].c_str()), std::atoi(parts[1].c_str())};
  }
  // The pid of tvr (the child of the pane's shell), 0 when there is none.
  int ProgramPid() {
    auto out = Tmux({"display-message", "-p", "-t", "t", "#{pane_pid}"});
    if (!out) return 0;
    std::string sh(core::TrimSpace(*out));
    std::string children = ReadFileText("/proc/" + sh + "/task/" + sh + "/children");
    return std::atoi(children.c_str());
  }
  // A tmux format expanded for the pane ("#{pane_title}").
  std::string Display(const std::string& format) {
    auto out = Tmux({"display-message", "-p", "-t", "t", format});
    return out ? std::string(core::TrimRight(*out, "\n")) : std::string();
  }
  // Closes the pane's terminal (the program gets SIGHUP).
  void KillPane() { Tmux({"kill-pane", "-t", "t"}); }

  // Polls until pred holds for the screen, up to the deadline; on failure the pane is dumped.
  bool WaitFor(const std::function<bool(const std::string&)>& pred, const std::string& what,
               std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string screen;
    while (std::chrono::steady_clock::now() < deadline) {
      screen = Screen();
      if (pred(screen)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ADD_FAILURE() << "timed out waiting for " << what << "\n--- pane ---\n" << Screen() << "\n------------";
    return false;
  }
  bool WaitForText(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; }, "\"" + text + "\"", limit);
  }
  // Waits for the program to end; its exit status (-1 when it did not end in time).
  int WaitExit(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(dir_ / "status")) return std::atoi(ReadFileText(dir_ / "status").c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ADD_FAILURE() << "the program did not end\n--- pane ---\n" << Screen() << "\n------------";
    return -1;
  }
  // The terminal settings before and after the program ran.
  std::string SttyBefore() { return ReadFileText(dir_ / "stty.before"); }
  std::string SttyAfter() { return ReadFileText(dir_ / "stty.after"); }

 private:
  std::optional<std::string> Tmux(std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = "tmux";
    spec.args = {"-S", socket_.string()};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.timeout = std::chrono::seconds(20);
    auto res = platform::Run(core::Background(), spec);
    if (!res.ok() || res->status.code != 0) return std::nullopt;
    return res->out;
  }

  static int NextId() {
    static int next = 0;
    return next++;
  }

  fs::path dir_;
  fs::path socket_;
  int width_, height_;
};

}  // namespace tavrune::e2e
