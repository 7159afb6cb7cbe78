// BytePipe: an in-memory byte channel between two threads with a bounded buffer, so a
// fast writer waits for a slow reader instead of piling bytes up. Either end may be
// blocked while the other closes it; every wait also ends with its context.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace tavrune::mcp {

class BytePipe {
 public:
  explicit BytePipe(std::size_t capacity = 1u << 20);
  BytePipe(const BytePipe&) = delete;
  BytePipe& operator=(const BytePipe&) = delete;

  // Adds all of data, waiting while the buffer is full. Fails once the pipe is closed
  // (either end).
  core::Status Write(const core::Ctx& ctx, std::string_view data);
  // Takes up to n buffered bytes, waiting until there are some: 0 once the writer ended
  // the pipe cleanly and everything was read; the writer's error once it ended with one.
  core::Result<std::size_t> Read(const core::Ctx& ctx, char* buf, std::size_t n);
  // The writer is done: readers get the rest, then the end (or `err`).
  void CloseWrite(std::optional<core::Error> err = std::nullopt);
  // Both ends are done: buffered bytes are dropped and every later call fails.
  void Close();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
  };
  const std::size_t capacity_;
  std::shared_ptr<State> state_;
  std::string buf_;
  bool write_closed_ = false;
  std::optional<core::Error> write_err_;
  bool closed_ = false;
};

}  // namespace tavrune::mcp
