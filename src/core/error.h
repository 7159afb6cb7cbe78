// Errors are values: a message, a kind that callers test, an optional cause and an
// optional typed detail (for example the HTTP status of a gateway failure).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tavrune::core {

enum class ErrorKind {
  kUnknown,
  kCancelled,        // the context was cancelled
  kDeadline,         // the context's deadline passed
  kUnauthorized,     // the gateway refused the key
  kNotFound,         // a missing file or record
  kNotConnected,     // an MCP server that is not connected
  kContextOverflow,  // the conversation no longer fits the model
  kEndOfInput,       // unexpected end of a stream
  kDecode,           // a reply that does not decode
  kInvalidArgument,
};

// Extra typed information an error may carry; found through the cause chain with Find<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kUnknown)
      : message_(std::move(message)), kind_(kind) {}
  Error(std::string message, ErrorKind kind, std::shared_ptr<const ErrorDetail> detail)
      : message_(std::move(message)), kind_(kind), detail_(std::move(detail)) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any of its causes has the kind.
  bool Is(ErrorKind kind) const;
  // The first detail of type T on the cause chain, or nullptr.
  template <class T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const T*>(e->detail_.get())) return d;
    }
    return nullptr;
  }
  // True when `other` is this error's identity (same detail object) somewhere on the chain.
  bool SameAs(const Error& other) const;

  friend Error Wrap(const std::string& context, const Error& cause);
  friend Error WrapAs(std::string message, const Error& cause);

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kUnknown;
  std::shared_ptr<const ErrorDetail> detail_;
  std::shared_ptr<const Error> cause_;
};

// "context: cause" with the cause's kind kept.
Error Wrap(const std::string& context, const Error& cause);
// An error with a fully formatted message that still carries `cause` (Go's %w anywhere in the text).
Error WrapAs(std::string message, const Error& cause);

// Result<T>: a value or an error. Result<void> (alias Status) is success or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;
inline Status Ok() { return Status(); }

}  // namespace tavrune::core
