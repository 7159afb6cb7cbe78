// Typing a secret at the console: the console's echo switched off while the line is read.
#pragma once

#include <atomic>

namespace tavrune::login {

// Switches echo off on the console behind standard input (termios on POSIX, the console
// mode on Windows) until Restore or the destructor puts the saved mode back. Nothing
// happens when standard input is not a console. Restore may be called from another thread
// (a Ctrl+C watcher) and more than once.
class ConsoleEchoOff {
 public:
  ConsoleEchoOff();
  ~ConsoleEchoOff() { Restore(); }
  ConsoleEchoOff(const ConsoleEchoOff&) = delete;
  ConsoleEchoOff& operator=(const ConsoleEchoOff&) = delete;

  // True while echo is off (standard input is a console and its mode could be changed).
  bool active() const { return active_.load(); }
  void Restore();

 private:
  std::atomic<bool> active_{false};
  alignas(8) unsigned char saved_[256] = {};
};

}  // namespace tavrune::login
