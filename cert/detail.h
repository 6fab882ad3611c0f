// The certificate authority's inner operations, open to its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cert/cert.h"
#include "platform/openssl.h"
#include "platform/rootstore.h"

namespace cert::detail {

// Life of both certificates: 20 × 8,760 hours, that is 7,300 days (leap days not counted).
inline constexpr int kValidityDays = 7300;

// Makes a new root (RSA 3,072) and server certificate (RSA 2,048) valid from now, and writes the
// three files of `files`: each first under a temporary name; then the old "root.pem" is removed
// and the files are renamed into place, "client-key.pem", "client.pem", "root.pem". A failure at
// any point leaves no new "root.pem" (and, past the removal, no "root.pem" at all).
kit::Status createLocalCerts(const Files& files, const Names& names);

// The certificate in the first PEM block of `file`. Errors: the read's, "failed to read the CA
// certificate: unexpected content" (no block, or not "CERTIFICATE"), the parse's.
kit::Result<platform::ossl::Cert> loadCert(const std::string& file);

// Adds the certificate of the first PEM block of `file` to the store. "Invalid PEM data" when
// there is no block, or it is not "CERTIFICATE", or it is empty; "Failed adding cert: <reason>".
kit::Status installPlatform(platform::RootStore& store, const std::string& file);

// Deletes every store entry with the serial number of the certificate in `file` (loadCert).
kit::Status uninstallPlatform(platform::RootStore& store, const std::string& file);

// Deletes every entry whose certificate has `serial` (compared as integers; issuers are not
// compared; entries that do not parse are skipped). Returns whether anything was deleted.
// "Failed enumerating certs: <reason>", "Failed deleting certificate: <reason>".
kit::Result<bool> deleteCertsWithSerial(platform::RootStore& store, const ASN1_INTEGER* serial);

// The two files that make Firefox read the enterprise-roots preference from "tarv.cfg".
inline constexpr std::string_view kFirefoxPrefsFile = "defaults/pref/tarv-config.js";
inline constexpr std::string_view kFirefoxPrefs =
    "\n"
    "pref(\"general.config.filename\", \"tarv.cfg\");\n"
    "pref(\"general.config.obscure_value\", 0);\n";
inline constexpr std::string_view kFirefoxConfigFile = "tarv.cfg";
// Firefox skips the first line of the configuration file: hence the comment.
inline constexpr std::string_view kFirefoxConfig =
    "// IMPORTANT: Start your code on the 2nd line\n"
    "defaultPref(\"security.enterprise_roots.enabled\", true);";
static_assert(kFirefoxPrefs.size() == 87 && kFirefoxConfig.size() == 101);

// Firefox on Linux ignores that preference. Its enterprise policy ("SecurityDevices") has it
// load p11-kit's trust module under this name instead, so that the CA folder is the one place
// where the root lives: once the root leaves the folder, no Firefox profile trusts it.
inline constexpr std::string_view kFirefoxTrustDevice = "Tarv Brevane: system CA folder";

// What install added to which policy file (and whether it made the file and its folders), kept
// beside the certificate files: uninstall changes nothing that install did not add.
inline constexpr std::string_view kFirefoxPolicyRecord = "firefox-policy.json";

// In the first Firefox folder found among `firefox.dirs`: "defaults/pref/tarv-config.js" (its
// folder made when missing), then "tarv.cfg", each replaced whole. Then the trust module joins
// the policy file's "SecurityDevices" (other policies kept; nothing added when the file already
// loads that module under any name); a file that is not a JSON object of policies is an error
// and left as it is. `recordFile` keeps what was added. No Firefox found: success, nothing
// written. Error when the trust module is not installed.
kit::Status installFirefox(const FirefoxSettings& firefox, const std::string& recordFile);

// Takes out of the policy file that `recordFile` names what install added there (the trust
// device under its name, and the objects that held only it); removes the file, and the folders
// install made for it, when install made it and nothing else remains. Then removes
// `recordFile`. The preference files stay. No record: success, nothing changed.
kit::Status uninstallFirefox(const std::string& recordFile);

}  // namespace cert::detail
