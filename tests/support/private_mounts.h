// Test support: the test process in a mount namespace of its own, where system folders are
// overlaid with writable layers in the test's temporary folder. The programs that a test starts
// read and write the real places (/etc, /var/lib, /usr/local/...), as an installation on a real
// machine would, while every change stays in the test's folder and ends with the namespace: the
// machine's own files, which other tests and colleagues use, never change.
//
// Needs CAP_SYS_ADMIN (the tests run as root).
#pragma once

#include <string>
#include <vector>

#include "sync/error.h"

namespace testsupport {

// Moves this process into a mount namespace of its own whose mounts do not propagate back. Call
// before the process starts any thread (a process with threads cannot leave its namespace).
kit::Status EnterPrivateMounts();

// Overlays on the folder `dir` (which must exist): `above`, read-only layers laid on top,
// topmost first (a staged installation, say); then the folder itself; and a writable layer below
// `scratch`. Removed again when the object is destroyed.
class Overlay {
 public:
  Overlay(std::string dir, const std::string& scratch, const std::vector<std::string>& above = {});
  ~Overlay();
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  const kit::Status& status() const { return status_; }

 private:
  std::string dir_;
  kit::Status status_ = kit::Ok();
};

}  // namespace testsupport
