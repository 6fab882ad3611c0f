/*
 * Turns log records into one-line JSON text and appends it to one file per local date, keeping the
 * folder's files of a naming pattern under an age and a total-size bound. FileHook::Fire encodes a
 * record on the caller's thread and queues it, and one writer thread drains the queue in batches,
 * handing each run of same-date lines to DailyFile::Write. DailyFile keeps the current file as a
 * shared const snapshot under mu_. The first line for a new date goes through switchTo, which
 * opens the file, surveys the folder in cleanUp and resets the size count that makeRoom charges
 * before each write. Old files are deleted on a task group, not on the writing thread.
 */
#include "router/logging/file.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <tuple>
#include <vector>

#include "platform/fd.h"
#include "platform/files.h"
#include "sync/spin.h"

namespace logging {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

// A number that is not finite has no JSON form; nlohmann would write null.
bool allFinite(const wamp::Value& value) {
  // Only float values can be NaN or infinite, so integers, strings and booleans pass; arrays and
  // objects are walked recursively, and one bad leaf anywhere fails the whole value.
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (!allFinite(item)) return false;
    }
  }
  return true;
}

// "<", ">" and "&" occur in encoded JSON only inside strings, so escaping them
// afterwards keeps the text valid.
std::string escapeHtml(const std::string& json) {
  std::string out;
  out.reserve(json.size() + 1);
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

TimePoint modified(const struct stat& st) {
  // The seconds and nanoseconds of st_mtim are summed and cast to the system clock's duration, so
  // cleanUp can compare a file's age with now - maxAge and sort files by it.
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

std::string FileName(TimePoint t) {
  return FileName("log-", t);
}

std::string FileName(std::string_view prefix, TimePoint t) {
  const std::tm local = detail::LocalTm(t);
  // tm_year counts from 1900 and tm_mon from 0: 5 March 2024 gives 124 and 2, which are formatted
  // as 2024, 03 and 05 into log-20240305.
  return fmt::format("{}{:04}{:02}{:02}", prefix, local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday);
}

kit::Result<std::string> JsonLine(const Entry& entry) {
  wamp::Value line = wamp::Value::object();
  for (const auto& [key, value] : entry.fields) {
    // A non-finite number in any field fails the whole record before anything is encoded, and the
    // error names that field.
    if (!allFinite(value)) {
      return kit::Error(
          fmt::format("field \"{}\" holds a number that is not finite", detail::FixUtf8(key)));
    }
    // A field named time, msg or level is stored as fields.time and so on, so both the field and
    // the record's own key written below survive.
    line[detail::IsReservedKey(key) ? "fields." + key : key] =
        detail::HasBinary(value) ? detail::PlainJson(value) : value;
  }
  line["time"] = std::string(entry.localTime);
  line["msg"] = std::string(entry.message);
  line["level"] = std::string(LevelName(entry.level));
  std::string text;
  try {
    // An indent of -1 gives a single line, ensure_ascii false keeps UTF-8 bytes, and the replace
    // handler turns invalid UTF-8 into U+FFFD instead of throwing; any other exception becomes the
    // record's error.
    text = escapeHtml(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return kit::Error(e.what());
  }
  // The trailing newline makes each record exactly one line, which FileHook::write concatenates
  // without separators.
  text += '\n';
  return text;
}

// Built once and shared as const, so a writer can use the name, path and descriptor outside mu_
// while another thread switches days.
struct DailyFile::File {
  std::string name;
  std::string path;
  platform::Fd fd;
};

DailyFile::DailyFile(std::string folder, Reporter report, FileNaming naming)
    : folder_(std::move(folder)), report_(std::move(report)), naming_(std::move(naming)) {}

std::unique_ptr<DailyFile> DailyFile::Create(std::string folder, Reporter report,
                                             FileNaming naming) {
  // new is used because the constructor is private, which std::make_unique cannot reach.
  return std::unique_ptr<DailyFile>(
      new DailyFile(std::move(folder), std::move(report), std::move(naming)));
}

kit::Result<std::unique_ptr<DailyFile>> DailyFile::Open(std::string folder, TimePoint now,
                                                        Reporter report, FileNaming naming) {
  std::unique_ptr<DailyFile> file = Create(std::move(folder), std::move(report), std::move(naming));
  // The returned File is discarded; switchTo has already published it as current_, so the first
  // Write on the same date takes the fast path.
  if (auto opened = file->switchTo(FileName(file->naming_.prefix, now), now); !opened) {
    return std::move(opened).error();
  }
  return file;
}

kit::Status DailyFile::Write(std::string_view line, TimePoint now) {
  const std::string name = FileName(naming_.prefix, now);
  std::shared_ptr<const File> file;
  {
    std::lock_guard lock(mu_);
    // Only a name comparison runs under mu_: a line at 23:59:59 local maps to log-20240305 and
    // finds the current file, while one at 00:00:00 maps to log-20240306 and falls through to
    // switchTo.
    if (current_ && current_->name == name) file = current_;
  }
  if (!file) {
    auto opened = switchTo(name, now);
    if (!opened) return std::move(opened).error();
    file = std::move(*opened);
  }
  if (!makeRoom(*file, line.size())) return kit::Ok();
  // Written outside the locks: a writer still holding yesterday's file keeps its
  // descriptor open until it is done.
  return platform::WriteAll(file->fd.get(), line, file->path);
}

bool DailyFile::makeRoom(const File& file, std::size_t bytes) {
  std::vector<std::string> doomed;
  bool fits;
  {
    std::lock_guard lock(mu_);
    if (current_.get() != &file) return true;  // yesterday's last lines: not counted
    // Once the first refusal has set full_, later lines for the same file return here without
    // another report.
    if (full_) return false;
    total_ += bytes;
    // Example with a 1000-byte bound: a total of 1000 plus a 100-byte line is 1100, so the oldest
    // older file, say 300 bytes, is taken off the count and queued for removal, leaving 800.
    while (total_ > naming_.maxTotalBytes && !older_.empty()) {
      // min keeps the unsigned total from wrapping if a recorded size exceeds what is left.
      total_ -= std::min(total_, older_.front().size);
      doomed.push_back(std::move(older_.front().path));
      older_.pop_front();
    }
    fits = total_ <= naming_.maxTotalBytes;
    if (!fits) {
      total_ -= bytes;
      full_ = true;
    }
  }
  // Deletion runs after mu_ is released and on the removal task, so writers are not held up by the
  // filesystem.
  if (!doomed.empty()) remove(std::move(doomed));
  if (!fits && report_) {
    report_(
        fmt::format("log file {} takes no more lines today: the log files in {} have reached "
                    "their bound of {} bytes",
                    file.path, folder_, naming_.maxTotalBytes));
  }
  return fits;
}

kit::Result<std::shared_ptr<const DailyFile::File>> DailyFile::switchTo(const std::string& name,
                                                                        TimePoint now) {
  // switchMu_ serializes switches; the recheck under mu_ returns the file another thread opened
  // while this one waited, so a date's file is opened and cleaned once.
  std::lock_guard switching(switchMu_);
  {
    std::lock_guard lock(mu_);
    if (current_ && current_->name == name) return current_;  // another writer switched
  }
  std::string path = (fs::path(folder_) / name).string();
  // O_APPEND puts every write at the end, so a restart on the same day appends instead of
  // overwriting; the umask then reduces 0644.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return kit::ErrnoError("open " + path, errno);
  auto file = std::make_shared<const File>(File{name, path, platform::Fd(fd)});
  // The survey runs before the new file is published and receives its path, so the day's file
  // counts toward the total but never enters the older list.
  Survey survey = cleanUp(path, now);
  {
    std::lock_guard lock(mu_);
    current_ = file;  // the previous file closes with its last writer
    older_ = std::move(survey.older);
    total_ = survey.total;
    full_ = false;
  }
  return file;
}

DailyFile::Survey DailyFile::cleanUp(const std::string& path, TimePoint now) {
  // The marker keeps two routers on one folder from cleaning at the same time; one
  // left behind by a crash stops the clean-up by age on that day's switches.
  const std::string marker = path + "_lock";
  // O_EXCL makes creation fail if the marker exists, so only the process that created it removes
  // old files; the size survey still runs either way.
  platform::Fd lock(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!lock.valid() && report_)
    report_(kit::ErrnoError("log clean-up skipped: create " + marker, errno).text);
  // A file is removed when its modification time is at or before the cutoff: with maxAge 720h and
  // now 5 March 2024 12:00, a file modified 4 February 12:00 goes.
  const TimePoint cutoff = now - naming_.maxAge;
  std::vector<std::string> old;
  std::vector<std::pair<TimePoint, Older>> kept;
  Survey survey;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(naming_.prefix) || name.ends_with("_lock") ||
        name.ends_with("_symlink")) {
      continue;
    }
    struct stat st {};
    // lstat reads a symbolic link itself, not its target; an entry that cannot be read is left out
    // of both the removals and the total.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (lock.valid() && modified(st) <= cutoff) {
      old.push_back(it->path());
      continue;
    }
    survey.total += static_cast<std::uint64_t>(st.st_size);
    // The day's file is counted in the total but kept out of the older list, so the size bound
    // never removes it.
    if (it->path() != path)
      kept.push_back({modified(st), {it->path(), static_cast<std::uint64_t>(st.st_size)}});
  }
  if (!old.empty()) remove(std::move(old));
  if (lock.valid()) ::unlink(marker.c_str());
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.path) < std::tie(b.first, b.second.path);
  });
  for (auto& [time, file] : kept) survey.older.push_back(std::move(file));
  return survey;
}

