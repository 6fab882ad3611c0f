#include "platform/tree_group.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::atomic<bool> disabledForTesting{false};
std::atomic<unsigned> groupCount{0};

// A mountinfo path field: blanks, tabs, newlines and backslashes come as octal escapes.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out +=
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The lines of `text`, and the blank-separated fields of a line.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const auto end = text.find(at);
    if (end != 0) parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

// The folder of the cgroup (v2) this program runs in: where the cgroup2 file system
// is mounted, and this process's path in it. (Read without iostreams: they would cost
// the router memory it otherwise never spends.)
kit::Result<std::string> findOwnGroup() {
  auto mounts = ReadFileHead("/proc/self/mountinfo", 1 << 20);
  if (!mounts.ok()) return mounts.error();
  std::string mountPoint, mountRoot;
  for (const std::string_view line : split(*mounts, '\n')) {
    // "<id> <parent> <dev> <root> <mount point> <options...> - <type> <source> <super options>"
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos || line.substr(dash + 3).substr(0, 8) != "cgroup2 ")
      continue;
    const auto fields = split(line.substr(0, dash), ' ');
    if (fields.size() < 5) continue;
    mountRoot = unescape(fields[3]);
    mountPoint = unescape(fields[4]);
    break;
  }
  if (mountPoint.empty()) return kit::Error("cgroup: no cgroup2 file system is mounted");

  auto groups = ReadFileHead("/proc/self/cgroup", 1 << 16);
  if (!groups.ok()) return groups.error();
  std::string own;
  for (const std::string_view line : split(*groups, '\n'))
    if (line.starts_with("0::")) own = line.substr(3);
  if (own.empty() || own.front() != '/') return kit::Error("cgroup: this process has no cgroup v2");
  // A mount of part of the hierarchy shows the paths below its root.
  if (mountRoot != "/") {
    if (!own.starts_with(mountRoot)) return kit::Error("cgroup: own group " + own + " not mounted");
    own = own.substr(mountRoot.size());
  }
  std::string path = (fs::path(mountPoint) / fs::path(own).relative_path()).lexically_normal();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (::access((path + "/cgroup.procs").c_str(), F_OK) != 0)
    return kit::ErrnoError("cgroup: " + path, errno);
  return path;
}

const kit::Result<std::string>& ownGroup() {
  static const kit::Result<std::string> group = findOwnGroup();
  return group;
}

std::string folderOf(pid_t owner) {
  const auto& own = ownGroup();
  return own.ok() ? *own + "/brevane-" + std::to_string(owner) : std::string();
}

// Letters, digits, '-' and '_' of `label`, at most 64 of them.
std::string cleanLabel(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (out.size() == 64) break;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    out += ok ? c : '_';
  }
  return out.empty() ? "process" : out;
}

kit::Status writeFile(const std::string& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return kit::ErrnoError("cgroup: open " + path, errno);
  if (::write(fd.get(), text.data(), text.size()) < 0)
    return kit::ErrnoError("cgroup: write " + path, errno);
  return kit::Ok();
}

// Whether the group at `path` still holds a process, from its "cgroup.events".
bool populated(int events) {
  char buf[256];
  const ssize_t n = ::pread(events, buf, sizeof buf - 1, 0);
  if (n <= 0) return false;  // gone
  const std::string_view text(buf, static_cast<std::size_t>(n));
  const auto at = text.find("populated ");
  return at != std::string_view::npos && at + 10 < text.size() && text[at + 10] == '1';
}

bool waitEmpty(const std::string& path, std::chrono::milliseconds timeout) {
  Fd events(::open((path + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  if (!events.valid()) return errno == ENOENT;
  const auto deadline = Clock::now() + timeout;
  while (populated(events.get())) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // The file reports every change of its contents as POLLPRI.
    pollfd p{events.get(), POLLPRI, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100))) < 0 &&
        errno != EINTR)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Removes the group at `path` and any below it, deepest first. Only folders are
// removed: a cgroup's files go with its folder.
kit::Status removeGroup(const std::string& path) {
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) (void)removeGroup(it->path());
  // A group whose last process has just ended may be busy for a moment longer.
  for (int attempt = 0;; ++attempt) {
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return kit::Ok();
    if (errno != EBUSY || attempt == 100) return kit::ErrnoError("cgroup: remove " + path, errno);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

kit::Result<TreeGroup> TreeGroup::Create(std::string_view label) {
  if (disabledForTesting) return kit::Error("cgroup: disabled for this test");
  const auto& own = ownGroup();
  if (!own.ok()) return own.error();
  const std::string folder = folderOf(::getpid());
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
    return kit::ErrnoError("cgroup: cannot create " + folder, errno);
  if (::access((folder + "/cgroup.kill").c_str(), F_OK) != 0) {
    (void)removeGroup(folder);
    return kit::Error("cgroup: no cgroup.kill in " + folder + " (a kernel before 5.14)");
  }
  TreeGroup group;
  group.path_ = folder + "/" + cleanLabel(label) + "-" + std::to_string(++groupCount);
  if (::mkdir(group.path_.c_str(), 0755) != 0) {
    const int e = errno;
    const std::string path = std::exchange(group.path_, {});
    return kit::ErrnoError("cgroup: cannot create " + path, e);
  }
  group.dir_ = Fd(::open(group.path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!group.dir_.valid()) return kit::ErrnoError("cgroup: open " + group.path_, errno);
  return group;
}

TreeGroup::~TreeGroup() {
  if (valid()) (void)removeGroup(path_);
}

kit::Status TreeGroup::Kill() {
  if (!valid()) return kit::Ok();
  auto st = writeFile(path_ + "/cgroup.kill", "1");
  if (!st.ok() && ::access(path_.c_str(), F_OK) != 0) return kit::Ok();  // gone
  return st;
}

bool TreeGroup::WaitEmpty(std::chrono::milliseconds timeout) const {
  return !valid() || waitEmpty(path_, timeout);
}

kit::Status TreeGroup::Remove() {
  if (!valid()) return kit::Ok();
  dir_.Reset();
  auto st = removeGroup(path_);
  path_.clear();
  return st;
}

void EndTreeGroups(pid_t owner, std::chrono::milliseconds timeout) {
  const std::string folder = folderOf(owner);
  if (folder.empty() || ::access(folder.c_str(), F_OK) != 0) return;
  (void)writeFile(folder + "/cgroup.kill", "1");  // the whole subtree
  (void)waitEmpty(folder, timeout);
  (void)removeGroup(folder);
}

std::string TreeGroupFolder(pid_t owner) {
  return folderOf(owner);
}

void DisableTreeGroupsForTesting(bool disabled) {
  disabledForTesting = disabled;
}

}  // namespace platform
