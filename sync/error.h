// The one error type of the project and a result type for values that can fail.
//
// An `Error` carries a text and, where the failure has a WAMP meaning, the error URI
// under which a procedure handler reports it. Foreign error codes (errno, OpenSSL,
// Beast, CUPS) are turned into an `Error` where they enter our code.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kit {

struct Error {
  std::string uri;   // empty when the failure has no WAMP URI of its own
  std::string text;

  Error() = default;
  explicit Error(std::string text) : text(std::move(text)) {}
  Error(std::string uri, std::string text) : uri(std::move(uri)), text(std::move(text)) {}

  bool HasURI() const { return !uri.empty(); }
  friend bool operator==(const Error&, const Error&) = default;
};

// Errno text for a failed system call, as "what: strerror(err)".
Error ErrnoError(std::string_view what, int err);

// Result<T> holds a T or an Error. Result<void> holds nothing or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(!ok()); return *error_; }
  Error&& error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace kit