void DailyFile::remove(std::vector<std::string> paths) {
  // Errors are ignored per path, so one file that is already gone does not stop the rest.
  removals_.Spawn([paths = std::move(paths)] {
    for (const auto& path : paths) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  });
}

FileHook::FileHook(std::unique_ptr<DailyFile> file, DailyFile::Reporter report)
    : file_(std::move(file)), report_(std::move(report)) {
  writer_ = std::jthread([this](std::stop_token stop) { writeLoop(stop); });
}

FileHook::~FileHook() {
  writer_.request_stop();  // the task drains the queue before it returns
  writer_.join();
}

kit::Status FileHook::Fire(const Entry& entry) {
  auto line = JsonLine(entry);
  // An encoding failure returns before the queue is touched, so fired_ and Flush are unaffected.
  if (!line) return kit::Error("log record not written to the file: " + line.error().text);
  bool wake;
  {
    std::unique_lock lock(mu_);
    // The caller blocks while 8 MiB or more are queued; a single larger line still enters once the
    // queue drops below the limit.
    space_.wait(lock, [&] { return queuedBytes_ < kMaxQueuedBytes; });
    queuedBytes_ += line->size();
    queue_.push_back({std::move(*line), entry.time});
    ++fired_;
    // The release store pairs with the writer's acquire load during its spin, so a writer that
    // sees the flag also sees the queued line.
    pending_.store(true, std::memory_order_release);
    wake = parked_;
  }
  // Only a parked writer needs the notification, and it is sent after mu_ is released.
  if (wake) ready_.notify_one();
  return kit::Ok();
}

