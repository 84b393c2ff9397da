// The four streaming filter libraries chained on threads by the chain runner,
// carrying a long job through in order and releasing everything.
#include <pipeline/chain.h>
#include <pipeline/host.h>
#include <pipeline/testing.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <testsupport/filter_bag.h>

namespace {

using pipeline::JobBuilder;

std::u16string LibraryPath(const char* name) {
  const char* dir = std::getenv("XPS_BUILD_DIR");
  const std::string path = std::string(dir ? dir : "..") + "/filters/" + name + ".so";
  return std::u16string(path.begin(), path.end());
}

using FilterChainTest = pipeline::PipelineTest;

TEST_F(FilterChainTest, FourFiltersCarryAThousandPagesInOrder) {
  JobBuilder job;
  job.Sequence().Document();
  for (int page = 0; page < 1000; ++page) job.Page();

  pipeline::ChainOptions options;
  options.filters = {
      {"pagelayout", LibraryPath("pagelayout"), pipeline::CLSID_LayoutFilter, {}},
      {"pageprep", LibraryPath("pageprep"), pipeline::CLSID_PrepFilter, {}},
      {"pagefinish", LibraryPath("pagefinish"), pipeline::CLSID_FinishFilter, {}},
      {"pageorder", LibraryPath("pageorder"), pipeline::CLSID_OrderFilter, {}},
  };
  options.source = job.Provider();
  auto sent = std::make_shared<pipeline::ConsumerRecord>();
  options.sink = pipeline::CreateConsumer({.source = "sink", .record = sent});
  options.bag = pipeline::CreatePropertyBag();
  filter_test::FillFilterBag(options.bag);

  const pipeline::ChainResult result = pipeline::RunChain(options);
  EXPECT_EQ(result.hr, S_OK) << result.failedName;
  EXPECT_EQ(result.startResults, std::vector<HRESULT>(4, S_OK));
  for (const auto& controls : result.controls) {
    EXPECT_EQ(controls->Texts(), std::vector<std::string>{"FilterFinished"});
  }
  EXPECT_EQ(result.leakedFilters, std::vector<std::string>{});

  const std::vector<pipeline::SentPart> out = sent->Sent();
  ASSERT_EQ(out.size(), job.Parts().size());
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i].part.Get(), job.Parts()[i].Get()) << "part " << i << " out of order";
  }
  EXPECT_EQ(sent->CloseCount(), 1);
  sent->Clear();
}

}  // namespace
