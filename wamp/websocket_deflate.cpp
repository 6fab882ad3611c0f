#include "wamp/websocket_deflate.h"

#include <zlib.h>

#include <array>
#include <charconv>
#include <memory>
#include <stdexcept>

namespace wamp::wsdetail {
namespace {

// One raw deflate stream per window size, reset for each message.
class Compressor {
 public:
  explicit Compressor(int windowBits) {
    // Memory level 6: a hash table a quarter of zlib's default, cleared for every
    // message, at no cost in size for messages of a few kilobytes.
    if (deflateInit2(&z_, kDeflateLevel, Z_DEFLATED, -windowBits, 6, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
  }
  ~Compressor() { deflateEnd(&z_); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  std::string Compress(std::string_view in) {
    deflateReset(&z_);
    // A sync flush ends the message on a byte boundary with an empty stored block,
    // whose four bytes (00 00 ff ff) the frame leaves out.
    std::string out(deflateBound(&z_, static_cast<uLong>(in.size())) + 8, '\0');
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z_, Z_SYNC_FLUSH) != Z_OK || z_.avail_in != 0) return {};
    std::size_t n = out.size() - z_.avail_out;
    if (n < 4 || n - 4 >= in.size()) return {};
    out.resize(n - 4);
    return out;
  }

 private:
  z_stream z_{};
};

}  // namespace

std::string DeflateMessage(std::string_view message, int windowBits) {
  if (windowBits < 9 || windowBits > 15 || message.size() > UINT32_MAX / 2) return {};
  thread_local std::array<std::unique_ptr<Compressor>, 16> compressors;
  auto& c = compressors[static_cast<std::size_t>(windowBits)];
  if (!c) c = std::make_unique<Compressor>(windowBits);
  return c->Compress(message);
}

int AgreedWindowBits(std::string_view extensions, std::string_view param) {
  // "permessage-deflate; server_no_context_takeover; server_max_window_bits=10"
  constexpr std::string_view kName = "permessage-deflate";
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  extensions = extensions.substr(0, extensions.find(','));  // the first extension agreed
  if (trim(extensions.substr(0, extensions.find(';'))) != kName) return 0;
  int bits = 15;
  for (std::size_t at = extensions.find(';'); at != std::string_view::npos;) {
    std::size_t next = extensions.find(';', at + 1);
    std::string_view p = trim(extensions.substr(
        at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1));
    at = next;
    auto eq = p.find('=');
    if (trim(p.substr(0, eq)) != param || eq == std::string_view::npos) continue;
    std::string_view v = trim(p.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n < 8 || n > 15) return 0;
    // zlib cannot keep to a window of 256 bytes: such a peer gets plain messages.
    bits = n == 8 ? 0 : n;
  }
  return bits;
}

}  // namespace wamp::wsdetail
