// The dynamic WAMP value.
//
// nlohmann::json keeps every distinction WAMP payloads need: null, boolean,
// signed and unsigned integer, floating number, text, byte string (binary),
// list and keyed object. Objects keep text keys only; codecs refuse other keys.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wamp {

using Value = nlohmann::json;
using List = Value::array_t;    // std::vector<Value>
using Dict = Value::object_t;   // std::map<std::string, Value>
using Bytes = Value::binary_t;  // byte string
using ID = std::uint64_t;

// WAMP ids lie in [1, 2^53].
inline constexpr ID kMaxID = (ID{1} << 53);

// A value read from a Dict, or nullptr when the key is absent.
inline const Value* Find(const Dict& d, std::string_view key) {
  auto it = d.find(std::string(key));
  return it == d.end() ? nullptr : &it->second;
}

// Text of a string value, or of a byte string taken as its bytes.
std::optional<std::string> AsText(const Value& v);

// An integer value as signed 64 bits: integers in range only (no floats).
std::optional<std::int64_t> AsInt(const Value& v);

// An id-like integer (non-negative), as unsigned 64 bits.
std::optional<ID> AsID(const Value& v);

// A boolean value only.
std::optional<bool> AsBool(const Value& v);

// The text of a Dict's entry, or `fallback`.
std::string TextOr(const Dict& d, std::string_view key, std::string_view fallback = {});

}  // namespace wamp
