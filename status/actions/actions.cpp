/*
 * Maps action paths to handlers and implements the default-printer action. That action reports the
 * query's outcome to another procedure and fails only when that call fails.
 */
#include "status/actions/actions.h"

namespace actions {

Table KnownActions(DefaultPrinterQuery defaultPrinter) {
  Table table;
  table.emplace("tandrel/userDefaultPrinter",
                [query = std::move(defaultPrinter)](wamp::Client& session, const std::string& url) {
                  return GetUserDefaultPrinter(session, url, query);
                });
  return table;
}

kit::Status GetUserDefaultPrinter(wamp::Client& session, const std::string& url,
                                  const DefaultPrinterQuery& defaultPrinter) {
  // Stays null when there is no printer, so the call carries either null with the error text or an
  // object with empty error text.
  wamp::Value result = nullptr;
  std::string errorText;
  if (auto printer = defaultPrinter(); printer) {
    result = wamp::Value::object();
    result["name"] = *printer;
  } else {
    errorText = printer.error().text;
  }
  auto answer =
      session.Call("com.tarv.tandrel.set_handler_result", wamp::List{url, result, errorText});
  if (!answer) return std::move(answer).error();
  return kit::Ok();
}

}  // namespace actions
