// The secure WebSocket endpoint and dialer over loopback with real TLS: our own
// client, a hand-driven client for what well-behaved clients never send, plain
// OpenSSL handshakes and an independent TLS scanner.
#include "wamp/websocket.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <regex>
#include <thread>

#include "tests/websocket/support.h"
#include "wamp/origin.h"
#include "wamp/utf8.h"

namespace wamp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using wstest::Frame;
using wstest::RawWss;

// Tests loop over these three to run a case once per serialization, and index it as kAll[v % 3] to
// spread connections over all of them.
constexpr Serialization kAll[] = {Serialization::kJson, Serialization::kMsgpack,
                                  Serialization::kCbor};

// Gives the payload one WebSocket frame carries for `m` under `s`; RawWss then sends it as a text
// or binary frame according to IsBinary(s).
std::string frameOf(Serialization s, const Message& m) {
  return *Encode(s, m);
}

// A HELLO that announces only the subscriber and caller roles. Its default realm matches the one
// each Endpoint adds, so a raw connection that sends it gets WELCOME.
msg::Hello hello(std::string realm = "realm1") {
  return msg::Hello{std::move(realm),
                    Dict{{"roles", Dict{{"subscriber", Dict{}}, {"caller", Dict{}}}}}};
}

// One router with realm "realm1" and, once started, its secure endpoint.
class Endpoint {
 public:
  // Lets a test change the realm's settings before it is added; `configure` may be empty. router_
  // is given `log`, which is declared before router_ and so is already constructed.
  explicit Endpoint(const wstest::Pki& pki, std::function<void(RealmConfig&)> configure = {})
      : pki_(pki), router_(log) {
    RealmConfig realm;
    realm.name = "realm1";
    if (configure) configure(realm);
    EXPECT_TRUE(router_.AddRealm(std::move(realm)).ok());
  }
  // Closes the server before the router. Member destruction alone would run the other way, because
  // router_ is declared last and so is destroyed before `server`.
  ~Endpoint() {
    if (server) server->Close();
    router_.Close();
  }

  // The certificate and key always come from the PKI, whatever `o` holds. On failure the ASSERT
  // returns from Start only and leaves `server` null.
  void Start(ListenOptions o = {}) {
    o.certChainFile = pki_.certFile;
    o.keyFile = pki_.keyFile;
    auto s = Listen(router_, std::move(o), log);
    ASSERT_TRUE(s.ok()) << s.error().text;
    server = std::move(*s);
  }

  kit::Result<std::shared_ptr<Client>> Dial(Serialization s = Serialization::kJson,
                                            std::string host = "localhost",
                                            std::string realm = "realm1") {
    return Dial(fmt::format("wss://{}:{}", host, server->Port()), pki_.caFile, s, std::move(realm));
  }
  // Takes any URL and root, for a relay, a bad scheme or a foreign CA. Client log lines go to
  // clientLog, so they never mix with the server's lines in `log`.
  kit::Result<std::shared_ptr<Client>> Dial(std::string url, std::string root,
                                            Serialization s = Serialization::kJson,
                                            std::string realm = "realm1") {
    DialOptions d;
    d.url = std::move(url);
    d.rootCertFile = std::move(root);
    d.client.realm = std::move(realm);
    d.client.log = &clientLog;
    d.serialization = s;
    d.connectTimeout = 5s;
    return wamp::Dial(std::move(d));
  }
  // On failure it returns nullptr after a non-fatal failure instead of stopping the test, so
  // callers assert on the pointer before they use it.
  std::shared_ptr<Client> MustDial(Serialization s = Serialization::kJson) {
    auto c = Dial(s);
    EXPECT_TRUE(c.ok()) << c.error().text;
    return c.ok() ? *c : nullptr;
  }

  // A joined client that answers "com.example.ping" with "pong".
  std::shared_ptr<Client> PingCallee(Serialization s = Serialization::kJson) {
    auto c = MustDial(s);
    if (!c) return nullptr;
    // The handler ignores its arguments and the stop token and always answers with the single
    // argument "pong".
    auto reg = c->Register("com.example.ping", [](std::stop_token, List, Dict, Dict) {
      return InvocationResult{{"pong"}, {}, ""};
    });
    EXPECT_TRUE(reg.ok()) << reg.error().text;
    // Null when either the dial or the registration failed.
    return reg.ok() ? c : nullptr;
  }

  // The connection has done TLS but has sent no upgrade request yet.
  std::unique_ptr<RawWss> Raw() { return RawWss::Connect(server->Port(), pki_.caFile); }

  // A raw connection that has agreed on `s` and joined.
  std::unique_ptr<RawWss> RawJoined(Serialization s) {
    auto raw = Raw();
    raw->UpgradeWith(std::string(SubprotocolName(s)));
    // Binary serializations travel in binary frames (opcode 2) and JSON in text frames (opcode 1).
    // The other kind is refused, as the malformed-input cases show.
    raw->SendFrame(IsBinary(s) ? 2 : 1, frameOf(s, hello()));
    auto f = raw->Read();
    // The first frame back must decode under `s` as WELCOME. The check is non-fatal, so the
    // connection is returned even when it did not join.
    EXPECT_TRUE(f && Decode(s, f->payload).ok() &&
                TypeOf(*Decode(s, f->payload)) == MessageType::kWelcome);
    return raw;
  }

  Router& router() { return router_; }

  wstest::CapturingLogger log;
  wstest::CapturingLogger clientLog;
  std::unique_ptr<WebSocketServer> server;

 private:
  const wstest::Pki& pki_;
  Router router_;
};

class WebSocketTest : public ::testing::Test {
 protected:
  // Two PKIs, made once for the whole suite. pki_ serves every endpoint. otherPki_ supplies a root
  // that did not sign that server and a key that does not belong to its certificate, for the
  // failure cases.
  static void SetUpTestSuite() {
    // The owning pointers are released into plain statics. TearDownTestSuite deletes them, which
    // also removes their folders.
    pki_ = wstest::MakePki().release();
    otherPki_ = wstest::MakePki().release();
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete otherPki_;
  }
  static wstest::Pki* pki_;
  static wstest::Pki* otherPki_;
};
wstest::Pki* WebSocketTest::pki_ = nullptr;
wstest::Pki* WebSocketTest::otherPki_ = nullptr;

// A value that exercises every kind each serialization must carry across.
Value richValue() {
  // 1 << 53 is 9007199254740992. Next to non-ASCII text the list holds a negative integer, a
  // fraction, true, null, a nested object with an array, and binary bytes including 0 and 255.
  return Value::array({"text ü €", 42, -7, std::uint64_t{1} << 53, 2.5, true, nullptr,
                       Value::object({{"nested", Value::array({1, "two"})}}),
                       Value::binary({0, 1, 2, 254, 255})});
}

TEST_F(WebSocketTest, CallsAndEventsCrossEverySerialization) {
  Endpoint ep(*pki_);
  ep.Start();
  // Runs all nine pairs of callee and caller serializations, with fresh sessions for each pair, so
  // every combination of sending and receiving serialization is crossed once.
  for (Serialization calleeSer : kAll) {
    for (Serialization callerSer : kAll) {
      SCOPED_TRACE(fmt::format("callee {} caller {}", SubprotocolName(calleeSer),
                               SubprotocolName(callerSer)));
      auto callee = ep.MustDial(calleeSer);
      auto caller = ep.MustDial(callerSer);
      ASSERT_TRUE(callee && caller);
      // Echo returns the positional and keyword arguments unchanged, so comparing the result with
      // what was sent checks the call in both directions.
      auto reg =
          callee->Register("com.example.echo", [](std::stop_token, List args, Dict kw, Dict) {
            return InvocationResult{std::move(args), std::move(kw), ""};
          });
      ASSERT_TRUE(reg.ok()) << reg.error().text;
      List args = richValue().get<List>();
      auto r = caller->Call("com.example.echo", args, Dict{{"k", "v"}});
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(Value(r->args), Value(args));
      EXPECT_EQ(Value(r->kwargs), Value(Dict{{"k", "v"}}));

      kit::Signal got;
      Value seen;
      ASSERT_TRUE(caller
                      ->Subscribe("com.example.topic",
                                  [&](List a, Dict, Dict) {
                                    seen = a;
                                    got.Fire();
                                  })
                      .ok());
      // The event travels from the callee's serialization to the caller's, as the call's result
      // did.
      ASSERT_TRUE(callee->Publish("com.example.topic", args, {}, Dict{{"acknowledge", true}}).ok());
      // Waits up to 10 seconds for the handler. `seen` is written by the handler and is read only
      // after the signal has fired.
      ASSERT_TRUE(got.WaitFor(10s));
      EXPECT_EQ(seen, Value(args));
      caller->Close();
      callee->Close();
    }
  }
}

