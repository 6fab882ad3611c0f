#include "plugins/tandrel/component.h"

#include <fmt/format.h>

#include "platform/openssl.h"
#include "platform/spooler.h"
#include "plugins/tandrel/whitelist.h"
#include "shared/wamputil/handler.h"

namespace tandrel {

namespace {

constexpr char kLogTopic[] = "com.tarv.logging.log";
constexpr char kConfigGet[] = "com.tarv.config.get";

void publishRecord(types::Client& client, int level, std::string message, wamp::Dict fields) {
  (void)client.Publish(kLogTopic, {},
                       wamp::List{level, std::move(message), wamp::Value(std::move(fields))}, {});
}

}  // namespace

void InfoWithFields(types::Client& client, std::string message, wamp::Dict fields) {
  publishRecord(client, 1, std::move(message), std::move(fields));
}

void ErrorWithFields(types::Client& client, std::string message, wamp::Dict fields) {
  publishRecord(client, 2, std::move(message), std::move(fields));
}

Backend SpoolerBackend() {
  return {
      [](Component&, const LabelCode& label, const Printer& printer, const wamp::Dict& options) {
        return platform::PrintRaw(printer.Name, Component::getDocName(options), label.Code);
      },
      [](Component&, const wamp::Dict&) -> kit::Result<std::vector<Printer>> {
        auto names = platform::ListPrinters();
        if (!names) return names.error();
        std::vector<Printer> printers;
        for (auto& name : *names) printers.push_back({std::move(name), "", 0});
        return printers;
      },
  };
}

Component::Component(ComponentOptions options) : options_(std::move(options)) {
  if (!options_.random) {
    options_.random = [](std::span<std::uint8_t> out) { return platform::ossl::RandomBytes(out); };
  }
}

Component::~Component() = default;

kit::Status Component::Listen(types::Client& session) {
  session_ = &session;
  using wamputil::MakeHandler;
  return wamputil::NewRegisterChain(session)
      .Then("com.tarv.tandrel.get_user_default_printer",
            MakeHandler([this] { return getUserDefaultPrinter(); }))
      .Then("com.tarv.tandrel.enumerate_printers",
            MakeHandler([this] { return enumeratePrinters(); }))
      .Then("com.tarv.tandrel.get_handler_result",
            MakeHandler([this](const std::string& url) { return getHandlerResult(url); }))
      .Then("com.tarv.tandrel.set_handler_result",
            MakeHandler([this](const std::string& url, const wamp::Value& result,
                               const std::string& errorText) {
              return setHandlerResult(url, result, errorText);
            }))
      .Then("com.tarv.tandrel.print_label",
            MakeHandler(
                [this](const LabelCode& label, const Printer& printer, const wamp::Dict& options) {
                  return printLabel(label, printer, options);
                }))
      .Err();
}

void Component::Stop() {
  stop_.request_stop();
}

// -- Printers and print jobs ---------------------------------------------------

std::string Component::getDocName(const wamp::Dict& options) {
  if (const wamp::Value* title = wamp::Find(options, "documentTitle")) {
    if (auto text = wamp::AsText(*title); text && !text->empty()) return *text;
  }
  return "Tarv Document";
}

kit::Result<wamp::Value> Component::enumeratePrinters() {
  auto printers = options_.backend.enumerate(*this, {});
  if (!printers) return printers.error();
  wamp::Value list = wamp::Value::array();
  for (auto& p : *printers) list.push_back(PrinterChoice::For(std::move(p)).ToValue());
  return list;
}

kit::Status Component::printLabel(const LabelCode& label, const Printer& printer,
                                  const wamp::Dict& options) {
  kit::Status outcome = print(label, printer, options);
  if (!outcome)
    ErrorWithFields(*session_, "Error while printing: " + outcome.error().text, options);
  return outcome;
}

kit::Status Component::print(const LabelCode& label, const Printer& printer,
                             const wamp::Dict& options) {
  const std::string title = getDocName(options);
  if (printer.Name.empty()) return printTcp(label, printer, options, title);
  InfoWithFields(*session_, fmt::format("Printing '{}' to printer: {}", title, printer.Name),
                 options);
  return options_.backend.print(*this, label, printer, options);
}

kit::Status Component::printTcp(const LabelCode& label, const Printer& printer,
                                const wamp::Dict& options, const std::string& title) {
  const std::string address = fmt::format("{}:{}", printer.Address, printer.Port);
  InfoWithFields(*session_, fmt::format("Printing '{}' to printer address: {}", title, address),
                 options);

  auto reply = session_->Call(kConfigGet, {},
                              wamp::List{"portWhitelist", std::string(kDefaultPortWhitelist)}, {});
  // Only the text travels on: the page sees every print failure as the generic error.
  if (!reply) return kit::Error(reply.error().text);
  if (reply->args.empty()) return kit::Error("Unexpected empty return from com.tarv.config.get");
  auto whitelist = wamp::AsText(reply->args.front());
  if (!whitelist) return kit::Error("Unexpected non-string config value");
  if (!PortWhitelisted(*whitelist, printer.Port)) {
    return kit::Error(fmt::format(
        "Port {} not whitelisted. Please refer to the Brevane documentation to configure the "
        "Tandrel component",
        printer.Port));
  }
  return platform::TcpSend(address, label.Code, options_.tcp);
}

// -- Default-printer rendezvous --------------------------------------------------

kit::Result<std::string> Component::getUserDefaultPrinter() {
  auto url = NewRequestURL(options_.random);
  if (!url) return url.error();
  auto slot = std::make_shared<handlerResult>();
  std::lock_guard lock(phLock_);
  if (auto old = pendingHandlers_.find(*url); old != pendingHandlers_.end()) {
    order_.erase(old->second.seq);
    pendingHandlers_.erase(old);
  }
  while (!order_.empty() && pendingHandlers_.size() >= options_.maxPendingRequests) {
    pendingHandlers_.erase(order_.begin()->second);
    order_.erase(order_.begin());
  }
  const std::uint64_t seq = nextSeq_++;
  pendingHandlers_[*url] = {std::move(slot), seq};
  order_[seq] = *url;
  return url;
}

std::shared_ptr<handlerResult> Component::lookup(const std::string& url) {
  std::lock_guard lock(phLock_);
  auto it = pendingHandlers_.find(url);
  return it == pendingHandlers_.end() ? nullptr : it->second.slot;
}

kit::Status Component::setHandlerResult(const std::string& url, const wamp::Value& result,
                                        const std::string& errorText) {
  auto slot = lookup(url);
  if (!slot) return kit::Error("Invalid URI or result already set");
  handlerResult::Answer answer = errorText.empty() ? handlerResult::Answer(result)
                                                   : handlerResult::Answer(kit::Error(errorText));
  if (!slot->set(std::move(answer))) return kit::Error("Result already set");
  return kit::Ok();
}

kit::Result<wamp::Value> Component::getHandlerResult(const std::string& url) {
  auto slot = lookup(url);
  if (!slot) return kit::Error("Invalid URI or result already retrieved");

  handlerResult::Answer answer;
  const auto outcome = slot->take(std::chrono::steady_clock::now() + options_.handlerResultTimeout,
                                  stop_.get_token(), answer);
  {
    std::lock_guard lock(phLock_);
    if (auto it = pendingHandlers_.find(url);
        it != pendingHandlers_.end() && it->second.slot == slot) {
      order_.erase(it->second.seq);
      pendingHandlers_.erase(it);
    }
  }
  switch (outcome) {
    case handlerResult::Outcome::kTimeout:
      return kit::Error(
          "Timeout waiting for handler result. Please make sure Tandrel component is correctly "
          "installed and try again");
    case handlerResult::Outcome::kAlreadyRetrieved:
      return kit::Error("Result already retrieved");
    case handlerResult::Outcome::kStopped:
      return kit::Error("Tandrel is shutting down");
    case handlerResult::Outcome::kAnswer:
      break;
  }
  if (auto* error = std::get_if<kit::Error>(&answer)) return kit::Error(error->text);
  return std::get<wamp::Value>(std::move(answer));
}

}  // namespace tandrel
