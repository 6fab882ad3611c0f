#include "platform/low_integrity.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace platform::detail {
namespace {

// Newer than the kernel headers of this distribution.
constexpr std::uint64_t kAccessTruncate = 1ULL << 14;  // ABI 3

// Every right that writes, as far as the ABI knows it.
std::uint64_t writeRights(int abi) {
  std::uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                         LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                         LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                         LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                         LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= kAccessTruncate;
  return rights;
}

// Of those, the ones a rule on a single file may grant.
std::uint64_t fileWriteRights(int abi) {
  return LANDLOCK_ACCESS_FS_WRITE_FILE | (abi >= 3 ? kAccessTruncate : 0);
}

// Folders whose whole tree may be written, and device files that may be opened for
// writing: serial ports (pseudo-terminals too, which stand in for them) and printers.
constexpr const char* kDevicePatterns[] = {"/dev/ttyS*",   "/dev/ttyUSB*", "/dev/ttyACM*",
                                           "/dev/ttyAMA*", "/dev/rfcomm*", "/dev/lp*",
                                           "/dev/usb/lp*", "/dev/null"};
constexpr const char* kDeviceTrees[] = {"/dev/pts"};

std::vector<std::string> expand(const char* pattern) {
  std::vector<std::string> paths;
  glob_t g{};
  if (::glob(pattern, 0, nullptr, &g) == 0)
    for (std::size_t i = 0; i < g.gl_pathc; ++i) paths.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  return paths;
}

// Adds a rule for `path` when it exists; a path that is gone is no error.
kit::Status allow(int ruleset, const std::string& path, std::uint64_t rights) {
  Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return kit::Ok();
    return kit::ErrnoError("landlock: open " + path, errno);
  }
  landlock_path_beneath_attr rule{.allowed_access = rights, .parent_fd = fd.get()};
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
    return kit::ErrnoError("landlock: rule for " + path, errno);
  return kit::Ok();
}

}  // namespace

kit::Result<int> LandlockABI() {
  static const kit::Result<int> abi = []() -> kit::Result<int> {
    const long v =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (v < 0) return kit::ErrnoError("landlock", errno);
    return static_cast<int>(v);
  }();
  return abi;
}

kit::Result<Fd> WriteRules(const std::string& dir) {
  auto abi = LandlockABI();
  if (!abi.ok()) return std::move(abi).error();
  const std::uint64_t rights = writeRights(*abi);
  landlock_ruleset_attr attr{.handled_access_fs = rights};
  Fd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset.valid()) return kit::ErrnoError("landlock: ruleset", errno);

  const char* tmp = std::getenv("TMPDIR");
  std::vector<std::string> trees = {dir, tmp && tmp[0] == '/' ? tmp : "/tmp"};
  for (const char* t : kDeviceTrees) trees.emplace_back(t);
  for (const auto& tree : trees)
    if (auto st = allow(ruleset.get(), tree, rights); !st.ok()) return std::move(st).error();
  for (const char* pattern : kDevicePatterns)
    for (const auto& device : expand(pattern))
      if (auto st = allow(ruleset.get(), device, fileWriteRights(*abi)); !st.ok())
        return std::move(st).error();
  return ruleset;
}

int ApplyLowIntegrity(int ruleset, bool& landlockFailed) {
  landlockFailed = false;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (ruleset < 0) return 0;
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
    landlockFailed = true;
    return errno;
  }
  return 0;
}

}  // namespace platform::detail