TEST_F(WebSocketTest, SubprotocolNegotiation) {
  Endpoint ep(*pki_);
  ep.Start();
  struct Case {
    std::string offer;  // Sec-WebSocket-Protocol, empty: no header
    std::optional<Serialization> agreed;
  };
  // The first supported entry in the offer wins: "wamp.2.cbor, wamp.2.json" picks CBOR. Unknown
  // entries are skipped, with or without a space after the comma. Names match case-sensitively, so
  // upper-case JSON is refused.
  const Case cases[] = {
      {"wamp.2.json", Serialization::kJson},
      {"wamp.2.msgpack", Serialization::kMsgpack},
      {"wamp.2.cbor", Serialization::kCbor},
      {"wamp.2.cbor, wamp.2.json", Serialization::kCbor},
      {"wamp.2.xml,wamp.2.msgpack", Serialization::kMsgpack},
      {"", std::nullopt},
      {"wamp.2.xml", std::nullopt},
      {"WAMP.2.JSON", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("offer: " + c.offer);
    auto raw = ep.Raw();
    auto res = raw->UpgradeWith(c.offer);
    // The upgrade itself succeeds even when nothing was agreed; the refusal only shows afterwards.
    EXPECT_EQ(res.status, 101);
    if (!c.agreed) {
      EXPECT_FALSE(res.headers.contains("sec-websocket-protocol"));
      EXPECT_EQ(raw->ReadUntilEnd(), 1002);  // closed right after the upgrade
      continue;
    }
    Serialization s = *c.agreed;
    EXPECT_EQ(res.headers["sec-websocket-protocol"], SubprotocolName(s));
    // Once a subprotocol is agreed, a HELLO in that serialization must get a WELCOME frame of the
    // matching kind: binary for MessagePack and CBOR, text for JSON.
    raw->SendFrame(IsBinary(s) ? 2 : 1, frameOf(s, hello()));
    auto f = raw->Read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, IsBinary(s) ? 2 : 1);
    auto m = Decode(s, f->payload);
    ASSERT_TRUE(m.ok()) << m.error().text;
    EXPECT_EQ(TypeOf(*m), MessageType::kWelcome);
  }
  // The empty offer and the unknown one each leave a distinct log line, and the unknown offer is
  // quoted in its line.
  EXPECT_TRUE(ep.log.Contains("no WAMP subprotocol offered"));
  EXPECT_TRUE(ep.log.Contains("no supported WAMP subprotocol: offered \"wamp.2.xml\""));
}

TEST_F(WebSocketTest, OriginCheckAtTheEndpoint) {
  struct Case {
    bool configured;                    // the server has an origin check
    std::optional<std::string> origin;  // nullopt: no Origin header
    int status;
  };
  // With a check configured, hosts under example.test are allowed at any depth, over http or
  // https, with or without a port. The bare domain, a name merely ending in the text, one with it
  // in the middle, upper case, "null" and a malformed host are refused. Without a check, any
  // Origin gets 403.
  const Case cases[] = {
      {true, std::nullopt, 101},
      {true, "https://app.example.test", 101},
      {true, "http://app.example.test:8080", 101},
      {true, "https://a.b.example.test", 101},
      {true, "https://example.test", 403},
      {true, "https://myexample.test", 403},
      {true, "https://APP.EXAMPLE.TEST", 403},
      {true, "https://app.EXAMPLE.test", 403},
      {true, "null", 403},
      {true, "https://[app.example.test", 403},
      {true, "https://app.example.test.evil.test", 403},
      {false, std::nullopt, 101},
      {false, "https://app.example.test", 403},
  };
  // Each setting gets its own endpoint, because the check is part of the options handed to Start.
  for (bool configured : {true, false}) {
    Endpoint ep(*pki_);
    ListenOptions o;
    if (configured) {
      o.checkOrigin = [](std::optional<std::string_view> origin) {
        return OriginAllowed(origin, "example.test");
      };
      o.originRule = OriginRule("example.test");
    }
    ep.Start(std::move(o));
    for (const auto& c : cases) {
      if (c.configured != configured) continue;
      SCOPED_TRACE(fmt::format("configured {} origin {}", configured, c.origin.value_or("(none)")));
      auto raw = ep.Raw();
      std::vector<std::pair<std::string, std::string>> h = {
          {"Sec-WebSocket-Protocol", "wamp.2.json"}};
      if (c.origin) h.emplace_back("Origin", *c.origin);
      auto res = raw->Upgrade(h);
      EXPECT_EQ(res.status, c.status);
      // Every 403 case carries an Origin, so *c.origin is set here. The expected log text ends
      // with the rule's description only when a check is configured.
      if (c.status == 403) {
        EXPECT_EQ(raw->ReadUntilEnd(), 0);  // no WebSocket: the connection just ends
        // The log names the rule, for the page's developer.
        EXPECT_TRUE(ep.log.Contains(
            fmt::format("origin \"{}\" not allowed{}", *c.origin,
                        configured ? ": pages must come from a host under \".example.test\"" : "")))
            << ep.log.All();
      } else {
        raw->SendText(frameOf(Serialization::kJson, hello()));
        auto f = raw->Read();
        ASSERT_TRUE(f);
        EXPECT_THAT(f->payload, HasSubstr("[2,"));  // WELCOME
      }
    }
  }
}

TEST_F(WebSocketTest, HelloTimeoutEndsOnlyTheSilentConnection) {
  Endpoint ep(*pki_);
  ListenOptions o;
  o.helloTimeout = 300ms;
  ep.Start(std::move(o));
  // Joined before the silent one: its own deadline passes while the silent one waits.
  auto joined = ep.RawJoined(Serialization::kJson);
  // The silent connection upgrades and then sends nothing, so its hello deadline runs out and it
  // is closed with 1008.
  auto silent = ep.Raw();
  silent->UpgradeWith("wamp.2.json");
  EXPECT_EQ(silent->ReadUntilEnd(), 1008);
  EXPECT_TRUE(ep.log.Contains("no HELLO within 300 ms"));
  // A CALL (type 48) to an unregistered procedure. The error reply shows the joined session is
  // still served after the 300 ms the silent one was allowed.
  joined->SendText(R"([48,1,{},"com.example.nothing"])");
  auto f = joined->Read();
  ASSERT_TRUE(f);
  EXPECT_THAT(f->payload, HasSubstr("wamp.error.no_such_procedure"));
}

