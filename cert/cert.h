// The local certificate authority: a self-signed root certificate and a server certificate for
// the plugin endpoint host name signed by it, kept as PEM files in the data folder, with the root
// added to the machine's root store and Firefox pointed at that store.
//
//   "root.pem"        the root certificate
//   "client.pem"      the server certificate alone (the root is not appended)
//   "client-key.pem"  the server certificate's RSA key, PKCS#8
//
// The root's private key is never stored: a new server certificate always comes with a new root.
// The three files are written under temporary names and renamed into place with "root.pem" last,
// so "root.pem" (whose presence means "installed") never stands beside a missing or stale pair.
// All three are mode 0644: the notifier, running as the user, serves the server certificate too.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/firefox.h"
#include "platform/rootstore.h"
#include "shared/settings.h"
#include "sync/error.h"

namespace cert {

// The three files in one folder.
struct Files {
  std::string dir;
  std::string root;       // dir + "/root.pem"
  std::string client;     // dir + "/client.pem"
  std::string clientKey;  // dir + "/client-key.pem"
};
Files FilesIn(std::string_view dir);

// The files in the data folder (shared::PlatformDataDir), as the router's endpoint and the
// notifier use them.
std::string RootCertFile();
std::string ClientCertFile();
std::string ClientCertKeyFile();

// True when the status of "root.pem" in the data folder can be read. Creates nothing.
bool Verify();

// Where Firefox is and how install makes it trust the root (cert/detail.h).
struct FirefoxSettings {
  std::vector<std::string> dirs;  // candidates for its program folder (platform::FindFirefoxDir)
  std::string policyFile = platform::kFirefoxSystemPolicyFile;
  std::string trustModule;  // empty: platform::FindTrustModule() when installing
};

// Names that stand in the certificates.
struct Names {
  std::string host;  // plugin endpoint host name: server certificate's common name and DNS name
  shared::CertificateSubject subject;  // the root's subject; organisation also the server's
};
Names NamesFrom(const shared::Settings& settings);

// Not thread-safe: the router uses it from its command line or its start-up task.
class Authority {
 public:
  Authority(Files files, Names names, FirefoxSettings firefox,
            std::unique_ptr<platform::RootStore> store);

  // The router's authority: data folder files, names from the settings, the CA folder store and
  // Firefox folders of the settings.
  static Authority FromSettings(const shared::Settings& settings);

  // When the folder or "root.pem" is missing: Install. Otherwise nothing (a missing "client.pem"
  // or "client-key.pem" is not looked at; the endpoint then fails to load them). An error reading
  // the folder's status other than its absence is returned.
  kit::Status Ensure();

  // Creates the folder when missing, makes a new root and server certificate, adds the root to
  // the store, and when Firefox is found writes its preference files and has its policy load
  // the trust module that serves the store. A failure while making the
  // certificates leaves no "root.pem" behind; a store failure removes the three files again; a
  // Firefox failure is returned with the certificates and the store entry in place.
  // Store errors: "Invalid PEM data", "Failed adding cert: <reason>".
  kit::Status Install();

  // Deletes every store entry whose serial number is that of "root.pem" (any issuer), then the
  // three files. Errors: reading "root.pem" (then nothing is deleted), "failed to read the CA
  // certificate: unexpected content", "Failed enumerating certs: <reason>", "Failed deleting
  // certificate: <reason>", removing a file. Then Firefox's policy loses what install added.
  // The Firefox preference files, the status key file and the data folder stay.
  kit::Status Uninstall();

  bool Verify() const;
  const Files& files() const { return files_; }

 private:
  std::string firefoxRecord() const;

  Files files_;
  Names names_;
  FirefoxSettings firefox_;
  std::unique_ptr<platform::RootStore> store_;
};

}  // namespace cert
