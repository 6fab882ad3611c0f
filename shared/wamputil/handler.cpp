/*
 * Builds errors that carry a WAMP error URI, and the invocation answers that typed handlers send:
 * WrapError turns a failure into an error answer, and Result builds a successful answer.
 */
#include "shared/wamputil/handler.h"

#include <utility>

namespace wamputil {

kit::Error URIError(std::string uri, const kit::Error& cause) {
  return kit::Error(std::move(uri), cause.text);
}

kit::Error URIError(std::string uri, std::string text) {
  return kit::Error(std::move(uri), std::move(text));
}

wamp::InvocationResult WrapError(const kit::Error& error) {
  wamp::InvocationResult out;
  out.args.emplace_back(error.text);
  out.error = error.HasURI() ? error.uri : std::string(kGenericError);
  return out;
}

wamp::InvocationResult Result(wamp::List args) {
  wamp::InvocationResult out;
  out.args = std::move(args);
  return out;
}

}  // namespace wamputil