// Connections that never send a byte, reopened as fast as the endpoint cuts them,
// keep neither joined sessions nor new clients out, and don't flood the log.
TEST_F(WebSocketTest, IdleConnectionFloodKeepsNoOneOut) {
  Endpoint ep(*pki_);
  ListenOptions o;
  // 64 idle sockets face a handshake limit of 16 and a connection limit of 8, so both limits are
  // exceeded from the start.
  o.maxConnections = 8;
  o.maxHandshakes = 16;
  ep.Start(std::move(o));
  const std::uint16_t port = ep.server->Port();
  auto joined = ep.PingCallee();
  ASSERT_TRUE(joined);
  // Counts the lines at info level and above before the flood starts, so the flood's own lines can
  // be counted at the end.
  const std::size_t linesBefore = ep.log.Count(LogLevel::kInfo);

  constexpr int kFlood = 64;
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  // Sets `stop` when the test body is left, including through a failed ASSERT.
  struct StopOnExit {
    std::atomic<bool>& stop;
    ~StopOnExit() { stop = true; }
  };
  // Opens 64 bare connections, then polls them in 20 ms rounds. A socket with any event that turns
  // out to be closed is replaced at once, and each replacement is counted.
  std::jthread flood([&] {
    std::vector<std::unique_ptr<wstest::BareTcp>> conns;
    for (int i = 0; i < kFlood; ++i) conns.push_back(std::make_unique<wstest::BareTcp>(port));
    while (!stop) {
      std::vector<pollfd> fds;
      for (auto& c : conns) fds.push_back({c->fd(), POLLIN, 0});
      // A poll timeout or error only loops back to check `stop`.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (int i = 0; i < kFlood; ++i) {
        if (fds[i].revents == 0) continue;
        // With 0 ms it only drains what has already arrived. A socket that is readable but still
        // open is kept.
        if (conns[i]->ClosedWithin(0ms)) {
          conns[i] = std::make_unique<wstest::BareTcp>(port);
          ++reopened;
        }
      }
    }
  });
  // Without this, an early return through a failed ASSERT would leave the flood looping. The
  // jthread destructor would then wait forever, because the lambda never looks at its stop token.
  StopOnExit stopFlood{stop};  // destroyed before `flood` is joined
  // New clients get in, one after another, while the flood goes on.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // Every dial must get through while the flood is still going.
    auto c = ep.Dial();
    ASSERT_TRUE(c.ok()) << c.error().text;
    auto r = (*c)->Call("com.example.ping");
    ASSERT_TRUE(r.ok()) << r.error().text;
    (*c)->Close();
  }
  // Long enough for the flood to be cut and come back many times.
  for (int i = 0; i < 500 && reopened < 2000; ++i) std::this_thread::sleep_for(10ms);
  // The session joined before the flood must still answer after it.
  auto r = joined->Call("com.example.ping");
  EXPECT_TRUE(r.ok()) << r.error().text;
  stop = true;
  flood.join();
  // At least 500 reopened sockets show the endpoint kept cutting idle connections. Fewer than 20
  // new lines at info level or above mean the cuts are not logged one by one.
  EXPECT_GE(reopened, 500);
  EXPECT_TRUE(ep.log.Contains("cut to make room: 16 connections in the handshake"));
  EXPECT_LT(ep.log.Count(LogLevel::kInfo) - linesBefore, 20u) << ep.log.All();
}

