// A group that holds a whole process tree: on Linux a cgroup (v2) of its own.
//
// A process started into a group cannot leave it, and neither can anything it
// starts, whatever process group or session it moves to: so the whole tree can be
// killed at once (cgroup.kill) and its end awaited (cgroup.events). The groups of
// one program live in one folder, "brevane-<pid>", below the cgroup the program
// runs in, where the program may create them: under systemd that takes
// "Delegate=yes" in its unit. Elsewhere (no cgroup v2, no right to write there, a
// kernel before 5.14 without cgroup.kill) Create fails with the reason, and the
// caller does without.
//
// Only the processes themselves are confined: the group enables no controller and
// sets no limit.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "sync/error.h"

namespace platform {

// Move-only owner of one group. Not thread-safe: one task uses it at a time.
class TreeGroup {
 public:
  // A new, empty group named after `label` (people read it in the cgroup tree).
  static kit::Result<TreeGroup> Create(std::string_view label);

  TreeGroup() = default;
  TreeGroup(TreeGroup&&) = default;
  TreeGroup& operator=(TreeGroup&&) = default;
  // Removes the group when it is empty.
  ~TreeGroup();

  bool valid() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }

  // Its folder, open: a child made by clone3 with CLONE_INTO_CGROUP and this
  // descriptor starts in the group.
  int DirFd() const { return dir_.get(); }

  // Kills every process in the group (SIGKILL) at once. A group already gone is no
  // error.
  kit::Status Kill();

  // Waits until no process is left in the group, at most `timeout`; true when none is.
  bool WaitEmpty(std::chrono::milliseconds timeout) const;

  // Removes the group (and any group made below it); it must be empty. Afterwards
  // the object holds nothing.
  kit::Status Remove();

  // Lets go of the group without removing it (EndTreeGroups still finds it).
  void Release() {
    dir_.Reset();
    path_.clear();
  }

 private:
  std::string path_;
  Fd dir_;
};

// Kills whatever is left in the groups that the program `owner` made (this program
// by default; a test names a program it ran, which ran in the test's own cgroup),
// waits for it to end (at most `timeout`) and removes the groups and their folder.
// For the end of the program: nothing that its children started survives it.
void EndTreeGroups(pid_t owner = ::getpid(),
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The folder that holds the groups of the program `owner`, whether it exists or not;
// empty where this program cannot find its own cgroup.
std::string TreeGroupFolder(pid_t owner = ::getpid());

// Tests only: while `disabled`, Create fails as where no group can be made.
void DisableTreeGroupsForTesting(bool disabled);

}  // namespace platform
