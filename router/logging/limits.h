// What one publisher of log records may cost the log.
//
// Every record reaches the log file with its message and fields cut to
// `kMaxRecordBytes` together (`CutRecord`), so no record is larger than that.
// Each origin of records (a remote session, a plugin's output) writes at a bounded
// rate after a burst allowance (`RecordLimiter`, a token bucket per origin); what it
// is refused is counted, and whoever takes the counts (the logging component)
// writes one summary record per interval: "N records from <origin> dropped".
//
// The router's own records (its components' loggers) have no origin and are never
// limited; remote sessions are charged where the realm authorizes their records
// (router/router.cpp), a plugin's output lines where its logger publishes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "router/logging/log.h"
#include "wamp/value.h"

namespace logging {

// A record's message and fields together, measured as their JSON text.
inline constexpr std::size_t kMaxRecordBytes = 16 * 1024;

// The length of `value` written as JSON, roughly (a byte string as Base64). Counting
// stops once the length passes `stopAt`: the result is then only known to be larger.
std::size_t JsonBytes(const wamp::Value& value, std::size_t stopAt = SIZE_MAX);

// A record's message and fields as CutRecord measures them.
std::size_t RecordBytes(std::string_view message, const Fields& fields);

// Cuts a record that measures more than `bound` to at most `bound`, and returns
// whether it did. Small fields (source, plugin, ids) are kept first, then larger
// ones while room remains, a text cut to the room that is left; fields that do not
// fit are removed. The message keeps at least half the room, cut at a character
// boundary, and ends with a marker that the record was cut.
bool CutRecord(std::string& message, Fields& fields, std::size_t bound = kMaxRecordBytes);

// The same on an event's positional arguments [level, message, fields, ...]: a
// message that is not text or fields that are not an object are left as they are.
bool CutRecord(wamp::List& args, std::size_t bound = kMaxRecordBytes);

struct RateLimits {
  double recordsPerSecond = 1000;
  double bytesPerSecond = 1 << 20;
  // What an origin that has been quiet may write at once, far above what a plugin
  // writes in normal use.
  double burstRecords = 10000;
  double burstBytes = 10 << 20;
  // How often the refused records are summarised.
  std::chrono::steady_clock::duration summaryInterval = std::chrono::seconds(10);
};

// Thread-safe; the lock is held only for a table look-up, so it may be used where
// nothing may block (the realm's authorizer).
class RecordLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit RecordLimiter(RateLimits limits = {}) : limits_(limits) {}

  const RateLimits& limits() const { return limits_; }

  // Charges one record of `bytes` to `origin`: true when it may be written; false
  // when the origin is over its rate, and the record is counted as dropped.
  bool Admit(const std::string& origin, std::size_t bytes,
             TimePoint now = std::chrono::steady_clock::now());

  struct Dropped {
    std::string origin;
    std::uint64_t records;
  };
  // The records dropped since the last call, per origin, and forgets the origins
  // that have their whole allowance again (they start afresh, as if new).
  std::vector<Dropped> TakeDropped(TimePoint now = std::chrono::steady_clock::now());

 private:
  struct Bucket {
    double records, bytes;  // allowance left
    TimePoint last;         // of the last refill
    std::uint64_t dropped = 0;
  };
  void refill(Bucket& b, TimePoint now) const;

  const RateLimits limits_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// "N records from <origin> dropped".
std::string DroppedMessage(const RecordLimiter::Dropped& dropped);

}  // namespace logging
