/*
 * Moves the test process into a private mount namespace and lays overlay filesystems over folders,
 * which are unmounted again when each Overlay is destroyed; EnterPrivateMounts must come first so
 * the overlays stay inside the namespace.
 */
#include "tests/support/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <filesystem>

namespace testsupport {

kit::Status EnterPrivateMounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    return kit::ErrnoError("a mount namespace of its own (the test needs root)", errno);
  }
  // Remounting / recursively as private keeps mounts made from here from propagating to the parent
  // namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return kit::ErrnoError("make the mounts private", errno);
  }
  return kit::Ok();
}

Overlay::Overlay(std::string dir, const std::string& scratch, const std::vector<std::string>& above)
    : dir_(std::move(dir)) {
  std::error_code ec;
  std::filesystem::create_directories(scratch + "/upper", ec);
  std::filesystem::create_directories(scratch + "/work", ec);
  std::string lower;
  // Layers in `above` come first, so above = {"/a","/b"} over /etc gives lowerdir "/a:/b:/etc",
  // with /a topmost.
  for (const auto& layer : above) lower += layer + ":";
  lower += dir_;
  const std::string options =
      "lowerdir=" + lower + ",upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
  if (::mount("overlay", dir_.c_str(), "overlay", 0, options.c_str()) != 0) {
    status_ = kit::ErrnoError("overlay " + dir_, errno);
    dir_.clear();
  }
}

Overlay::~Overlay() {
  if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace testsupport
