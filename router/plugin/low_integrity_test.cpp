// Low integrity on a kernel without Landlock. Its own program: the test changes
// what this process may do, and what it learns about Landlock stays for the process.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include "router/plugin/launcher_fixture.h"

namespace plugin {
namespace {

using logging::Level;
using testing::SandboxTest;

// A kernel without Landlock, made here by refusing its system call to this test
// process (and so to its children): the plugin runs without Landlock's rules, still
// with no_new_privs and its read-only view of the system, and one error record
// says so.
TEST_F(SandboxTest, WithoutLandlockThePluginRunsAndOneRecordSaysSo) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{.len = std::size(filter), .filter = filter};
  ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
  ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog), 0);
  ASSERT_FALSE(platform::PrepareLowIntegrity().ok());

  auto first = writes(true);
  EXPECT_EQ(first[pluginDir() + "/own"], "ok");
  EXPECT_EQ(first[dir_ / "outside/o"], "denied");  // the read-only view
  auto reported = log_->Matching("Low integrity cannot be applied");
  ASSERT_EQ(reported.size(), 1u) << log_->Dump();
  EXPECT_EQ(reported[0].level, Level::kError);
  EXPECT_NE(reported[0].message.find("landlock"), std::string::npos);

  EXPECT_EQ(report(config({"report"}, true))["nnp"], "1");
  log_->Clear();
  writes(true);  // a later launch: no second record
  EXPECT_TRUE(log_->Matching("Low integrity").empty()) << log_->Dump();
}

}  // namespace
}  // namespace plugin
