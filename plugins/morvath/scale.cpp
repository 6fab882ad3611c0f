#include "plugins/morvath/scale.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <vector>

namespace morvath {

using Clock = std::chrono::steady_clock;

// -- ReadingQueue ------------------------------------------------------------

bool ReadingQueue::place(Reading& r, std::unique_lock<std::mutex>& lock) {
  if (dropping_) return true;
  slot_.emplace(std::move(r));
  lock.unlock();
  cv_.notify_all();
  if (onReady_) onReady_();
  return true;
}

bool ReadingQueue::Put(Reading r, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [&] { return dropping_ || !slot_; })) return false;
  return place(r, lock);
}

bool ReadingQueue::Offer(Reading r) {
  std::unique_lock lock(mu_);
  if (slot_ && !dropping_) return false;
  return place(r, lock);
}

std::optional<Reading> ReadingQueue::TryTake() {
  std::unique_lock lock(mu_);
  std::optional<Reading> out = std::move(slot_);
  slot_.reset();
  cv_.notify_all();
  return out;
}

Reading ReadingQueue::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return slot_.has_value(); });
  Reading out = std::move(*slot_);
  slot_.reset();
  cv_.notify_all();
  return out;
}

bool ReadingQueue::Ready() const {
  std::lock_guard lock(mu_);
  return slot_.has_value();
}

void ReadingQueue::SetDropping(bool dropping) {
  std::lock_guard lock(mu_);
  dropping_ = dropping;
  cv_.notify_all();
}

void ReadingQueue::Clear() {
  std::lock_guard lock(mu_);
  slot_.reset();
  cv_.notify_all();
}

// -- Scale -------------------------------------------------------------------

