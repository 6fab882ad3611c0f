// The machine's store of trusted root certificates, as the certificate authority needs it:
// add one certificate, list what the store holds, remove single entries.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sync/error.h"

namespace platform {

// One certificate held by the store: an identifier that names the entry within the store and the
// certificate's DER bytes, unparsed (the store does not judge them).
struct StoreEntry {
  std::string id;
  std::vector<std::uint8_t> der;
};

// Implementations are not thread-safe: the store is changed from one task at a time. Each
// operation takes effect for the whole machine before it returns. Errors carry the platform's
// reason, with no prefix of their own; callers add their message.
class RootStore {
 public:
  virtual ~RootStore() = default;

  // Adds the certificate (DER, at least one byte), replacing the entry of the same certificate
  // when there is one.
  virtual kit::Status Add(std::span<const std::uint8_t> der) = 0;

  // Every entry that holds a certificate. Entries that cannot be read as one (unreadable, larger
  // than 1 MiB, no certificate in them) are left out, so callers never see them.
  virtual kit::Result<std::vector<StoreEntry>> Entries() = 0;

  // Removes the entry that Entries returned. An entry that has gone meanwhile is success.
  virtual kit::Status Delete(const StoreEntry& entry) = 0;
};

}  // namespace platform
