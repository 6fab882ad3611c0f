// The router's daily log files: one JSON object per line in "log-%Y%m%d" (local
// date) in the log folder, appended to, with files older than 30 days removed.
// `DailyFile` serves other name prefixes and ages as well (the notifier's files).
//
// The writer has no timer: each line names its file by the local date of its
// record, and the first line of a new day (or the first after start) opens that
// day's file and then removes the old files. A day without records makes no file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "router/logging/log.h"
#include "sync/error.h"
#include "sync/tasks.h"

namespace logging {

// Files of the pattern last modified this long ago or earlier are removed.
inline constexpr std::chrono::hours kMaxAge{30 * 24};

// "log-%Y%m%d" of the local date of `t`; with a prefix, that prefix in place of "log-".
std::string FileName(std::chrono::system_clock::time_point t);
std::string FileName(std::string_view prefix, std::chrono::system_clock::time_point t);

// The file line of a record: a JSON object with the fields and "time", "msg" and
// "level", keys in byte order at every depth; a field named "time", "msg" or
// "level" goes under "fields." and its name; byte strings become Base64 text;
// "<", ">" and "&" are written as \u003c, \u003e and \u0026; invalid UTF-8 is
// replaced by U+FFFD. Ends with a line end. Fails for a number that is not finite.
kit::Result<std::string> JsonLine(const Entry& entry);

// The files of the pattern together are kept under this size.
inline constexpr std::uint64_t kMaxTotalBytes = std::uint64_t{1} << 30;

// The daily files' names (prefix and the local date as %Y%m%d), the age at which the
// clean-up removes them and the total size they are kept under.
struct FileNaming {
  std::string prefix = "log-";
  std::chrono::hours maxAge = kMaxAge;
  std::uint64_t maxTotalBytes = kMaxTotalBytes;
};

// Writes lines to the file of each line's local date in one folder.
//
// The files of the pattern are kept under `maxTotalBytes` together: a line that
// would pass it first removes the oldest other files (by modification time); once
// the day's file is the only one left, it takes no more lines until the next day
// (reported once; the records still reach the console).
//
// Thread-safe: the file switch runs under a lock; a line is one write(2) on a
// descriptor opened for appending, so concurrent lines never interleave. Old
// files are removed on a task of their own, which the destructor waits for.
class DailyFile {
 public:
  // For problems that do not fail a write (the clean-up skipped).
  using Reporter = std::function<void(std::string_view)>;

  // A writer for `folder` that opens its first file at its first line.
  static std::unique_ptr<DailyFile> Create(std::string folder, Reporter report,
                                           FileNaming naming = {});
  // The same, opening (creating or appending) the file of `now`'s date and cleaning
  // up at once, so a folder that cannot be written shows here.
  static kit::Result<std::unique_ptr<DailyFile>> Open(std::string folder,
                                                      std::chrono::system_clock::time_point now,
                                                      Reporter report, FileNaming naming = {});
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  // Writes `line` as is to the file of `now`'s local date. On failure the line is
  // lost; the next write tries again. A line past the size bound is dropped (Ok).
  kit::Status Write(std::string_view line, std::chrono::system_clock::time_point now);

  const std::string& folder() const { return folder_; }

 private:
  struct File;
  struct Older {
    std::string path;
    std::uint64_t size;
  };
  // The files of the pattern that the clean-up left: the others oldest first, and
  // the size of all of them with the day's file.
  struct Survey {
    std::deque<Older> older;
    std::uint64_t total = 0;
  };

  DailyFile(std::string folder, Reporter report, FileNaming naming);
  kit::Result<std::shared_ptr<const File>> switchTo(const std::string& name,
                                                    std::chrono::system_clock::time_point now);
  Survey cleanUp(const std::string& path, std::chrono::system_clock::time_point now);
  // Counts `bytes` more for `file`, removing older files as the bound needs; false
  // when the line does not fit.
  bool makeRoom(const File& file, std::size_t bytes);
  void remove(std::vector<std::string> paths);

  const std::string folder_;
  const Reporter report_;
  const FileNaming naming_;
  std::mutex switchMu_;  // held across a switch: opening and the clean-up's listing
  std::mutex mu_;        // guards the snapshot and the sizes below
  std::shared_ptr<const File> current_;
  std::deque<Older> older_;
  std::uint64_t total_ = 0;
  bool full_ = false;  // the current file takes no more lines
  kit::TaskGroup removals_;
};

// The hook that writes every record to a DailyFile.
//
// The record's line is made on the calling thread (so a record with no JSON form
// fails its Fire), then queued; the hook's own task writes queued lines in order,
// all lines of one file that have piled up in one write(2). A busy logging thread
// thus pays for a system call per batch, not per record. Fire waits while more
// than `kMaxQueuedBytes` are queued, so a burst is slowed, never dropped. A line
// that cannot be written is lost for the file and reported through `report`.
class FileHook final : public Hook {
 public:
  static constexpr std::size_t kMaxQueuedBytes = 8 << 20;

  FileHook(std::unique_ptr<DailyFile> file, DailyFile::Reporter report);
  // Writes what is queued, then ends the task.
  ~FileHook() override;
  FileHook(const FileHook&) = delete;
  FileHook& operator=(const FileHook&) = delete;

  kit::Status Fire(const Entry& entry) override;
  void Flush() override;

 private:
  struct Line {
    std::string text;
    std::chrono::system_clock::time_point time;
  };

  void writeLoop(std::stop_token stop);
  void write(std::vector<Line>& lines);

  const std::unique_ptr<DailyFile> file_;
  const DailyFile::Reporter report_;
  std::mutex mu_;
  std::condition_variable_any ready_;  // lines queued, or stop
  std::condition_variable space_;      // the queue has room again
  std::condition_variable written_;    // `done_` moved on
  std::vector<Line> queue_;
  std::size_t queuedBytes_ = 0;
  std::uint64_t fired_ = 0;           // lines queued so far
  std::uint64_t done_ = 0;            // of those, written or failed
  bool parked_ = false;               // the task waits on `ready_`
  std::atomic<bool> pending_{false};  // !queue_.empty(), for the task's watch
  std::jthread writer_;               // last: stopped and joined first
};

// Sets up the log files of `root` in `folder`, the result of finding the log
// folder (its error is returned as is and nothing else happens). Writes the info
// record "Persisting logs" to the console only, then adds the file hook, whose first
// line opens the day's file; a file that cannot be opened costs its lines (each
// reported), and the next line tries again. On an error the root stays console-only.
// Call once per root.
kit::Status InitLogging(Root& root, kit::Result<std::string> folder);

// The same for the process-wide root.
kit::Status InitLogging(kit::Result<std::string> folder);

}  // namespace logging
