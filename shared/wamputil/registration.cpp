/*
 * RegisterAll hands entries to the client as they are. RegisterByRole puts each handler behind
 * roleGate, which splits the role list once when it is built and checks the caller's disclosed
 * role on every call. TopicPublisher holds one publish function; ToRoles and JustArgs wrap it in
 * new functions that fill in options before calling through, so wrappers can be stacked.
 * RegisterChain keeps the first failure and skips every later Then.
 */
#include "shared/wamputil/registration.h"

#include <utility>

#include "shared/wamputil/handler.h"

namespace wamputil {
namespace {

// Shared by every role-gated registration that brings no options; never changed.
const wamp::Dict& justDiscloseOpts() {
  // Built once on first use; every gated registration without options refers to this one
  // dictionary.
  static const wamp::Dict opts{{"disclose_caller", true}};
  return opts;
}

// Splits at every ","; names are kept exactly, empty ones included.
std::vector<std::string> splitRoles(std::string_view roles) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = roles.find(',');
    // substr with npos takes the rest. Example: "status," gives "status" and then "", and an empty
    // list gives one empty name.
    out.emplace_back(roles.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    roles.remove_prefix(comma + 1);
  }
}

}  // namespace

namespace detail {

wamp::InvocationHandler roleGate(std::string_view roles, wamp::InvocationHandler handler) {
  return [names = splitRoles(roles), handler = std::move(handler)](
             std::stop_token stop, wamp::List args, wamp::Dict kwargs,
             wamp::Dict details) -> wamp::InvocationResult {
    // A missing role, or one that is not text, is the empty role.
    std::string role = wamp::TextOr(details, "caller_authrole");
    for (const auto& name : names) {
      // The emptiness check stops an empty name from admitting a caller whose role is missing or
      // not text.
      if (!name.empty() && name == role) {
        return handler(std::move(stop), std::move(args), std::move(kwargs), std::move(details));
      }
    }
    return WrapError(URIError(std::string(kNotAuthorized), "Not Authorized"));
  };
}

}  // namespace detail

kit::Status RegisterAll(wamp::Client& client, const std::vector<RegistrationArgs>& list) {
  for (const auto& e : list) {
    auto r = client.Register(e.Procedure, e.Handler, e.Opts.value_or(wamp::Dict{}));
    if (!r.ok()) return std::move(r).error();
  }
  return kit::Ok();
}

kit::Status RegisterByRole(wamp::Client& client, RoleRegistrations& byRole) {
  for (auto& [roles, entries] : byRole) {
    for (auto& e : entries) {
      // Written into the caller's own entry before registering, so the options sent carry the
      // disclosure.
      if (e.Opts) (*e.Opts)["disclose_caller"] = true;
      const wamp::Dict& opts = e.Opts ? *e.Opts : justDiscloseOpts();
      auto r = client.Register(e.Procedure, detail::roleGate(roles, e.Handler), opts);
      if (!r.ok()) return std::move(r).error();
    }
  }
  return kit::Ok();
}

kit::Status RegisterByRole(wamp::Client& client, RoleRegistrations&& byRole) {
  return RegisterByRole(client, byRole);
}

TopicPublisher NewPublisher(std::string topic) {
  return TopicPublisher([topic = std::move(topic)](wamp::Client& client, wamp::Dict* options,
                                                   wamp::Dict kwargs, wamp::List args) {
    return client.Publish(topic, std::move(args), std::move(kwargs),
                          options ? *options : wamp::Dict{});
  });
}

TopicPublisher TopicPublisher::ToRoles(std::vector<std::string> roles) const {
  wamp::Value eligible(roles);
  wamp::Dict justEligibleAuthroleOpts{{"eligible_authrole", eligible}};
  return TopicPublisher(
      [p = fn_, eligible = std::move(eligible),
       justEligibleAuthroleOpts = std::move(justEligibleAuthroleOpts)](
          wamp::Client& client, wamp::Dict* options, wamp::Dict kwargs, wamp::List args) {
        if (options) {
          (*options)["eligible_authrole"] = eligible;
          return p(client, options, std::move(kwargs), std::move(args));
        }
        // A copy, so that an inner ToRoles never writes into the shared object.
        wamp::Dict opts = justEligibleAuthroleOpts;
        return p(client, &opts, std::move(kwargs), std::move(args));
      });
}

TopicPublisher::ArgsFn TopicPublisher::JustArgs() const {
  return [p = fn_](wamp::Client& client, wamp::List args) {
    // Null options let a ToRoles beneath supply its own copy.
    return p(client, nullptr, {}, std::move(args));
  };
}

RegisterChain& RegisterChain::Then(std::string procedure, wamp::InvocationHandler handler,
                                   wamp::Dict options) {
  // A stored failure is never replaced, so Err reports the first one.
  if (!err_.ok()) return *this;
  err_ = r_->Register(std::move(procedure), std::move(handler), std::move(options));
  return *this;
}

RegisterChain NewRegisterChain(Registrar& r) {
  return RegisterChain(r);
}

}  // namespace wamputil
