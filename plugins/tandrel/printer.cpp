/*
 * Converts the printer and label records from and to WAMP values through the dictionary decoder.
 * Each reader returns the decoder's CheckRequired result, and each writer leaves out empty names,
 * empty addresses and a zero port.
 */
#include "plugins/tandrel/printer.h"

#include <fmt/format.h>

#include <utility>

#include "shared/wamputil/decoder.h"

namespace tandrel {

kit::Status Printer::UnmarshalWAMP(const wamp::Value& v) {
  auto d = wamputil::NewDictDecoder(v);
  Name = d.StringOr("name", "");
  Address = d.StringOr("address", "");
  Port = d.Int64Or("port", 0);
  return d.CheckRequired();
}

wamp::Value Printer::ToValue() const {
  wamp::Value v = wamp::Value::object();
  if (!Name.empty()) v["name"] = Name;
  if (!Address.empty()) v["address"] = Address;
  if (Port != 0) v["port"] = Port;
  return v;
}

kit::Status LabelCode::UnmarshalWAMP(const wamp::Value& v) {
  auto d = wamputil::NewDictDecoder(v);
  Code = d.String("code");
  return d.CheckRequired();
}

// Moves the text out when "code" holds a string. Anything else, a byte string or a bad value, goes
// through the copying overload, which also yields the error.
kit::Status LabelCode::UnmarshalWAMP(wamp::Value&& v) {
  if (v.is_object()) {
    auto& object = v.get_ref<wamp::Dict&>();
    if (auto code = object.find("code"); code != object.end() && code->second.is_string()) {
      Code = std::move(code->second.get_ref<std::string&>());
      return kit::Ok();
    }
  }
  return UnmarshalWAMP(std::as_const(v));
}

PrinterChoice PrinterChoice::For(tandrel::Printer p) {
  std::string display = p.Name.empty() ? fmt::format("{}:{}", p.Address, p.Port) : p.Name;
  return {std::move(display), std::move(p)};
}

wamp::Value PrinterChoice::ToValue() const {
  return wamp::Value{{"displayName", DisplayName}, {"printer", Printer.ToValue()}};
}

}  // namespace tandrel
