// The streaming form of StripToolCallFences: an answer arrives piece by piece, and text
// may be shown only once it is certain not to belong to a tool-call block. Feed returns
// what can be shown now; a JSON fence that has begun is held back until its object can be
// judged, and a tool-call block is dropped once it is complete.
#pragma once

#include <string>
#include <string_view>

namespace tavrune::render {

class ToolFenceStream {
 public:
  // Adds a piece and returns the text that may be shown now (possibly empty).
  std::string Feed(std::string_view piece);
  // The end of the answer: everything still held back, with tool-call blocks removed and
  // trimmed.
  std::string Flush();
  // Forgets what is held back.
  void Reset() {
    buf_.clear();
    after_block_ = false;
  }
  const std::string& Pending() const { return buf_; }

 private:
  std::string buf_;
  bool after_block_ = false;  // a tool-call block was just dropped
};

// The text before a tool-call block without its trailing white space and a label line
// ("Action", "Thought", ...); always a prefix of the text.
std::string chunkPrefix(std::string_view text);

}  // namespace tavrune::render
