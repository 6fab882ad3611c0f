/*
 * Adapts a shared wamp::Client to the types::Client interface. session forwards each operation and
 * moves options from first place to after args and kwargs, where wamp::Client takes them.
 * NewSession returns the adapter as a unique_ptr that holds its own share of the client.
 */
#include "plugins/tandrel/types/client.h"

namespace types {

namespace {

class session final : public Client {
 public:
  explicit session(std::shared_ptr<wamp::Client> c) : c_(std::move(c)) {}

  kit::Result<wamp::CallResult> Call(std::string procedure, wamp::Dict options, wamp::List args,
                                     wamp::Dict kwargs) override {
    return c_->Call(std::move(procedure), std::move(args), std::move(kwargs), std::move(options));
  }
  kit::Status Publish(std::string topic, wamp::Dict options, wamp::List args,
                      wamp::Dict kwargs) override {
    return c_->Publish(std::move(topic), std::move(args), std::move(kwargs), std::move(options));
  }
  kit::Status Register(std::string procedure, wamp::InvocationHandler handler,
                       wamp::Dict options) override {
    auto r = c_->Register(std::move(procedure), std::move(handler), std::move(options));
    // Whatever a successful registration returns is dropped; only its error, moved out, reaches
    // the caller.
    if (!r) return std::move(r).error();
    return kit::Ok();
  }
  kit::Status Subscribe(std::string topic, wamp::EventHandler handler,
                        wamp::Dict options) override {
    auto r = c_->Subscribe(std::move(topic), std::move(handler), std::move(options));
    if (!r) return std::move(r).error();
    return kit::Ok();
  }

 private:
  std::shared_ptr<wamp::Client> c_;
};

}  // namespace

std::unique_ptr<Client> NewSession(std::shared_ptr<wamp::Client> client) {
  // Every call builds a new adapter, so several adapters may share one client.
  return std::make_unique<session>(std::move(client));
}

}  // namespace types
