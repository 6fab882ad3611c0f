/*
 * Test helpers for the websocket suites: a throwaway certificate authority and server certificate
 * written as PEM files, a logger that keeps every line so tests can wait for text, a hand-driven
 * TLS websocket client that builds and parses frames itself, a bare TCP socket, a TCP relay whose
 * connections can be cut, a spawned child process with its standard output captured, and a
 * temporary directory. The RawWss client is used as Connect, then Upgrade or UpgradeWith, then
 * SendFrame, Read and ReadUntilEnd. Every read goes through fill, which appends to the in_ buffer
 * that the parsers consume. Setup failures throw std::runtime_error through fail.
 */
#include "tests/websocket/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

// Read by Child to copy the parent's environment before applying the caller's overrides.
extern char** environ;

namespace wstest {
namespace {

using Clock = std::chrono::steady_clock;

// The hand-driven client writes to peers that may have hung up: EPIPE, not death.
const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A unique_ptr deleter that calls an OpenSSL free function chosen at compile time, so keys,
// certificates and BIOs are released on every path, including the exceptions thrown by fail.
template <auto F>
struct Free {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Free<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free>>;

// Drains the whole OpenSSL error queue into the message, which also leaves the queue empty for the
// next check. When the queue held nothing, the failure came from a system call such as socket or
// mkdtemp, so strerror(errno) is reported instead.
[[noreturn]] void fail(const std::string& what) {
  std::string detail;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    detail += std::string(" ") + buf;
  }
  throw std::runtime_error(
      what + (detail.empty() ? std::string(": ") + std::strerror(errno) : ":" + detail));
}

// The context is given both issuer and subject so that values such as "hash" and "keyid:always"
// can be computed from their keys. X509_add_ext adds a copy, so the local extension is freed
// afterwards.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext || X509_add_ext(cert, ext, -1) != 1) fail("certificate extension");
  X509_EXTENSION_free(ext);
}

// With no issuer this makes a self-signed CA: its issuer name is its own subject, it is signed
// with its own key, and it gets CA:TRUE. Otherwise it makes a server leaf carrying the given DNS
// names. Serial numbers come from a process-wide counter starting at 1000, so no two certificates
// made in one run share one. Validity runs from one hour before now to thirty days after.
CertPtr makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey,
                 const std::vector<std::string>& dnsNames) {
  static std::atomic<long> serial{1000};
  CertPtr cert(X509_new());
  X509* x = cert.get();
  // Version field 2 is X.509 v3, which is needed for the extensions added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Brevane tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : x;
  addExt(x, signer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    addExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string san;
    // For example, {"localhost", "a.test"} becomes "DNS:localhost,DNS:a.test".
    for (const auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    addExt(x, signer, NID_authority_key_identifier, "keyid:always");
    addExt(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(x, signer, NID_ext_key_usage, "serverAuth");
    addExt(x, signer, NID_subject_alt_name, san.c_str());
  }
  if (X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) == 0) fail("signing");
  return cert;
}

// Renders through a memory BIO and then appends to the file. Append mode is what lets certFile
// hold the leaf followed by the CA as one chain.
template <class WriteFn>
void writePem(const std::string& path, WriteFn write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (write(bio.get()) != 1) fail("PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  std::ofstream(path, std::ios::binary | std::ios::app).write(data, n);
}

// Turns off Nagle's algorithm so that small frames are sent at once instead of being held back
// waiting to be coalesced.
void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Connects to 127.0.0.1. smallBuffer asks for a small receive buffer, so a client that stops
// reading fills quickly and the server's sends back up soon. On a failed connect the descriptor is
// closed before throwing.
int connectLoopback(std::uint16_t port, bool smallBuffer = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  if (smallBuffer) {
    int size = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    fail("connect");
  }
  setNoDelay(fd);
  return fd;
}

// SO_LINGER on with a zero timeout makes close send a reset instead of an orderly FIN and drop any
// unsent data.
void resetClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace

// ---------------------------------------------------------------------------

Pki::~Pki() {
  // Errors are ignored so that a directory that is already gone cannot make the destructor throw.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// mkdtemp gives each PKI its own directory. The leaf's common name is the first DNS name, or
// "server" when none are given. certFile receives the leaf and then the CA, while caFile holds
// only the root that clients verify against.
std::unique_ptr<Pki> MakePki(const std::vector<std::string>& dnsNames) {
  auto pki = std::make_unique<Pki>();
  char tmpl[] = "/tmp/brevane-pki-XXXXXX";
  if (!mkdtemp(tmpl)) fail("mkdtemp");
  pki->dir = tmpl;
  pki->caFile = pki->dir + "/root.pem";
  pki->certFile = pki->dir + "/server.pem";
  pki->keyFile = pki->dir + "/server-key.pem";
  KeyPtr caKey(EVP_RSA_gen(2048));
  KeyPtr key(EVP_RSA_gen(2048));
  if (!caKey || !key) fail("key generation");
  CertPtr ca = makeCert(caKey.get(), "Brevane test root", nullptr, nullptr, {});
  CertPtr leaf = makeCert(key.get(), dnsNames.empty() ? "server" : dnsNames[0].c_str(), ca.get(),
                          caKey.get(), dnsNames);
  writePem(pki->caFile, [&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  writePem(pki->certFile, [&](BIO* b) { return PEM_write_bio_X509(b, leaf.get()); });
  writePem(pki->certFile, [&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  writePem(pki->keyFile, [&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return pki;
}

// ---------------------------------------------------------------------------

void CapturingLogger::Log(wamp::LogLevel level, std::string_view text) {
  // lines_ and levels_ are parallel vectors kept the same length under the mutex, and Count relies
  // on that. notify_all wakes every waiter in WaitFor.
  std::lock_guard lock(mu_);
  lines_.emplace_back(text);
  levels_.push_back(level);
  cv_.notify_all();
}

// The predicate rescans every stored line on each wake-up, so a line logged before this call also
// counts.
bool CapturingLogger::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

bool CapturingLogger::Contains(std::string_view text) {
  // With a zero timeout, wait_for checks the predicate once and returns without blocking.
  return WaitFor(text, std::chrono::milliseconds(0));
}

// Compares levels with >=, so it relies on LogLevel values rising with severity.
std::size_t CapturingLogger::Count(wamp::LogLevel minimum, std::string_view text) {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (levels_[i] >= minimum && lines_[i].find(text) != std::string::npos) ++n;
  }
  return n;
}

std::string CapturingLogger::All() {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

// Opcode 8 is a close frame, and its first two payload bytes are the code, most significant byte
// first. For example, 0x03 0xE8 gives 1000. The result is 0 for any other frame or for a close
// without a code.
int Frame::closeCode() const {
  if (opcode != 8 || payload.size() < 2) return 0;
  return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

// ---------------------------------------------------------------------------

std::unique_ptr<RawWss> RawWss::Connect(std::uint16_t port, const std::string& caFile) {
  // The peer is verified against caFile, and both SNI and the hostname check use "localhost", so
  // the server certificate must name localhost. If any step throws, the unique_ptr destroys the
  // partly built client and releases whatever was already set.
  std::unique_ptr<RawWss> c(new RawWss());
  c->fd_ = connectLoopback(port, /*smallBuffer=*/true);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  c->ctx_ = ctx;
  if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) fail("loading the CA");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  c->ssl_ = ssl;
  SSL_set_fd(ssl, c->fd_);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");
  if (SSL_connect(ssl) != 1) fail("TLS handshake");
  return c;
}

// The SSL object is freed before the context it was created from.
RawWss::~RawWss() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t RawWss::LocalPort() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Marks the connection ended, so later fill calls return false at once. The SSL object is left for
// the destructor.
void RawWss::Kill() {
  if (fd_ >= 0) resetClose(fd_);
  fd_ = -1;
  ended_ = true;
}

// SSL_pending is checked first because OpenSSL may already hold decrypted bytes taken off the
// socket, and poll would not report those. A timeout returns false without marking the end. A read
// failure or a close_notify sets ended_. One read takes at most 16384 bytes, the largest TLS
// record payload.
bool RawWss::fill(std::chrono::milliseconds timeout) {
  if (ended_) return false;
  SSL* ssl = static_cast<SSL*>(ssl_);
  if (SSL_pending(ssl) == 0) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r <= 0) return false;
  }
  char buf[16384];
  std::size_t n = 0;
  if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) {
    // A server that has sent close_notify gets ours, as from any orderly client.
    if (SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN) SSL_shutdown(ssl);
    ended_ = true;
    ERR_clear_error();
    return false;
  }
  in_.append(buf, n);
  return true;
}

// Sends a fixed key and version together with any extra headers, then reads until the blank line
// that ends the response head, giving up after 10 seconds. Bytes after the head stay in in_, so
// frames sent right after a 101 are not lost. Header names are lowercased, and when a name repeats
// the last value wins.
RawWss::Response RawWss::Upgrade(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req =
      "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  if (SSL_write(static_cast<SSL*>(ssl_), req.data(), static_cast<int>(req.size())) <= 0) {
    fail("writing the upgrade request");
  }
  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !fill(left)) throw std::runtime_error("no upgrade response");
  }
  std::string head = in_.substr(0, end);
  in_.erase(0, end + 4);
  Response res;
  std::size_t lineEnd = head.find("\r\n");
  std::string status = head.substr(0, lineEnd);
  // Takes the three characters after the first space. For example, "HTTP/1.1 101 Switching
  // Protocols" gives 101.
  res.status = std::stoi(status.substr(status.find(' ') + 1, 3));
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      res.headers[name] = value;
    }
    pos = next + 2;
  }
  if (res.status != 101) {  // a refusal carries a body; the tests look only at the status
    if (auto it = res.headers.find("content-length"); it != res.headers.end()) {
      // Skips the refusal body by its Content-Length so it is not later parsed as frames. Each
      // wait for more data lasts up to five seconds.
      std::size_t len = std::stoul(it->second);
      while (in_.size() < len && fill(std::chrono::seconds(5))) {
      }
      in_.erase(0, std::min(len, in_.size()));
    }
  }
  return res;
}

// An empty subprotocol sends no Sec-WebSocket-Protocol header at all.
RawWss::Response RawWss::UpgradeWith(const std::string& subprotocol) {
  std::vector<std::pair<std::string, std::string>> h;
  if (!subprotocol.empty()) h.emplace_back("Sec-WebSocket-Protocol", subprotocol);
  auto res = Upgrade(h);
  if (res.status != 101) throw std::runtime_error("upgrade refused");
  return res;
}

// The first byte holds FIN, RSV1 and the opcode. The length uses 7 bits, or 126 followed by 16
// bits, or 127 followed by 64 bits. For example, a 300-byte payload gets 126 and then 0x01 0x2C.
// Masking XORs payload byte i with key byte i % 4. Write failures end the send quietly.
void RawWss::SendFrame(std::uint8_t opcode, std::string_view payload, bool masked, bool rsv1,
                       bool fin) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | (opcode & 0x0f));
  std::uint8_t maskBit = masked ? 0x80 : 0;
  std::size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(maskBit | n);
  } else if (n < 65536) {
    f += static_cast<char>(maskBit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < n; ++i) {
    f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  }
  SSL* ssl = static_cast<SSL*>(ssl_);
  std::size_t off = 0;
  while (off < f.size()) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl, f.data() + off, f.size() - off, &written) != 1) {
      // The server may hang up before taking all of a frame it refuses: what it sent
      // before that is still there to read.
      ERR_clear_error();
      return;
    }
    off += written;
  }
}

