// Test support for the installation tests: a temporary folder, and the system folders that a
// test names overlaid in the test process's own mount namespace (tests/support/
// private_mounts.h), so that programs use the real paths and nothing of the machine changes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing.h"
#include "tests/support/private_mounts.h"
#include "tests/support/router_process.h"

namespace installtest {

// The environment of a Linux session: the test's own, without the folder variables (an empty
// value counts as unset), with `home` as HOME.
inline std::map<std::string, std::string> SessionEnv(const std::string& home) {
  return {{"PROGRAMDATA", ""},    {"ALLUSERSPROFILE", ""}, {"LocalAppData", ""},
          {"XDG_STATE_HOME", ""}, {"HOME", home},          {"DISPLAY", ""}};
}

class Machine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const kit::Status entered = testsupport::EnterPrivateMounts();
    ASSERT_TRUE(entered.ok()) << entered.error().text;
  }

  // Overlays `dir`; `above` are layers laid on top of it (topmost first).
  void overlay(const std::string& dir, const std::vector<std::string>& above = {}) {
    const std::string scratch = dir_ / ("overlay" + std::to_string(overlays_.size()));
    overlays_.push_back(std::make_unique<testsupport::Overlay>(dir, scratch, above));
    ASSERT_TRUE(overlays_.back()->status().ok()) << overlays_.back()->status().error().text;
  }

  // Runs `argv` with `env` and returns its exit status (nothing when it did not end in time).
  std::optional<int> run(std::vector<std::string> argv, std::map<std::string, std::string> env,
                         std::chrono::seconds timeout = std::chrono::seconds(120)) {
    const std::string out = dir_ / ("run" + std::to_string(++runs_));
    std::filesystem::create_directories(out);
    last_ = std::make_unique<testsupport::Process>(std::move(argv), env, out);
    return last_->Wait(timeout);
  }
  const testsupport::Process& last() const { return *last_; }

  void TearDown() override {
    last_.reset();
    while (!overlays_.empty()) overlays_.pop_back();  // the latest first
  }

  platform::testing::TempDir dir_;

 private:
  std::vector<std::unique_ptr<testsupport::Overlay>> overlays_;
  std::unique_ptr<testsupport::Process> last_;
  int runs_ = 0;
};

}  // namespace installtest
