#include "platform/low_integrity.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef AT_RECURSIVE
#define AT_RECURSIVE 0x8000
#endif

namespace platform::detail {
namespace {

// Newer than the kernel headers of this distribution.
constexpr std::uint64_t kAccessTruncate = 1ULL << 14;          // ABI 3
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

// The ruleset attributes as ABI 6 knows them; an older kernel takes the larger
// structure as long as the fields it does not know are zero.
struct RulesetAttr {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;  // ABI 4; networking stays as it is
  std::uint64_t scoped;            // ABI 6
};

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

kit::Result<Fd> WriteRules(const std::vector<std::string>& writable) {
  auto abi = LandlockABI();
  if (!abi.ok()) return std::move(abi).error();
  const std::uint64_t rights = writeRights(*abi);
  RulesetAttr attr{.handledAccessFs = rights,
                   .handledAccessNet = 0,
                   .scoped = *abi >= 6 ? kScopeAbstractUnixSocket | kScopeSignal : 0};
  Fd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset.valid()) return kit::ErrnoError("landlock: ruleset", errno);

  std::vector<std::string> trees = writable;
  for (const char* t : kDeviceTrees) trees.emplace_back(t);
  for (const auto& tree : trees)
    if (auto st = allow(ruleset.get(), tree, rights); !st.ok()) return std::move(st).error();
  for (const char* pattern : kDevicePatterns)
    for (const auto& device : expand(pattern))
      if (auto st = allow(ruleset.get(), device, fileWriteRights(*abi)); !st.ok())
        return std::move(st).error();
  return ruleset;
}

namespace {

// This process's effective and permitted capability sets (64 bits each).
bool capabilities(std::uint64_t& effective, std::uint64_t& permitted) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  effective = data[0].effective | std::uint64_t{data[1].effective} << 32;
  permitted = data[0].permitted | std::uint64_t{data[1].permitted} << 32;
  return true;
}

// The system call ABIs of this machine: the native one and the 32-bit one its kernel
// may also run, with the number of ioctl in each.
#if defined(__x86_64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_X86_64;
constexpr std::uint32_t kCompatArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
constexpr std::uint32_t kCompatArch = AUDIT_ARCH_ARM;
#endif
constexpr std::uint32_t kCompatIoctl = 54;  // i386 and ARM EABI alike
// x32 system calls carry this bit on x86-64; no syscall of another ABI reaches it.
constexpr std::uint32_t kForeignCalls = 0x40000000;

// The low 32 bits of the second system call argument: ioctl's request.
constexpr std::uint32_t kRequestOffset = offsetof(seccomp_data, args) + sizeof(std::uint64_t) +
                                         (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4);

#if defined(__x86_64__) || defined(__aarch64__)
// Refuses ioctl TIOCSTI and TIOCLINUX with EPERM in every ABI, and system calls of an
// ABI it does not know (x32) with ENOSYS.
constexpr sock_filter kTerminalFilter[] = {
    /* 0*/ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    /* 1*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0),
    /* 2*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kCompatArch, 3, 10),
    /* 3*/ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    /* 4*/ BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kForeignCalls, 8, 0),
    /* 5*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 2, 6),
    /* 6*/ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    /* 7*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kCompatIoctl, 0, 4),
    /* 8*/ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kRequestOffset),
    /* 9*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCSTI, 1, 0),
    /*10*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCLINUX, 0, 1),
    /*11*/ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    /*12*/ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    /*13*/ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
};
#endif

}  // namespace

bool CanMakeReadOnlyView() {
  static const bool can = [] {
    std::uint64_t effective = 0, permitted = 0;
    return capabilities(effective, permitted) && (effective >> CAP_SYS_ADMIN & 1) != 0;
  }();
  return can;
}

bool HoldsCapabilities() {
  static const bool holds = [] {
    std::uint64_t effective = 0, permitted = 0;
    return !capabilities(effective, permitted) || permitted != 0;
  }();
  return holds;
}

int EnterReadOnlyView(const char* const* writable) {
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  // First of all: nothing done in this namespace may reach the others.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return errno;
  for (const char* const* w = writable; *w; ++w)
    if (::mount(*w, *w, nullptr, MS_BIND | MS_REC, nullptr) != 0) return errno;
  mount_attr readOnly{};
  readOnly.attr_set = MOUNT_ATTR_RDONLY;
  if (::syscall(SYS_mount_setattr, AT_FDCWD, "/", AT_RECURSIVE, &readOnly, sizeof readOnly) != 0)
    return errno;
  mount_attr readWrite{};
  readWrite.attr_clr = MOUNT_ATTR_RDONLY;
  for (const char* const* w = writable; *w; ++w)
    if (::syscall(SYS_mount_setattr, AT_FDCWD, *w, AT_RECURSIVE, &readWrite, sizeof readWrite) != 0)
      return errno;
  return 0;
}

int SetNoNewPrivs() {
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 ? 0 : errno;
}

int BlockTerminalInput() {
#if defined(__x86_64__) || defined(__aarch64__)
  sock_fprog program{.len = std::size(kTerminalFilter),
                     .filter = const_cast<sock_filter*>(kTerminalFilter)};
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0 ? 0 : errno;
#else
  return ENOSYS;  // no filter written for this machine's system call ABIs
#endif
}

int RestrictSelf(int ruleset) {
  return ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0 ? 0 : errno;
}

int DropCapabilities() {
  for (int cap = 0; cap < 64; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
    if (errno == EINVAL) break;  // past the last capability this kernel knows
    return errno;
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return errno;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  return ::syscall(SYS_capset, &header, none) == 0 ? 0 : errno;
}

}  // namespace platform::detail