// Parses one frame from the front of in_, reading more until the frame is complete or the deadline
// passes. Fragments are returned one by one and never joined, and a masked frame is unmasked. The
// result is nullopt on timeout or after the connection has ended.
std::optional<Frame> RawWss::Read(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (in_.size() >= 2) {
      auto b0 = static_cast<unsigned char>(in_[0]);
      auto b1 = static_cast<unsigned char>(in_[1]);
      std::size_t pos = 2;
      std::uint64_t len = b1 & 0x7f;
      bool ok = true;
      if (len == 126) {
        ok = in_.size() >= 4;
        if (ok)
          len = (static_cast<unsigned char>(in_[2]) << 8) | static_cast<unsigned char>(in_[3]);
        pos = 4;
      } else if (len == 127) {
        ok = in_.size() >= 10;
        if (ok) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(in_[2 + i]);
        }
        pos = 10;
      }
      bool masked = b1 & 0x80;
      std::size_t maskPos = pos;
      if (masked) pos += 4;
      // When the length header or the payload is still incomplete, nothing is consumed, and the
      // bytes wait for the next fill.
      if (ok && in_.size() >= pos + len) {
        Frame f;
        f.fin = b0 & 0x80;
        f.rsv1 = b0 & 0x40;
        f.opcode = b0 & 0x0f;
        f.payload = in_.substr(pos, len);
        if (masked) {
          for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= in_[maskPos + i % 4];
        }
        in_.erase(0, pos + len);
        return f;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !fill(left)) return std::nullopt;
  }
}

