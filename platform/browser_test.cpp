// The browser opener: the address reaches the opener as one argument, unchanged, with no shell
// in between; anything but a web address is refused.
#include "platform/browser.h"

#include <gtest/gtest.h>

#include "platform/testing.h"

namespace platform {
namespace {

TEST(OpenInBrowser, PassesTheAddressAsOneArgument) {
  testing::TempDir dir;
  testing::FakeCommand opener(dir.path(), "opener");
  const std::string url =
      "https://localhost:31238#authid=a-b_c$(touch " + (dir / "pwned") + ");'q' \"d\"`id`";
  ASSERT_TRUE(detail::OpenWith({opener.path()}, url).ok());
  ASSERT_TRUE(testing::Eventually([&] { return !opener.Calls().empty(); }));
  EXPECT_EQ(opener.Calls(), std::vector<std::string>{url});
  EXPECT_FALSE(testing::Exists(dir / "pwned"));
}

TEST(OpenInBrowser, RefusesWhatIsNotAWebAddress) {
  testing::TempDir dir;
  testing::FakeCommand opener(dir.path(), "opener");
  for (const char* url : {"", "file:///etc/passwd", "--help", "javascript:alert(1)",
                          "HTTPS://upper.example", " https://space.example"}) {
    const auto opened = detail::OpenWith({opener.path()}, url);
    ASSERT_FALSE(opened.ok()) << url;
    EXPECT_EQ(opened.error().text, "not a web address");
  }
  EXPECT_FALSE(detail::OpenWith({dir / "missing"}, "https://x.example").ok());
  EXPECT_TRUE(opener.Calls().empty());
}

}  // namespace
}  // namespace platform
