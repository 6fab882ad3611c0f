// The status key: a 16-byte secret that proves a status page was opened by this machine's
// notifier. The router makes it and keeps it sealed in the file "status" of the data folder; the
// notifier reads it; the router admits a "status" session that presents its text form.
//
// File "status", exactly 44 bytes: a 12-byte random nonce, then the key sealed with AES-128-GCM
// (16 bytes) and the 16-byte tag. Key: the installation's wrapping key (settings.h); additional
// data: this machine's host name, so a file sealed before the host name changed no longer opens.
//
// The key is cached per process, with the identity and modification time of the file it came
// from; a call that finds the same file unchanged answers from the cache without opening it.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "shared/settings.h"
#include "sync/error.h"

namespace shared {

using StatusKey = std::array<std::uint8_t, 16>;

// Thread-safe. Reads the key (from the cache when the file is unchanged). Errors: the file's
// ("open .../status: No such file or directory"), "status auth key unexpected size" (not 44
// bytes), "message authentication failed" (another host name, another wrapping key, damage),
// the host name's, and the settings' (including "no status key wrapping key" when none is set).
// Notifier and router.
kit::Result<StatusKey> StatusAuthKey();

// Thread-safe. The key as StatusAuthKey reads it; when that fails for any reason, a new random
// key, sealed into a new file (its folder created when missing; file mode 0644, for the
// notifier), which then is the key. Concurrent callers that find the file unreadable make one new
// key between them. Errors come from making and writing the new key. Router only.
kit::Result<StatusKey> InitStatusAuthKey();

// The key's text form: unpadded URL-safe Base64, 22 characters of letters, digits, "-" and "_".
std::string StatusKeyText(const StatusKey& key);

// The file: the data folder joined with "status".
std::string StatusKeyFile();

namespace detail {

// Where the key store takes its file, host name and wrapping key from; the defaults are the
// real ones (StatusKeyFile, the system's host name, the settings file).
struct StatusKeySources {
  std::function<std::string()> file;
  std::function<kit::Result<std::string>()> hostName;
  std::function<kit::Result<WrappingKey>()> wrappingKey;
};
StatusKeySources SystemStatusKeySources();

// The cache with its lock; the functions above use one per process.
class StatusKeyStore {
 public:
  explicit StatusKeyStore(StatusKeySources sources) : sources_(std::move(sources)) {}
  kit::Result<StatusKey> Read();
  kit::Result<StatusKey> Init();

 private:
  // Identifies one version of the file: a replaced file has a new inode even when the clock
  // gave it the same modification time.
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t mtimeNanos = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };

  kit::Result<StatusKey> readLocked();
  kit::Result<StatusKey> makeLocked();

  const StatusKeySources sources_;
  // Held for a whole read or make, file work included: that is what makes concurrent logins
  // that find the file unreadable agree on one new key. Nothing else waits on this lock.
  std::mutex mu_;
  std::optional<StatusKey> key_;  // guarded by mu_
  std::optional<Stamp> stamp_;    // guarded by mu_
};

}  // namespace detail

}  // namespace shared