// Each stage before the session has a deadline of its own, and sessions have their
// own limit: an upgrade beyond it is refused, with one log line for a burst.
TEST_F(WebSocketTest, HandshakeDeadlinesAndSessionLimit) {
  Endpoint ep(*pki_);
  ListenOptions o;
  o.tlsTimeout = 300ms;
  o.upgradeTimeout = 400ms;
  o.maxConnections = 2;
  ep.Start(std::move(o));

  // A socket that never speaks must be closed by the TLS deadline, and the log line must state the
  // 300 ms.
  wstest::BareTcp bare(ep.server->Port());
  EXPECT_TRUE(bare.ClosedWithin(5s));
  EXPECT_TRUE(ep.log.WaitFor("no TLS handshake within 300 ms"));
  wstest::BareTcp partial(ep.server->Port());
  partial.Send(std::string("\x16\x03\x01", 3));  // the start of a TLS record, no more
  EXPECT_TRUE(partial.ClosedWithin(5s));
  // TLS completes but no upgrade follows. A result of 0 means the connection ended without any
  // WebSocket close frame.
  auto noUpgrade = ep.Raw();  // TLS done, no upgrade request
  EXPECT_EQ(noUpgrade->ReadUntilEnd(5s), 0);

  // These two sessions fill the connection limit of 2.
  auto first = ep.MustDial();
  auto second = ep.MustDial();
  ASSERT_TRUE(first && second);
  const std::size_t refusalsBefore = ep.log.Count(LogLevel::kInfo, "refused upgrade");
  // Twenty upgrades beyond the limit each get 503, and a full dial fails too. Yet the count of
  // "refused upgrade" lines must grow by exactly one for the whole burst.
  for (int i = 0; i < 20; ++i) {
    auto raw = ep.Raw();
    EXPECT_EQ(raw->Upgrade({{"Sec-WebSocket-Protocol", "wamp.2.json"}}).status, 503);
  }
  EXPECT_FALSE(ep.Dial().ok());
  EXPECT_EQ(ep.log.Count(LogLevel::kInfo, "refused upgrade") - refusalsBefore, 1u) << ep.log.All();
  // A session that leaves frees its slot.
  first->Close();
  std::shared_ptr<Client> third;
  // The freed slot may show up only after a while, so the dial is retried up to 100 times, 20 ms
  // apart: about two seconds.
  for (int i = 0; i < 100 && !third; ++i) {
    if (auto c = ep.Dial(); c.ok()) {
      third = *c;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(third);
  // The new session works: calling a procedure nobody registered returns the router's WAMP error,
  // not a transport failure.
  EXPECT_TRUE(third->Call("com.example.nothing").error().uri == "wamp.error.no_such_procedure");
  EXPECT_TRUE(second->Connected());
}

TEST_F(WebSocketTest, FirstMessageNotHelloIsAborted) {
  Endpoint ep(*pki_);
  ep.Start();
  for (Serialization s : kAll) {
    SCOPED_TRACE(SubprotocolName(s));
    auto raw = ep.Raw();
    raw->UpgradeWith(std::string(SubprotocolName(s)));
    // A SUBSCRIBE is sent as the first message after the upgrade, before any HELLO.
    raw->SendFrame(IsBinary(s) ? 2 : 1, frameOf(s, msg::Subscribe{1, {}, "com.example.topic"}));
    auto f = raw->Read();
    ASSERT_TRUE(f);
    auto m = Decode(s, f->payload);
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(TypeOf(*m), MessageType::kAbort);
    EXPECT_EQ(std::get<msg::Abort>(*m).reason, "wamp.error.protocol_violation");
    EXPECT_EQ(raw->ReadUntilEnd(), 1000);
  }
}

TEST_F(WebSocketTest, MalformedInputClosesThatConnectionOnly) {
  Endpoint ep(*pki_);
  ListenOptions o;
  // A 64 KiB limit (65536 bytes). The oversized case below sends 102409 bytes.
  o.maxMessageBytes = 64 * 1024;
  ep.Start(std::move(o));
  // A joined session that must stay connected through every case.
  auto bystander = ep.PingCallee();
  ASSERT_TRUE(bystander);
  struct Case {
    std::string name;
    Serialization ser;
    std::function<void(RawWss&)> send;
    int closeCode;       // expected close code from the server
    std::string logged;  // expected in the server's log line about this connection
  };
  // Faults at the frame level (mask, opcode, continuation, RSV1, UTF-8, size) are expected to be
  // logged as the connection ending. A wrong frame kind or an undecodable message is expected to
  // be logged as the server closing.
  const Case cases[] = {
      {"unmasked client frame", Serialization::kJson,
       [](RawWss& r) { r.SendFrame(1, "[1,\"realm1\",{}]", /*masked=*/false); }, 1002,
       "connection ended: WebSocket protocol error"},
      {"reserved opcode", Serialization::kJson, [](RawWss& r) { r.SendFrame(3, "x"); }, 1002,
       "connection ended: WebSocket protocol error"},
      {"continuation without a start", Serialization::kJson, [](RawWss& r) { r.SendFrame(0, "x"); },
       1002, "connection ended: WebSocket protocol error"},
      {"compressed bit without compression", Serialization::kJson,
       [](RawWss& r) { r.SendFrame(1, "[1,\"realm1\",{}]", true, /*rsv1=*/true); }, 1002,
       "connection ended: WebSocket protocol error"},
      {"text frame not UTF-8", Serialization::kJson,
       [](RawWss& r) { r.SendText("[1,\"\xff\xfe\",{}]"); }, 1007,
       "connection ended: WebSocket protocol error"},
      {"binary frame on JSON", Serialization::kJson,
       [](RawWss& r) { r.SendBinary(frameOf(Serialization::kMsgpack, hello())); }, 1003,
       "closing: a binary frame on wamp.2.json"},
      {"text frame on MessagePack", Serialization::kMsgpack,
       [](RawWss& r) { r.SendText(frameOf(Serialization::kJson, hello())); }, 1003,
       "closing: a text frame on wamp.2.msgpack"},
      {"text frame on CBOR", Serialization::kCbor,
       [](RawWss& r) { r.SendText(frameOf(Serialization::kJson, hello())); }, 1003,
       "closing: a text frame on wamp.2.cbor"},
      {"broken JSON", Serialization::kJson, [](RawWss& r) { r.SendText("[1,\"realm1\","); }, 1007,
       "closing: undecodable WAMP message"},
      {"unknown message type", Serialization::kJson, [](RawWss& r) { r.SendText("[999]"); }, 1007,
       "closing: undecodable WAMP message"},
      {"not MessagePack", Serialization::kMsgpack, [](RawWss& r) { r.SendBinary("\xc1"); }, 1007,
       "closing: undecodable WAMP message"},
      {"not CBOR", Serialization::kCbor, [](RawWss& r) { r.SendBinary("\xff\xff"); }, 1007,
       "closing: undecodable WAMP message"},
      {"message too large", Serialization::kJson,
       [](RawWss& r) { r.SendText("[1,\"" + std::string(100 * 1024, 'a') + "\",{}]"); }, 1009,
       "connection ended: message larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = ep.Raw();
    raw->UpgradeWith(std::string(SubprotocolName(c.ser)));
    // The expected line names the connection by its client port, so only this connection's log
    // record can match it.
    std::string line = fmt::format("127.0.0.1:{}: {}", raw->LocalPort(), c.logged);
    // The fault is sent right after the upgrade, before any HELLO.
    c.send(*raw);
    EXPECT_EQ(raw->ReadUntilEnd(), c.closeCode);
    EXPECT_TRUE(ep.log.WaitFor(line)) << ep.log.All();
    // The close is over once both sides have sent theirs: no timer runs out.
    std::string ended = fmt::format("127.0.0.1:{}: connection ended", raw->LocalPort());
    // The port string was built before this, because the client object is gone after the reset.
    raw.reset();
    EXPECT_TRUE(ep.log.WaitFor(ended)) << ep.log.All();
    EXPECT_FALSE(ep.log.Contains(ended + ": closing handshake timed out")) << ep.log.All();
    // The same fault after a join also leaves the rest of the router alone.
    auto caller = ep.MustDial();
    ASSERT_TRUE(caller);
    auto r = caller->Call("com.example.ping");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->args, List{"pong"});
    caller->Close();
  }
  EXPECT_TRUE(bystander->Connected());
}

// The reason of a close we send is our own text, valid UTF-8, whatever the client sent;
// the log line keeps the detail, made printable.
TEST_F(WebSocketTest, CloseReasonsCarryNoClientBytes) {
  Endpoint ep(*pki_);
  ep.Start();
  // The marker carries a tab and raw bytes after a readable prefix. Only "MARKER" is searched for
  // in the close reason, and only the tab in the whole log.
  const std::string marker = "MARKER\xff\xfe\t\xc3";
  struct Case {
    std::string name;
    std::string offer;
    std::string frame;  // sent as text after the upgrade, when not empty
    std::string logged;
  };
  // In the first case the faulty text is the offered subprotocol, padded with 300 'x'; the
  // expected log text stops before the padding. In the second case the marker sits inside a JSON
  // message.
  const Case cases[] = {
      {"unknown subprotocol", "wamp.2." + marker + std::string(300, 'x'), "",
       "no supported WAMP subprotocol: offered "
       "\"wamp.2.MARKER\xef\xbf\xbd\xef\xbf\xbd\\x09\xef\xbf\xbd"},
      {"undecodable message", "wamp.2.json", "[1,\"realm1\",{}," + marker + "]",
       "undecodable WAMP message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = ep.Raw();
    ASSERT_EQ(raw->Upgrade({{"Sec-WebSocket-Protocol", c.offer}}).status, 101);
    // FixUtf8 is applied so the frame is not rejected the way the invalid text frame in the
    // malformed-input cases was. It then reaches the decoder, whose log line is expected.
    if (!c.frame.empty()) raw->SendText(FixUtf8(c.frame));
    std::optional<wstest::Frame> close;
    // Frames before the close are skipped. A nullopt from Read ends the loop with no close seen.
    while (auto f = raw->Read()) {
      if (f->opcode == 8) {
        close = f;
        break;
      }
    }
    ASSERT_TRUE(close);
    // The first two bytes of a close payload hold the status code; the reason text follows them.
    std::string reason = close->payload.substr(2);
    EXPECT_TRUE(IsValidUtf8(reason));
    EXPECT_THAT(reason, ::testing::Not(HasSubstr("MARKER")));
    EXPECT_TRUE(ep.log.WaitFor(c.logged)) << ep.log.All();
  }
  // The marker's tab must appear in no log line from either case.
  EXPECT_FALSE(ep.log.Contains("\t"));
}

// Heap bytes in use by the whole process, from every arena and mapping.
std::size_t heapInUse() {
  // Uses glibc's allocator counters: uordblks counts bytes handed out from arenas and hblkhd
  // counts separate mappings, so large buffers are counted either way.
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// A connection holds no receive buffer sized for one large message once it is handled.
TEST_F(WebSocketTest, LargeMessageLeavesNoBufferBehind) {
  Endpoint ep(*pki_);
  ep.Start();
  constexpr int kConnections = 8;
  // 8 MiB, that is 8388608 bytes.
  const std::string big(8 * 1024 * 1024, 'x');
  std::vector<std::unique_ptr<RawWss>> conns;
  for (int i = 0; i < kConnections; ++i) conns.push_back(ep.RawJoined(Serialization::kJson));
  // Measured after all eight connections have joined, so their ordinary setup is not counted.
  const std::size_t before = heapInUse();
  for (auto& raw : conns) {
    // A PUBLISH that carries the 8 MiB string. The braces are doubled because fmt would otherwise
    // read them as a replacement field.
    raw->SendText(fmt::format(R"([16,1,{{}},"com.example.nobody",["{}"]])", big));
    // Handled when the next message on the same connection is answered.
    raw->SendText(R"([48,2,{},"com.example.nothing"])");
    // Allows 30 seconds, because each 8 MiB message has to cross TLS and JSON decoding before the
    // reply comes back.
    auto f = raw->Read(30s);
    ASSERT_TRUE(f);
    ASSERT_THAT(f->payload, HasSubstr("wamp.error.no_such_procedure"));
  }
  const std::size_t after = heapInUse();
  // If every connection kept a buffer sized for its message, growth would be near 8 × 8 MiB = 64
  // MiB. The bound allows less than one message's worth, 8 MiB, in total.
  EXPECT_LT(after, before + big.size()) << "before " << before << " after " << after;
}

// A fault while a message is routed (here an authorizer that throws) ends only the
// connection that sent it, with a log record; the router and the process go on.
TEST_F(WebSocketTest, FaultWhileRoutingEndsOnlyThatConnection) {
  // Throws only for a PUBLISH to com.example.boom and allows everything else, so joins and the
  // later calls go through the same authorizer.
  struct Throwing final : Authorizer {
    kit::Result<bool> Authorize(const Dict&, Message& m) override {
      if (auto* p = std::get_if<msg::Publish>(&m); p && p->topic == "com.example.boom") {
        throw std::runtime_error("authorizer exploded");
      }
      return true;
    }
  };
  Endpoint ep(*pki_, [](RealmConfig& r) { r.authorizer = std::make_shared<Throwing>(); });
  ep.Start();
  // A CBOR callee that has to survive all three faulty connections.
  auto bystander = ep.PingCallee(Serialization::kCbor);
  ASSERT_TRUE(bystander);
  for (Serialization s : kAll) {
    SCOPED_TRACE(SubprotocolName(s));
    auto raw = ep.RawJoined(s);
    raw->SendFrame(IsBinary(s) ? 2 : 1,
                   frameOf(s, msg::Publish{1, {}, "com.example.boom", {}, {}}));
    // The faulty connection must close with code 1011, and its log line must carry the exception's
    // message.
    EXPECT_EQ(raw->ReadUntilEnd(), 1011);
    EXPECT_TRUE(ep.log.WaitFor(fmt::format(
        "127.0.0.1:{}: closing: internal error: authorizer exploded", raw->LocalPort())))
        << ep.log.All();
    // A new caller in the same serialization must still reach the bystander's procedure.
    auto caller = ep.MustDial(s);
    ASSERT_TRUE(caller);
    auto r = caller->Call("com.example.ping");
    ASSERT_TRUE(r.ok()) << r.error().text;
    caller->Close();
  }
  EXPECT_TRUE(bystander->Connected());
}

TEST_F(WebSocketTest, KeepAliveClosesAPeerThatLeavesPingsUnanswered) {
  Endpoint ep(*pki_);
  ListenOptions o;
  o.pingInterval = 100ms;
  ep.Start(std::move(o));
  // The same endpoint serves both runs: first a peer that answers pings, then one that stays
  // silent.
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answers pings" : "silent");
    auto raw = ep.RawJoined(Serialization::kJson);
    int pings = 0;
    bool ended = false;
    // Reads until five pings have arrived. A nullopt means either 5 seconds of silence or the end
    // of the connection; ended() tells the two apart.
    while (pings < 5) {
      auto f = raw->Read(5s);
      if (!f) {
        ended = raw->ended();
        break;
      }
      if (f->opcode != 9) continue;
      EXPECT_EQ(f->payload, "keepalive");
      ++pings;
      // The pong echoes the ping's payload.
      if (answers) raw->SendFrame(10, f->payload);
    }
    if (answers) {
      EXPECT_EQ(pings, 5);
      // After five answered pings the session must still route a CALL.
      raw->SendText(R"([48,7,{},"com.example.nothing"])");
      auto f = raw->Read();
      ASSERT_TRUE(f);
      EXPECT_THAT(f->payload, HasSubstr("wamp.error.no_such_procedure"));
    } else {
      EXPECT_TRUE(ended);
      EXPECT_EQ(pings, 2);  // closed at the tick after the second unanswered ping
      EXPECT_TRUE(ep.log.Contains("two keep-alive pings left unanswered"));
    }
  }
}

// Raw deflate as per-message deflate uses it: no header, the final empty block's tail cut.
std::string deflateMessage(std::string_view in) {
  z_stream z{};
  // Negative window bits (-15) select a raw stream with no zlib header and a 32 KiB window. Memory
  // level 8 and the default strategy are zlib's usual settings.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Room for the input plus 64 bytes. The helper is used only on a HELLO of a few dozen bytes.
  std::string out(in.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_SYNC_FLUSH ends the output on a byte boundary with an empty stored block, whose last four
  // bytes are cut next.
  deflate(&z, Z_SYNC_FLUSH);
  // Bytes written are the size minus avail_out, and four more come off. With 100 bytes of room and
  // 30 left over, 70 were written and 66 are kept.
  out.resize(out.size() - z.avail_out - 4);  // drop 00 00 ff ff
  deflateEnd(&z);
  return out;
}

// One message's payload inflated on its own, with a fresh window of 2^windowBits
// bytes; empty when it does not inflate so.
std::string inflateMessage(std::string in, int windowBits = 15) {
  in += std::string("\x00\x00\xff\xff", 4);
  // The four cut bytes were put back above. A fresh z_stream has no dictionary from earlier
  // messages, which makes a successful inflate evidence that the message stands alone.
  z_stream z{};
  // `windowBits` must be at least the window the sender used. If it is smaller, inflate stops on a
  // back-reference that reaches too far, and the result is empty.
  inflateInit2(&z, -windowBits);
  // At most 1 MiB (1048576 bytes) of output; a longer message would come back cut at that size.
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = inflate(&z, Z_SYNC_FLUSH);
  // Z_OK and Z_STREAM_END count as success. Any other return, such as a data error, gives an empty
  // result.
  out.resize(r == Z_OK || r == Z_STREAM_END ? out.size() - z.avail_out : 0);
  inflateEnd(&z);
  return out;
}

TEST_F(WebSocketTest, CompressionWhenTheClientOffersIt) {
  struct Case {
    bool serverCompression;
    bool clientOffers;
    bool negotiated;
  };
  // Deflate is agreed only when the server enables it and the client offers it. The three cases
  // cover both together and each one alone.
  const Case cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("server {} client {}", c.serverCompression, c.clientOffers));
    Endpoint ep(*pki_);
    ListenOptions o;
    o.compression = c.serverCompression;
    ep.Start(std::move(o));
    auto raw = ep.Raw();
    std::vector<std::pair<std::string, std::string>> h = {
        {"Sec-WebSocket-Protocol", "wamp.2.json"}};
    if (c.clientOffers) {
      h.emplace_back("Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits");
    }
    auto res = raw->Upgrade(h);
    ASSERT_EQ(res.status, 101);
    EXPECT_EQ(res.headers["sec-websocket-extensions"].starts_with("permessage-deflate"),
              c.negotiated);
    std::string helloText = frameOf(Serialization::kJson, hello());
    if (c.negotiated) {
      // When deflate is agreed, the HELLO itself is sent compressed, with RSV1 set on its frame.
      raw->SendFrame(1, deflateMessage(helloText), true, /*rsv1=*/true);
    } else {
      raw->SendText(helloText);
    }
    // Small messages go out as they are: compressing them costs more than routing them.
    auto f = raw->Read();
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->rsv1);
    EXPECT_THAT(f->payload, HasSubstr("[2,"));  // WELCOME
    // A SUBSCRIBE (type 32) to the topic the next PUBLISH uses.
    raw->SendText(R"([32,1,{},"com.example.big"])");
    f = raw->Read();
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->rsv1);
    EXPECT_THAT(f->payload, HasSubstr("[33,1,"));  // SUBSCRIBED
    // A large one is compressed whenever deflate was agreed.
    const std::string big(4096, 'z');
    // exclude_me false makes the publisher receive its own event, so one raw connection serves as
    // both ends.
    raw->SendText(fmt::format(R"([16,2,{{"exclude_me":false}},"com.example.big",["{}"]])", big));
    f = raw->Read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->rsv1, c.negotiated);
    if (c.negotiated) {
      // Must be under a quarter of 4096 bytes, below 1024.
      EXPECT_LT(f->payload.size(), big.size() / 4);
    }
    // Frames that are not compressed are read as they are.
    std::string text = f->rsv1 ? inflateMessage(f->payload) : f->payload;
    EXPECT_THAT(text, HasSubstr("[36,"));  // EVENT
    EXPECT_THAT(text, HasSubstr(big));
  }
}

