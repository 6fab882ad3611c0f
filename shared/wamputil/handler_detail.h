// Compile-time machinery behind MakeHandler (shared/wamputil/handler.h): reading a
// callable's signature, one value decoder per parameter type, the arguments decoder
// and the result encoder. Nothing here is meant to be used directly.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "sync/error.h"
#include "wamp/client.h"
#include "wamp/value.h"

namespace wamputil::detail {

template <class T>
inline constexpr bool kDependentFalse = false;

// -- Value decoders ---------------------------------------------------------
// Each names its parameter type and fills `out` from one positional argument, or
// returns the refusal text. The argument is theirs to take: a large text (a label)
// moves into the parameter instead of being copied.

struct boolDecoder {
  static constexpr std::string_view TypeName() { return "bool"; }
  static kit::Status Decode(wamp::Value& v, bool& out) {
    auto b = wamp::AsBool(v);
    if (!b) return kit::Error("not a boolean");
    out = *b;
    return kit::Ok();
  }
};

struct stringDecoder {
  static constexpr std::string_view TypeName() { return "string"; }
  static kit::Status Decode(wamp::Value& v, std::string& out) {
    if (v.is_string()) {
      out = std::move(v.get_ref<std::string&>());
      return kit::Ok();
    }
    auto t = wamp::AsText(v);
    if (!t) return kit::Error("not a string");
    out = std::move(*t);
    return kit::Ok();
  }
};

struct identityDecoder {
  static constexpr std::string_view TypeName() { return "any"; }
  static kit::Status Decode(wamp::Value& v, wamp::Value& out) {
    out = std::move(v);
    return kit::Ok();
  }
};

struct dictDecoder {
  static constexpr std::string_view TypeName() { return "object"; }
  static kit::Status Decode(wamp::Value& v, wamp::Dict& out) {
    if (!v.is_object()) return kit::Error("not an object");
    out = std::move(v.get_ref<wamp::Dict&>());
    return kit::Ok();
  }
};

template <Unmarshaler T>
struct unmarshalerDecoder {
  static constexpr std::string_view TypeName() { return T::kTypeName; }
  // `out` is a fresh, default-made T. A record that can take the value over says so with
  // an UnmarshalWAMP(wamp::Value&&) of its own.
  static kit::Status Decode(wamp::Value& v, T& out) {
    if constexpr (requires { out.UnmarshalWAMP(std::move(v)); }) {
      return out.UnmarshalWAMP(std::move(v));
    } else {
      return out.UnmarshalWAMP(std::as_const(v));
    }
  }
};

// The decoder of one parameter type (decayed). The primary template is the refusal.
template <class T>
struct MakeValueDecoder {
  static_assert(kDependentFalse<T>, "Decoder not implemented for type");
  using type = void;
};
template <>
struct MakeValueDecoder<bool> {
  using type = boolDecoder;
};
template <>
struct MakeValueDecoder<std::string> {
  using type = stringDecoder;
};
template <>
struct MakeValueDecoder<wamp::Value> {
  using type = identityDecoder;
};
template <>
struct MakeValueDecoder<wamp::Dict> {
  using type = dictDecoder;
};
template <Unmarshaler T>
struct MakeValueDecoder<T> {
  using type = unmarshalerDecoder<T>;
};

// -- Arguments decoder --------------------------------------------------------

template <class... Params>
struct GenericArgsDecoder {
  using Values = std::tuple<Params...>;
  static constexpr std::size_t numRequiredArgs = sizeof...(Params);

  // The decoded values in parameter order, or the "wamp.error.invalid_argument" error.
  // Decoded arguments are taken out of `args`.
  static kit::Result<Values> DecodeArgs(wamp::List& args) {
    if (args.size() < numRequiredArgs) {
      return URIError(std::string(kInvalidArgument),
                      "not enough arguments; expected: " + typeNames());
    }
    Values values;
    std::optional<kit::Error> err;
    decodeAll(args, values, err, std::index_sequence_for<Params...>{});
    if (err) return *std::move(err);
    return values;
  }

 private:
  static std::string typeNames() {
    const std::array<std::string_view, sizeof...(Params)> names{
        MakeValueDecoder<Params>::type::TypeName()...};
    std::string out;
    for (std::string_view name : names) {
      if (!out.empty()) out += ", ";
      out += name;
    }
    return out;
  }

  // Decodes first to last and stops at the first refusal.
  template <std::size_t... I>
  static void decodeAll(wamp::List& args, Values& values, std::optional<kit::Error>& err,
                        std::index_sequence<I...>) {
    (void)(... && decodeAt<I>(args[I], std::get<I>(values), err));
  }

