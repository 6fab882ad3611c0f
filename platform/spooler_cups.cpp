// The spooler on CUPS. Each call opens its own connection to the scheduler (the libcups
// default connection is per thread and never closed, which would pile up on the plugin's
// many invocation tasks) and owns every CUPS object it gets through a move-only owner.
#include <cups/cups.h>
#include <fmt/format.h>

#include <memory>
#include <utility>

#include "platform/spooler.h"

namespace platform {

namespace {

struct HttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpCloser>;

// An array of destinations with its length, freed together.
class Dests {
 public:
  Dests() = default;
  Dests(int count, cups_dest_t* dests) : count_(count), dests_(dests) {}
  Dests(Dests&& o) noexcept
      : count_(std::exchange(o.count_, 0)), dests_(std::exchange(o.dests_, nullptr)) {}
  Dests& operator=(Dests&& o) noexcept {
    if (this != &o) {
      reset();
      count_ = std::exchange(o.count_, 0);
      dests_ = std::exchange(o.dests_, nullptr);
    }
    return *this;
  }
  Dests(const Dests&) = delete;
  Dests& operator=(const Dests&) = delete;
  ~Dests() { reset(); }

  int size() const { return count_; }
  const cups_dest_t& operator[](int i) const { return dests_[i]; }

 private:
  void reset() {
    if (dests_) cupsFreeDests(count_, dests_);
    dests_ = nullptr;
    count_ = 0;
  }
  int count_ = 0;
  cups_dest_t* dests_ = nullptr;
};

// A created job that is cancelled unless the caller marks it done.
class PendingJob {
 public:
  PendingJob(http_t* http, std::string printer, int id)
      : http_(http), printer_(std::move(printer)), id_(id) {}
  PendingJob(const PendingJob&) = delete;
  PendingJob& operator=(const PendingJob&) = delete;
  ~PendingJob() {
    if (id_ > 0) cupsCancelJob2(http_, printer_.c_str(), id_, 0);
  }
  void Done() { id_ = 0; }

 private:
  http_t* http_;
  std::string printer_;
  int id_;
};

// The scheduler's last answer on this task, as an error.
kit::Error cupsError(std::string_view what) {
  const char* text = cupsLastErrorString();
  if (!text || !*text) return kit::Error(std::string(what));
  return kit::Error(fmt::format("{}: {}", what, text));
}

kit::Result<Http> connect() {
  Http http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(),
                         /*blocking=*/1, static_cast<int>(kSpoolerConnectTimeout.count()),
                         nullptr));
  if (!http) return kit::Error(fmt::format("cannot reach the print spooler at {}", cupsServer()));
  return http;
}

}  // namespace

kit::Result<std::vector<std::string>> ListPrinters() {
  auto http = connect();
  if (!http) return http.error();
  cups_dest_t* raw = nullptr;
  const int count = cupsGetDests2(http->get(), &raw);
  Dests dests(count, raw);
  if (count == 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE &&
      cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
    return cupsError("cannot list printers");
  }
  std::vector<std::string> names;
  for (int i = 0; i < dests.size(); ++i) {
    if (dests[i].instance == nullptr) names.emplace_back(dests[i].name);
  }
  return names;
}

kit::Result<std::string> UserDefaultPrinter() {
  auto http = connect();
  if (!http) return http.error();
  cups_dest_t* raw = cupsGetNamedDest(http->get(), nullptr, nullptr);
  if (!raw) return kit::Error("no default printer");
  Dests dest(1, raw);
  return std::string(dest[0].name);
}

kit::Status PrintRaw(std::string_view printer, std::string_view title, std::string_view data) {
  if (data.empty())
    return kit::Error("label data is empty: a raw print job needs at least one byte");
  auto http = connect();
  if (!http) return http.error();
  const std::string name(printer);
  const std::string docName(title);
  // libcups reports an unknown queue at job creation only as an internal error: ask first.
  if (cups_dest_t* dest = cupsGetNamedDest(http->get(), name.c_str(), nullptr)) {
    Dests owner(1, dest);
  } else {
    return kit::Error(fmt::format("printer '{}' does not exist", name));
  }
  const int id = cupsCreateJob(http->get(), name.c_str(), docName.c_str(), 0, nullptr);
  if (id <= 0) return cupsError(fmt::format("cannot create a print job on '{}'", name));
  PendingJob job(http->get(), name, id);
  if (cupsStartDocument(http->get(), name.c_str(), id, docName.c_str(), CUPS_FORMAT_RAW,
                        /*last_document=*/1) != HTTP_STATUS_CONTINUE) {
    return cupsError("cannot start the document");
  }
  if (cupsWriteRequestData(http->get(), data.data(), data.size()) != HTTP_STATUS_CONTINUE) {
    // Finish the request so the connection is in a known state for the cancellation.
    cupsFinishDocument(http->get(), name.c_str());
    return cupsError("cannot write the document");
  }
  if (cupsFinishDocument(http->get(), name.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE) {
    return cupsError("cannot finish the document");
  }
  job.Done();
  return kit::Ok();
}

}  // namespace platform
