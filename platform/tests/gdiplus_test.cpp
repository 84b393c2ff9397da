#include <gtest/gtest.h>
#include <gdiplus.h>
#include <standin/gdiplus.h>

namespace {

using namespace Gdiplus;

TEST(GdiplusStartup, ArgumentsTable) {
  GdiplusStartupOutput output{};
  struct Case {
    const char* name;
    UINT version;
    BOOL suppressBackgroundThread;
    GdiplusStartupOutput* output;
    Status expected;
  };
  const Case cases[] = {
      {"version 1", 1, FALSE, nullptr, Ok},
      {"version 3", 3, FALSE, nullptr, Ok},
      {"version 0", 0, FALSE, nullptr, UnsupportedGdiplusVersion},
      {"version 4", 4, FALSE, nullptr, UnsupportedGdiplusVersion},
      {"no background thread, no output", 1, TRUE, nullptr, InvalidParameter},
      {"no background thread with output", 1, TRUE, &output, Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GdiplusStartupInput input(nullptr, c.suppressBackgroundThread);
    input.GdiplusVersion = c.version;
    ULONG_PTR token = 0xBAD;
    const StandinGdiplusCounts before = StandinGdiplusGetCounts();
    EXPECT_EQ(GdiplusStartup(&token, &input, c.output), c.expected);
    EXPECT_EQ(StandinGdiplusGetCounts().live, before.live + (c.expected == Ok ? 1 : 0));
    if (c.expected != Ok) {
      EXPECT_EQ(token, 0u);
      continue;
    }
    EXPECT_NE(token, 0u);
    GdiplusShutdown(token);
    EXPECT_EQ(StandinGdiplusGetCounts().live, before.live);
  }
  EXPECT_NE(output.NotificationHook, nullptr);
  GdiplusStartupInput input;
  EXPECT_EQ(input.GdiplusVersion, 1u);
  EXPECT_EQ(GdiplusStartup(nullptr, &input, nullptr), InvalidParameter);
  ULONG_PTR token = 0;
  EXPECT_EQ(GdiplusStartup(&token, nullptr, nullptr), InvalidParameter);
}

TEST(GdiplusStartup, SessionsAreCountedAndTokensUnique) {
  const StandinGdiplusCounts before = StandinGdiplusGetCounts();
  GdiplusStartupInput input;
  ULONG_PTR first = 0, second = 0;
  ASSERT_EQ(GdiplusStartup(&first, &input, nullptr), Ok);
  ASSERT_EQ(GdiplusStartup(&second, &input, nullptr), Ok);
  EXPECT_NE(first, second);
  EXPECT_EQ(StandinGdiplusGetCounts().live, before.live + 2);
  GdiplusShutdown(first);
  GdiplusShutdown(first);  // a second shutdown of the same session is ignored
  GdiplusShutdown(0);
  GdiplusShutdown(second);
  const StandinGdiplusCounts after = StandinGdiplusGetCounts();
  EXPECT_EQ(after.live, before.live);
  EXPECT_EQ(after.shutDown, before.shutDown + 2);
  EXPECT_EQ(after.ignoredShutdowns, before.ignoredShutdowns + 2);
}

TEST(GdiplusStartup, InjectedFailures) {
  GdiplusStartupInput input;
  StandinGdiplusFailStartups(2, OutOfMemory);
  const StandinGdiplusCounts before = StandinGdiplusGetCounts();
  ULONG_PTR token = 0xBAD;
  EXPECT_EQ(GdiplusStartup(&token, &input, nullptr), OutOfMemory);
  EXPECT_EQ(token, 0u);
  EXPECT_EQ(GdiplusStartup(&token, &input, nullptr), OutOfMemory);
  EXPECT_EQ(StandinGdiplusGetCounts().started, before.started);
  ASSERT_EQ(GdiplusStartup(&token, &input, nullptr), Ok);  // the control disarmed itself
  GdiplusShutdown(token);

  StandinGdiplusFailStartups(5, GenericError);
  StandinGdiplusFailStartups(0, GenericError);  // disarms
  ASSERT_EQ(GdiplusStartup(&token, &input, nullptr), Ok);
  GdiplusShutdown(token);
}

}  // namespace
