// Tests only: a component logger that keeps its records in memory, so tests can
// wait for a record and read its level and fields.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "router/logging/component.h"

namespace plugin::testing {

struct Record {
  logging::Level level;
  std::string message;
  logging::Fields fields;  // the logger's own fields added
};

// Thread-safe. Loggers made by New and WithFields write into the same list.
class RecordingLog final : public logging::LogWriter {
 public:
  RecordingLog() : shared_(std::make_shared<Shared>()) {}

  std::shared_ptr<logging::LogWriter> New(std::string name) const override {
    return std::shared_ptr<RecordingLog>(new RecordingLog(shared_, {{"source", std::move(name)}}));
  }
  std::shared_ptr<logging::LogWriter> WithFields(logging::Fields fields) const override {
    logging::Fields all = own_;
    for (auto& [k, v] : fields) all[k] = std::move(v);
    return std::shared_ptr<RecordingLog>(new RecordingLog(shared_, std::move(all)));
  }
  void Write(logging::Level level, std::string message, logging::Fields fields) override {
    for (const auto& [k, v] : own_) fields.emplace(k, v);
    std::lock_guard lock(shared_->mu);
    shared_->records.push_back({level, std::move(message), std::move(fields)});
    shared_->cv.notify_all();
  }

  std::vector<Record> Records() const {
    std::lock_guard lock(shared_->mu);
    return shared_->records;
  }
  // Records whose message starts with `prefix`.
  std::vector<Record> Matching(std::string_view prefix) const {
    std::vector<Record> out;
    for (auto& r : Records())
      if (r.message.starts_with(prefix)) out.push_back(std::move(r));
    return out;
  }
  // Waits until `n` records start with `prefix` (or the time-out); returns whether they did.
  bool WaitFor(std::string_view prefix, std::size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& r : shared_->records) seen += r.message.starts_with(prefix);
      return seen >= n;
    });
  }
  void Clear() {
    std::lock_guard lock(shared_->mu);
    shared_->records.clear();
  }
  // Every record, one per line, for failure messages.
  std::string Dump() const {
    std::string out;
    for (const auto& r : Records())
      out += std::string(logging::LevelName(r.level)) + " " + r.message + " " +
             wamp::Value(r.fields).dump() + "\n";
    return out;
  }

 private:
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<Record> records;
  };
  RecordingLog(std::shared_ptr<Shared> shared, logging::Fields own)
      : shared_(std::move(shared)), own_(std::move(own)) {}

  std::shared_ptr<Shared> shared_;
  logging::Fields own_;
};

}  // namespace plugin::testing
