// Argument decoders for procedure handlers that read the raw arguments themselves.
//
// `ListDecoder` reads a call's positional arguments one after the other; `DictDecoder`
// reads the keys of a keyed object. A read never fails on the spot: it returns at once
// (the converted argument, the default, or the empty value of its kind: false, "", 0,
// an empty object or list, null) and a failure only clears the success flag. After
// all its reads the handler calls `CheckRequired` once, which turns a failure into one
// "wamp.error.invalid_argument" error whose text lists what the reads expected:
//
//   auto d = wamputil::NewListDecoder(args);
//   std::string key = d.String();
//   std::string prefix = d.StringOr("");
//   if (auto s = d.CheckRequired(); !s.ok()) return wamputil::WrapError(s.error());
//
// Each read consumes the argument at its own position, also after an earlier read has
// failed. A read of an optional argument that is present but of the wrong kind yields
// the empty value, not the default. Surplus arguments and unread keys are never an
// error. Conversions:
//
//   read      type name  accepts
//   Any       "any"      every value, null included
//   String    "string"   text or byte string (taken as its text)
//   URI       "URI"      as String
//   Int64     "integer"  an integer within the signed 64-bit range, or a finite
//                        floating number within it, truncated toward zero
//   ID        "ID"       as Int64, the result taken as an unsigned id; also the
//                        unsigned integers (and floating numbers) up to 2^64 - 1
//   Float64   "number"   any integer or floating number
//   Bool      "boolean"  a boolean only
//   Dict      "object"   a keyed object (copied)
//   List      "array"    a list, or a byte string as the list of its byte values
//
// Lifetimes and threads: a decoder belongs to one handler call and its task. The keyed
// decoder that a positional decoder makes shares its success flag, which lives as long
// as the longest of them; one made by a keyed decoder has a flag of its own. A copy of
// a decoder shares its success flag, and a copy of a keyed decoder also its keys read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/error.h"
#include "wamp/value.h"

namespace wamputil {

namespace detail {

// One recorded keyed read.
struct keyedNamer {
  std::string key;
  bool required;
  std::string typeName;
};

// One recorded positional read: a required read of a type, an optional read with
// its default, or a keyed decoder standing for a required object read.
struct typeNamer {
  std::string typeName;
  std::optional<wamp::Value> defaultValue;               // set for an optional read
  std::shared_ptr<const std::vector<keyedNamer>> keyed;  // set for a keyed decoder
};

}  // namespace detail

class DictDecoder {
 public:
  // Required and optional keys; an optional key that is absent yields its default.
  std::string String(std::string_view key);
  std::string StringOr(std::string_view key, std::string def);
  std::int64_t Int64(std::string_view key);
  std::int64_t Int64Or(std::string_view key, std::int64_t def);
  // A decoder over the object under `key` (a required "object" key of this decoder).
  // It has a success flag of its own: its failures show only through its own check.
  DictDecoder Decoder(std::string_view key);

  bool Ok() const { return *ok_; }
  // Ok, or "Expected elements: { key: type, optional?: type }".
  kit::Status CheckRequired() const;

 private:
  friend class ListDecoder;
  friend DictDecoder NewDictDecoder(wamp::Value object);

  DictDecoder(std::optional<wamp::Dict> dict, std::shared_ptr<bool> ok);

  // The summary in braces, from the keys read so far.
  std::string typeName() const;
  // Records one keyed read and finds its value: null when the read is to yield its
  // default or the empty value.
  const wamp::Value* get(std::string_view key, bool required, std::string_view typeName);

  std::optional<wamp::Dict> dict_;  // nullopt: a decoder over null
  std::shared_ptr<bool> ok_;
  std::shared_ptr<std::vector<detail::keyedNamer>> elements_;
};

class ListDecoder {
 public:
  wamp::Value Any();
  wamp::Value AnyOr(wamp::Value def);
  std::string String();
  std::string StringOr(std::string def);
  std::string URI();
  std::string URIOr(std::string def);
  std::int64_t Int64();
  std::int64_t Int64Or(std::int64_t def);
  wamp::ID ID();
  wamp::ID IDOr(wamp::ID def);
  double Float64();
  double Float64Or(double def);
  bool Bool();
  bool BoolOr(bool def);
  // The default nullopt stands for a null default: it yields an empty object or list.
  wamp::Dict Dict();
  wamp::Dict DictOr(std::optional<wamp::Dict> def);
  wamp::List List();
  wamp::List ListOr(std::optional<wamp::List> def);
  // A required object read, returned as a keyed decoder that shares this decoder's
  // success flag: its failures fail this decoder's check, whose summary shows the
  // keyed decoder's own summary at this position.
  wamputil::DictDecoder DictDecoder();

  bool Ok() const { return *ok_; }
  // Ok, or one of:
  //   "Expected %d argument(s) of type: %s"               (no optional read)
  //   "Expected at least %d argument(s) of type: %s"      (required and optional reads)
  //   "Optional argument(s) supplied with invalid type(s). Expected: [%s]"
  // with the number of required reads and the summary, such as
  // `integer, { code: string }[, string = "x"]`.
  kit::Status CheckRequired() const;

 private:
  friend ListDecoder NewListDecoder(wamp::List args);

  explicit ListDecoder(wamp::List args);

  // One positional read: records it, then converts the argument at its position with
  // `writeVal`. `def` is the default of an optional read (nullopt for a required
  // one), `defText` that default as the summary shows it.
  template <class T>
  T next(std::string_view typeName, std::optional<T> (*writeVal)(const wamp::Value&),
         std::optional<T> def, const wamp::Value& defText);

  wamp::List list_;
  std::size_t pos_ = 0;  // list_[pos_] is the next argument to read
  std::shared_ptr<bool> ok_;
  std::vector<detail::typeNamer> argTypes_;
};

// A decoder over `args` with its flag set and no reads recorded.
ListDecoder NewListDecoder(wamp::List args);

// A decoder over a keyed object. Any value that is not an object (null included)
// gives a decoder over null, whose flag starts cleared: its check then fails and
// lists every key read.
DictDecoder NewDictDecoder(wamp::Value object);

}  // namespace wamputil
