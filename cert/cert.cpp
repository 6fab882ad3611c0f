/*
 * Keeps a local certificate authority as three PEM files in one folder and drives their lifecycle.
 * Ensure looks at the folder and "root.pem" and calls Install only when one of them is absent.
 * Install has detail::createLocalCerts make the files, adds the root to the platform store, then
 * configures Firefox. The files are removed again only when the store step fails. Uninstall takes
 * out the store entries, then the files, then the Firefox policy record, and stops at the first
 * error. The free functions resolve the same files under the platform data folder, and a root that
 * can be stat'ed counts as installed.
 */
#include "cert/cert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cert/detail.h"
#include "platform/ca_folder.h"
#include "platform/files.h"
#include "shared/folders.h"

namespace cert {

namespace {

// Any stat failure gives false, whether the file is absent or only unreadable, so callers cannot
// tell those cases apart.
bool statable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Success when the folder exists (or its status fails for another reason than absence, which is
// then returned); creates it when missing.
kit::Status ensureDirectory(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return kit::Ok();
  if (errno != ENOENT) return kit::ErrnoError("stat " + dir, errno);
  // Only reached on ENOENT, so MakeDirs never runs over a path whose status failed for another
  // reason.
  return platform::MakeDirs(dir);
}

// Removes the three files, "root.pem" first. A file that is already gone counts as removed, so
// one missing file does not keep the others in place.
kit::Status removeCerts(const Files& files) {
  struct stat st;
  // A missing folder means there is nothing to unlink and counts as success. Any other stat
  // failure is returned before any file is touched.
  if (::stat(files.dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return kit::Ok();
    return kit::ErrnoError("stat " + files.dir, errno);
  }
  for (const std::string* path : {&files.root, &files.client, &files.clientKey}) {
    // Stops at the first real error. Files unlinked before it stay removed, and later ones stay in
    // place.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return kit::ErrnoError("remove " + *path, errno);
    }
  }
  return kit::Ok();
}

}  // namespace

// For example, dir "/d" gives "/d/root.pem", "/d/client.pem" and "/d/client-key.pem", with dir
// kept as given.
Files FilesIn(std::string_view dir) {
  return {std::string(dir), shared::SlashJoin({dir, "root.pem"}),
          shared::SlashJoin({dir, "client.pem"}), shared::SlashJoin({dir, "client-key.pem"})};
}

// The data folder is looked up again on each call, so a changed environment shows in the next
// result.
std::string RootCertFile() {
  return FilesIn(shared::PlatformDataDir()).root;
}
std::string ClientCertFile() {
  return FilesIn(shared::PlatformDataDir()).client;
}
std::string ClientCertKeyFile() {
  return FilesIn(shared::PlatformDataDir()).clientKey;
}

bool Verify() {
  return statable(RootCertFile());
}

Names NamesFrom(const shared::Settings& settings) {
  return {settings.pluginHost, settings.certificate};
}

Authority::Authority(Files files, Names names, FirefoxSettings firefox,
                     std::unique_ptr<platform::RootStore> store)
    : files_(std::move(files)),
      names_(std::move(names)),
      firefox_(std::move(firefox)),
      store_(std::move(store)) {}

Authority Authority::FromSettings(const shared::Settings& settings) {
  return Authority(
      FilesIn(shared::PlatformDataDir()), NamesFrom(settings),
      {.dirs = settings.firefoxDirs, .policyFile = settings.firefoxPolicyFile, .trustModule = {}},
      std::make_unique<platform::CaFolderStore>(settings.rootStore));
}

// The record of what installFirefox added to the policy. It lives beside the certificates so that
// uninstallFirefox can take out exactly that.
std::string Authority::firefoxRecord() const {
  return shared::SlashJoin({files_.dir, detail::kFirefoxPolicyRecord});
}

bool Authority::Verify() const {
  return statable(files_.root);
}

kit::Status Authority::Ensure() {
  struct stat st;
  // A missing folder installs. Any other stat error is returned without installing.
  if (::stat(files_.dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Install();
    return kit::ErrnoError("stat " + files_.dir, errno);
  }
  // Only a root that is definitely absent (ENOENT) triggers Install. Any other stat error on the
  // root falls through to success.
  if (::stat(files_.root.c_str(), &st) != 0 && errno == ENOENT) return Install();
  return kit::Ok();
}

kit::Status Authority::Install() {
  (void)ensureDirectory(files_.dir);  // when it fails, making the files fails and says why
  // On failure the store and Firefox have not been touched yet, so the error is returned as is.
  if (auto st = detail::createLocalCerts(files_, names_); !st) return st;
  if (auto st = detail::installPlatform(*store_, files_.root); !st) {
    (void)removeCerts(files_);
    return st;
  }
  // Install's result is the Firefox step's status. The files and the store entry are already in
  // place whichever way it goes.
  return detail::installFirefox(firefox_, firefoxRecord());
}

kit::Status Authority::Uninstall() {
  // Runs first because the store step reads "root.pem" for its serial; with the files removed
  // first, the entry could no longer be found.
  if (auto st = detail::uninstallPlatform(*store_, files_.root); !st) return st;
  if (auto st = removeCerts(files_); !st) return st;
  // Only reached when the store and file steps succeeded, so an earlier failure leaves Firefox's
  // policy untouched.
  return detail::uninstallFirefox(firefoxRecord());
}

}  // namespace cert
