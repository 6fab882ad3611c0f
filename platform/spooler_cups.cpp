// The spooler on CUPS. Each call opens its own connection to the scheduler (the libcups
// default connection is per thread and never closed, which would pile up on the plugin's
// many invocation tasks) and owns every CUPS object it gets through a move-only owner.
#include <cups/cups.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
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

using Clock = std::chrono::steady_clock;

// One call's connection to the scheduler, under the call's time-out. Each wait of libcups on
// the connection lasts at most the time-out; one that ends without progress asks
// `stillWaiting`, which gives up once the call's deadline has passed and makes every later
// wait end at once. So a scheduler that stops answering (stopped, hung) fails the call after
// the time-out. (Waits in short slices would do as well, but some libcups paths take a
// wait's end for a failure whatever the callback says, which failed busy but healthy calls.)
class Connection {
 public:
  static kit::Result<Connection> Open(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const auto connectFor = std::min(timeout, kConnectTimeout);
    Http http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(),
                           /*blocking=*/1, static_cast<int>(connectFor.count()), nullptr));
    if (!http) return kit::Error(fmt::format("cannot reach the print spooler at {}", cupsServer()));
    return Connection(std::move(http), timeout, deadline);
  }

  http_t* get() const { return http_.get(); }

  bool TimedOut() const { return Clock::now() >= *deadline_; }

  // The error of a failed step: the time-out once the deadline has passed, else the
  // scheduler's own text.
  kit::Error Failed(std::string_view what) const {
    if (TimedOut()) {
      return kit::Error(fmt::format("{}: the print spooler did not answer within {} s", what,
                                    std::max<long long>(1, timeout_.count() / 1000)));
    }
    return cupsError(what);
  }

 private:
  static constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(10);
  Connection(Http http, std::chrono::milliseconds timeout, Clock::time_point deadline)
      : http_(std::move(http)),
        timeout_(timeout),
        deadline_(std::make_unique<Clock::time_point>(deadline)) {
    httpSetTimeout(http_.get(), std::chrono::duration<double>(timeout).count(), &stillWaiting,
                   deadline_.get());
  }

  static int stillWaiting(http_t* http, void* deadline) {
    if (Clock::now() < *static_cast<const Clock::time_point*>(deadline)) return 1;
    // Past the deadline: whatever libcups tries next on this connection (it retries some
    // requests) ends at once.
    httpSetTimeout(http, 0.001, &stillWaiting, deadline);
    return 0;
  }

  Http http_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Clock::time_point> deadline_;  // stays put when the connection moves
};

struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

// Creates a job on `printer` over our own connection. (cupsCreateJob would first look the
// printer up over libcups' per-thread default connection, which our deadline does not reach
// and which is never closed.)
kit::Result<int> createJob(const Connection& conn, const std::string& printer,
                           const std::string& title) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", printer.c_str());
  ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
  const std::string resource = "/printers/" + printer;
  Ipp response(cupsDoRequest(conn.get(), request, resource.c_str()));  // takes `request`
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND && !conn.TimedOut())
    return kit::Error(fmt::format("printer '{}' does not exist", printer));
  const std::string what = fmt::format("cannot create a print job on '{}'", printer);
  if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) return conn.Failed(what);
  ipp_attribute_t* id = ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER);
  if (!id || ippGetInteger(id, 0) <= 0) return kit::Error(what + ": the spooler gave no job id");
  return ippGetInteger(id, 0);
}

bool holdsNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace

kit::Result<std::vector<std::string>> ListPrinters(std::chrono::milliseconds timeout) {
  auto conn = Connection::Open(timeout);
  if (!conn) return conn.error();
  cups_dest_t* raw = nullptr;
  const int count = cupsGetDests2(conn->get(), &raw);
  Dests dests(count, raw);
  if (count == 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE &&
      cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
    return conn->Failed("cannot list printers");
  }
  std::vector<std::string> names;
  for (int i = 0; i < dests.size(); ++i) {
    if (dests[i].instance == nullptr) names.emplace_back(dests[i].name);
  }
  return names;
}

kit::Result<std::string> UserDefaultPrinter(std::chrono::milliseconds timeout) {
  auto conn = Connection::Open(timeout);
  if (!conn) return conn.error();
  cups_dest_t* raw = cupsGetNamedDest(conn->get(), nullptr, nullptr);
  if (!raw) {
    if (conn->TimedOut()) return conn->Failed("cannot read the default printer");
    return kit::Error("no default printer");
  }
  Dests dest(1, raw);
  return std::string(dest[0].name);
}

kit::Status PrintRaw(std::string_view printer, std::string_view title, std::string_view data,
                     std::chrono::milliseconds timeout) {
  if (data.empty())
    return kit::Error("label data is empty: a raw print job needs at least one byte");
  if (holdsNul(printer)) return kit::Error("the printer name holds a NUL character");
  if (holdsNul(title)) return kit::Error("the document title holds a NUL character");
  auto conn = Connection::Open(timeout);
  if (!conn) return conn.error();
  http_t* http = conn->get();
  const std::string name(printer);
  const std::string docName(title);
  auto id = createJob(*conn, name, docName);
  if (!id) return id.error();
  PendingJob job(http, name, *id);
  if (cupsStartDocument(http, name.c_str(), *id, docName.c_str(), CUPS_FORMAT_RAW,
                        /*last_document=*/1) != HTTP_STATUS_CONTINUE) {
    return conn->Failed("cannot start the document");
  }
  if (cupsWriteRequestData(http, data.data(), data.size()) != HTTP_STATUS_CONTINUE) {
    // Finish the request so the connection is in a known state for the cancellation.
    cupsFinishDocument(http, name.c_str());
    return conn->Failed("cannot write the document");
  }
  if (cupsFinishDocument(http, name.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE) {
    return conn->Failed("cannot finish the document");
  }
  job.Done();
  return kit::Ok();
}

}  // namespace platform
