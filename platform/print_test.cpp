// The spooler layer against a real, private cupsd, and raw TCP printing against a local sink.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <string>
#include <thread>

#include "platform/cups_testing.h"
#include "platform/fd.h"
#include "platform/spooler.h"
#include "platform/tcp.h"
#include "platform/testing.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::AllBytes;
using testing::CupsDaemon;
using testing::TcpSink;

class SpoolerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testing::TempDir;
    env_ = new testing::ScopedEnv("HOME", home_->path());
    sink_ = new TcpSink;
    cupsd_ = new CupsDaemon;
    ASSERT_TRUE(cupsd_->Start().ok());
    serverEnv_ = new testing::ScopedEnv("CUPS_SERVER", cupsd_->Server());
    ASSERT_TRUE(cupsd_->AddRawQueue("Alpha", sink_->Port()).ok());
    ASSERT_TRUE(cupsd_->AddRawQueue("Beta", sink_->Port()).ok());
  }
  static void TearDownTestSuite() {
    delete serverEnv_;
    delete cupsd_;
    delete sink_;
    delete env_;
    delete home_;
  }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "cupsd error log:\n" << cupsd_->ErrorLog();
  }

  static inline testing::TempDir* home_;
  static inline testing::ScopedEnv* env_;
  static inline testing::ScopedEnv* serverEnv_;
  static inline TcpSink* sink_;
  static inline CupsDaemon* cupsd_;
};

TEST_F(SpoolerTest, ListsEveryQueue) {
  auto printers = ListPrinters();
  ASSERT_TRUE(printers.ok()) << printers.error().text;
  EXPECT_EQ(*printers, (std::vector<std::string>{"Alpha", "Beta"}));
}

TEST_F(SpoolerTest, RawJobDeliversExactBytesUnderItsTitle) {
  const std::size_t before = sink_->WaitFor(0).size();
  const std::string data = AllBytes() + "Grüße, 日本 \r\n^XA^XZ";
  ASSERT_TRUE(PrintRaw("Beta", "Label «1»", data).ok());
  auto got = sink_->WaitFor(before + 1);
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_EQ(got.back(), data);
  auto jobs = cupsd_->Jobs();
  ASSERT_TRUE(jobs.ok()) << jobs.error().text;
  ASSERT_FALSE(jobs->empty());
  EXPECT_EQ(jobs->back().printer, "Beta");
  EXPECT_EQ(jobs->back().title, "Label «1»");
}

TEST_F(SpoolerTest, RefusedJobsReachNoPrinter) {
  auto jobsBefore = cupsd_->Jobs();
  ASSERT_TRUE(jobsBefore.ok());
  const std::size_t accepted = sink_->Accepted();

  auto unknown = PrintRaw("NoSuchQueue", "t", "data");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().text.find("does not exist"), std::string::npos) << unknown.error().text;

  auto empty = PrintRaw("Alpha", "t", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().text.find("empty"), std::string::npos) << empty.error().text;

  auto jobsAfter = cupsd_->Jobs();
  ASSERT_TRUE(jobsAfter.ok());
  EXPECT_EQ(jobsAfter->size(), jobsBefore->size());
  EXPECT_EQ(sink_->Accepted(), accepted);
}

TEST_F(SpoolerTest, DefaultPrinterFollowsTheScheduler) {
  auto none = UserDefaultPrinter();
  ASSERT_FALSE(none.ok());
  ASSERT_TRUE(cupsd_->SetDefault("Beta").ok());
  auto beta = UserDefaultPrinter();
  ASSERT_TRUE(beta.ok()) << beta.error().text;
  EXPECT_EQ(*beta, "Beta");
}

TEST_F(SpoolerTest, UnreachableSchedulerIsAnError) {
  testing::ScopedEnv server("CUPS_SERVER", home_->path() + "/missing.sock");
  // libcups reads the server once per thread: ask on a fresh one.
  kit::Status printed;
  kit::Result<std::vector<std::string>> listed = std::vector<std::string>{};
  std::thread([&] {
    printed = PrintRaw("Alpha", "t", "x");
    listed = ListPrinters();
  }).join();
  ASSERT_FALSE(printed.ok());
  EXPECT_NE(printed.error().text.find("missing.sock"), std::string::npos) << printed.error().text;
  EXPECT_FALSE(listed.ok());
}

TEST_F(SpoolerTest, HungSchedulerFailsEveryCallWithinItsTimeOut) {
  cupsd_->Freeze();
  constexpr auto kTimeout = 1s;
  const std::string want = "the print spooler did not answer within 1 s";
  auto printed = std::async(std::launch::async, [&] {
    return PrintRaw("Alpha", "t", std::string(4 << 20, 'x'), kTimeout);
  });
  auto listed = std::async(std::launch::async, [&] { return ListPrinters(kTimeout); });
  auto asked = std::async(std::launch::async, [&] { return UserDefaultPrinter(kTimeout); });
  // Each returns long before the scheduler would come back; its answer is the time-out.
  for (std::future_status s : {printed.wait_for(20s), listed.wait_for(20s), asked.wait_for(20s)}) {
    EXPECT_EQ(s, std::future_status::ready);
  }
  cupsd_->Resume();
  const kit::Status p = printed.get();
  const auto l = listed.get();
  const auto a = asked.get();
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().text.find(want), std::string::npos) << p.error().text;
  ASSERT_FALSE(l.ok());
  EXPECT_NE(l.error().text.find(want), std::string::npos) << l.error().text;
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().text.find(want), std::string::npos) << a.error().text;
}

