// Registering a component's procedures in one step, role gates, and publishing to
// the sessions of chosen roles.
//
// Threads: the registration functions run on the task that calls them, usually once at
// a component's start. Role gates and publishers hold only values fixed when they are
// made and may run on several tasks at once. `RegisterByRole` and a `ToRoles` publisher
// write into options objects that their caller passes: such an object must not be in
// use by another task at the same time.
//
// Lifetimes: the client must outlive the calls; the registered handlers are kept by the
// client. A `RegisterChain` refers to its `Registrar`, which must outlive the chain.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/error.h"
#include "wamp/client.h"
#include "wamp/value.h"

namespace wamputil {

struct RegistrationArgs {
  std::string Procedure;
  wamp::InvocationHandler Handler;
  std::optional<wamp::Dict> Opts = std::nullopt;  // registration options; nullopt for none
};

// Registers each entry in order, its options unchanged. The first failure ends the
// operation and is returned; entries registered before it stay, later ones are not tried.
kit::Status RegisterAll(wamp::Client& client, const std::vector<RegistrationArgs>& list);

// Entries by role list: role names separated by "," with no blanks ("status",
// "plugin,status"), taken exactly as written.
using RoleRegistrations = std::map<std::string, std::vector<RegistrationArgs>>;

// Registers every entry behind a role gate that admits only callers whose disclosed
// "caller_authrole" equals one of the entry's role names, byte for byte (an empty name
// admits no one). Others get "wamp.error.not_authorized" with "Not Authorized" before
// the handler or the arguments are looked at. Every registration asks the router to
// disclose the caller: "disclose_caller" is set to true inside each entry's own
// options, which therefore keep it afterwards; entries without options are registered
// with {"disclose_caller": true}. The order across role lists is not fixed. The first
// failure ends the operation and is returned; registrations made before it stay.
kit::Status RegisterByRole(wamp::Client& client, RoleRegistrations& byRole);
kit::Status RegisterByRole(wamp::Client& client, RoleRegistrations&& byRole);

// Publishes on one topic. Called with (client, options or null, keyword arguments,
// positional arguments); returns the client's error.
class TopicPublisher {
 public:
  using Fn = std::function<kit::Status(wamp::Client& client, wamp::Dict* options, wamp::Dict kwargs,
                                       wamp::List args)>;
  // Publishes with this many arguments only: (client, positional arguments).
  using ArgsFn = std::function<kit::Status(wamp::Client& client, wamp::List args)>;

  explicit TopicPublisher(Fn fn) : fn_(std::move(fn)) {}

  kit::Status operator()(wamp::Client& client, wamp::Dict* options, wamp::Dict kwargs,
                         wamp::List args) const {
    return fn_(client, options, std::move(kwargs), std::move(args));
  }

  // A publisher whose events reach only sessions of `roles`: it sets
  // "eligible_authrole" to the role names (in this order) inside the options given,
  // or publishes with {"eligible_authrole": roles} when given none.
  TopicPublisher ToRoles(std::vector<std::string> roles) const;

  // (client, positional arguments): publishes with no options and no keyword arguments.
  ArgsFn JustArgs() const;

 private:
  Fn fn_;
};

// Publishes on `topic` through the client it is called with.
TopicPublisher NewPublisher(std::string topic);

// Anything that can register a procedure, such as a plugin's session.
class Registrar {
 public:
  virtual ~Registrar() = default;
  virtual kit::Status Register(std::string procedure, wamp::InvocationHandler handler,
                               wamp::Dict options) = 0;
};

// Registers a row of procedures in order until the first failure:
//
//   kit::Status err = NewRegisterChain(session).Then(a, ha).Then(b, hb).Err();
//
// After a failure `Err` holds it and later rows are skipped; earlier ones stay.
class RegisterChain {
 public:
  RegisterChain& Then(std::string procedure, wamp::InvocationHandler handler,
                      wamp::Dict options = {});
  const kit::Status& Err() const { return err_; }

 private:
  friend RegisterChain NewRegisterChain(Registrar& r);
  explicit RegisterChain(Registrar& r) : r_(&r) {}

  Registrar* r_;
  kit::Status err_;
};

RegisterChain NewRegisterChain(Registrar& r);

namespace detail {
// The gate that RegisterByRole puts in front of `handler`, for the role list `roles`.
wamp::InvocationHandler roleGate(std::string_view roles, wamp::InvocationHandler handler);
}  // namespace detail

}  // namespace wamputil
