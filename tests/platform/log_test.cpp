/*
 * Checks that log lines are stored for reading back while capture is on and go to standard error
 * otherwise.
 */
#include <gtest/gtest.h>

#include <string>

#include "plat_log.h"

namespace {

TEST(AndroidLog, CapturedLinesKeepPriorityTagAndMessage) {
  PlatLogTestCapture(1);
  PlatLogTestClear();
  __android_log_print(PLAT_LOG_INFO, "RSE_", "too much images");
  __android_log_print(PLAT_LOG_ERROR, "RSE_", "--- line %d in %s", 42, "rse_api.cpp");
  ASSERT_EQ(PlatLogTestLineCount(), 2);
  char buf[128];
  EXPECT_EQ(PlatLogTestLine(0, buf, sizeof buf), PLAT_LOG_INFO);
  EXPECT_EQ(std::string(buf), "RSE_: too much images");
  EXPECT_EQ(PlatLogTestLine(1, buf, sizeof buf), PLAT_LOG_ERROR);
  EXPECT_EQ(std::string(buf), "RSE_: --- line 42 in rse_api.cpp");
  // Two lines are stored, so index 2 is past the end and gives -1.
  EXPECT_EQ(PlatLogTestLine(2, buf, sizeof buf), -1);
  PlatLogTestClear();
  EXPECT_EQ(PlatLogTestLineCount(), 0);
  // Capture outlasts the test; left on, it would keep the next test's line from standard error.
  PlatLogTestCapture(0);
}

TEST(AndroidLog, UncapturedLinesGoToStandardError) {
  PlatLogTestClear();
  testing::internal::CaptureStderr();
  __android_log_print(PLAT_LOG_INFO, "RSE_", "Run in MultiThread mode!\n");
  std::string err = testing::internal::GetCapturedStderr();
  // The priority is printed as its number, 4 for info.
  EXPECT_EQ(err, "4 RSE_: Run in MultiThread mode!\n");
  EXPECT_EQ(PlatLogTestLineCount(), 0);
}

}  // namespace
