// WAMP serializations: bytes to `Message` and back.
//
// JSON ("wamp.2.json", text frames), MessagePack ("wamp.2.msgpack") and CBOR
// ("wamp.2.cbor", binary frames) share one value model. In JSON a byte string
// travels as a text that starts with a NUL character followed by the Base64 of
// its bytes: Encode writes every byte string so, and Decode turns every JSON text
// value that starts with NUL into a byte string (object keys stay text). Hence a
// payload text that starts with NUL goes out in JSON as the byte string of its
// bytes, and the message's own text fields (realm, URIs) must not start with NUL
// in any serialization.
//
// Decode is strict. It refuses, with a `kit::Error` whose uri is
// "wamp.error.protocol_violation" and whose text says what is wrong: input over
// `maxBytes`, nesting over `maxDepth`, malformed or truncated input, trailing
// bytes, maps with non-text keys, text that is not UTF-8, CBOR tags, MessagePack
// extension types, invalid Base64 in a JSON byte string, unknown message types,
// a wrong number of elements, and fields of the wrong type (ids must be integers
// in [0, 2^53], Details/Options and ArgumentsKw objects, URIs text, Arguments a
// list). The error text is valid UTF-8 and short. Decode never throws. Payload values keep their
// kind, signed and unsigned integers included; an object read with a repeated key keeps the last
// value.
//
// Decode also bounds what the message takes in memory once decoded (each value,
// text and object member counted as it is read, against `maxDecodedBytes`): a
// few bytes of MessagePack can otherwise become a tree many times their size.
//
// Encode leaves out empty trailing Arguments/ArgumentsKw (Arguments is written,
// possibly empty, when ArgumentsKw is not empty) and never throws. It fails, with
// nothing changed into another value, when the message holds a number JSON has no
// form for (NaN, the infinities: "wamp.error.invalid_argument", JSON only), or
// when its encoding would take more than `maxBytes` ("wamp.error.payload_size_exceeded";
// JSON stops writing at the bound). Text that is not valid UTF-8 goes out with
// U+FFFD in place of the bad bytes. Byte strings carry no subtype: one set by a
// caller would go out as a MessagePack extension or a CBOR tag, which Decode refuses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sync/error.h"
#include "wamp/message.h"

namespace wamp {

enum class Serialization : std::uint8_t { kJson = 0, kMsgpack = 1, kCbor = 2 };
inline constexpr std::size_t kSerializationCount = 3;

// "wamp.2.json", "wamp.2.msgpack", "wamp.2.cbor".
std::string_view SubprotocolName(Serialization s);
std::optional<Serialization> SerializationFromSubprotocol(std::string_view name);
// Whether the serialization travels in binary WebSocket frames.
inline bool IsBinary(Serialization s) {
  return s != Serialization::kJson;
}

inline constexpr std::string_view kPayloadSizeExceeded = "wamp.error.payload_size_exceeded";

struct CodecLimits {
  std::size_t maxBytes = 16 * 1024 * 1024;
  // Nesting of lists and objects, the message's own list counting as the first level.
  int maxDepth = 64;
  // What the decoded message may take in memory, roughly: 16 bytes a value, a text's
  // bytes and 32 more, 64 more a member of an object. 0: four times maxBytes (at
  // least 1 MiB), which lets a list of four million numbers through at the default bound.
  std::size_t maxDecodedBytes = 0;
};

// Thread-safe (pure functions).
kit::Result<Message> Decode(Serialization s, std::string_view bytes,
                            const CodecLimits& limits = {});
kit::Result<std::string> Encode(Serialization s, const Message& m,
                                std::size_t maxBytes = static_cast<std::size_t>(-1));

// The message as its positional list, and back (with the field checks of Decode;
// the value is already in memory, so no size or depth bound applies). Byte strings
// stay binary values here; only the JSON text form encodes them as NUL + Base64.
Value ToValue(const Message& m);
kit::Result<Message> FromValue(const Value& v);

}  // namespace wamp
