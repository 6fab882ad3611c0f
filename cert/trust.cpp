// The root in the machine's root store.
#include <openssl/err.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "cert/detail.h"
#include "platform/files.h"
#include "platform/firefox.h"
#include "shared/folders.h"

namespace cert::detail {

namespace {

// Certificate files are read up to 1 << 20 bytes, that is 1,048,576.
constexpr std::size_t kMaxPemFile = 1 << 20;

// Joins the prefix to the error's text, e.g. "Failed adding cert: " followed by the store's
// message.
kit::Error prefixed(std::string_view prefix, const kit::Error& error) {
  return kit::Error(std::string(prefix) + error.text);
}

}  // namespace

kit::Result<platform::ossl::Cert> loadCert(const std::string& file) {
  auto content = platform::ReadFile(file, kMaxPemFile);
  if (!content) return std::move(content).error();
  auto block = platform::ossl::FirstPemBlock(*content);
  if (!block || block->type != "CERTIFICATE") {
    return kit::Error("failed to read the CA certificate: unexpected content");
  }
  const unsigned char* p = block->bytes.data();
  // d2i_X509 moves `p` past the bytes it consumed. Comparing `p` with the block's end afterwards
  // rejects a block with bytes after the certificate.
  platform::ossl::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
  if (!cert) return platform::ossl::Error("x509: malformed certificate");
  if (p != block->bytes.data() + block->bytes.size()) {
    return kit::Error("x509: trailing data");
  }
  return cert;
}

kit::Status installPlatform(platform::RootStore& store, const std::string& file) {
  auto content = platform::ReadFile(file, kMaxPemFile);
  if (!content) return std::move(content).error();
  auto block = platform::ossl::FirstPemBlock(*content);
  // The bytes go to the store as they are, without being parsed here.
  if (!block || block->type != "CERTIFICATE" || block->bytes.empty()) {
    return kit::Error("Invalid PEM data");
  }
  if (auto st = store.Add(block->bytes); !st) return prefixed("Failed adding cert: ", st.error());
  return kit::Ok();
}

kit::Status uninstallPlatform(platform::RootStore& store, const std::string& file) {
  auto cert = loadCert(file);
  if (!cert) return std::move(cert).error();
  auto deleted = deleteCertsWithSerial(store, X509_get0_serialNumber(cert->get()));
  if (!deleted) return std::move(deleted).error();
  return kit::Ok();  // an absent entry is success
}

kit::Result<bool> deleteCertsWithSerial(platform::RootStore& store, const ASN1_INTEGER* serial) {
  auto entries = store.Entries();
  if (!entries) return prefixed("Failed enumerating certs: ", entries.error());
  bool deleted = false;
  for (const auto& entry : *entries) {
    const unsigned char* p = entry.der.data();
    platform::ossl::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(entry.der.size())));
    // An entry that does not parse is skipped, and its error is cleared from OpenSSL's queue so
    // that it is not left behind for later calls.
    if (!cert) {
      ERR_clear_error();
      continue;
    }
    const ASN1_INTEGER* entrySerial = X509_get0_serialNumber(cert.get());
    if (entrySerial == nullptr || ASN1_INTEGER_cmp(entrySerial, serial) != 0) continue;
    // The loop goes on after a deletion, so every entry with this serial is removed, whatever its
    // issuer. A failed delete stops the loop; earlier deletions stay done.
    if (auto st = store.Delete(entry); !st) {
      return prefixed("Failed deleting certificate: ", st.error());
    }
    deleted = true;
  }
  return deleted;
}

}  // namespace cert::detail