// Text of words that differ from one call to the next: it compresses as real data does.
std::string words(std::size_t size, unsigned seed) {
  // The seed picks the first word and number; then i steps through a 32-bit linear congruential
  // sequence. Seed 1 starts "label 0 scale 654 ". The same seed always yields the same text, so
  // readers can rebuild the expected payload.
  static const char* kWords[] = {"label", "printer", "scale", "weight", "tare", "parcel"};
  std::string out;
  // The word comes from bits 16 and up modulo 6, the number from bits 8 and up modulo 1000.
  // Unsigned arithmetic wraps modulo 2^32.
  for (unsigned i = seed; out.size() < size; i = i * 1103515245u + 12345u)
    out += fmt::format("{} {} ", kWords[(i >> 16) % std::size(kWords)], (i >> 8) % 1000);
  // Cut to exactly `size`, possibly in the middle of a word.
  out.resize(size);
  return out;
}

// Our side keeps no compression context between messages, and says so: each
// compressed message inflates on its own, and one publication is the same frame
// for every subscriber that agreed the same window (it is compressed once, not once
// a subscriber). A subscriber with a smaller window gets a frame made for it.
TEST_F(WebSocketTest, CompressedEventsAreSharedFramesWithoutContext) {
  Endpoint ep(*pki_);
  ep.Start();
  struct Sub {
    std::string offer;
    int windowBits;
    std::unique_ptr<RawWss> raw;
    std::vector<Frame> events;
  };
  // The first two offers differ but both agree a 15-bit window, so they must receive
  // byte-identical frames. The third limits the server's window to 10 bits and so needs frames of
  // its own.
  Sub subs[] = {
      {"permessage-deflate; client_max_window_bits", 15, nullptr, {}},
      {"permessage-deflate", 15, nullptr, {}},
      {"permessage-deflate; server_max_window_bits=10; client_max_window_bits", 10, nullptr, {}}};
  for (Sub& sub : subs) {
    SCOPED_TRACE(sub.offer);
    sub.raw = ep.Raw();
    auto res = sub.raw->Upgrade(
        {{"Sec-WebSocket-Protocol", "wamp.2.json"}, {"Sec-WebSocket-Extensions", sub.offer}});
    ASSERT_EQ(res.status, 101);
    // The reply must carry server_no_context_takeover whatever was offered.
    EXPECT_THAT(res.headers["sec-websocket-extensions"], HasSubstr("server_no_context_takeover"));
    sub.raw->SendText(frameOf(Serialization::kJson, hello()));
    ASSERT_TRUE(sub.raw->Read());  // WELCOME
    sub.raw->SendText(R"([32,1,{},"com.example.big"])");
    ASSERT_TRUE(sub.raw->Read());  // SUBSCRIBED
  }
  auto pub = ep.MustDial(Serialization::kMsgpack);
  // Three different 8000-byte texts, from seeds 1, 2 and 3.
  const std::vector<std::string> texts = {words(8000, 1), words(8000, 2), words(8000, 3)};
  for (const auto& t : texts) {
    ASSERT_TRUE(pub->Publish("com.example.big", {t}, {}, {{"acknowledge", true}}).ok());
  }
  for (Sub& sub : subs) {
    SCOPED_TRACE(sub.offer);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto f = sub.raw->Read();
      ASSERT_TRUE(f);
      EXPECT_TRUE(f->rsv1);
      // Must be under half of 8000 bytes, so each frame really was compressed.
      EXPECT_LT(f->payload.size(), texts[i].size() / 2);
      // Inflated alone, with a fresh window of the size agreed.
      const std::string text = inflateMessage(f->payload, sub.windowBits);
      auto event = Decode(Serialization::kJson, text);
      ASSERT_TRUE(event.ok()) << event.error().text;
      EXPECT_EQ(std::get<msg::Event>(*event).args.at(0), texts[i]);
      sub.events.push_back(*f);
    }
  }
  // Frame i of the first subscriber must equal frame i of the second, byte for byte. The third
  // subscriber is left out because its window differs.
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(subs[0].events[i].payload, subs[1].events[i].payload);
}

