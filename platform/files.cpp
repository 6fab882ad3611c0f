/*
 * Reads files into strings within a size cap, and writes them by creating a hidden temporary file
 * beside the target, flushing it, then renaming it over the target. ReadFile builds on
 * ReadFileHead by asking for one byte past its limit. PendingFile::Write uses WriteAll and leaves
 * the temporary file for Commit or the destructor to settle, and WriteFileAtomic chains those two
 * steps.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "platform/fd.h"

namespace platform {

// Reads in chunks of at most 8192 bytes, each capped by what is left of maxBytes, so the result
// never exceeds it; EINTR retries and end of file stops early, e.g. maxBytes 3 on "12345" asks for
// 3 bytes and returns "123".
kit::Result<std::string> ReadFileHead(const std::string& path, std::size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return kit::ErrnoError("open " + path, errno);
  std::string out;
  char buf[8192];
  while (out.size() < maxBytes) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, maxBytes - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return kit::ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

kit::Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
  // The extra byte tells a file of exactly maxBytes from a longer one: with limit 4, a 5-byte file
  // yields 5 bytes and is refused; open and read errors pass through unchanged.
  auto content = ReadFileHead(path, maxBytes + 1);
  if (content && content->size() > maxBytes) {
    return kit::Error("read " + path + ": file larger than " + std::to_string(maxBytes) + " bytes");
  }
  return content;
}

kit::Status WriteAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return kit::ErrnoError("write " + what, errno);
    }
    // A short write drops only the bytes already written and loops on the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return kit::Ok();
}

kit::Result<PendingFile> PendingFile::Write(std::string target, std::string_view content,
                                            mode_t mode) {
  // A hidden name with a random tail: no other file of the folder is touched, and folder
  // scanners that look for a suffix (".crt", ".pem") pass it by.
  const std::filesystem::path path(target);
  // For target "/a/cert.crt" the temporary is "/a/.cert.crt.XXXXXX", mkostemp filling in the X's;
  // being in the same folder keeps the later rename on one filesystem.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return kit::ErrnoError("open " + target, errno);
  // From here the PendingFile owns the temporary, so any failing step below returns and its
  // destructor unlinks the file.
  PendingFile pending(std::move(target), std::move(temp));
  if (::fchmod(fd.get(), mode) != 0) return kit::ErrnoError("chmod " + pending.target_, errno);
  if (auto s = WriteAll(fd.get(), content, pending.target_); !s) return std::move(s).error();
  // Flushed before returning, so the content is on disk before a rename can expose it.
  if (::fsync(fd.get()) != 0) return kit::ErrnoError("sync " + pending.target_, errno);
  // Release hands the descriptor to close so its error can be reported and Fd does not close it a
  // second time.
  if (::close(fd.Release()) != 0) return kit::ErrnoError("close " + pending.target_, errno);
  return pending;
}

// Moving empties the source's temp_, so only one object ever renames or unlinks the file.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, {});
  }
  return *this;
}

PendingFile::~PendingFile() {
  discard();
}

void PendingFile::discard() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

kit::Status PendingFile::Commit() {
  // A second Commit, or one on a moved-from object, finds temp_ empty and fails instead of
  // renaming.
  if (temp_.empty()) return kit::Error("rename " + target_ + ": nothing pending");
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    // errno is saved before discard, whose unlink may overwrite it; a failed rename also removes
    // the temporary.
    const int err = errno;
    discard();
    return kit::ErrnoError("rename " + target_, err);
  }
  temp_.clear();
  return kit::Ok();
}

kit::Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  auto pending = PendingFile::Write(path, content, mode);
  if (!pending) return std::move(pending).error();
  return pending->Commit();
}

kit::Status MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return kit::Error("mkdir " + path + ": " + ec.message());
  return kit::Ok();
}

}  // namespace platform
