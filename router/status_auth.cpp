/*
 * Checks logins that use the "status" method. Each Authenticate call asks the key source for the
 * current key text. If the key is unavailable, the full reason goes to the failure log and the
 * client gets only a generic error. Otherwise the hello's authid is read as text and compared with
 * the key in constant time; a match gets the role "status" and a random "status-N" authid. The
 * one-argument constructor fetches the key through InitStatusAuthKey on every login, so a key that
 * failed at start-up is tried again each time.
 */
#include "router/status_auth.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <random>

#include "shared/statuskey.h"

namespace router {

statusAuthenticator::statusAuthenticator(FailureLog logFailure)
    : statusAuthenticator(
          []() -> kit::Result<std::string> {
            auto key = shared::InitStatusAuthKey();
            if (!key.ok()) return std::move(key).error();
            return shared::StatusKeyText(*key);
          },
          std::move(logFailure)) {}

kit::Result<wamp::Dict> statusAuthenticator::Authenticate(wamp::ID, const wamp::Dict& hello) {
  auto key = key_();
  if (!key.ok()) {
    if (logFailure_) logFailure_(fmt::format("status login: {}", key.error().text));
    return kit::Error("status key unavailable");
  }

  const wamp::Value* authid = wamp::Find(hello, "authid");
  std::optional<std::string> presented = authid ? wamp::AsText(*authid) : std::nullopt;
  if (!presented) return kit::Error("missing authid");

  // Constant time over the key's length; different lengths never match.
  if (presented->size() != key->size() ||
      CRYPTO_memcmp(presented->data(), key->data(), key->size()) != 0) {
    return kit::Error("invalid authid");
  }

  // The session's authid says nothing about the key: a fresh random id each login.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // Ids run from 1 to kMaxID and come from a per-thread generator seeded once from random_device,
  // so threads share no generator state.
  const auto id = std::uniform_int_distribution<wamp::ID>(1, wamp::kMaxID)(gen);
  return wamp::Dict{{"authid", fmt::format("status-{}", id)},
                    {"authrole", "status"},
                    {"authmethod", "status"},
                    {"authprovider", "static"}};
}

}  // namespace router