// The messages waiting for one connection go out several to a TLS write; each is a
// frame of its own, whole and in order, with the pongs for the client's pings in
// between (never inside one), and large messages (encoded apart) in their place.
TEST_F(WebSocketTest, QueuedMessagesGoOutWholeAndInOrder) {
  Endpoint ep(*pki_);
  ep.Start();
  auto raw = ep.RawJoined(Serialization::kJson);
  raw->SendText(R"([32,1,{},"com.example.many"])");
  ASSERT_TRUE(raw->Read());  // SUBSCRIBED
  auto pub = ep.MustDial(Serialization::kMsgpack);
  // 3000 events. Every 500th, six in all (0, 500, … 2500), carries the 100 KiB text; the others
  // carry 40 bytes each.
  constexpr int kEvents = 3000;
  const std::string large = words(100 * 1024, 7);
  // Publishing runs on its own thread while this thread reads, so the server's queue for the raw
  // client can grow. Publish results are ignored there.
  std::jthread publishing([&] {
    for (int i = 0; i < kEvents; ++i) {
      (void)pub->Publish("com.example.many", {i, i % 500 == 0 ? large : words(40, i)});
    }
  });
  std::this_thread::sleep_for(100ms);  // the queue fills: later writes carry many messages
  int next = 0, pings = 0, pongs = 0;
  // The loop also waits for pongs still owed after the last event. With one ping per 100 events,
  // 30 pings go out in all.
  while (next < kEvents || pongs < pings) {
    auto f = raw->Read();
    ASSERT_TRUE(f) << "after event " << next;
    if (f->opcode == 10) {
      // Pongs must arrive in order, so the n-th pong carries "ping n".
      EXPECT_EQ(f->payload, fmt::format("ping {}", pongs));
      ++pongs;
      continue;
    }
    ASSERT_EQ(f->opcode, 1);
    // Each event must be one whole frame, never fragmented into continuations.
    ASSERT_TRUE(f->fin);
    auto m = Decode(Serialization::kJson, f->payload);
    ASSERT_TRUE(m.ok()) << m.error().text;
    const auto& args = std::get<msg::Event>(*m).args;
    ASSERT_EQ(args.at(0), next);
    // words(40, next) rebuilds the text from the same seed the publisher used.
    EXPECT_EQ(args.at(1), next % 500 == 0 ? large : words(40, next));
    if (++next % 100 == 0) raw->SendFrame(9, fmt::format("ping {}", pings++));
  }
  EXPECT_EQ(pongs, pings);
}

