#include "platform/openssl.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <climits>

namespace platform::ossl {

kit::Error Error(std::string_view what) {
  // The first reason in the queue is the root cause; later entries add context.
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    char buf[256];
    if (reason == nullptr) {
      ERR_error_string_n(code, buf, sizeof buf);
      reason = buf;
    }
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  return kit::Error(std::move(text));
}

kit::Status RandomBytes(std::span<std::uint8_t> out) {
  if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error("random source");
  }
  return kit::Ok();
}

Bio ReadBio(std::string_view data) {
  if (data.size() > INT_MAX) return nullptr;
  return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, len > 0 ? static_cast<std::size_t>(len) : 0);
}

namespace {
void freeOpenssl(void* p) {
  OPENSSL_free(p);
}
using Memory = Owner<void, freeOpenssl>;
}  // namespace

std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  Bio bio = ReadBio(text);
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  Memory nameOwner(name), headerOwner(header), dataOwner(data);
  ERR_clear_error();  // a text without a block leaves "no start line" behind
  if (ok != 1) return std::nullopt;
  return PemBlock{name, std::vector<std::uint8_t>(data, data + len)};
}

kit::Result<std::string> PemEncode(std::string_view type, std::span<const std::uint8_t> bytes) {
  Bio bio(BIO_new(BIO_s_mem()));
  std::string name(type);
  if (!bio || bytes.size() > LONG_MAX ||
      PEM_write_bio(bio.get(), name.c_str(), "", bytes.data(), static_cast<long>(bytes.size())) <=
          0) {
    return Error("PEM encoding");
  }
  return BioText(bio.get());
}

}  // namespace platform::ossl
