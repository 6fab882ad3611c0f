#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/systemd.h"

namespace platform {
namespace {

// Every test blocks the stop signals first, before any thread of its own starts, as main does.

TEST(StopSignals, ASignalSentToTheProcessReachesTheWaiter) {
  BlockStopSignals();
  for (int sig : {SIGINT, SIGTERM}) {
    // Sent from another thread to the whole process: it stays pending until taken.
    std::thread([sig] { ::kill(::getpid(), sig); }).join();
    EXPECT_EQ(WaitForStopSignal(), sig);
  }
}

// Records the order of the calls the manager makes.
class RecordingService : public Service {
 public:
  void Start() override {
    calls.push_back("start");
    // The service's own threads start here, after the signals were blocked.
    worker = std::thread([] { ::kill(::getpid(), SIGTERM); });
  }
  void Stop() override {
    calls.push_back("stop");
    worker.join();
  }
  std::vector<std::string> calls;
  std::thread worker;
};

TEST(StopSignals, RunStartsWaitsForTheSignalAndStops) {
  BlockStopSignals();
  ServiceDefinition definition;
  definition.name = "x";
  definition.executable = "/x";
  SystemdServiceManager manager(definition, {});
  RecordingService service;
  ASSERT_TRUE(manager.Run(service).ok());
  EXPECT_EQ(service.calls, (std::vector<std::string>{"start", "stop"}));
}

}  // namespace
}  // namespace platform
