/*
 * Registers five procedures on a session and serves them. Printers are listed and labels printed
 * through a Backend, with the system spooler as the default and raw TCP when the printer has no
 * name. get_user_default_printer opens a rendezvous request; set_handler_result stores the answer
 * for a url, and get_handler_result waits for that answer. Listen stores the session that the
 * printing paths log through, so it has to come before any print. printLabel shares an atomic
 * count of label bytes between concurrent calls.
 */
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

// Publishes [level, message, fields] to the log topic; the result is discarded, so a failed log
// never changes the caller's outcome.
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
        // Sends the label code to the named printer, titled as getDocName decides.
        return platform::PrintRaw(printer.Name, Component::getDocName(options), label.Code);
      },
      [](Component&, const wamp::Dict&) -> kit::Result<std::vector<Printer>> {
        auto names = platform::ListPrinters();
        // A failure to list the printers is passed on unchanged.
        if (!names) return names.error();
        std::vector<Printer> printers;
        // Spooler printers have only a name: an empty address and port 0.
        for (auto& name : *names) printers.push_back({std::move(name), "", 0});
        return printers;
      },
  };
}

namespace {

ComponentOptions withDefaults(ComponentOptions options) {
  // With no random source given, the component uses OpenSSL's random bytes.
  if (!options.random) {
    options.random = [](std::span<std::uint8_t> out) { return platform::ossl::RandomBytes(out); };
  }
  return options;
}

}  // namespace

// rendezvous_ takes the defaulted random source from options_, so options_ has to be initialized
// first, which C++ decides by the order in which members are declared.
Component::Component(ComponentOptions options)
    : options_(withDefaults(std::move(options))),
      rendezvous_({.random = options_.random,
                   .timeout = options_.handlerResultTimeout,
                   .maxPending = options_.maxPendingRequests,
                   .maxWaiting = options_.maxWaitingFetches}) {}

Component::~Component() = default;

kit::Status Component::Listen(types::Client& session) {
  // Kept before registering, as the print paths log through it.
  session_ = &session;
  using wamputil::MakeHandler;
  return wamputil::NewRegisterChain(session)
      .Then("com.tarv.tandrel.get_user_default_printer",
            MakeHandler([this] { return getUserDefaultPrinter(); }))
      .Then("com.tarv.tandrel.enumerate_printers",
            MakeHandler([this] { return enumeratePrinters(); }))
      .Then(
          "com.tarv.tandrel.get_handler_result",
          // Answered when the answer comes: a waiting fetch holds no invocation task.
          MakeHandler([this](const std::string& url) {
            // The handler returns at once; the reply goes out when the rendezvous calls `answer`.
            return wamputil::Later<kit::Result<wamp::Value>>{[this, url](Rendezvous::Reply answer) {
              getHandlerResult(url, std::move(answer));
            }};
          }))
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
  rendezvous_.Stop();
}

// -- Printers and print jobs ---------------------------------------------------

std::string Component::getDocName(const wamp::Dict& options) {
  // A byte string is no title, however it reads.
  if (const wamp::Value* title = wamp::Find(options, "documentTitle");
      title && title->is_string() && !title->get_ref<const std::string&>().empty()) {
    // Only a non-empty text string serves as a title.
    return title->get_ref<const std::string&>();
  }
  // The fallback for an absent, non-text or empty title.
  return "Tarv Document";
}

kit::Result<wamp::Value> Component::enumeratePrinters() {
  // The backend is given an empty options dictionary.
  auto printers = options_.backend.enumerate(*this, {});
  if (!printers) return printers.error();
  wamp::Value list = wamp::Value::array();
  for (auto& p : *printers) list.push_back(PrinterChoice::For(std::move(p)).ToValue());
  return list;
}