void FileHook::Flush() {
  std::unique_lock lock(mu_);
  // The target is captured on entry, so lines fired later by other threads do not prolong the
  // wait; done_ counts failed lines too.
  const std::uint64_t target = fired_;
  written_.wait(lock, [&] { return done_ >= target; });
}

void FileHook::writeLoop(std::stop_token stop) {
  std::vector<Line> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      // Stop is honoured only with an empty queue, so every line queued before destruction is
      // written first.
      if (stop.stop_requested()) return;
      // Watch a moment before parking: while records stream in, the next is near.
      lock.unlock();
      // The spin runs without mu_, so Fire can take the lock and queue in the meantime.
      kit::SpinUntil([&] { return pending_.load(std::memory_order_acquire); });
      lock.lock();
      if (queue_.empty()) {
        parked_ = true;
        // The stop token also wakes this wait; the loop then finds the queue empty and returns
        // above.
        ready_.wait(lock, stop, [&] { return !queue_.empty(); });
        parked_ = false;
        continue;
      }
    }
    // batch is empty here, so the swap hands the queued lines to batch and leaves the queue with
    // batch's old capacity for reuse.
    batch.swap(queue_);
    queuedBytes_ = 0;
    pending_.store(false, std::memory_order_relaxed);
    lock.unlock();
    space_.notify_all();
    write(batch);
    const std::size_t n = batch.size();
    batch.clear();
    lock.lock();
    // done_ advances only after the write, so Flush returns when these lines are in the file or
    // have failed.
    done_ += n;
    written_.notify_all();
  }
}

// Lines of one file go out together; a new day's line starts a new group.
void FileHook::write(std::vector<Line>& lines) {
  std::string group;
  std::string groupName;
  std::chrono::system_clock::time_point groupTime;
  const auto flush = [&] {
    if (group.empty()) return;
    if (auto written = file_->Write(group, groupTime); !written && report_) {
      report_("log record not written to the file: " + written.error().text);
    }
    group.clear();
  };
  for (auto& line : lines) {
    std::string name = FileName(line.time);
    // Lines at 23:59:58, 23:59:59 and 00:00:01 local give two groups and two Write calls, each
    // dated by its group's first line.
    if (name != groupName) {
      flush();
      groupName = std::move(name);
      groupTime = line.time;
    }
    group += line.text;
  }
  flush();
}

kit::Status InitLogging(Root& root, kit::Result<std::string> folder) {
  if (!folder) return std::move(folder).error();
  // Both reporters send their text to root.Report and capture root by reference.
  auto file = DailyFile::Create(*folder, [&root](std::string_view text) { root.Report(text); });
  root.Write(Level::kInfo, "Persisting logs",
             Fields{{"path", *folder}, {"maxAge", "720h"}, {"rotationTime", "24h"}});
  root.AddHook(std::make_shared<FileHook>(std::move(file),
                                          [&root](std::string_view text) { root.Report(text); }));
  return kit::Ok();
}

kit::Status InitLogging(kit::Result<std::string> folder) {
  return InitLogging(RouterLog(), std::move(folder));
}

}  // namespace logging