// Consumes frames until the connection ends and answers each close frame. The result is the last
// close code, 1005 when a close carried no code, 0 when the connection ended without a close, and
// -1 when time ran out with the connection still open.
int RawWss::ReadUntilEnd(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  int code = 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto f = Read(std::max(left, std::chrono::milliseconds(0)));
    if (f) {
      if (f->opcode == 8) {
        code = f->closeCode() ? f->closeCode() : 1005;
        SendFrame(8, f->payload.substr(0, 2));  // answer the close, as a client should
      }
      continue;
    }
    return ended_ ? code : -1;
  }
}

// ---------------------------------------------------------------------------

BareTcp::BareTcp(std::uint16_t port) : fd_(connectLoopback(port)) {}

BareTcp::~BareTcp() {
  ::close(fd_);
}

// MSG_NOSIGNAL keeps a peer that has hung up from raising SIGPIPE. Partial sends are looped, and
// an error stops the send quietly.
void BareTcp::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Discards any data that arrives while waiting. Returns true when recv reports end of stream or an
// error, and false when the time runs out.
bool BareTcp::ClosedWithin(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// The address leaves the port at zero, so the kernel picks a free one, which getsockname then
// reads back. The eventfd exists only to wake the accept loop on destruction.
TcpRelay::TcpRelay(std::uint16_t target) : target_(target) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    fail("relay listen");
  }
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters. The acceptor is woken and joined first, so no new pump is added. Cut then
// wakes every pump, and only after that are the pumps joined.
TcpRelay::~TcpRelay() {
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  acceptor_.join();
  Cut();
  for (auto& t : pumps_) t.join();
  ::close(listenFd_);
  ::close(wakeFd_);
}

