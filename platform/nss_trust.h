// Trust in the local root for one user's browsers: the user's NSS database, which Chromium and
// Chrome read ($HOME/.pki/nssdb, SQLite format). The machine's CA folder does not reach them, and
// the router, a system service, cannot reach per-user databases: the program in the user's
// session keeps this one up to date.
#pragma once

#include <string>

#include "sync/error.h"

namespace platform {

// The database folder of the user whose HOME is `home`: home + "/.pki/nssdb".
std::string UserNssDatabase(const std::string& home);

struct NssTrustChange {
  bool added = false;     // the certificate was not in the database under `nickname`
  int removed = 0;        // other certificates under `nickname` that were deleted
  bool trustSet = false;  // its trust was not yet "trusted CA for TLS servers" and now is
};

// Makes sure the database in `dbDir` holds the first certificate of the PEM file `rootPem` under
// `nickname`, trusted as a CA for TLS servers (certutil's "C,,"), and nothing else under that
// nickname: an older root of ours is replaced. The same certificate under another nickname that
// already trusts it as a CA for TLS servers is enough: it is left as it is and nothing is added.
// A copy under another nickname without that trust gets it. Every other entry stays as it is. A
// missing folder (mode 0700) or database is created, with an empty password as certutil's
// "--empty-password" makes it. Errors: the PEM file, a database that cannot be opened or written
// (also one protected by a password), each with NSS's reason. Not thread-safe against other
// NSS users in the same process.
kit::Result<NssTrustChange> EnsureNssTrust(const std::string& dbDir, const std::string& rootPem,
                                           const std::string& nickname);

}  // namespace platform
