/*
 * Keeps a 16-byte status key sealed with AES-128-GCM in a 44-byte file and caches the opened key
 * per store. The store gets its file, host name and wrapping key from StatusKeySources, and the
 * wrapping key comes from the settings file. Read and Init both hold one mutex. readLocked serves
 * the cache while the file's device, inode and mtime are unchanged, and otherwise opens the file.
 * Init calls makeLocked only after readLocked fails. makeLocked seals a new random key and writes
 * the file before caching it.
 */
#include "shared/statuskey.h"

#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "platform/base64.h"
#include "platform/files.h"
#include "platform/openssl.h"
#include "shared/folders.h"

namespace shared {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// 12 + 16 + 16 = 44: nonce, sealed key (GCM output is as long as its input), then the tag.
constexpr std::size_t kFileSize = kNonceSize + StatusKey().size() + kTagSize;  // 44

kit::Result<std::string> systemHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and one byte is held back, so the name stays NUL-terminated even when
  // it is cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return kit::ErrnoError("host name", errno);
  return std::string(name);
}

kit::Result<WrappingKey> settingsWrappingKey() {
  // SettingsFile() is asked on every call, so a change to the environment is seen on the next
  // cache miss.
  const std::string file = SettingsFile();
  auto settings = LoadSettings(file);
  if (!settings) return std::move(settings).error();
  // An absent key and one the parser dropped (wrong length or alphabet) give the same error, which
  // names the file.
  if (!settings->statusWrappingKey) {
    return kit::Error("no status key wrapping key (a valid \"statusWrappingKey\") in " + file);
  }
  return *settings->statusWrappingKey;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// AES-128-GCM under `wrapping` with `aad`: nonce || sealed key || tag.
kit::Result<std::string> seal(const WrappingKey& wrapping, const StatusKey& key,
                              std::string_view aad) {
  // One buffer holds the whole file. The nonce pointer is its start, and every later offset is
  // counted from it.
  std::string out(kFileSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  if (auto st = platform::ossl::RandomBytes({nonce, kNonceSize}); !st) {
    return std::move(st).error();
  }
  platform::ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The AAD size is checked against INT_MAX before it is cast to OpenSSL's int length. Encrypting
  // 16 bytes sets len to 16, so Final writes at offset 28 and adds nothing, and the tag goes at 12
  // + 16 = 28.
  if (!ctx || aad.size() > INT_MAX ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, wrapping.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nonce + kNonceSize, &len, key.data(), key.size()) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), nonce + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          nonce + kNonceSize + key.size()) != 1) {
    return platform::ossl::Error("sealing the status key");
  }
  return out;
}

kit::Result<StatusKey> open(const WrappingKey& wrapping, std::string_view file,
                            std::string_view aad) {
  // Needs file to be exactly kFileSize bytes; readLocked checks this before calling.
  const auto* nonce = bytes(file);
  StatusKey key;
  platform::ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || aad.size() > INT_MAX ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, wrapping.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), key.data(), &len, nonce + kNonceSize, key.size()) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<unsigned char*>(nonce + kNonceSize + key.size())) != 1) {
    return platform::ossl::Error("opening the status key");
  }
  // Final fails when the tag does not match. The OpenSSL error queue is cleared and a plain
  // authentication error is returned in its place.
  if (EVP_DecryptFinal_ex(ctx.get(), key.data() + len, &len) != 1) {
    ERR_clear_error();
    return kit::Error("message authentication failed");
  }
  return key;
}

}  // namespace

std::string StatusKeyFile() {
  return SlashJoin({PlatformDataDir(), "status"});
}

std::string StatusKeyText(const StatusKey& key) {
  return platform::EncodeBase64(key, platform::Base64::kUrl);
}

namespace detail {

StatusKeySources SystemStatusKeySources() {
  // Same order as the StatusKeySources fields: file, host name, wrapping key.
  return {StatusKeyFile, systemHostName, settingsWrappingKey};
}

kit::Result<StatusKey> StatusKeyStore::Read() {
  std::lock_guard lock(mu_);
  return readLocked();
}

kit::Result<StatusKey> StatusKeyStore::Init() {
  std::lock_guard lock(mu_);
  // Under the same lock as makeLocked, so when several callers find the file unreadable, only the
  // first makes a key; the rest read that file.
  if (auto key = readLocked()) return key;
  return makeLocked();
}

kit::Result<StatusKey> StatusKeyStore::readLocked() {
  const std::string file = sources_.file();
  std::optional<Stamp> stamp;
  // When stat fails, stamp stays empty and the cache is skipped, so the file is opened and any
  // error comes from reading it.
  if (struct stat st; ::stat(file.c_str(), &st) == 0) {
    // The modification time is folded into nanoseconds, e.g. 5 s and 7 ns give 5000000007.
    stamp = Stamp{st.st_dev, st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  if (key_ && stamp && stamp == stamp_) return *key_;

  // Reached only on a cache miss. The wrapping key and host name are fetched before the file, so
  // their errors come first.
  auto wrapping = sources_.wrappingKey();
  if (!wrapping) return std::move(wrapping).error();
  auto host = sources_.hostName();
  if (!host) return std::move(host).error();
  // One byte over the format's size is requested, so a longer file yields 45 bytes and fails the
  // size check.
  auto content = platform::ReadFileHead(file, kFileSize + 1);
  if (!content) return std::move(content).error();
  if (content->size() != kFileSize) return kit::Error("status auth key unexpected size");

  // Emptied before opening, so a file that now fails to open never leaves the old key to be
  // served.
  key_.reset();
  auto key = open(*wrapping, *content, *host);
  if (!key) return key;
  key_ = *key;
  // A file that appeared after the stat above has no stamp: the next call reads it again.
  stamp_ = stamp;
  return key;
}

kit::Result<StatusKey> StatusKeyStore::makeLocked() {
  auto wrapping = sources_.wrappingKey();
  if (!wrapping) return std::move(wrapping).error();
  auto host = sources_.hostName();
  if (!host) return std::move(host).error();
  StatusKey key;
  if (auto st = platform::ossl::RandomBytes(key); !st) return std::move(st).error();
  auto sealed = seal(*wrapping, key, *host);
  if (!sealed) return std::move(sealed).error();

  const std::string file = sources_.file();
  const std::string folder = std::filesystem::path(file).parent_path().string();
  if (!folder.empty()) {
    if (auto st = platform::MakeDirs(folder); !st) return std::move(st).error();
  }
  if (auto st = platform::WriteFileAtomic(file, *sealed, 0644); !st) return std::move(st).error();
  // Cached only once stored: a key that never reached the file must not be served. The stamp
  // stays, so the next read opens the new file once.
  key_ = key;
  return key;
}

}  // namespace detail

namespace {
detail::StatusKeyStore& processStore() {
  // A function-local static, built once on first use; the language makes that first construction
  // thread-safe.
  static detail::StatusKeyStore store(detail::SystemStatusKeySources());
  return store;
}
}  // namespace

kit::Result<StatusKey> StatusAuthKey() {
  return processStore().Read();
}

kit::Result<StatusKey> InitStatusAuthKey() {
  return processStore().Init();
}

}  // namespace shared