namespace {

// What the reader task hands the scale task during one exchange.
struct Exchange {
  std::mutex mu;
  std::condition_variable_any cv;
  std::string reply;
  std::size_t chunks = 0;
  bool ended = false;             // the reader has stopped: terminator, error or close
  std::optional<kit::Error> err;  // a read error that fails the reading
};

// Reads the port until the terminator, an error or the close; each read is one chunk.
void readChunks(platform::SerialPort& port, std::uint8_t terminator, Exchange& ex) {
  for (;;) {
    std::uint8_t buffer[32];
    auto n = port.Read(buffer);
    std::lock_guard lock(ex.mu);
    if (ex.ended) return;
    if (!n.ok()) {
      ex.ended = true;
      // The line's end and our own close end the reply without an error.
      if (n.error().text != platform::kPortClosed && n.error().text != "end of data")
        ex.err = n.error();
      ex.cv.notify_all();
      return;
    }
    const auto* begin = buffer;
    const auto* end = buffer + *n;
    const auto* stop = std::find(begin, end, terminator);
    // Bytes after the terminator in the same read are dropped.
    if (stop != end) end = stop + 1;
    ex.reply.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
    ++ex.chunks;
    ex.ended = stop != buffer + *n;
    ex.cv.notify_all();
    if (ex.ended) return;
  }
}

// Sleeps for `d` unless `stop` comes first; returns false then.
bool sleepFor(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

Scale::Scale(PortConfig config, scales::MorvathProfile profile, PortOpener opener)
    : config_(std::move(config)), profile_(std::move(profile)), opener_(std::move(opener)) {
  if (config_.PollRate <= std::chrono::milliseconds::zero())
    throw std::invalid_argument("a scale needs a positive poll rate");
  task_ = std::jthread([this](std::stop_token stop) { readLoop(stop); });
}

Scale::~Scale() {
  Close();
  if (task_.joinable()) task_.join();
}

void Scale::Close() {
  task_.request_stop();
}

Reading Scale::Read() {
  ReadingQueue q;
  if (!commands_.Send({true, &q})) return kit::Error(std::string(kScaleClosed));
  Reading r = q.Take();
  commands_.Send({false, &q});  // fails only when the task has ended and holds no queue
  return r;
}

bool Scale::Subscribe(ReadingQueue& q) {
  return commands_.Send({true, &q});
}

void Scale::Unsubscribe(ReadingQueue& q) {
  q.SetDropping(true);
  commands_.Send({false, &q});
  q.SetDropping(false);
  q.Clear();
}

void Scale::readLoop(std::stop_token stop) {
  std::vector<ReadingQueue*> listeners;
  auto nextTick = Clock::now() + config_.PollRate;
  while (!stop.stop_requested()) {
    auto command = commands_.ReceiveUntil(nextTick, stop);
    if (stop.stop_requested()) break;
    if (!command) {
      const auto now = Clock::now();
      if (now < nextTick) continue;
      // Ticks missed while a reading ran are not made up.
      while (nextTick <= now) nextTick += config_.PollRate;
      if (listeners.empty()) continue;  // nobody listens: the port stays untouched
      Reading r = readWeight(stop);
      for (ReadingQueue* q : listeners) q->Offer(r);  // a full queue misses this one
      continue;
    }
    if (command->add) {
      if (!command->queue->Put(readWeight(stop), stop)) break;
      listeners.push_back(command->queue);
    } else if (auto it = std::find(listeners.begin(), listeners.end(), command->queue);
               it != listeners.end()) {
      listeners.erase(it);
    }
  }
  // From here nobody takes a hand-off, and no queue is touched again.
  commands_.Close();
  done_.Fire();
}

Reading Scale::readWeight(std::stop_token stop) {
  auto port = opener_(config_.PortName, config_.serial);
  if (!port.ok()) return std::move(port).error();
  auto reply = sendCommand(**port, stop);
  (*port)->Close();
  if (!reply.ok()) return std::move(reply).error();
  return profile_.Parse(*reply);
}

kit::Result<std::string> Scale::sendCommand(platform::SerialPort& port, std::stop_token stop) try {
  std::vector<std::uint8_t> command(profile_.WeighCommand.begin(), profile_.WeighCommand.end());
  command.push_back(profile_.CommandTerminator);
  if (auto s = port.Write(command); !s.ok()) return std::move(s).error();
  if (!sleepFor(profile_.CommandDelay, stop)) return kit::Error(std::string(kScaleClosed));

  Exchange ex;
  std::jthread reader([&] { readChunks(port, profile_.ResponseTerminator, ex); });
  // Destroyed before the reader is joined, on every way out: the close ends a read
  // that still waits, and the reader drops what it would hand on.
  struct CloseOnExit {
    platform::SerialPort& port;
    ~CloseOnExit() { port.Close(); }
  } closer{port};
  return [&]() -> kit::Result<std::string> {
    const auto commandDeadline = Clock::now() + profile_.CommandTimeout;
    const auto gap =
        profile_.ReadTimeout.count() != 0 ? profile_.ReadTimeout : profile_.CommandTimeout;
    auto quietDeadline = Clock::time_point::max();  // before the first chunk, no gap ends it
    std::size_t seen = 0;
    std::unique_lock lock(ex.mu);
    for (;;) {
      ex.cv.wait_until(lock, stop, std::min(commandDeadline, quietDeadline),
                       [&] { return ex.chunks != seen || ex.ended; });
      if (stop.stop_requested()) return kit::Error(std::string(kScaleClosed));
      const auto now = Clock::now();
      if (ex.chunks != seen) {
        seen = ex.chunks;
        quietDeadline = now + gap;
        if (ex.reply.size() > kMaxReplyBytes)
          return kit::Error(
              fmt::format("the scale's reply is longer than {} bytes", kMaxReplyBytes));
      }
      if (ex.ended) {
        if (ex.err) return *ex.err;
        return ex.reply;
      }
      if (now >= commandDeadline) return kit::Error(std::string(kSerialReadTimeout));
      if (now >= quietDeadline) return ex.reply;
    }
  }();
} catch (const std::exception&) {
  return kit::Error(std::string(kSerialFault));
}

}  // namespace morvath
