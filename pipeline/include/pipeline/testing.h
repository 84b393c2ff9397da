// GoogleTest helpers for tests that drive filters through the pipeline host.
// Include from test code only.
#pragma once

#include <gtest/gtest.h>
#include <pipeline/host.h>
#include <pipeline/observe.h>

#include <memory>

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

// One filter under test with its own property bag (for the test to fill),
// manager control and recording writer. The test owns the filter's first
// reference, and the rig checks at the end that it was the last.
template <class Filter>
struct FilterRig {
  CComPtr<IPrintPipelinePropertyBag> bag = CreatePropertyBag();
  std::shared_ptr<ControlRecord> controls = std::make_shared<ControlRecord>();
  CComPtr<IPrintPipelineManagerControl> control = CreateManagerControl(controls);
  std::shared_ptr<ConsumerRecord> sent = std::make_shared<ConsumerRecord>();
  CComPtr<IXpsDocumentConsumer> consumer = CreateConsumer({.source = "consumer", .downstream = nullptr, .record = sent});
  CComPtr<Filter> filter;

  FilterRig() { filter.Attach(new Filter()); }
  ~FilterRig() {
    EXPECT_EQ(filter.Detach()->Release(), 0u);
    sent->Clear();
  }
  FilterRig(const FilterRig&) = delete;
  FilterRig& operator=(const FilterRig&) = delete;

  // Initialises the filter to read from reader and write to writer (usually
  // a job's provider and the recording consumer).
  HRESULT Initialize(IUnknown* reader, IUnknown* writer) {
    CComPtr<IInterFilterCommunicator> communicator = CreateCommunicator(reader, writer);
    return filter->InitializeFilter(communicator, bag, control);
  }
};

}  // namespace pipeline
