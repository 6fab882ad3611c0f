/*
 * Reads dynamic values as plain C++ types, returning nullopt instead of coercing when the kind or
 * range does not fit; TextOr combines Find and AsText to read a Dict entry with a fallback.
 */
#include "wamp/value.h"

#include <limits>

namespace wamp {

std::optional<std::string> AsText(const Value& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (v.is_binary()) {
    const auto& b = v.get_binary();
    return std::string(b.begin(), b.end());
  }
  return std::nullopt;
}

std::optional<std::int64_t> AsInt(const Value& v) {
  // is_number_integer is also true for unsigned values, so those go to the range-checked branch
  // below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // An unsigned value above the signed maximum, such as 2^63, yields nullopt.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<ID> AsID(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<ID>(i);
  }
  return std::nullopt;
}

std::optional<bool> AsBool(const Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::nullopt;
}

std::string TextOr(const Dict& d, std::string_view key, std::string_view fallback) {
  // An entry that is present but neither text nor bytes, such as a number, also gives the
  // fallback.
  if (const Value* v = Find(d, key))
    if (auto t = AsText(*v)) return *t;
  return std::string(fallback);
}

}  // namespace wamp
