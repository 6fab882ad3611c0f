/*
 * Decodes a manifest's JSON text into a Config, and turns a Config back into a wire value.
 * ParseManifest parses with an order-keeping JSON type and walks the top-level members, matching
 * known keys regardless of letter case and checking their types. It then builds Raw from the "raw"
 * object's members and lays every top-level member over them, converting each value with toRaw.
 * ToValue rebuilds the manifest keys from the record, writing null for absent optionals.
 */
#include "router/plugin/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace plugin {
namespace {

using Json = nlohmann::ordered_json;  // keeps the document's member order

// Lengths must match first; then each byte pair is compared after std::tolower on the unsigned
// value, so "CMD" matches "cmd".
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A document value as a free value: objects as maps, numbers as floating point.
wamp::Value toRaw(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      wamp::Value out = wamp::Value::object();
      for (const auto& [k, member] : v.items()) out[k] = toRaw(member);
      return out;
    }
    case Json::value_t::array: {
      wamp::Value out = wamp::Value::array();
      for (const auto& e : v) out.push_back(toRaw(e));
      return out;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // All three number kinds become a double, so 3 and 3.0 give the same value.
      return v.get<double>();
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>();
    // Null and any other kind the JSON type may hold become null.
    default:
      return nullptr;
  }
}

kit::Error wrongType(std::string_view key, std::string_view want) {
  return kit::Error(fmt::format("\"{}\" must be {}", key, want));
}

}  // namespace

kit::Status ParseManifest(std::string_view text, Config& config) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    return kit::Error(e.what());
  }
  // Returns before touching any field, so a document that is only null leaves config, Raw
  // included, as it was.
  if (doc.is_null()) return kit::Ok();
  if (!doc.is_object()) return kit::Error("the manifest must be a JSON object");

  // Members in document order; where two match one key, the later wins.
  wamp::Dict raw;
  // Each matched key overwrites the field it sets, so with "cmd" and later "CMD" the later value
  // stays.
  for (const auto& [key, value] : doc.items()) {
    // A null member never resets a field, but the top-level overlay after this loop still copies
    // it into Raw as null.
    if (value.is_null()) continue;
    if (equalFold(key, "cmd")) {
      if (!value.is_string()) return wrongType(key, "a string");
      config.Cmd = value.get<std::string>();
    } else if (equalFold(key, "args")) {
      if (!value.is_array()) return wrongType(key, "a list of strings");
      std::vector<std::string> args;
      for (const auto& a : value) {
        // A null element is kept as an empty string, so ["a", null] becomes {"a", ""}.
        if (!a.is_string() && !a.is_null()) return wrongType(key, "a list of strings");
        args.push_back(a.is_string() ? a.get<std::string>() : std::string());
      }
      config.Args = std::move(args);
    } else if (equalFold(key, "restartOnConfigChange")) {
      if (!value.is_boolean()) return wrongType(key, "a boolean");
      config.RestartOnConfigChange = value.get<bool>();
    } else if (equalFold(key, "sandboxing")) {
      if (!value.is_object()) return wrongType(key, "an object");
      for (const auto& [option, setting] : value.items()) {
        // Other options inside "sandboxing" are ignored; the error names the member as written,
        // e.g. "Sandboxing.LowIntegrity".
        if (!equalFold(option, "lowIntegrity") || setting.is_null()) continue;
        if (!setting.is_boolean()) return wrongType(key + "." + option, "a boolean");
        config.Sandboxing.LowIntegrity = setting.get<bool>();
      }
    } else if (equalFold(key, "raw")) {
      if (!value.is_object()) return wrongType(key, "an object");
      // These members go in first so that top-level members can replace them: raw {"cmd":"x"} with
      // top-level "cmd":"y" leaves Raw["cmd"] as "y".
      for (const auto& [k, member] : value.items()) raw[k] = toRaw(member);
    }
  }
  // Then the document's own members over the "raw" object's.
  for (const auto& [key, value] : doc.items()) raw[key] = toRaw(value);
  // Raw also holds the "raw" member itself and any unknown members, as they appear at the top
  // level.
  config.Raw = std::move(raw);
  return kit::Ok();
}

wamp::Value ToValue(const Config& config) {
  wamp::Value args = nullptr;
  // Absent Args becomes null while an empty list becomes [], keeping the two apart on the wire.
  if (config.Args) args = *config.Args;
  wamp::Value raw = nullptr;
  if (config.Raw) raw = *config.Raw;
  return wamp::Value::object({{"cmd", config.Cmd},
                              {"args", std::move(args)},
                              {"restartOnConfigChange", config.RestartOnConfigChange},
                              {"sandboxing", {{"lowIntegrity", config.Sandboxing.LowIntegrity}}},
                              {"raw", std::move(raw)}});
}

}  // namespace plugin
