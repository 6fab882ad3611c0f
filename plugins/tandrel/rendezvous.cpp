/*
 * Keeps default-printer requests in a table keyed by URL, plus a sequence map that lists them
 * oldest first for eviction. A fetch that finds no answer is parked under a ticket with a
 * deadline, and Set, Stop or the one timer thread ends it. Each of these collects its replies
 * under mu_ and calls them only after letting the lock go. A request leaves the table when a fetch
 * of it ends, when it is evicted, or when a new request draws the same URL.
 */
#include "plugins/tandrel/rendezvous.h"

#include <array>
#include <vector>

#include "platform/base64.h"

namespace tandrel {

namespace {

using Clock = std::chrono::steady_clock;

kit::Error timedOut() {
  return kit::Error(
      "Timeout waiting for handler result. Please make sure Tandrel component is correctly "
      "installed and try again");
}
kit::Error alreadyRetrieved() {
  return kit::Error("Result already retrieved");
}
kit::Error shuttingDown() {
  return kit::Error("Tandrel is shutting down");
}

// A filed error becomes a failed outcome with the same text; a value passes through.
kit::Result<wamp::Value> outcomeOf(Rendezvous::Answer answer) {
  if (auto* error = std::get_if<kit::Error>(&answer)) return kit::Error(error->text);
  return std::get<wamp::Value>(std::move(answer));
}

}  // namespace

// 16 bytes make 22 unpadded Base64 characters after the 38-character prefix.
kit::Result<std::string> NewRequestURL(const RandomSource& random) {
  std::array<std::uint8_t, 16> id{};
  if (auto s = random(id); !s) {
    return kit::Error("Could not make a request id: " + s.error().text);
  }
  return std::string(kRequestURLPrefix) + platform::EncodeBase64(id, platform::Base64::kUrl);
}

// One request: its one-shot answer and the fetches parked on it. Guarded by the
// Rendezvous's lock; a fetch keeps it after the table has let it go.
struct Rendezvous::request {
  std::uint64_t seq = 0;  // key in order_
  Clock::time_point made;
  bool delivered = false;              // the one-time guard
  std::optional<Answer> answer;        // delivered and not yet taken
  std::vector<std::uint64_t> waiters;  // tickets of parked fetches, oldest first
};

// timer_ is declared last, so its thread starts only after the lock, maps and options it reads are
// built.
Rendezvous::Rendezvous(Options options)
    : options_(std::move(options)), timer_([this](std::stop_token stop) { timerLoop(stop); }) {}

// Stop first answers every parked fetch. The stop request then wakes the timer from its stop-token
// waits so that join returns.
Rendezvous::~Rendezvous() {
  Stop();
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
}

kit::Result<std::string> Rendezvous::NewRequest() {
  auto url = NewRequestURL(options_.random);
  if (!url) return url.error();
  auto req = std::make_shared<request>();
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  // A URL drawn twice replaces the older request, while fetches parked on the older one keep their
  // own pointer to it.
  if (auto old = pending_.find(*url); old != pending_.end()) removeLocked(*url, old->second);
  // At the limit one old idle request must give way, else the new one fails.
  if (pending_.size() >= options_.maxPending && !evictOneLocked(now)) {
    return kit::Error(
        "Too many default-printer requests are pending. Please try again in a few seconds");
  }
  req->seq = nextSeq_++;
  req->made = now;
  order_[req->seq] = *url;
  pending_[*url] = std::move(req);
  return url;
}

// Forgets the oldest request that nobody waits for and whose page has had its full wait;
// false when there is none. Requests with parked fetches are few (they are bounded), so the
// scan past them stays short.
bool Rendezvous::evictOneLocked(Clock::time_point now) {
  for (const auto& [seq, url] : order_) {
    const auto& req = pending_.at(url);
    if (now - req->made < options_.timeout) return false;  // the rest are younger still
    // A request with parked fetches is kept, since its fetches still need it.
    if (!req->waiters.empty()) continue;
    removeLocked(url, req);
    return true;
  }
  return false;
}

// The pointer check keeps a holder of a replaced request from removing its successor under the
// same URL.
void Rendezvous::removeLocked(const std::string& url, const std::shared_ptr<request>& req) {
  auto it = pending_.find(url);
  if (it == pending_.end() || it->second != req) return;  // removed already, or replaced
  order_.erase(req->seq);
  pending_.erase(it);
}

void Rendezvous::unparkLocked(std::uint64_t ticket) {
  auto it = parked_.find(ticket);
  if (it == parked_.end()) return;
  deadlines_.erase({it->second.deadline, ticket});
  parked_.erase(it);
}

kit::Status Rendezvous::Set(const std::string& url, Answer answer) {
  std::vector<ended> replies;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(url);
    if (it == pending_.end()) return kit::Error("Invalid URI or result already set");
    const std::shared_ptr<request> req = it->second;
    // A second Set before any fetch fails here, and the first answer stays.
    if (req->delivered) return kit::Error("Result already set");
    req->delivered = true;
    if (req->waiters.empty()) {
      req->answer = std::move(answer);
    } else {
      // The oldest parked fetch takes the answer, the others learn that it is gone; each
      // fetch that ends removes the request.
      for (std::size_t i = 0; i < req->waiters.size(); ++i) {
        auto w = parked_.find(req->waiters[i]);
        replies.push_back({std::move(w->second.reply),
                           i == 0 ? outcomeOf(std::move(answer)) : alreadyRetrieved()});
        unparkLocked(req->waiters[i]);
      }
      req->waiters.clear();
      removeLocked(url, req);
    }
  }
  // Replies run outside the lock, so a reply that calls back into the Rendezvous does not block on
  // mu_.
  for (auto& r : replies) r.reply(std::move(r.outcome));
  return kit::Ok();
}

