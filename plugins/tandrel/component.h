// The label plugin's component: its five procedures, its log records and its table of pending
// default-printer requests.
//
//   procedure                                     parameters                       answer
//   "com.tarv.tandrel.get_user_default_printer"   none                             [request URL]
//   "com.tarv.tandrel.enumerate_printers"         none [[PrinterChoice]]
//   "com.tarv.tandrel.get_handler_result"         URL: string                      [value]
//   "com.tarv.tandrel.set_handler_result"         URL: string, result: any,        none
//                                                 error text: string
//   "com.tarv.tandrel.print_label"                label: LabelCode,                none
//                                                 printer: Printer, options: object
//
// Each is a typed handler (shared/wamputil/handler.h): argument errors go out as
// "wamp.error.invalid_argument", every other failure as "com.tarv.generic_error", the text
// being the only positional argument.
//
// Threads: the WAMP client runs each invocation on a task of its own, so every handler may run
// on several tasks at once. A fetch that waits for its answer holds no task: it is answered
// later (plugins/tandrel/rendezvous.h). The shared, changing state is the rendezvous and the
// count of label bytes in flight. The session is set once, by Listen, before the first
// registration, and must outlive the component's registrations.
//
// Memory: a label is held once while it prints (taken over from the call's arguments, never
// copied), and the labels of calls in flight are bounded together; a print past the bound
// fails at once instead of holding more.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tcp.h"
#include "plugins/tandrel/printer.h"
#include "plugins/tandrel/rendezvous.h"
#include "plugins/tandrel/types/client.h"
#include "sync/error.h"
#include "wamp/value.h"

namespace tandrel {

class Component;

// The printing back end, bound once at program start: print to a named spooler printer, and
// list the spooler's printers.
struct Backend {
  std::function<kit::Status(Component&, const LabelCode&, const Printer&, const wamp::Dict&)> print;
  std::function<kit::Result<std::vector<Printer>>(Component&, const wamp::Dict&)> enumerate;
};

// The system's spooler (platform/spooler.h).
Backend SpoolerBackend();

struct ComponentOptions {
  Backend backend = SpoolerBackend();
  RandomSource random;  // empty: the operating system's secure random source
  std::chrono::milliseconds handlerResultTimeout = std::chrono::seconds(20);
  // Requests that no fetch has ended yet, at most. Past this a request that nobody waits for
  // and that is older than the handler-result time-out is forgotten (its URL then answers
  // like one never made); when there is none, get_user_default_printer fails.
  std::size_t maxPendingRequests = 1024;
  // Fetches waiting for their answer at once, at most; past this a fetch fails at once.
  std::size_t maxWaitingFetches = 16384;
  // Label bytes that print calls may hold at once; past this a print fails at once.
  std::size_t maxLabelBytesInFlight = std::size_t{256} << 20;
  platform::TcpSendOptions tcp;
};

class Component {
 public:
  explicit Component(ComponentOptions options = {});
  ~Component();
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  // Keeps `session` and registers the five procedures in the order above; the first failure
  // stops the registration and is returned.
  kit::Status Listen(types::Client& session);

  // Ends every fetch that is waiting for an answer, and every later one (they fail): for
  // shutdown.
  void Stop();

  // The procedures. getHandlerResult answers through `answer`, at once or later.
  kit::Result<std::string> getUserDefaultPrinter();
  kit::Result<wamp::Value> enumeratePrinters();
  void getHandlerResult(const std::string& url, Rendezvous::Reply answer);
  kit::Status setHandlerResult(const std::string& url, const wamp::Value& result,
                               const std::string& errorText);
  kit::Status printLabel(const LabelCode& label, const Printer& printer, const wamp::Dict& options);

  // The title of a print job: the option "documentTitle" when it is a non-empty string, else
  // "Tarv Document".
  static std::string getDocName(const wamp::Dict& options);

 private:
  kit::Status print(const LabelCode& label, const Printer& printer, const wamp::Dict& options);
  kit::Status printTcp(const LabelCode& label, const Printer& printer, const wamp::Dict& options,
                       const std::string& title);

  ComponentOptions options_;
  types::Client* session_ = nullptr;
  Rendezvous rendezvous_;
  std::atomic<std::size_t> labelBytesInFlight_{0};
};

// Log records on "com.tarv.logging.log": [1, message, fields] and [2, message, fields]. A
// record that cannot be published is dropped.
void InfoWithFields(types::Client& client, std::string message, wamp::Dict fields);
void ErrorWithFields(types::Client& client, std::string message, wamp::Dict fields);

}  // namespace tandrel
