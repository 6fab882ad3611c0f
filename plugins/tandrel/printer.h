// The records through which pages name printers and pass label data. Their object keys are the
// same in every serialization; the default-printer answer of the notifier has the form of a
// Printer too.
#pragma once

#include <cstdint>
#include <string>

#include "sync/error.h"
#include "wamp/value.h"

namespace tandrel {

// A non-empty Name selects the spooler; an empty one a network printer at Address and Port.
struct Printer {
  static constexpr const char* kTypeName = "Printer";

  std::string Name;       // "name", left out when empty
  std::string Address;    // "address", left out when empty
  std::int64_t Port = 0;  // "port", left out when 0

  // Optional "name" and "address" texts and "port" integer; anything else (a value that is
  // not an object, a key of the wrong kind) fails with
  // "Expected elements: { name?: string, address?: string, port?: integer }".
  kit::Status UnmarshalWAMP(const wamp::Value& v);
  wamp::Value ToValue() const;
};

struct LabelCode {
  static constexpr const char* kTypeName = "LabelCode";

  std::string Code;  // "code": sent to the printer as its UTF-8 bytes, nothing added

  // A required "code" text, else "Expected elements: { code: string }".
  kit::Status UnmarshalWAMP(const wamp::Value& v);
  // The same, taking the text over instead of copying it: a label is held once.
  kit::Status UnmarshalWAMP(wamp::Value&& v);
};

// One entry of the printer list.
struct PrinterChoice {
  std::string DisplayName;   // "displayName": the Name, else Address:Port
  tandrel::Printer Printer;  // "printer"

  static PrinterChoice For(tandrel::Printer p);
  wamp::Value ToValue() const;
};

}  // namespace tandrel
