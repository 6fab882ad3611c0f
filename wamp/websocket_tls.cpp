/*
 * Applies TLS policy, a certificate identity and trusted roots to an OpenSSL context, with each
 * PEM input loaded from disk first. readPem reads the whole file into a string, capped at
 * kMaxPemBytes. The text is then parsed from a memory BIO over that string. Failures come back as
 * kit::Status or kit::Result values whose text names the file and includes the drained OpenSSL
 * error queue.
 */
#include "wamp/websocket_tls.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace wamp::wsdetail {
namespace {

// TLS 1.2 suites with forward secrecy and authenticated encryption only; TLS 1.3
// keeps OpenSSL's defaults, which are all of that kind.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// A file of exactly this size passes; the check runs after each 16 KiB read, so at most one buffer
// past the cap is held before refusing.
constexpr std::size_t kMaxPemBytes = 1024 * 1024;

// Deleter calling the OpenSSL free function given as template argument, so each unique_ptr
// releases its object with the matching free.
template <auto F>
struct Free {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Free<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Encrypted keys are refused rather than prompted for on a terminal.
int noPassword(char*, int, int, void*) {
  return 0;
}

// BIO_new_mem_buf reads the string in place, so the string must outlive the BIO; callers declare
// the string first, so it is destroyed last.
BioPtr memBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// After reading PEM objects to the end of the data, the only error left is "no
// start line"; anything else is a damaged object.
bool onlyEndOfData() {
  // Peeks without removing, so on failure the whole queue is still there for opensslErrors to
  // report.
  unsigned long e = ERR_peek_last_error();
  if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
    return true;
  }
  return e == 0;
}

}  // namespace

std::string opensslErrors() {
  std::string out;
  // Drains oldest first; each entry is cut to the 256-byte buffer, and entries are joined with ";
  // ".
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown OpenSSL error" : out;
}

kit::Result<std::string> readPem(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return kit::ErrnoError(fmt::format("opening {}", path), errno);
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kit::ErrnoError(fmt::format("reading {}", path), errno);
    // An empty file yields an empty string, which both loaders then reject.
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxPemBytes) {
      return kit::Error(fmt::format("{}: larger than {} bytes", path, kMaxPemBytes));
    }
  }
}

kit::Status restrictTls(SSL_CTX* ctx) {
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
    return kit::Error("configuring TLS: " + opensslErrors());
  }
  // Server preference makes kTls12Ciphers' order choose the suite.
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  return kit::Ok();
}

kit::Status useIdentity(SSL_CTX* ctx, const std::string& chainFile, const std::string& keyFile) {
  auto chain = readPem(chainFile);
  if (!chain) return chain.error();
  auto key = readPem(keyFile);
  if (!key) return key.error();
  auto chainError = [&] {
    return kit::Error(fmt::format("certificate chain {}: {}", chainFile, opensslErrors()));
  };
  // Cleared so the error text and onlyEndOfData see only what this parse leaves.
  ERR_clear_error();
  BioPtr chainBio = memBio(*chain);
  X509Ptr leaf(PEM_read_bio_X509_AUX(chainBio.get(), nullptr, noPassword, nullptr));
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return chainError();
  // Drops chain certificates already on the context so the file's intermediates replace them
  // rather than add to them.
  SSL_CTX_clear_chain_certs(ctx);
  // Stops at end of data or at a damaged block; onlyEndOfData tells the two apart.
  while (X509Ptr extra{PEM_read_bio_X509(chainBio.get(), nullptr, noPassword, nullptr)}) {
    if (SSL_CTX_add0_chain_cert(ctx, extra.get()) != 1) return chainError();
    extra.release();  // owned by the context now
  }
  if (!onlyEndOfData()) return chainError();

  BioPtr keyBio = memBio(*key);
  KeyPtr pkey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassword, nullptr));
  if (!pkey || SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1) {
    return kit::Error(fmt::format("private key {}: {}", keyFile, opensslErrors()));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    // The message is fixed text, so the queue is emptied here to keep stale entries out of a later
    // opensslErrors call.
    ERR_clear_error();
    return kit::Error(
        fmt::format("private key {} does not match certificate {}", keyFile, chainFile));
  }
  return kit::Ok();
}

kit::Status trustRoots(SSL_CTX* ctx, const std::string& file) {
  auto pem = readPem(file);
  if (!pem) return pem.error();
  ERR_clear_error();
  BioPtr bio = memBio(*pem);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr)}) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      return kit::Error(fmt::format("root certificate {}: {}", file, opensslErrors()));
    }
    ++count;
  }
  if (!onlyEndOfData()) {
    return kit::Error(fmt::format("root certificate {}: {}", file, opensslErrors()));
  }
  // A file holding no certificate, empty for example, fails instead of leaving the store
  // unchanged.
  if (count == 0) return kit::Error(fmt::format("root certificate {}: no certificate", file));
  return kit::Ok();
}

}  // namespace wamp::wsdetail