// A subscriber that stops reading is cut off; the others see every event, in order.
TEST_F(WebSocketTest, StalledSubscriberIsDisconnectedOthersGetEveryEvent) {
  Endpoint ep(*pki_);
  ListenOptions o;
  // 1 MiB, against roughly 4000 × 4096 bytes, about 16 MiB, of filler.
  o.maxQueuedBytes = 1024 * 1024;
  ep.Start(std::move(o));
  // Far more than the bound plus what the sockets buffer for the stalled reader.
  constexpr int kEvents = 4000;
  const std::string filler(4096, 'x');
  // The publisher stays this many events ahead of the slowest reader that keeps up,
  // so that only the stalled one can fall behind, however busy the machine is.
  constexpr int kWindow = 64;

  // Joined and subscribed by hand. After SUBSCRIBED it is never read again, so its small receive
  // buffer fills first.
  auto stalled = ep.RawJoined(Serialization::kJson);
  stalled->SendText(R"([32,1,{},"com.example.storm"])");
  auto subscribed = stalled->Read();
  ASSERT_TRUE(subscribed);
  ASSERT_THAT(subscribed->payload, HasSubstr("[33,1,"));
  // From here on it reads nothing.

  std::mutex mu;
  std::condition_variable progress;
  // Per-client counts of events received, guarded by mu. An event whose number differs from the
  // count so far is counted as out of order.
  int seen[3] = {0, 0, 0};
  int outOfOrder = 0;
  std::vector<std::shared_ptr<Client>> fast;
  for (int i = 0; i < 3; ++i) {
    // One fast subscriber in each serialization.
    fast.push_back(ep.MustDial(kAll[i]));
    ASSERT_TRUE(fast.back());
    ASSERT_TRUE(fast.back()
                    ->Subscribe("com.example.storm",
                                [&, i](List args, Dict, Dict) {
                                  std::lock_guard lock(mu);
                                  if (AsInt(args.at(0)) != seen[i]) ++outOfOrder;
                                  ++seen[i];
                                  progress.notify_all();
                                })
                    .ok());
  }
  // Must be called with mu held.
  auto slowest = [&] { return std::min({seen[0], seen[1], seen[2]}); };
  auto publisher = ep.MustDial();
  ASSERT_TRUE(publisher);
  for (int i = 0; i < kEvents; ++i) {
    {
      std::unique_lock lock(mu);
      // Event i is published only once every fast reader has at least i − 64 events: for i = 100
      // the slowest needs 36. The 30-second wait fails the test if a reader stops.
      ASSERT_TRUE(progress.wait_for(lock, 30s, [&] { return slowest() >= i - kWindow; }))
          << "the readers that keep up stopped at " << slowest() << "\n"
          << ep.log.All();
    }
    ASSERT_TRUE(publisher->Publish("com.example.storm", {i, filler}).ok());
  }
  {
    std::unique_lock lock(mu);
    // Afterwards all three readers must reach 4000 events.
    EXPECT_TRUE(progress.wait_for(lock, 30s, [&] { return slowest() == kEvents; }))
        << seen[0] << " " << seen[1] << " " << seen[2];
    EXPECT_EQ(outOfOrder, 0);
  }
  EXPECT_TRUE(ep.log.WaitFor(
      fmt::format("127.0.0.1:{}: connection ended: outgoing queue full", stalled->LocalPort())))
      << ep.log.All();
  // find and rfind agree only when the text occurs once, or never.
  EXPECT_EQ(ep.log.All().find("outgoing queue full"),
            ep.log.All().rfind("outgoing queue full"));  // nobody else was cut off
  for (auto& c : fast) EXPECT_TRUE(c->Connected());
}

// Subscribers that die abruptly during a storm leave nothing behind: the router goes on,
// and new publishers and subscribers work as before.
TEST_F(WebSocketTest, SubscribersKilledDuringAPublishStorm) {
  Endpoint ep(*pki_);
  ep.Start();
  constexpr int kVictims = 8;
  std::atomic<int> ready{0};
  std::atomic<int> killed{0};
  std::vector<std::thread> readers;
  for (int v = 0; v < kVictims; ++v) {
    // Victims cycle through JSON, MessagePack and CBOR.
    auto raw = ep.RawJoined(kAll[v % 3]);
    Serialization s = kAll[v % 3];
    raw->SendFrame(IsBinary(s) ? 2 : 1, frameOf(s, msg::Subscribe{1, {}, "com.example.storm"}));
    ASSERT_TRUE(raw->Read());  // SUBSCRIBED
    // Each thread owns its connection. Victim v reads up to 200 + 150·v events (200 for the first,
    // 1250 for the eighth) and then resets the TCP connection with data still unread.
    readers.emplace_back([raw = std::move(raw), v, &ready, &killed]() mutable {
      ++ready;
      // Each dies at a different point of the storm, mid-stream, with unread data.
      for (int seen = 0; seen < 200 + 150 * v; ++seen) {
        // A 20-second silence or the end of the connection also stops reading early.
        if (!raw->Read(20s)) break;
      }
      raw->Kill();
      ++killed;
    });
  }
  auto publisher = ep.MustDial(Serialization::kMsgpack);
  ASSERT_TRUE(publisher);
  int published = 0;
  // Publishes until every victim is dead, capped at 200000 events so that the loop ends even if a
  // reader is stuck.
  while (killed < kVictims && published < 200000) {
    ASSERT_TRUE(publisher->Publish("com.example.storm", {published++, "payload"}).ok());
  }
  for (auto& t : readers) t.join();
  ASSERT_EQ(killed, kVictims);
  // A few more in the wake of the deaths, then an acknowledged one: the router answers.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(publisher->Publish("com.example.storm", {i}).ok());
  ASSERT_TRUE(publisher->Publish("com.example.storm", {0}, {}, Dict{{"acknowledge", true}}).ok());

  // Fresh sessions after the storm: a JSON subscriber and a CBOR publisher.
  auto subscriber = ep.MustDial();
  auto newPublisher = ep.MustDial(Serialization::kCbor);
  ASSERT_TRUE(subscriber && newPublisher);
  constexpr int kAfter = 1000;
  std::atomic<int> n{0};
  kit::Signal all;
  ASSERT_TRUE(subscriber
                  ->Subscribe("com.example.storm",
                              [&](List args, Dict, Dict) {
                                // n advances only on the event numbered n, so a lost or reordered
                                // event leaves it short of 1000 and `all` never fires.
                                if (AsInt(args.at(0)) == n && ++n == kAfter) all.Fire();
                              })
                  .ok());
  for (int i = 0; i < kAfter; ++i) {
    ASSERT_TRUE(newPublisher->Publish("com.example.storm", {i}).ok());
  }
  EXPECT_TRUE(all.WaitFor(20s)) << "saw " << n;
  ASSERT_TRUE(newPublisher
                  ->Register("com.example.add",
                             [](std::stop_token, List a, Dict, Dict) {
                               // 2 + 3 across the new sessions must give 5: registering and
                               // calling still work.
                               return InvocationResult{{*AsInt(a.at(0)) + *AsInt(a.at(1))}, {}, ""};
                             })
                  .ok());
  auto r = subscriber->Call("com.example.add", {2, 3});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->args, List{5});
}

