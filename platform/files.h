// Whole-file reads and writes. A write goes to a temporary name beside the target and is renamed
// into place, so a reader sees the old content or the new, never a part, and a crash or failure
// never leaves a half-written file under the target's name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "sync/error.h"

namespace platform {

// The whole content of `path`; a file longer than `maxBytes` is an error.
kit::Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes);

// The first `maxBytes` bytes of `path` (fewer when the file is shorter).
kit::Result<std::string> ReadFileHead(const std::string& path, std::size_t maxBytes);

// A file written and flushed under a temporary name in the target's folder. Commit renames it to
// the target (replacing a file there; a symbolic link at the target is replaced, not followed).
// Dropping it uncommitted removes the temporary file. Move-only; belongs to one task.
class PendingFile {
 public:
  // Errors of creating, writing, flushing: "open <target>: <reason>" and the like.
  static kit::Result<PendingFile> Write(std::string target, std::string_view content, mode_t mode);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  kit::Status Commit();
  const std::string& target() const { return target_; }

 private:
  PendingFile(std::string target, std::string temp)
      : target_(std::move(target)), temp_(std::move(temp)) {}
  void discard();

  std::string target_;
  std::string temp_;  // empty once committed or discarded
};

// Writes `content` to `path` whole with permission bits `mode` (PendingFile, then Commit).
kit::Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// Writes all of `data` to `fd`, going on after partial writes and interruptions. Errors read
// "write <what>: <reason>".
kit::Status WriteAll(int fd, std::string_view data, const std::string& what);

// Creates `path` and its missing parents with permission bits 0777 (less the umask);
// an existing folder is success.
kit::Status MakeDirs(const std::string& path);

}  // namespace platform
