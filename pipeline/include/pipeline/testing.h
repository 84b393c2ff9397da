// GoogleTest helpers for tests that drive filters through the pipeline host.
// Include from test code only.
#pragma once

#include <gtest/gtest.h>
#include <pipeline/observe.h>

namespace pipeline {

// Fails the current test when a part, stream, iterator or other host object
// is still alive, naming each one.
inline void ExpectNoLivePipelineObjects() {
  EXPECT_EQ(observe::LiveObjectCount(), 0) << "live pipeline objects: " << observe::DescribeLiveObjects();
}

// A fixture that starts each test with no faults and an empty log, and checks
// at the end that the test released every host object it was given.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    observe::Reset();
    liveAtStart_ = observe::LiveObjectCount();
  }
  void TearDown() override {
    observe::Reset();
    EXPECT_EQ(observe::LiveObjectCount(), liveAtStart_)
        << "live pipeline objects: " << observe::DescribeLiveObjects();
  }

 private:
  long liveAtStart_ = 0;
};

}  // namespace pipeline
