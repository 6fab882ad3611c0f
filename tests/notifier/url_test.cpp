// URL mode end to end: the router program runs the label plugin from the build, a private CUPS
// scheduler holds the user's default printer, a page asks the plugin for a request URL and
// waits for the answer, and the notifier started with that URL files the default printer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/cups_testing.h"
#include "tests/notifier/install.h"
#include "tests/support/router_process.h"

namespace {

using namespace std::chrono_literals;
using notifiertest::NotifierInstall;
using ::testing::HasSubstr;
using testsupport::Process;
using testsupport::RouterProcess;

class UrlModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cups_.Start().ok());
    ASSERT_TRUE(cups_.AddRawQueue("Label_Queue", 9).ok()) << cups_.ErrorLog();
    ASSERT_TRUE(cups_.AddRawQueue("Office", 9).ok()) << cups_.ErrorLog();
    ASSERT_TRUE(cups_.SetDefault("Label_Queue").ok()) << cups_.ErrorLog();
    ASSERT_TRUE(empty_.Start().ok());
    router_.SetEnv("CUPS_SERVER", cups_.Server());
    router_.AddPlugin("tandrel", TANDREL_DIR);
    ASSERT_TRUE(router_.Start()) << router_.process().Err();
    auto page = router_.Dial();
    ASSERT_TRUE(page) << page.error().text;
    page_ = *page;
  }

  void TearDown() override {
    if (page_) page_->Close();
  }

  // A request URL from the label plugin, once the router has started it.
  std::string requestUrl() {
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto answer = page_->Call("com.tarv.tandrel.get_user_default_printer");
      if (answer && !answer->args.empty() && answer->args[0].is_string()) {
        return answer->args[0].get<std::string>();
      }
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "the label plugin did not answer: "
                      << (answer ? "no URL" : answer.error().text) << "\n"
                      << router_.LogText();
        return {};
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // The notifier run with `url`, as the browser's scheme handler would start it for this user,
  // with `cupsServer` as the user's scheduler.
  std::unique_ptr<Process> notifier(const std::string& url, const std::string& cupsServer) {
    auto env = install_.Env(router_.Env());
    env["CUPS_SERVER"] = cupsServer;
    const std::string out = router_.Dir() + "/notifier" + std::to_string(++runs_);
    std::filesystem::create_directories(out);
    return std::make_unique<Process>(std::vector<std::string>{install_.Program(), url}, env, out);
  }

  platform::testing::CupsDaemon cups_;
  platform::testing::CupsDaemon empty_;  // no printers, so no default
  RouterProcess router_;
  NotifierInstall install_{BREVANE_NOTIFIER_BIN};
  std::shared_ptr<wamp::Client> page_;
  int runs_ = 0;
};

TEST_F(UrlModeTest, ThePageReceivesTheDefaultPrinter) {
  const std::string url = requestUrl();
  ASSERT_EQ(url.size(), 60u);
  // The page waits first, as it does after opening the URL.
  auto fetch = page_->CallAsync("com.tarv.tandrel.get_handler_result", {url});
  auto run = notifier(url, cups_.Server());
  EXPECT_EQ(run->Wait(), 0) << run->Err();
  EXPECT_EQ(run->Err(), "");  // nothing to report on success
  auto answer = fetch.Get();
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->args, (wamp::List{{{"name", "Label_Queue"}}}));

  // Filing first, fetching later works too; the answer can go to print_label as it is.
  const std::string second = requestUrl();
  auto later = notifier(second, cups_.Server());
  EXPECT_EQ(later->Wait(), 0) << later->Err();
  auto fetched = page_->Call("com.tarv.tandrel.get_handler_result", {second});
  ASSERT_TRUE(fetched) << fetched.error().text;
  EXPECT_EQ(fetched->args[0], (wamp::Value{{"name", "Label_Queue"}}));
}

TEST_F(UrlModeTest, NoDefaultPrinterReachesThePageAsTheError) {
  const std::string url = requestUrl();
  auto run = notifier(url, empty_.Server());
  EXPECT_EQ(run->Wait(), 0) << run->Err();  // an answer, not a failure of the action
  auto fetched = page_->Call("com.tarv.tandrel.get_handler_result", {url});
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().uri, "com.tarv.generic_error");
  EXPECT_FALSE(fetched.error().text.empty());
}

TEST_F(UrlModeTest, RefusedAnswersEndWithTheLogLine) {
  const std::string url = requestUrl();  // the plugin is up
  // A request id the plugin never made.
  const std::string unknown = "tarv:tandrel/userDefaultPrinter?reqId=AAAAAAAAAAAAAAAAAAAAAA";
  auto run = notifier(unknown, cups_.Server());
  EXPECT_EQ(run->Wait(), 1);
  EXPECT_THAT(run->Err(), HasSubstr("unable to process request for '" + unknown +
                                    "': Invalid URI or result already set\n"));
  // A URL answered twice: the second is refused.
  EXPECT_EQ(notifier(url, cups_.Server())->Wait(), 0);
  auto again = notifier(url, cups_.Server());
  EXPECT_EQ(again->Wait(), 1);
  EXPECT_THAT(again->Err(),
              HasSubstr("unable to process request for '" + url + "': Result already set\n"));
}

}  // namespace