kit::Status Component::printLabel(const LabelCode& label, const Printer& printer,
                                  const wamp::Dict& options) {
  // A NUL would cut the name or title short where they reach the spooler as C texts: refused
  // like any other bad argument, before anything is logged or sent.
  if (printer.Name.find('\0') != std::string::npos) {
    // These checks run before the byte count and before any log, so a refused call reserves
    // nothing and logs nothing.
    return wamputil::URIError(std::string(wamputil::kInvalidArgument),
                              "argument 1: the printer name holds a NUL character");
  }
  // Checks the title as getDocName computes it; the fallback holds no NUL, so only a given title
  // can fail here.
  if (getDocName(options).find('\0') != std::string::npos) {
    return wamputil::URIError(std::string(wamputil::kInvalidArgument),
                              "argument 2: the document title holds a NUL character");
  }
  kit::Status outcome = [&]() -> kit::Status {
    // A label alone always goes; beside others, only within the bound.
    const std::size_t bytes = label.Code.size();
    // fetch_add returns the total before this label. With a limit of 8 MiB and 5 MiB in flight, a
    // 4 MiB label gives 9 MiB above 8 and is refused; with nothing in flight it goes even past the
    // limit.
    const std::size_t before = labelBytesInFlight_.fetch_add(bytes);
    if (before > 0 && before + bytes > options_.maxLabelBytesInFlight) {
      // Takes back the reservation made above, so a refused label leaves the count as it was.
      labelBytesInFlight_.fetch_sub(bytes);
      return kit::Error(fmt::format(
          "Too many labels are printing at once (at most {} MiB of label data); try again when "
          "they are done",
          options_.maxLabelBytesInFlight >> 20));
    }
    kit::Status printed = print(label, printer, options);
    // Released whether or not printing succeeded.
    labelBytesInFlight_.fetch_sub(bytes);
    return printed;
  }();
  // Both a refusal and a failed print are logged, with the options as fields.
  if (!outcome)
    ErrorWithFields(*session_, "Error while printing: " + outcome.error().text, options);
  return outcome;
}

kit::Status Component::print(const LabelCode& label, const Printer& printer,
                             const wamp::Dict& options) {
  const std::string title = getDocName(options);
  // An empty printer name chooses raw TCP to the printer's address and port.
  if (printer.Name.empty()) return printTcp(label, printer, options, title);
  InfoWithFields(*session_, fmt::format("Printing '{}' to printer: {}", title, printer.Name),
                 options);
  return options_.backend.print(*this, label, printer, options);
}

kit::Status Component::printTcp(const LabelCode& label, const Printer& printer,
                                const wamp::Dict& options, const std::string& title) {
  // For example, address "host" and port 9100 give "host:9100".
  const std::string address = fmt::format("{}:{}", printer.Address, printer.Port);
  InfoWithFields(*session_, fmt::format("Printing '{}' to printer address: {}", title, address),
                 options);

  // Asks the configuration service for the port whitelist, giving kDefaultPortWhitelist as the
  // fallback.
  auto reply = session_->Call(kConfigGet, {},
                              wamp::List{"portWhitelist", std::string(kDefaultPortWhitelist)}, {});
  // Only the text travels on: the page sees every print failure as the generic error.
  if (!reply) return kit::Error(reply.error().text);
  if (reply->args.empty()) return kit::Error("Unexpected empty return from com.tarv.config.get");
  auto whitelist = wamp::AsText(reply->args.front());
  // The value must be a text; anything else fails before the port is checked.
  if (!whitelist) return kit::Error("Unexpected non-string config value");
  // A port that is not on the whitelist is refused before any connection is made.
  if (!PortWhitelisted(*whitelist, printer.Port)) {
    return kit::Error(fmt::format(
        "Port {} not whitelisted. Please refer to the Brevane documentation to configure the "
        "Tandrel component",
        printer.Port));
  }
  // The label code goes out as it is, with the component's TCP options.
  return platform::TcpSend(address, label.Code, options_.tcp);
}

// -- Default-printer rendezvous --------------------------------------------------

kit::Result<std::string> Component::getUserDefaultPrinter() {
  // Opens a new pending request and returns what the rendezvous gives for it.
  return rendezvous_.NewRequest();
}

kit::Status Component::setHandlerResult(const std::string& url, const wamp::Value& result,
                                        const std::string& errorText) {
  // An empty errorText stores `result` as the answer; any other text stores an error and ignores
  // `result`.
  return rendezvous_.Set(url, errorText.empty() ? Rendezvous::Answer(result)
                                                : Rendezvous::Answer(kit::Error(errorText)));
}

void Component::getHandlerResult(const std::string& url, Rendezvous::Reply answer) {
  // The reply is handed over with the url and sent once the answer for that url is set.
  rendezvous_.Fetch(url, std::move(answer));
}

}  // namespace tandrel
