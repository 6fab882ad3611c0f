/*
 * Gives each message type a printable name and defines structural equality over the Message
 * variant. A macro generates one static eq per message struct, which compares the listed fields as
 * a std::tie tuple. operator== first requires both variants to hold the same alternative. It then
 * visits the left one and calls the matching eq with the right one's value of that same
 * alternative.
 */
#include "wamp/message.h"

namespace wamp {

// The switch covers every enumerator, so only a value cast from outside the enumeration falls
// through to "UNKNOWN".
std::string_view MessageTypeName(MessageType t) {
  switch (t) {
    case MessageType::kHello:
      return "HELLO";
    case MessageType::kWelcome:
      return "WELCOME";
    case MessageType::kAbort:
      return "ABORT";
    case MessageType::kGoodbye:
      return "GOODBYE";
    case MessageType::kError:
      return "ERROR";
    case MessageType::kPublish:
      return "PUBLISH";
    case MessageType::kPublished:
      return "PUBLISHED";
    case MessageType::kSubscribe:
      return "SUBSCRIBE";
    case MessageType::kSubscribed:
      return "SUBSCRIBED";
    case MessageType::kUnsubscribe:
      return "UNSUBSCRIBE";
    case MessageType::kUnsubscribed:
      return "UNSUBSCRIBED";
    case MessageType::kEvent:
      return "EVENT";
    case MessageType::kCall:
      return "CALL";
    case MessageType::kCancel:
      return "CANCEL";
    case MessageType::kResult:
      return "RESULT";
    case MessageType::kRegister:
      return "REGISTER";
    case MessageType::kRegistered:
      return "REGISTERED";
    case MessageType::kUnregister:
      return "UNREGISTER";
    case MessageType::kUnregistered:
      return "UNREGISTERED";
    case MessageType::kInvocation:
      return "INVOCATION";
    case MessageType::kInterrupt:
      return "INTERRUPT";
    case MessageType::kYield:
      return "YIELD";
  }
  return "UNKNOWN";
}

namespace msg {
// Field-wise equality of each message struct.
#define BREVANE_EQ(T, ...)                                       \
  static bool eq(const T& a, const T& b) {                       \
    auto tie = [](const T& m) { return std::tie(__VA_ARGS__); }; \
    return tie(a) == tie(b);                                     \
  }
// Each field list must name every data member of its struct, because a member left out is ignored
// by equality and a round trip that loses it would still compare equal. kType is static, so it is
// never compared.
BREVANE_EQ(Hello, m.realm, m.details)
BREVANE_EQ(Welcome, m.session, m.details)
BREVANE_EQ(Abort, m.details, m.reason)
BREVANE_EQ(Goodbye, m.details, m.reason)
BREVANE_EQ(Error, m.requestType, m.request, m.details, m.error, m.args, m.kwargs)
BREVANE_EQ(Publish, m.request, m.options, m.topic, m.args, m.kwargs)
BREVANE_EQ(Published, m.request, m.publication)
BREVANE_EQ(Subscribe, m.request, m.options, m.topic)
BREVANE_EQ(Subscribed, m.request, m.subscription)
BREVANE_EQ(Unsubscribe, m.request, m.subscription)
BREVANE_EQ(Unsubscribed, m.request)
BREVANE_EQ(Event, m.subscription, m.publication, m.details, m.args, m.kwargs)
BREVANE_EQ(Call, m.request, m.options, m.procedure, m.args, m.kwargs)
BREVANE_EQ(Cancel, m.request, m.options)
BREVANE_EQ(Result, m.request, m.details, m.args, m.kwargs)
BREVANE_EQ(Register, m.request, m.options, m.procedure)
BREVANE_EQ(Registered, m.request, m.registration)
BREVANE_EQ(Unregister, m.request, m.registration)
BREVANE_EQ(Unregistered, m.request)
BREVANE_EQ(Invocation, m.request, m.registration, m.details, m.args, m.kwargs)
BREVANE_EQ(Interrupt, m.request, m.options)
BREVANE_EQ(Yield, m.request, m.options, m.args, m.kwargs)
#undef BREVANE_EQ
}  // namespace msg

bool operator==(const Message& a, const Message& b) {
  // Different alternatives are unequal, and this check also keeps the std::get below from throwing
  // bad_variant_access.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // T is the left side's alternative, which the index check guarantees b holds too.
        return msg::eq(x, std::get<T>(b));
      },
      a);
}

}  // namespace wamp