TEST_F(WebSocketTest, DialFailures) {
  Endpoint ep(*pki_);
  ep.Start();
  // A port with nothing behind it: bound, then released.
  std::uint16_t closedPort;
  {
    // The Endpoint destructor closes this server at the end of the block.
    Endpoint other(*pki_);
    other.Start();
    closedPort = other.server->Port();
  }
  const std::string port = std::to_string(ep.server->Port());
  struct Case {
    std::string url;
    std::string root;
    std::string realm;
    std::string error;  // expected in the error's text
  };
  // The cases cover the scheme, a non-numeric port, an empty host, a root that did not sign the
  // server, an address the certificate does not name, a missing root file, a closed port and an
  // unknown realm.
  const Case cases[] = {
      {"ws://localhost:" + port, pki_->caFile, "realm1", "only wss:// URLs"},
      {"wss://localhost:port", pki_->caFile, "realm1", "bad port"},
      {"wss://:" + port, pki_->caFile, "realm1", "no host"},
      {"wss://localhost:" + port, otherPki_->caFile, "realm1", "certificate verify failed"},
      {"wss://127.0.0.1:" + port, pki_->caFile, "realm1", "certificate verify failed"},
      {"wss://localhost:" + port, pki_->dir + "/missing.pem", "realm1", "missing.pem"},
      {"wss://localhost:" + std::to_string(closedPort), pki_->caFile, "realm1", "refused"},
      {"wss://localhost:" + port, pki_->caFile, "no.such.realm", "realm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.root);
    auto r = ep.Dial(c.url, c.root, Serialization::kJson, c.realm);
    ASSERT_FALSE(r.ok());
    // The URI is appended so the realm case can match a WAMP error URI as well as the text.
    EXPECT_THAT(r.error().text + " " + r.error().uri, HasSubstr(c.error));
  }
}

TEST_F(WebSocketTest, SessionEndSignalFiresHoweverTheSessionEnds) {
  enum class How { kClientClose, kRouterGoodbye, kServerClose, kConnectionLoss };
  for (How how :
       {How::kClientClose, How::kRouterGoodbye, How::kServerClose, How::kConnectionLoss}) {
    SCOPED_TRACE(static_cast<int>(how));
    Endpoint ep(*pki_);
    ep.Start();
    // The client connects through a relay, so the connection-loss case can cut TCP without
    // touching either end.
    wstest::TcpRelay relay(ep.server->Port());
    auto c = ep.Dial(fmt::format("wss://localhost:{}", relay.Port()), pki_->caFile);
    ASSERT_TRUE(c.ok()) << c.error().text;
    auto client = *c;
    ASSERT_TRUE(client
                    ->Register("com.example.mine",
                               [](std::stop_token, List, Dict, Dict) { return InvocationResult{}; })
                    .ok());
    switch (how) {
      case How::kClientClose:
        client->Close();
        break;
      case How::kRouterGoodbye:
        ep.router().Close();
        break;
      case How::kServerClose:
        ep.server->Close();
        break;
      case How::kConnectionLoss:
        relay.Cut();
        break;
    }
    // Done must fire within 10 seconds in all four cases.
    EXPECT_TRUE(client->Done().WaitFor(10s));
    EXPECT_FALSE(client->Connected());
    // The other two cases close the router or the server itself, so no new dial is tried after
    // them.
    if (how == How::kClientClose || how == How::kConnectionLoss) {
      // The server detached the session: its registration is gone.
      auto other = ep.MustDial();
      ASSERT_TRUE(other);
      auto r = other->Call("com.example.mine");
      // Retried up to 100 times, 20 ms apart, while the call still succeeds.
      for (int i = 0; i < 100 && r.ok(); ++i) {  // the detach may trail the client's end
        std::this_thread::sleep_for(20ms);
        r = other->Call("com.example.mine");
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().uri, "wamp.error.no_such_procedure");
    }
  }
}

TEST_F(WebSocketTest, ListenFailures) {
  Endpoint ep(*pki_);
  ep.Start();
  struct Case {
    std::string name;
    std::string cert, key;
    std::uint16_t port;
    std::string error;
  };
  // The port is 0 in every case but the last, which reuses the running endpoint's port to get the
  // in-use error. "not a certificate" passes the key file as the chain.
  const Case cases[] = {
      {"missing chain", pki_->dir + "/none.pem", pki_->keyFile, 0, "none.pem"},
      {"missing key", pki_->certFile, pki_->dir + "/none-key.pem", 0, "none-key.pem"},
      {"key of another certificate", pki_->certFile, otherPki_->keyFile, 0, "key values mismatch"},
      {"not a certificate", pki_->keyFile, pki_->keyFile, 0, "certificate chain"},
      {"address in use", pki_->certFile, pki_->keyFile, ep.server->Port(), "in use"},
  };
  // A router of its own with no realm; every Listen must fail.
  Router router(wamp::NullLogger());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListenOptions o;
    o.certChainFile = c.cert;
    o.keyFile = c.key;
    o.port = c.port;
    auto s = Listen(router, std::move(o), wamp::NullLogger());
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().text, HasSubstr(c.error));
  }
}

// Only TLS 1.2 with forward-secret authenticated ciphers, and TLS 1.3.
TEST_F(WebSocketTest, TlsVersionsAndCiphers) {
  Endpoint ep(*pki_);
  ep.Start();
  struct Case {
    int version;  // the only version the client offers
    const char* ciphers;
    bool accepted;
  };
  // Plain RSA key exchange, CBC modes with or without SHA-1, and DHE are all refused even on TLS
  // 1.2. Only ECDHE with GCM or ChaCha20-Poly1305, and TLS 1.3, get through. @SECLEVEL=0 lowers
  // OpenSSL's own client limits so the old offers are actually sent.
  const Case cases[] = {
      {TLS1_VERSION, "DEFAULT@SECLEVEL=0", false},
      {TLS1_1_VERSION, "DEFAULT@SECLEVEL=0", false},
      {TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384@SECLEVEL=0", false},
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA@SECLEVEL=0", false},
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384", false},
      {TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", false},
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", true},
      {TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
      {TLS1_3_VERSION, "DEFAULT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("version {:#x} ciphers {}", c.version, c.ciphers));
    // A bare OpenSSL client pinned to one version by equal minimum and maximum. It verifies no
    // certificate; only whether the handshake succeeds counts.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, c.version);
    SSL_CTX_set_max_proto_version(ctx, c.version);
    // This list does not govern TLS 1.3 suites; "DEFAULT" only keeps the call succeeding.
    ASSERT_EQ(SSL_CTX_set_cipher_list(ctx, c.ciphers), 1);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ep.server->Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    bool ok = SSL_connect(ssl) == 1;
    // Empties the error queue a refused handshake leaves, so those errors do not carry into later
    // cases.
    ERR_clear_error();
    EXPECT_EQ(ok, c.accepted);
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
  }
}

// An independent scanner finds no protocol older than TLS 1.2 and no weak cipher.
TEST_F(WebSocketTest, IndependentTlsScan) {
  Endpoint ep(*pki_);
  ep.Start();
  wstest::TempDir dir;
  // sslscan is looked up in PATH and writes XML to standard output, which Child collects. It runs
  // in a temporary folder.
  wstest::Child scan(
      {"sslscan", "--no-colour", "--xml=-", fmt::format("127.0.0.1:{}", ep.server->Port())}, {},
      dir.path);
  // Waits up to 120 seconds. A nonzero status or a kill fails the test and shows the output.
  ASSERT_EQ(scan.Wait(120s), 0) << scan.Output();
  const std::string& xml = scan.Output();
  std::smatch m;
  // Type and version are joined into names such as "tls1.2". The enabled flag must be "1" for TLS
  // 1.2 and 1.3 and anything else for the rest.
  std::regex protocol(R"re(<protocol type="(\w+)" version="([\d.]+)" enabled="(\d)")re");
  int protocols = 0;
  for (auto it = xml.cbegin(); std::regex_search(it, xml.cend(), m, protocol);
       it = m.suffix().first) {
    ++protocols;
    std::string name = m[1].str() + m[2].str();
    bool modern = name == "tls1.2" || name == "tls1.3";
    EXPECT_EQ(m[3] == "1", modern) << name;
  }
  // At least four protocols must be reported, so older ones were probed too.
  EXPECT_GE(protocols, 4) << xml;
  // Captures the protocol version, the cipher name and its strength rating.
  std::regex cipher(
      R"re(<cipher status="\w+" sslversion="([^"]+)" bits="\d+" cipher="([^"]+)"[^>]*strength="(\w+)")re");
  int ciphers = 0;
  for (auto it = xml.cbegin(); std::regex_search(it, xml.cend(), m, cipher);
       it = m.suffix().first) {
    ++ciphers;
    // sslscan rates every TLS 1.3 suite "acceptable"; "weak", "medium" and "null" are what count.
    EXPECT_THAT(m[3].str(), ::testing::AnyOf("strong", "acceptable")) << m[1] << " " << m[2];
    EXPECT_TRUE(m[1] == "TLSv1.2" || m[1] == "TLSv1.3") << m[1] << " " << m[2];
    if (m[1] == "TLSv1.2") {
      EXPECT_THAT(m[2].str(), ::testing::StartsWith("ECDHE-")) << "no forward secrecy";
      EXPECT_THAT(m[2].str(), ::testing::AnyOf(HasSubstr("GCM"), HasSubstr("CHACHA20")));
    }
  }
  // At least three ciphers must be listed, so the scan did reach the handshakes.
  EXPECT_GE(ciphers, 3) << xml;
}

}  // namespace
}  // namespace wamp
