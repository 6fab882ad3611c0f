// libFuzzer target over the decoders; built only when BREVANE_FUZZ is on (clang).
//
// The first byte picks the serialization, the rest is the input. Decode must
// never crash, throw or hang; whatever it accepts must go out again in every
// serialization in a form that Decode accepts and that encodes the same again,
// as a router passes a message on to peers of other serializations.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wamp/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using wamp::Serialization;
  if (size == 0) return 0;
  const auto s = static_cast<Serialization>(data[0] % wamp::kSerializationCount);
  auto in = wamp::Decode(s, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!in.ok()) return 0;
  for (auto t : {Serialization::kJson, Serialization::kMsgpack, Serialization::kCbor}) {
    auto out = wamp::Encode(t, *in);
    if (!out.ok()) {
      // Only NaN and the infinities of a binary input, which JSON cannot carry.
      if (t != Serialization::kJson || s == Serialization::kJson) std::abort();
      continue;
    }
    auto again = wamp::Decode(t, *out);
    if (!again.ok() || *wamp::Encode(t, *again) != *out) std::abort();
  }
  return 0;
}
