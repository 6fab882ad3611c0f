/*
 * Tests RunCommand with real programs, mostly through /bin/sh. They check the exact error text for
 * each way a program ends, the timeout, the output cap, not waiting for leftover children, and the
 * reset of a signal the caller blocks.
 */
#include "platform/command.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include "platform/testing.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> sh(const std::string& script) {
  return {"/bin/sh", "-c", script};
}

TEST(RunCommand, ReportsHowTheProgramEnded) {
  const struct {
    std::vector<std::string> argv;
    std::string error;  // empty: success
  } cases[] = {
      {{"true"}, ""},
      {{"false"}, "false: exit status 1"},
      {sh("echo out; echo err >&2; exit 3"),
       "/bin/sh -c echo out; echo err >&2; exit 3: "
       "exit status 3: out\nerr"},
      {sh("kill -9 $$"), "/bin/sh -c kill -9 $$: killed by signal 9"},
      {{"brevane-no-such-program"}, "brevane-no-such-program: No such file or directory"},
      {{}, "empty command"},
      // Standard input is /dev/null: a read ends at once.
      {sh("read line; exit $?"), "/bin/sh -c read line; exit $?: exit status 1"},
  };
  for (const auto& c : cases) {
    // Every case ends at once, so ten seconds is only a margin.
    const auto st = RunCommand(c.argv, 10s);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().text;
    } else {
      ASSERT_FALSE(st.ok()) << c.error;
      EXPECT_EQ(st.error().text, c.error);
    }
  }
}

TEST(RunCommand, KillsAProgramThatOutlivesTheTimeout) {
  // exec turns the shell into sleep, so the process that gets killed holds the pipe. "started" was
  // written before that and appears in the message.
  const auto st = RunCommand(sh("echo started; exec sleep 30"), 200ms);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text,
            "/bin/sh -c echo started; exec sleep 30: timed out after 200 ms: started");
}

TEST(RunCommand, KeepsOnlyTheStartOfLongOutput) {
  // 100,000 bytes far exceed the 16 KiB kept. The 17,000 bound leaves room for the command line
  // and status text.
  const auto st = RunCommand(sh("head -c 100000 /dev/zero | tr '\\0' x; exit 2"), 10s);
  ASSERT_FALSE(st.ok());
  EXPECT_LT(st.error().text.size(), 17000u);
  EXPECT_NE(st.error().text.find("exit status 2: xxxx"), std::string::npos);
}

TEST(RunCommand, DoesNotWaitForChildrenThatKeepTheOutputOpen) {
  testing::TempDir dir;
  // The background sleep holds the output pipe; the command itself ends at once. Waiting for
  // the pipe would run into the timeout.
  const auto st = RunCommand(sh("sleep 30 & echo $! > '" + (dir / "pid") + "'"), 5s);
  ::kill(std::stoi(testing::ReadText(dir / "pid")), SIGKILL);
  // The recorded pid is killed above, so the background sleep does not outlive the test.
  EXPECT_TRUE(st.ok()) << st.error().text;
}

TEST(RunCommand, ChildDoesNotInheritBlockedStopSignals) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // SIGTERM is blocked in the caller. If the child kept that mask, its own kill would stay pending
  // and the shell would exit 0.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  const auto st = RunCommand(sh("kill -TERM $$; exit 0"), 10s);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(st.ok());
  // Signal 15 is SIGTERM, which shows the child's mask was emptied.
  EXPECT_EQ(st.error().text, "/bin/sh -c kill -TERM $$; exit 0: killed by signal 15");
}

}  // namespace
}  // namespace platform
