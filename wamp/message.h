// Typed WAMP messages.
//
// One struct per message, held in the `Message` variant. Field names follow the
// protocol's. Payload arguments (`args`, `kwargs`) trail their message; codecs
// leave empty trailing payloads out, as the protocol allows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "wamp/value.h"

namespace wamp {

// The numeric code of each message kind, one for each struct below. The uint8_t base limits codes
// to 0–255, and gaps in the numbering are codes with no struct here.
enum class MessageType : std::uint8_t {
  kHello = 1,
  kWelcome = 2,
  kAbort = 3,
  kGoodbye = 6,
  kError = 8,
  kPublish = 16,
  kPublished = 17,
  kSubscribe = 32,
  kSubscribed = 33,
  kUnsubscribe = 34,
  kUnsubscribed = 35,
  kEvent = 36,
  kCall = 48,
  kCancel = 49,
  kResult = 50,
  kRegister = 64,
  kRegistered = 65,
  kUnregister = 66,
  kUnregistered = 67,
  kInvocation = 68,
  kInterrupt = 69,
  kYield = 70,
};

// Returns a fixed name such as "HELLO" for kHello, or "UNKNOWN" for a value that is not an
// enumerator.
std::string_view MessageTypeName(MessageType t);

namespace msg {

// The router measures details with a size bound before it looks up realm, and drops "authmethods"
// from them when it builds the session details.
struct Hello {
  // Each struct carries its code as a static constant, which TypeOf reads through std::visit.
  // Being static, it takes no space in the variant and plays no part in equality.
  static constexpr MessageType kType = MessageType::kHello;
  std::string realm;
  Dict details;
};
struct Welcome {
  static constexpr MessageType kType = MessageType::kWelcome;
  ID session = 0;
  Dict details;
};
struct Abort {
  static constexpr MessageType kType = MessageType::kAbort;
  Dict details;
  std::string reason;
};
struct Goodbye {
  static constexpr MessageType kType = MessageType::kGoodbye;
  Dict details;
  std::string reason;
};
struct Error {
  static constexpr MessageType kType = MessageType::kError;
  // The kind of request this error answers, which defaults to kCall. When the router relays a
  // callee's error to its caller, it rewrites kInvocation to kCall and replaces request with the
  // caller's CALL id.
  MessageType requestType = MessageType::kCall;
  ID request = 0;
  Dict details;
  std::string error;
  List args;
  Dict kwargs;
};
struct Publish {
  static constexpr MessageType kType = MessageType::kPublish;
  ID request = 0;
  Dict options;
  std::string topic;
  List args;
  Dict kwargs;
};
struct Published {
  static constexpr MessageType kType = MessageType::kPublished;
  ID request = 0;
  ID publication = 0;
};
struct Subscribe {
  static constexpr MessageType kType = MessageType::kSubscribe;
  ID request = 0;
  Dict options;
  std::string topic;
};
struct Subscribed {
  static constexpr MessageType kType = MessageType::kSubscribed;
  ID request = 0;
  ID subscription = 0;
};
struct Unsubscribe {
  static constexpr MessageType kType = MessageType::kUnsubscribe;
  ID request = 0;
  ID subscription = 0;
};
struct Unsubscribed {
  static constexpr MessageType kType = MessageType::kUnsubscribed;
  ID request = 0;
};
struct Event {
  // An EVENT has no request field, so Outgoing::Target reports its subscription id instead.
  static constexpr MessageType kType = MessageType::kEvent;
  ID subscription = 0;
  // The router draws one random publication id per PUBLISH, so every receiver of that publication,
  // and the PUBLISHED acknowledgement, carry the same value.
  ID publication = 0;
  Dict details;
  List args;
  Dict kwargs;
};
struct Call {
  static constexpr MessageType kType = MessageType::kCall;
  ID request = 0;
  Dict options;
  std::string procedure;
  List args;
  Dict kwargs;
};
struct Cancel {
  static constexpr MessageType kType = MessageType::kCancel;
  ID request = 0;
  Dict options;
};
struct Result {
  static constexpr MessageType kType = MessageType::kResult;
  ID request = 0;
  Dict details;
  List args;
  Dict kwargs;
};
struct Register {
  static constexpr MessageType kType = MessageType::kRegister;
  ID request = 0;
  Dict options;
  std::string procedure;
};
struct Registered {
  static constexpr MessageType kType = MessageType::kRegistered;
  ID request = 0;
  ID registration = 0;
};
struct Unregister {
  static constexpr MessageType kType = MessageType::kUnregister;
  ID request = 0;
  ID registration = 0;
};
struct Unregistered {
  static constexpr MessageType kType = MessageType::kUnregistered;
  ID request = 0;
};
struct Invocation {
  static constexpr MessageType kType = MessageType::kInvocation;
  // The callee's own invocation id, counted from 1 per callee by the router and unrelated to the
  // caller's CALL request id. The router maps one to the other.
  ID request = 0;
  ID registration = 0;
  // The router fills this with the caller's id, authid and authrole only when the registration or
  // the call asks for disclosure.
  Dict details;
  List args;
  Dict kwargs;
};
struct Interrupt {
  static constexpr MessageType kType = MessageType::kInterrupt;
  ID request = 0;
  Dict options;
};
struct Yield {
  static constexpr MessageType kType = MessageType::kYield;
  // Answers the INVOCATION with this id, and the router turns it into a RESULT under the caller's
  // CALL request id.
  ID request = 0;
  Dict options;
  List args;
  Dict kwargs;
};

}  // namespace msg

using Message =
    std::variant<msg::Hello, msg::Welcome, msg::Abort, msg::Goodbye, msg::Error, msg::Publish,
                 msg::Published, msg::Subscribe, msg::Subscribed, msg::Unsubscribe,
                 msg::Unsubscribed, msg::Event, msg::Call, msg::Cancel, msg::Result, msg::Register,
                 msg::Registered, msg::Unregister, msg::Unregistered, msg::Invocation,
                 msg::Interrupt, msg::Yield>;

// Returns the static kType of whichever struct the variant holds, so the code always matches the
// alternative: a variant holding msg::Call gives MessageType::kCall.
inline MessageType TypeOf(const Message& m) {
  return std::visit([](const auto& x) { return std::decay_t<decltype(x)>::kType; }, m);
}

// Structural equality, used by tests and codec round trips.
bool operator==(const Message& a, const Message& b);

}  // namespace wamp
