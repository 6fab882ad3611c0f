// Typed procedure handlers and the mapping of failures onto WAMP errors.
//
// `MakeHandler` turns an ordinary callable into a `wamp::InvocationHandler`. The
// callable's parameter types, read when the program is built, decide how each
// positional argument is checked and converted:
//
//   parameter type                      type name in messages   refusal text
//   bool                                "bool"                  "not a boolean"
//   std::string                         "string"                "not a string"
//   wamp::Value (any value, null too)   "any"                   (never refuses)
//   wamp::Dict (keyed object)           "object"                "not an object"
//   record T (see Unmarshaler below)    T::kTypeName            the record's own error text
//
// Parameters may be taken by value or by const reference. Any other parameter type,
// or a value that is not callable, stops the build with "Decoder not implemented for
// type" or "fn is not a function".
//
// The return type decides the call's answer:
//   void                               no positional arguments
//   kit::Status                        none on success, else WrapError(error)
//   T or std::tuple<T...>              the value(s) as positional arguments
//   kit::Result<T or std::tuple<T...>> the value(s) on success, else WrapError(error)
//   Later<R>, R one of the above       answered afterwards (see Later below)
// Each T must convert to wamp::Value. Keyword arguments are never set.
//
// A call with fewer positional arguments than parameters fails with
// "not enough arguments; expected: <type names>"; a refused argument with
// "argument <position>: <text>"; both under "wamp.error.invalid_argument", and the
// function is not called. Surplus positional arguments, keyword arguments, the
// invocation details and the stop token never reach the function.
//
// Thread safety: a handler holds nothing that changes; the WAMP client may run it on
// several threads at once, so the callable itself must allow concurrent calls.
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>

#include "sync/error.h"
#include "wamp/client.h"
#include "wamp/value.h"

namespace wamputil {

inline constexpr std::string_view kInvalidArgument = "wamp.error.invalid_argument";
inline constexpr std::string_view kNotAuthorized = "wamp.error.not_authorized";
inline constexpr std::string_view kGenericError = "com.tarv.generic_error";

// A record that can be a parameter of a typed handler: a fresh, default-made T fills
// itself from the argument, and names its type in "not enough arguments" messages
// (without namespace, such as "Printer").
template <class T>
concept Unmarshaler = std::default_initializable<T> && requires(T& t, const wamp::Value& v) {
  { t.UnmarshalWAMP(v) } -> std::same_as<kit::Status>;
  { T::kTypeName } -> std::convertible_to<std::string_view>;
};

// An error that carries `uri`, with the cause's text.
kit::Error URIError(std::string uri, const kit::Error& cause);
kit::Error URIError(std::string uri, std::string text);

// The answer that reports `error`: its text as the one positional argument, under
// the error's own URI, or "com.tarv.generic_error" when it carries none.
wamp::InvocationResult WrapError(const kit::Error& error);

// A successful answer with `args` as its positional arguments.
wamp::InvocationResult Result(wamp::List args);

// The return of a typed function that answers later, without holding its task while
// it waits for something that happens elsewhere (wamp::Later): once the function has
// returned, `start` is called with `answer`, which takes the function's real result
// and may be called once, from any thread.
template <class R>
struct Later {
  std::function<void(std::function<void(R)> answer)> start;
};

}  // namespace wamputil

#include "shared/wamputil/handler_detail.h"  // IWYU pragma: export

namespace wamputil {

template <class F>
wamp::InvocationHandler MakeHandler(F fn) {
  using Fn = std::decay_t<F>;
  static_assert(detail::kIsFunction<Fn>, "fn is not a function");
  if constexpr (detail::kIsFunction<Fn>) {
    return detail::MakeHandlerWith<detail::signatureOf<Fn>>(Fn(std::move(fn)));
  } else {
    return {};
  }
}

}  // namespace wamputil
