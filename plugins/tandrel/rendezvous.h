// Default-printer rendezvous: request URLs and the one-shot slots in which an answer waits for
// the page that asked.
//
// A page gets a request URL from the plugin, opens it, and the notifier files the user's
// default printer under that URL; the page then fetches it. The plugin never parses the URL:
// it is only the key of one slot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>

#include "sync/error.h"
#include "wamp/value.h"

namespace tandrel {

inline constexpr std::string_view kRequestURLPrefix = "tarv:tandrel/userDefaultPrinter?reqId=";

// Fills its argument with secure random bytes.
using RandomSource = std::function<kit::Status(std::span<std::uint8_t>)>;

// The prefix and 16 random bytes in unpadded URL-safe Base64 (60 characters in all). A failing
// random source is an error: a guessable id would let another page take the answer.
kit::Result<std::string> NewRequestURL(const RandomSource& random);

// One answer slot, shared by the table of pending requests and the calls that use it.
// Thread-safe; delivery never waits.
class handlerResult {
 public:
  // The answer: a value (null included) or an error filed in its place.
  using Answer = std::variant<wamp::Value, kit::Error>;

  // Delivers the answer when this is the slot's first delivery; returns whether it did.
  bool set(Answer answer);

  enum class Outcome { kAnswer, kTimeout, kAlreadyRetrieved, kStopped };
  // Waits until the answer can be taken (and takes it), another fetch has taken it, the
  // deadline passes, or `stop` is requested. Several fetches may wait at once: one gets the
  // answer, the others kAlreadyRetrieved.
  Outcome take(std::chrono::steady_clock::time_point deadline, std::stop_token stop, Answer& out);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool delivered_ = false;        // the one-time guard
  std::optional<Answer> answer_;  // delivered and not yet taken
};

}  // namespace tandrel