void Rendezvous::Fetch(const std::string& url, Reply reply) {
  kit::Result<wamp::Value> outcome = kit::Error("Invalid URI or result already retrieved");
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(url);
    // After Stop every fetch fails, even for a pending request.
    if (stopped_) {
      outcome = shuttingDown();
    } else if (it != pending_.end()) {
      const std::shared_ptr<request> req = it->second;
      if (!req->delivered) {
        if (parked_.size() >= options_.maxWaiting) {
          outcome =
              kit::Error("Too many calls are waiting for handler results. Please try again later");
        } else {
          const std::uint64_t ticket = nextTicket_++;
          const auto deadline = Clock::now() + options_.timeout;
          // The timer sleeps until the earliest deadline, so it needs waking only when this one
          // comes sooner.
          const bool earliest = deadlines_.empty() || deadline < deadlines_.begin()->first;
          parked_.emplace(ticket, waiting{req, url, std::move(reply), deadline});
          deadlines_.emplace(deadline, ticket);
          req->waiters.push_back(ticket);
          if (earliest) timerWake_.notify_all();
          return;
        }
      } else {
        // The stored answer is taken once and the request removed, so a repeat fetch of the URL
        // finds it gone.
        outcome = req->answer ? outcomeOf(*std::exchange(req->answer, std::nullopt))
                              : kit::Result<wamp::Value>(alreadyRetrieved());
        removeLocked(url, req);
      }
    }
  }
  reply(std::move(outcome));
}

void Rendezvous::Stop() {
  std::vector<ended> replies;
  {
    std::lock_guard lock(mu_);
    // Set first, so fetches that come after the lock is let go fail at once.
    stopped_ = true;
    for (auto& [ticket, w] : parked_) {
      replies.push_back({std::move(w.reply), shuttingDown()});
      // Each parked fetch's request leaves the table too, so a later Set on its URL fails as not
      // pending.
      std::erase(w.req->waiters, ticket);
      removeLocked(w.url, w.req);
    }
    parked_.clear();
    deadlines_.clear();
  }
  for (auto& r : replies) r.reply(std::move(r.outcome));
}

void Rendezvous::timerLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (deadlines_.empty()) {
      // The stop-token wait returns on a stop request as well as on a new deadline.
      timerWake_.wait(lock, stop, [&] { return !deadlines_.empty(); });
      continue;
    }
    const auto due = deadlines_.begin()->first;
    if (Clock::now() < due) {
      // Wakes at due, on a stop request, or earlier when a nearer deadline has been added and
      // notified.
      timerWake_.wait_until(lock, stop, due,
                            [&] { return deadlines_.empty() || deadlines_.begin()->first < due; });
      continue;
    }
    std::vector<ended> replies;
    const auto now = Clock::now();
    // Ends every fetch already due in one pass, removing its request from the table.
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      const std::uint64_t ticket = deadlines_.begin()->second;
      auto w = parked_.find(ticket);
      replies.push_back({std::move(w->second.reply), timedOut()});
      std::erase(w->second.req->waiters, ticket);
      removeLocked(w->second.url, w->second.req);
      unparkLocked(ticket);
    }
    lock.unlock();
    for (auto& r : replies) r.reply(std::move(r.outcome));
    lock.lock();
  }
}

}  // namespace tandrel