  template <std::size_t I, class T>
  static bool decodeAt(wamp::Value& arg, T& out, std::optional<kit::Error>& err) {
    kit::Status s = MakeValueDecoder<T>::type::Decode(arg, out);
    if (s.ok()) return true;
    // Only the text of the decoder's error travels: argument failures always go
    // out under "wamp.error.invalid_argument".
    err =
        URIError(std::string(kInvalidArgument), fmt::format("argument {}: {}", I, s.error().text));
    return false;
  }
};

// -- Result encoder -------------------------------------------------------------

template <class T>
struct isTuple : std::false_type {};
template <class... T>
struct isTuple<std::tuple<T...>> : std::true_type {};

// Appends a result value, or each element of a tuple of them, as positional arguments.
template <class T>
void interfaceList(wamp::List& out, T&& v) {
  if constexpr (isTuple<std::remove_cvref_t<T>>::value) {
    std::apply([&](auto&&... e) { (out.emplace_back(std::forward<decltype(e)>(e)), ...); },
               std::forward<T>(v));
  } else {
    out.emplace_back(std::forward<T>(v));
  }
}

// R: the function's (decayed, non-void) return type.
template <class R>
struct typedReturnsEncoder {
  static wamp::InvocationResult EncodeResult(R r) {
    wamp::InvocationResult out;
    interfaceList(out.args, std::move(r));
    return out;
  }
};
template <>
struct typedReturnsEncoder<kit::Status> {
  static wamp::InvocationResult EncodeResult(kit::Status s) {
    if (!s.ok()) return WrapError(s.error());
    return {};
  }
};
template <class T>
struct typedReturnsEncoder<kit::Result<T>> {
  static wamp::InvocationResult EncodeResult(kit::Result<T> r) {
    if (!r.ok()) return WrapError(r.error());
    wamp::InvocationResult out;
    interfaceList(out.args, std::move(r).value());
    return out;
  }
};

template <class R>
struct typedReturnsEncoder<Later<R>> {
  static wamp::InvocationResult EncodeResult(Later<R> later) {
    return wamp::Later([start = std::move(later.start)](wamp::Responder respond) {
      start([respond](R r) { respond(typedReturnsEncoder<R>::EncodeResult(std::move(r))); });
    });
  }
};

// -- Reading a callable's signature ----------------------------------------------

template <class R, class... A>
struct signature {
  using Return = std::remove_cvref_t<R>;
  using ArgsDecoder = GenericArgsDecoder<std::remove_cvref_t<A>...>;
  using ResultEncoder = typedReturnsEncoder<Return>;

  // Calls `fn` with the decoded values, each passed as the parameter declares it
  // (moved into by-value parameters).
  template <class Fn>
  static decltype(auto) Call(Fn& fn, typename ArgsDecoder::Values& values) {
    return callWith(fn, values, std::index_sequence_for<A...>{});
  }

 private:
  template <class Fn, std::size_t... I>
  static decltype(auto) callWith(Fn& fn, typename ArgsDecoder::Values& values,
                                 std::index_sequence<I...>) {
    using Declared = std::tuple<A...>;
    return fn(static_cast<std::tuple_element_t<I, Declared>&&>(std::get<I>(values))...);
  }
};

template <class M>
struct memberSignature {
  static constexpr bool kIsFunction = false;
};
template <class C, class R, class... A>
struct memberSignature<R (C::*)(A...)> : signature<R, A...> {
  static constexpr bool kIsFunction = true;
};
template <class C, class R, class... A>
struct memberSignature<R (C::*)(A...) const> : memberSignature<R (C::*)(A...)> {};
template <class C, class R, class... A>
struct memberSignature<R (C::*)(A...) noexcept> : memberSignature<R (C::*)(A...)> {};
template <class C, class R, class... A>
struct memberSignature<R (C::*)(A...) const noexcept> : memberSignature<R (C::*)(A...)> {};

// A function pointer, or an object with one non-template call operator (a lambda,
// a std::function). Anything else, generic lambdas included, is not a function here:
// its parameter types cannot be read.
template <class F, class = void>
struct callableSignature {
  static constexpr bool kIsFunction = false;
};
template <class R, class... A>
struct callableSignature<R (*)(A...), void> : signature<R, A...> {
  static constexpr bool kIsFunction = true;
};
template <class R, class... A>
struct callableSignature<R (*)(A...) noexcept, void> : callableSignature<R (*)(A...), void> {};
template <class F>
struct callableSignature<F, std::void_t<decltype(&F::operator())>>
    : memberSignature<decltype(&F::operator())> {};

template <class F>
inline constexpr bool kIsFunction = callableSignature<F>::kIsFunction;

template <class F>
using signatureOf = callableSignature<F>;

// The handler body: decode, call, encode. `Sig` is the callable's signature.
template <class Sig, class Fn>
wamp::InvocationHandler MakeHandlerWith(Fn fn) {
  return [fn = std::move(fn)](std::stop_token, wamp::List args, wamp::Dict,
                              wamp::Dict) mutable -> wamp::InvocationResult {
    auto decoded = Sig::ArgsDecoder::DecodeArgs(args);
    if (!decoded.ok()) return WrapError(decoded.error());
    if constexpr (std::is_void_v<typename Sig::Return>) {
      Sig::Call(fn, *decoded);
      return {};
    } else {
      return Sig::ResultEncoder::EncodeResult(Sig::Call(fn, *decoded));
    }
  };
}

}  // namespace wamputil::detail
