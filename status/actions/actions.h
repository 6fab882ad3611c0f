// The actions that "tarv:" URLs name. Each runs on a joined anonymous session with the whole URL
// as received, and reports its failure as an error.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "sync/error.h"
#include "wamp/client.h"

namespace actions {

using Action = std::function<kit::Status(wamp::Client& session, const std::string& url)>;

// Action path (the text between "tarv:" and the first "?") to action; compared exactly.
using Table = std::map<std::string, Action, std::less<>>;

// The current user's default printer's name, or the reason there is none.
using DefaultPrinterQuery = std::function<kit::Result<std::string>()>;

// "tandrel/userDefaultPrinter": GetUserDefaultPrinter over `defaultPrinter`.
Table KnownActions(DefaultPrinterQuery defaultPrinter);

// Reads the default printer and files it with the label plugin under `url`: calls
// "com.tarv.tandrel.set_handler_result" with [url, {"name": printer}, ""], or with
// [url, null, the query's error text] when there is no default printer (that is an answer,
// not a failure of the action). Returns the call's error, if any.
kit::Status GetUserDefaultPrinter(wamp::Client& session, const std::string& url,
                                  const DefaultPrinterQuery& defaultPrinter);

}  // namespace actions
