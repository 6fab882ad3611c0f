// One scale on a serial port, driven by a task of its own.
//
// The scale task alone talks to the port. It makes a reading when a caller asks for
// one (Read, Subscribe) and once per poll period while listeners are registered,
// and hands each reading to the caller or offers it to the listeners. A reading
// opens the port afresh, writes the profile's weigh command, collects the reply by
// the profile's terminator and times, closes the port and parses the reply.
//
// During a reading a reader task reads the port and hands chunks to the scale task,
// which assembles them: the reply ends at the response terminator, after a quiet gap
// (the profile's read time-out, once a chunk has come), or fails when the command
// time-out passes or the scale is closed. The reader ends when the port is closed
// after the reading; it never outlives it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "platform/serial.h"
#include "plugins/morvath/profiles/profile.h"
#include "sync/error.h"
#include "sync/handoff.h"
#include "sync/signal.h"

namespace morvath {

// A reading: the parsed reply, or why there is none.
using Reading = kit::Result<scales::MorvathResult>;

inline constexpr std::string_view kSerialReadTimeout = "Timeout received reading the serial port";
inline constexpr std::string_view kScaleClosed = "Scale has been closed";
inline constexpr std::string_view kSerialFault =
    "an unrecoverable failure occurred accessing serial port";
// Far above any scale's reply; a line that brings more is not a scale speaking.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// Where readings are delivered: a queue that holds one reading. Thread-safe.
class ReadingQueue {
 public:
  // `onReady` (optional) runs after a reading has been placed, outside the queue's lock.
  explicit ReadingQueue(std::function<void()> onReady = {}) : onReady_(std::move(onReady)) {}
  ReadingQueue(const ReadingQueue&) = delete;
  ReadingQueue& operator=(const ReadingQueue&) = delete;

  // Waits for room (or drops the reading while dropping); false when `stop` came first.
  bool Put(Reading r, std::stop_token stop);
  // Without waiting: false, and the reading missed, when the queue is full.
  bool Offer(Reading r);
  std::optional<Reading> TryTake();
  Reading Take();
  bool Ready() const;

  // While dropping, the queue takes every reading at once and throws it away, so
  // that a scale task never waits on an owner that is busy leaving the scale.
  void SetDropping(bool dropping);
  void Clear();

 private:
  bool place(Reading& r, std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Reading> slot_;
  bool dropping_ = false;
  std::function<void()> onReady_;
};

struct PortConfig {
  platform::SerialConfig serial;
  std::string PortName;
  std::chrono::milliseconds PollRate{2000};  // positive
};

using PortOpener = std::function<kit::Result<std::unique_ptr<platform::SerialPort>>(
    const std::string& name, const platform::SerialConfig& config)>;

// Thread-safe. Read, Subscribe and Unsubscribe after Close fail or do nothing; the
// destructor closes the scale and waits for its task.
class Scale {
 public:
  Scale(PortConfig config, scales::MorvathProfile profile, PortOpener opener);
  ~Scale();
  Scale(const Scale&) = delete;
  Scale& operator=(const Scale&) = delete;

  // One reading made for this caller; waits for a reading under way to end first.
  Reading Read();
  // The task makes a reading at once, puts it into `q` (waiting for room), and from
  // then on offers `q` one reading per poll period. `q` must stay alive until
  // Unsubscribe has returned or the scale has ended. False when the scale has ended.
  bool Subscribe(ReadingQueue& q);
  // Removes the first registration of `q`; none: nothing changes. Readings that the
  // task puts into `q` meanwhile are dropped, so this never waits on the caller, and
  // `q` is empty afterwards.
  void Unsubscribe(ReadingQueue& q);

  // Asks the task to end; a reading under way ends with "Scale has been closed".
  void Close();
  // Fires when the task has ended.
  const kit::Signal& Done() const { return done_; }

  const PortConfig& Config() const { return config_; }
  const scales::MorvathProfile& Profile() const { return profile_; }

 private:
  struct Command {
    bool add;
    ReadingQueue* queue;
  };

  void readLoop(std::stop_token stop);
  Reading readWeight(std::stop_token stop);
  kit::Result<std::string> sendCommand(platform::SerialPort& port, std::stop_token stop);

  const PortConfig config_;
  const scales::MorvathProfile profile_;
  const PortOpener opener_;
  kit::HandOff<Command> commands_;  // requests and removals, in the order sent
  kit::Signal done_;
  std::jthread task_;  // last: starts once everything above exists
};

}  // namespace morvath
