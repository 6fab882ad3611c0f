// Per-message deflate (RFC 7692) payloads that the transport writes itself. Each
// message is compressed on its own, without the window of earlier ones: a peer may
// always decompress that, and it makes a compressed message the same bytes for
// every peer that agreed the same window size, so that a publication is compressed
// once, not once per subscriber. No Beast or Asio here.
#pragma once

#include <string>
#include <string_view>

namespace wamp::wsdetail {

// The fast zlib level: most of the size gain at a fraction of the cost of the
// default, which matters here because compression runs on the routing thread.
inline constexpr int kDeflateLevel = 1;

// `message` as the payload of a compressed frame for a peer whose window is at most
// 2^windowBits bytes (9 to 15), or an empty text when compressing does not make it
// smaller (it then goes out as it is). Thread-safe: each thread keeps its own
// compressor once it has compressed something.
std::string DeflateMessage(std::string_view message, int windowBits);

// The window size a "permessage-deflate" extension header agrees for the messages
// that the side named by `param` ("server_max_window_bits" or "client_max_window_bits")
// sends: 15 unless the header names a smaller one; 0 when the header agrees no
// permessage-deflate, or a window too small to compress for (messages then go plain).
int AgreedWindowBits(std::string_view extensions, std::string_view param);

}  // namespace wamp::wsdetail