TEST_F(SpoolerTest, NulInANameOrTitleIsRefusedBeforeTheSpooler) {
  auto jobs = cupsd_->Jobs();
  ASSERT_TRUE(jobs.ok());
  EXPECT_FALSE(PrintRaw(std::string("Alpha\0junk", 10), "t", "data").ok());
  EXPECT_FALSE(PrintRaw("Alpha", std::string("T\0junk", 6), "data").ok());
  auto after = cupsd_->Jobs();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->size(), jobs->size());
}

struct SplitCase {
  const char* address;
  const char* host;  // nullptr: refused
  int port;
};

TEST(SplitHostPortTest, Table) {
  const SplitCase cases[] = {
      {"127.0.0.1:9100", "127.0.0.1", 9100},
      {"printer.local:10001", "printer.local", 10001},
      {":9100", "", 9100},
      {"[::1]:9100", "::1", 9100},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", 80},
      {"host:65535", "host", 65535},
      {"host:0", "host", 0},
      {"host", nullptr, 0},
      {"host:", nullptr, 0},
      {"host:65536", nullptr, 0},
      {"host:-1", nullptr, 0},
      {"host:+80", nullptr, 0},
      {"host:9100 ", nullptr, 0},
      {"host:000009100", nullptr, 0},
      {"::1:9100", nullptr, 0},
      {"[::1:9100", nullptr, 0},
      {"a b:9100", nullptr, 0},
      {"evil/../x:9100", nullptr, 0},
      {"user@host:9100", nullptr, 0},
      {"h\nx:9100", nullptr, 0},
      {"h\xc3\xa9:9100", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.address);
    if (c.host == nullptr) {
      EXPECT_FALSE(r.ok()) << c.address;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.address << ": " << r.error().text;
    EXPECT_EQ(r->host, c.host) << c.address;
    EXPECT_EQ(r->port, c.port) << c.address;
  }
}

TEST(TcpSendTest, DeliversAllBytesAndCloses) {
  TcpSink sink;
  const std::string data = AllBytes() + std::string(1 << 20, 'x');
  ASSERT_TRUE(TcpSend("127.0.0.1:" + std::to_string(sink.Port()), data).ok());
  auto got = sink.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], data);
  // An empty host is the local machine; empty data opens and closes a connection.
  ASSERT_TRUE(TcpSend(":" + std::to_string(sink.Port()), "").ok());
  got = sink.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "");
}

TEST(TcpSendTest, PrinterThatTalksBackGetsEveryByte) {
  // Unread input at the close would make the kernel reset the connection and drop what is
  // still in flight.
  TcpSink sink("PRINTER READY\r\n");
  const std::string data = AllBytes() + std::string(8 << 20, 'x');
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(TcpSend("127.0.0.1:" + std::to_string(sink.Port()), data).ok()) << i;
  auto got = sink.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& g : got) EXPECT_EQ(g.size(), data.size());
}

TEST(TcpSendTest, PrinterThatKeepsItsSideOpenIsLeftAfterTheCloseTimeOut) {
  testing::Listener listener;
  // It reads everything, talks, and does not close.
  std::string received;
  std::thread printer([&] {
    Fd c(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buf[65536];
    for (ssize_t n; (n = ::read(c.get(), buf, sizeof buf)) > 0;) {
      received.append(buf, static_cast<std::size_t>(n));
      (void)!::send(c.get(), "ok\n", 3, MSG_NOSIGNAL);
    }
    std::this_thread::sleep_for(1s);
  });
  TcpSendOptions options;
  options.closeTimeout = 200ms;
  const std::string data(1 << 20, 'y');
  EXPECT_TRUE(TcpSend("127.0.0.1:" + std::to_string(listener.Port()), data, options).ok());
  printer.join();
  EXPECT_EQ(received.size(), data.size());
}

TEST(TcpSendTest, FailuresCarryTheNetworkError) {
  // A port that nothing listens on: bind one and close it again.
  std::uint16_t closedPort;
  {
    TcpSink sink;
    closedPort = sink.Port();
  }
  auto refused = TcpSend("127.0.0.1:" + std::to_string(closedPort), "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text.find("refused"), std::string::npos) << refused.error().text;

  auto unresolved = TcpSend("no-such-host.invalid:9100", "x");
  ASSERT_FALSE(unresolved.ok());
  EXPECT_NE(unresolved.error().text.find("lookup"), std::string::npos) << unresolved.error().text;
}

TEST(TcpSendTest, WriteTimesOutWhenThePrinterStopsReading) {
  // A listener that never accepts: the kernel takes the connection and buffers a little.
  testing::Listener listener;
  TcpSendOptions options;
  options.writeTimeout = 300ms;
  auto s =
      TcpSend("127.0.0.1:" + std::to_string(listener.Port()), std::string(64 << 20, 'x'), options);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text.find("timed out"), std::string::npos) << s.error().text;
}

}  // namespace
}  // namespace platform
