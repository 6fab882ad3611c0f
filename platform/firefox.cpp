/*
 * Finds installed pieces by probing fixed paths in order and returning the first that exists;
 * nothing is cached, so each call looks again.
 */
#include "platform/firefox.h"

#include <sys/stat.h>

namespace platform {

std::vector<std::string> DefaultFirefoxDirs() {
  return {"/usr/lib/firefox-esr", "/usr/lib/firefox", "/opt/firefox"};
}

std::optional<std::string> FindFirefoxDir(const std::vector<std::string>& candidates) {
  for (const auto& dir : candidates) {
    struct stat st;
    // Any successful stat counts, a plain file as well as a folder.
    if (::stat(dir.c_str(), &st) == 0) return dir;
  }
  return std::nullopt;
}

std::optional<std::string> FindTrustModule() {
  // Debian's multiarch folder first (the build's own architecture), then other layouts.
  for (const char* path :
       {"/usr/lib/" BREVANE_LIBRARY_ARCHITECTURE "/pkcs11/p11-kit-trust.so",
        "/usr/lib64/pkcs11/p11-kit-trust.so", "/usr/lib/pkcs11/p11-kit-trust.so"}) {
    struct stat st;
    // Only a regular file is taken; a folder of that name is passed by.
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return std::nullopt;
}

}  // namespace platform
