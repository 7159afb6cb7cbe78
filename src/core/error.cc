/*
 * Walks of an error's cause chain, testing kind or identity by shared detail, and the wrappers
 * that copy a cause into a new error keeping its kind.
 */
#include "core/error.h"

namespace tavrune::core {

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

bool Error::SameAs(const Error& other) const {
  // An error without detail has no identity to match.
  if (!other.detail_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->detail_ == other.detail_) return true;
  }
  return false;
}

Error Wrap(const std::string& context, const Error& cause) {
  return WrapAs(context + ": " + cause.message(), cause);
}

Error WrapAs(std::string message, const Error& cause) {
  Error e(std::move(message), cause.kind());
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

}  // namespace tavrune::core