// Each accepted connection is paired with a new connection to the target, and one thread copies
// bytes both ways. The pair is recorded under mu_ so that Cut can reach it. A failed connect to
// the target throws from this thread.
void TcpRelay::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 || p[1].revents) return;
    int a = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (a < 0) continue;
    int b = connectLoopback(target_);
    setNoDelay(a);
    std::lock_guard lock(mu_);
    fds_.push_back(a);
    fds_.push_back(b);
    pumps_.emplace_back([a, b] {
      char buf[65536];
      for (;;) {
        pollfd q[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(q, 2, -1) < 0) break;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
          if (!q[i].revents) continue;
          ssize_t n = ::read(q[i].fd, buf, sizeof buf);
          // A read of zero or less, or a write shorter than the read, ends the pump. Both ends are
          // then reset.
          if (n <= 0 || ::write(q[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) done = true;
        }
        if (done) break;
      }
      resetClose(a);
      resetClose(b);
    });
  }
}

// Uses shutdown rather than close, so the pump threads, which still own the descriptors, wake from
// poll with end of stream and close them themselves. The zero linger makes those closes send
// resets. The relay keeps listening, so new connections still go through.
void TcpRelay::Cut() {
  std::lock_guard lock(mu_);
  for (int fd : fds_) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd, SHUT_RDWR);
  }
  fds_.clear();
}

// ---------------------------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& dir) {
  // The child's stdin is /dev/null and its stdout goes to the pipe. stderr is inherited. The
  // environment is the parent's, overridden by env. posix_spawnp looks the program up on PATH, and
  // addchdir_np is a glibc extension. The parent closes the write end so that reads see end of
  // file once the child exits.
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) fail("pipe");
  out_ = pipeFds[0];
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : all) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  int err = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipeFds[1]);
  if (err != 0) {
    errno = err;
    fail("starting " + argv[0]);
  }
}

Child::~Child() {
  // A child that has not exited yet is killed and reaped here by the zero-timeout Wait.
  if (!status_) Wait(std::chrono::milliseconds(0));
  ::close(out_);
}

// Returns one line without its newline, or nullopt on timeout or end of file. An unfinished last
// line stays in buffer_. Everything read is also appended to output_.
std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
    output_.append(buf, static_cast<std::size_t>(n));
  }
}

// The status is cached. The result is the exit code, or -1 if the child died from a signal or was
// killed when time ran out. Between checks it polls the pipe for up to 20 ms.
int Child::Wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Keep reading, so that a child that still writes never blocks on a full pipe.
    while (ReadLine(std::chrono::milliseconds(0))) {
    }
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      while (ReadLine(std::chrono::milliseconds(0))) {
      }
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return *status_;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      status_ = -1;
      return -1;
    }
    pollfd p{out_, POLLIN, 0};
    ::poll(&p, 1, 20);
  }
}

// mkdtemp gives each instance a unique directory, and the destructor removes it with everything
// inside.
TempDir::TempDir() {
  char tmpl[] = "/tmp/brevane-ws-XXXXXX";
  if (!mkdtemp(tmpl)) fail("mkdtemp");
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace wstest
