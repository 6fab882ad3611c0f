#include "plugins/tandrel/rendezvous.h"

#include <array>

#include "platform/base64.h"

namespace tandrel {

kit::Result<std::string> NewRequestURL(const RandomSource& random) {
  std::array<std::uint8_t, 16> id{};
  if (auto s = random(id); !s) {
    return kit::Error("Could not make a request id: " + s.error().text);
  }
  return std::string(kRequestURLPrefix) + platform::EncodeBase64(id, platform::Base64::kUrl);
}

bool handlerResult::set(Answer answer) {
  {
    std::lock_guard lock(mu_);
    if (delivered_) return false;
    delivered_ = true;
    answer_ = std::move(answer);
  }
  cv_.notify_all();
  return true;
}

handlerResult::Outcome handlerResult::take(std::chrono::steady_clock::time_point deadline,
                                           std::stop_token stop, Answer& out) {
  std::unique_lock lock(mu_);
  const bool ready = cv_.wait_until(lock, stop, deadline, [&] { return delivered_; });
  if (!ready) return stop.stop_requested() ? Outcome::kStopped : Outcome::kTimeout;
  if (!answer_) return Outcome::kAlreadyRetrieved;
  out = std::move(*answer_);
  answer_.reset();
  return Outcome::kAnswer;
}

}  // namespace tandrel
