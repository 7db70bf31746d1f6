// Errors as values: an `Error` carries a message text and a code,
// `MaybeError` is success or an error, and `Result<T>` holds either a value
// or an error. Both read the same way: ok(), failed(), error().
// Nothing in this code base throws across a module boundary; callers
// inspect these values instead.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace core {

// A message for people and, beside it, a code for callers that decide by the
// cause: the errno value of the system call that failed, or another code
// that the function returning it documents. 0 when the failure has no code.
class Error {
 public:
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}
  const std::string& message() const { return message_; }
  int code() const { return code_; }
  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  int code_ = 0;
};

// The outcome of an operation that either succeeds or fails with an error.
// Returned instead of a Result<T> when success carries no value. Discarding
// one is a compile-time warning: check it, pass it on (RETURN_IF_ERROR), or
// drop it explicitly with a cast to void and a comment saying why.
//
//   core::MaybeError err = cfg.Parse();
//   if (err.failed()) return err;
//   ...
//   return core::Ok();
//
// It reads only as ok() or failed(); there is no conversion to bool, so no
// condition can mistake a failure for a success. Success is spelled
// core::Ok(); failure is built from an Error. The default constructor is
// explicit so that `return {};` does not pass for a success.
class [[nodiscard]] MaybeError {
 public:
  explicit MaybeError() = default;
  MaybeError(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  bool failed() const { return error_.has_value(); }

  // REQUIRES: failed()
  const Error& error() const& { return *error_; }
  Error&& error() && { return *std::move(error_); }

  // Back to success.
  void reset() { error_.reset(); }

  bool operator==(const MaybeError&) const = default;

 private:
  std::optional<Error> error_;
};

// The one spelling of success for a MaybeError.
inline MaybeError Ok() { return MaybeError(); }

// Evaluates `expr`, a MaybeError, and returns its error from the calling
// function if it failed. The caller's return type must be constructible from
// an Error (MaybeError, Result<T>).
#define RETURN_IF_ERROR(expr)                                          \
  do {                                                                 \
    if (::core::MaybeError core_error_ = (expr); core_error_.failed()) \
      return std::move(core_error_).error();                           \
  } while (0)

// Either a value of T or an error. It reads like a MaybeError: ok() or
// failed(), with no conversion to bool, and error() when it failed.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  bool failed() const { return v_.index() != 0; }

  // REQUIRES: ok()
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  // REQUIRES: failed()
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace core
