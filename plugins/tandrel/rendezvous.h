// Default-printer rendezvous: request URLs, the table of pending requests, and the fetches that
// wait for an answer.
//
// A page gets a request URL from the plugin, opens it, and the notifier files the user's
// default printer under that URL; the page then fetches it. The plugin never parses the URL:
// it is only the key of one request.
//
// A fetch that finds no answer yet does not wait on a task of its own: it is parked with its
// reply function and answered when the answer is filed, when its time is up (one timer task for
// all of them), or at Stop. So any number of pages may wait without holding what other calls
// need; the number of parked fetches is bounded all the same.
//
// Thread safety: every operation may be called from any task at once. One lock guards the
// table and the parked fetches; it is held for one lookup, insertion or removal at a time and
// never while a reply runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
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

class Rendezvous {
 public:
  // A filed answer: a value (null included) or an error filed in its place.
  using Answer = std::variant<wamp::Value, kit::Error>;
  // Receives the outcome of one fetch, once, on whichever task ends it.
  using Reply = std::function<void(kit::Result<wamp::Value>)>;

  struct Options {
    RandomSource random;  // required
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
    // Requests that no fetch has ended yet, at most. Past it a request nobody waits for and
    // older than `timeout` is forgotten (its URL then answers like one never made); when
    // there is none, a new request fails.
    std::size_t maxPending = 1024;
    // Fetches parked at once, at most; past it a fetch fails at once.
    std::size_t maxWaiting = 16384;
  };

  explicit Rendezvous(Options options);
  // Ends the parked fetches (Stop) and the timer task.
  ~Rendezvous();
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  // A new request: its URL, filed with no answer.
  kit::Result<std::string> NewRequest();
  // Files the answer of a pending request. Errors: "Invalid URI or result already set" (not
  // pending), "Result already set".
  kit::Status Set(const std::string& url, Answer answer);
  // Fetches the answer of a pending request through `reply`: at once when it is filed (or
  // when the URL is not pending), else when it is filed, `timeout` has passed, or Stop. Of
  // several fetches of one request, one gets the answer and the others fail with "Result
  // already retrieved". The request leaves the table when a fetch of it ends.
  void Fetch(const std::string& url, Reply reply);
  // Fails every parked fetch and every later one with "Tandrel is shutting down".
  void Stop();

 private:
  struct request;
  struct waiting {
    std::shared_ptr<request> req;
    std::string url;
    Reply reply;
    std::chrono::steady_clock::time_point deadline;
  };
  struct ended {
    Reply reply;
    kit::Result<wamp::Value> outcome;
  };

  bool evictOneLocked(std::chrono::steady_clock::time_point now);
  void removeLocked(const std::string& url, const std::shared_ptr<request>& req);
  void unparkLocked(std::uint64_t ticket);
  void timerLoop(std::stop_token stop);

  const Options options_;
  std::mutex mu_;
  std::condition_variable_any timerWake_;
  bool stopped_ = false;
  std::map<std::string, std::shared_ptr<request>> pending_;  // by request URL
  std::map<std::uint64_t, std::string> order_;               // request URLs, oldest first
  std::uint64_t nextSeq_ = 0;
  std::map<std::uint64_t, waiting> parked_;  // by ticket
  std::set<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> deadlines_;
  std::uint64_t nextTicket_ = 0;
  std::jthread timer_;  // last: starts once everything above exists
};

}  // namespace tandrel
