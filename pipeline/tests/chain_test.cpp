// The chain runner with small pass-through filters written here: a long job
// through four threads, shutdown requests, injected faults and set-up
// failures.
#include <pipeline/chain.h>
#include <pipeline/testing.h>

#include <evntrace.h>
#include <oleauto.h>
#include <standin/trace.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <set>

#include <testsupport/package_test_util.h>

namespace pipeline {
namespace {

DEFINE_GUID_CONSTANT(CLSID_TestPassThrough, 0x6A3F0C21, 0x1B2D, 0x4E5F, 0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7);

std::atomic<int> g_liveFilters{0};

// A trace provider the test filters log through, as a filter library's
// module does: the enable request's session and level are kept.
DEFINE_GUID_CONSTANT(kTestTraceControl, 0x2C9E41B7, 0x0D6A, 0x4F18, 0x8B, 0x53, 0x7E, 0x1A, 0x94, 0xC0, 0x2D, 0x66);
class TestProvider {
 public:
  TestProvider() {
    TRACE_GUID_REGISTRATION registration = {&kTestTraceControl, nullptr};
    RegisterTraceGuidsW(&TestProvider::Control, this, &kTestTraceControl, 1, &registration, nullptr, nullptr,
                        &handle_);
  }
  ~TestProvider() { UnregisterTraceGuids(handle_); }
  // Logs UTF-16 text as its one argument, when enabled at `level` or above.
  void Log(UCHAR level, USHORT number, const std::u16string& text) {
    if (logger_ == 0 || level_ < level) return;
    TraceMessage(logger_.load(), TRACE_MESSAGE_GUID, &kTestTraceControl, number, static_cast<const void*>(text.c_str()),
                 (text.size() + 1) * sizeof(char16_t), static_cast<void*>(nullptr), static_cast<size_t>(0));
  }

 private:
  static ULONG WINAPI Control(WMIDPREQUESTCODE code, PVOID context, ULONG*, PVOID buffer) {
    auto* self = static_cast<TestProvider*>(context);
    const TRACEHANDLE logger = code == WMI_ENABLE_EVENTS ? GetTraceLoggerHandle(buffer) : 0;
    self->level_ = logger != 0 ? GetTraceEnableLevel(logger) : 0;
    self->logger_ = logger;
    return ERROR_SUCCESS;
  }
  TRACEHANDLE handle_ = 0;
  std::atomic<TRACEHANDLE> logger_{0};
  std::atomic<UCHAR> level_{0};
};
TestProvider* g_provider = nullptr;  // the running test's

struct LogEntry {
  UCHAR level;
  USHORT number;
  std::u16string text;
};

struct FilterConfig {
  int shutdownAtPage = 0;    // asks for a shutdown (E_FAIL) when this page comes
  bool failInitialize = false;
  bool leakSelf = false;     // keeps a reference to itself after the run
  std::vector<LogEntry> log = {};  // logged when the first page comes
  // When this page comes: its stream is opened and read, its first resource
  // read whole meanwhile (as a converter's callback fetches a font), then the
  // filter fails with a parser's reason as error information.
  int failParsingPage = 0;
  bool releasePageAfterFailure = true;  // else the page's stream is let go before the reason is set
};

// Passes every part on by its kind, the way a streaming filter's default
// hooks do; sends FilterFinished exactly once.
class PassThroughFilter final : public IPrintPipelineFilter {
 public:
  explicit PassThroughFilter(FilterConfig config) : config_(config) { ++g_liveFilters; }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPrintPipelineFilter)) {
      *ppv = static_cast<IPrintPipelineFilter*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT InitializeFilter(IInterFilterCommunicator* communicator, IPrintPipelinePropertyBag* bag,
                           IPrintPipelineManagerControl* control) override {
    if (communicator == nullptr || bag == nullptr || control == nullptr) return E_POINTER;
    if (config_.failInitialize) return HRESULT_ERROR_NOT_FOUND;
    communicator_ = communicator;
    bag_ = bag;
    control_ = control;
    return S_OK;
  }

  HRESULT ShutdownOperation() override {
    Finish();
    return S_OK;
  }

  HRESULT StartOperation() override {
    if (config_.leakSelf) AddRef();
    HRESULT hr = Run();
    if (FAILED(hr)) {
      if (finished_) {
        hr = S_OK;
      } else {
        control_->RequestShutdown(hr, nullptr);
      }
    }
    Finish();
    return hr;
  }

 private:
  ~PassThroughFilter() { --g_liveFilters; }

  void Finish() {
    if (!finished_.exchange(true)) control_->FilterFinished();
  }

  template <class I>
  static CComPtr<I> As(IUnknown* unknown) {
    CComPtr<I> typed;
    unknown->QueryInterface(InterfaceId<I>::value, reinterpret_cast<void**>(&typed));
    return typed;
  }

  HRESULT Run() {
    CComPtr<IUnknown> reader;
    CComPtr<IUnknown> writer;
    HRESULT hr = communicator_->RequestReader(reinterpret_cast<void**>(&reader));
    if (SUCCEEDED(hr)) hr = communicator_->RequestWriter(reinterpret_cast<void**>(&writer));
    if (FAILED(hr)) return hr;
    CComPtr<IXpsDocumentProvider> provider = As<IXpsDocumentProvider>(reader);
    CComPtr<IXpsDocumentConsumer> consumer = As<IXpsDocumentConsumer>(writer);
    if (!provider || !consumer) return E_NOINTERFACE;
    int pages = 0;
    for (;;) {
      CComPtr<IUnknown> part;
      hr = provider->GetXpsPart(&part);
      if (FAILED(hr) || !part || finished_) break;
      if (auto xps = As<IXpsDocument>(part)) {
        hr = consumer->SendXpsDocument(xps);
      } else if (auto sequence = As<IFixedDocumentSequence>(part)) {
        hr = consumer->SendFixedDocumentSequence(sequence);
      } else if (auto document = As<IFixedDocument>(part)) {
        hr = consumer->SendFixedDocument(document);
      } else if (auto page = As<IFixedPage>(part)) {
        ++pages;
        if (pages == 1 && g_provider != nullptr) {
          for (const LogEntry& entry : config_.log) g_provider->Log(entry.level, entry.number, entry.text);
        }
        if (pages == config_.failParsingPage) {
          hr = FailParsing(page);
        } else {
          hr = pages == config_.shutdownAtPage ? E_FAIL : consumer->SendFixedPage(page);
        }
      } else {
        hr = consumer->SendXpsUnknown(part);
      }
      if (FAILED(hr)) break;
    }
    consumer->CloseSender();
    return hr;
  }

  static HRESULT ReadWhole(IPrintReadStream* stream) {
    char buffer[256];
    ULONG read = 0;
    BOOL end = FALSE;
    while (SUCCEEDED(stream->ReadBytes(buffer, sizeof(buffer), &read, &end)) && read > 0 && !end) {
    }
    return S_OK;
  }

  HRESULT FailParsing(IFixedPage* page) {
    CComPtr<IPrintReadStream> pageStream;
    HRESULT hr = page->GetStream(&pageStream);
    if (FAILED(hr)) return hr;
    ReadWhole(pageStream);
    CComPtr<IXpsPartIterator> resources;
    hr = page->GetXpsPartIterator(&resources);
    if (FAILED(hr)) return hr;
    BSTR uri = nullptr;
    CComPtr<IUnknown> resource;
    hr = resources->Current(&uri, &resource);
    SysFreeString(uri);
    if (FAILED(hr)) return hr;
    {
      CComPtr<IPrintReadStream> fontStream;
      hr = As<IPartBase>(resource)->GetStream(&fontStream);
      if (FAILED(hr)) return hr;
      ReadWhole(fontStream);
    }
    if (!config_.releasePageAfterFailure) pageStream.Release();
    CComPtr<ICreateErrorInfo> created;
    if (SUCCEEDED(CreateErrorInfo(&created))) {
      created->SetDescription(u"line 3: elements are nested deeper than 256 levels");
      CComPtr<IErrorInfo> info;
      created->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
      SetErrorInfo(0, info);
    }
    return E_FAIL;
  }

  const FilterConfig config_;
  std::atomic<ULONG> refs_{1};
  std::atomic<bool> finished_{false};
  CComPtr<IInterFilterCommunicator> communicator_;
  CComPtr<IPrintPipelinePropertyBag> bag_;
  CComPtr<IPrintPipelineManagerControl> control_;
};

ChainFilter PassThrough(std::string name, FilterConfig config = {}) {
  ChainFilter filter;
  filter.name = std::move(name);
  filter.clsid = CLSID_TestPassThrough;
  filter.getClassObject = [config](REFCLSID clsid, REFIID riid, LPVOID* ppv) -> HRESULT {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(clsid, CLSID_TestPassThrough)) return CLASS_E_CLASSNOTAVAILABLE;
    auto* filter = new PassThroughFilter(config);
    const HRESULT hr = filter->QueryInterface(riid, ppv);
    filter->Release();
    return hr;
  };
  return filter;
}

std::vector<ChainFilter> FourFilters(int shutdownFilter = -1, int shutdownAtPage = 0) {
  std::vector<ChainFilter> filters;
  for (int k = 0; k < 4; ++k) {
    FilterConfig config;
    if (k == shutdownFilter) config.shutdownAtPage = shutdownAtPage;
    filters.push_back(PassThrough("pass-through " + std::to_string(k), config));
  }
  return filters;
}

// A sequence with two documents of `pages` / 2 pages each and an unknown part.
JobBuilder LongJob(int pages) {
  JobBuilder job;
  job.XpsDocument().Sequence().Ticket("<job/>");
  for (int d = 0; d < 2; ++d) {
    job.Document();
    for (int p = 0; p < pages / 2; ++p) job.Page();
  }
  job.Unknown();
  return job;
}

// The Send call a pass-through filter uses for each part of `job`.
std::vector<std::string> ExpectedSends(const JobBuilder& job) {
  std::vector<std::string> texts;
  for (const CComPtr<IUnknown>& part : job.Parts()) {
    static const char* const calls[] = {"SendXpsDocument", "SendFixedDocumentSequence", "SendFixedDocument",
                                        "SendFixedPage"};
    const PartKind kind = AsPipelinePart(part)->Kind();
    const int index = static_cast<int>(kind);
    const std::string call = index < 4 ? calls[index] : "SendXpsUnknown";
    std::u16string uri = AsPipelinePart(part)->Uri();
    texts.push_back(call + " " + std::string(uri.begin(), uri.end()));
  }
  return texts;
}

class ChainTest : public PipelineTest {
 protected:
  void TearDown() override {
    PipelineTest::TearDown();
    EXPECT_EQ(g_liveFilters.load(), 0) << "a filter object was leaked";
  }
};

TEST_F(ChainTest, FourFiltersCarryAThousandPagesInOrderOnFourThreads) {
  JobBuilder job = LongJob(1000);
  auto sink = std::make_shared<ConsumerRecord>();
  ChainOptions options;
  options.filters = FourFilters();
  options.source = job.Provider();
  options.sink = CreateConsumer({"sink", nullptr, sink});
  options.queueCapacity = 4;
  const ChainResult result = RunChain(options);

  EXPECT_EQ(result.hr, S_OK);
  EXPECT_EQ(result.failedFilter, -1);
  EXPECT_EQ(result.startResults, std::vector<HRESULT>(4, S_OK));
  EXPECT_TRUE(result.leakedFilters.empty());
  EXPECT_EQ(sink->SentTexts(), ExpectedSends(job));
  const auto sent = sink->Sent();
  ASSERT_EQ(sent.size(), job.Parts().size());
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i].part.Get(), job.Parts()[i].Get()) << i;
  EXPECT_EQ(sink->CloseCount(), 1);

  std::set<std::thread::id> threads;
  for (const auto& control : result.controls) {
    EXPECT_EQ(control->Texts(), std::vector<std::string>{"FilterFinished"});
    threads.insert(control->Events().at(0).thread);
  }
  EXPECT_EQ(threads.size(), 4u) << "each filter ran on a thread of its own";
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  sink->Clear();
}

// The middle filter asks for a shutdown: every filter ends, none hangs, the
// others are told to stop and report nothing; the run's failure is the
// middle filter's. Repeated, since the stop races with the running filters.
TEST_F(ChainTest, ShutdownFromTheMiddleFilterEndsTheRunWithoutHanging) {
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    JobBuilder job = LongJob(200);
    auto sink = std::make_shared<ConsumerRecord>();
    ChainOptions options;
    options.filters = FourFilters(/*shutdownFilter=*/1, /*shutdownAtPage=*/1 + round * 7);
    options.source = job.Provider();
    options.sink = CreateConsumer({"sink", nullptr, sink});
    options.queueCapacity = 2;
    const ChainResult result = RunChain(options);

    EXPECT_EQ(result.hr, E_FAIL);
    EXPECT_EQ(result.failedFilter, 1);
    EXPECT_EQ(result.failedName, "pass-through 1");
    EXPECT_EQ(result.startResults, (std::vector<HRESULT>{S_OK, E_FAIL, S_OK, S_OK}));
    ASSERT_EQ(result.controls.size(), 4u);
    EXPECT_EQ(result.controls[1]->Texts(), (std::vector<std::string>{"RequestShutdown(0x80004005)", "FilterFinished"}));
    for (int k : {0, 2, 3}) EXPECT_EQ(result.controls[k]->Texts(), std::vector<std::string>{"FilterFinished"}) << k;
    EXPECT_LT(sink->Sent().size(), job.Parts().size());
    EXPECT_TRUE(result.leakedFilters.empty());
    sink->Clear();
  }
}

// A call failing inside the chain: the failure comes back with the filter
// that met it, and a writer that was never closed does not leave the next
// filter waiting.
TEST_F(ChainTest, InjectedFaultsEndTheRunWithTheFailingFilter) {
  constexpr HRESULT kInjected = static_cast<HRESULT>(0x80070070);
  struct Row {
    const char* call;
    int nth;
    const char* source;
    HRESULT hr;
    int filter;
  };
  const Row rows[] = {
      {"SendFixedPage", 50, "consumer#2", kInjected, 2},
      {"GetXpsPart", 7, "provider#3", kInjected, 3},
      {"GetXpsPart", 3, "source", kInjected, 0},  // the caller's provider
      {"CloseSender", 1, "consumer#0", E_ABORT, 1},  // queue left open: the reader after it fails
      {"RequestWriter", 1, "communicator#1", kInjected, 1},
      {"SendFixedPage", 1, "sink", kInjected, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.call) + " " + row.source);
    observe::Reset();
    ASSERT_TRUE(observe::FailCall(row.call, row.nth, kInjected, row.source));
    JobBuilder job = LongJob(100);
    auto sink = std::make_shared<ConsumerRecord>();
    ChainOptions options;
    options.filters = FourFilters();
    options.source = job.Provider("source");
    options.sink = CreateConsumer({"sink", nullptr, sink});
    const ChainResult result = RunChain(options);
    EXPECT_EQ(result.hr, row.hr);
    EXPECT_EQ(result.failedFilter, row.filter);
    EXPECT_EQ(observe::FailedCallCount(), 1);
    for (const auto& control : result.controls) EXPECT_EQ(control->FinishedCount(), 1);
    sink->Clear();
  }
}

TEST_F(ChainTest, SetUpFailuresStopBeforeAnyFilterRuns) {
  ChainFilter missingLibrary;
  missingLibrary.name = "missing";
  missingLibrary.library = u"/nonexistent/filters/pagemissing.so";
  missingLibrary.clsid = CLSID_LayoutFilter;
  ChainFilter wrongClass = PassThrough("wrong class");
  wrongClass.clsid = CLSID_OrderFilter;
  struct Row {
    const char* name;
    ChainFilter filter;
    HRESULT hr;  // S_OK: any failure
  };
  const Row rows[] = {
      {"library", missingLibrary, S_OK},
      {"class", wrongClass, CLASS_E_CLASSNOTAVAILABLE},
      {"initialize", PassThrough("init", FilterConfig{0, true, false}), HRESULT_ERROR_NOT_FOUND},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JobBuilder job = LongJob(4);
    auto sink = std::make_shared<ConsumerRecord>();
    ChainOptions options;
    options.filters = {PassThrough("first"), row.filter, PassThrough("last")};
    options.source = job.Provider();
    options.sink = CreateConsumer({"sink", nullptr, sink});
    const ChainResult result = RunChain(options);
    EXPECT_TRUE(FAILED(result.hr));
    if (row.hr != S_OK) {
      EXPECT_EQ(result.hr, row.hr);
    }
    EXPECT_EQ(result.failedFilter, 1);
    if (row.filter.name == "missing") {
      EXPECT_EQ(result.failedReason, "cannot load the library /nonexistent/filters/pagemissing.so");
    }
    EXPECT_TRUE(sink->Sent().empty());
    EXPECT_EQ(sink->CloseCount(), 0);
    // The filter created before the failure was released unrun: its
    // destruction is the only thing it did.
    EXPECT_TRUE(result.controls[0]->Events().empty());
  }
}

TEST_F(ChainTest, AFilterStillReferencedAfterTheRunIsReported) {
  JobBuilder job = LongJob(2);
  ChainOptions options;
  options.filters = {PassThrough("keeps itself", FilterConfig{0, false, true})};
  options.source = job.Provider();
  options.sink = CreateConsumer({});
  IPrintPipelineFilter* kept = nullptr;
  options.filters[0].getClassObject = [inner = options.filters[0].getClassObject, &kept](REFCLSID c, REFIID r,
                                                                                         LPVOID* p) {
    const HRESULT hr = inner(c, r, p);
    kept = static_cast<IPrintPipelineFilter*>(*p);
    return hr;
  };
  const ChainResult result = RunChain(options);
  EXPECT_EQ(result.hr, S_OK);
  EXPECT_EQ(result.leakedFilters, std::vector<std::string>{"keeps itself"});
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->Release(), 0u);  // the leak, mended by hand
}

}  // namespace
}  // namespace pipeline

namespace pipeline {
namespace {

class ChainMessagesTest : public ChainTest {
 protected:
  void SetUp() override {
    ChainTest::SetUp();
    StandinTraceReset();
    g_provider = &provider_;
  }
  void TearDown() override {
    g_provider = nullptr;
    StandinTraceReset();
    ChainTest::TearDown();
  }
  TestProvider provider_;
};

ChainFilter Logging(std::string name, FilterConfig config) {
  ChainFilter filter = PassThrough(std::move(name), std::move(config));
  filter.traceControl = kTestTraceControl;
  return filter;
}

// With messages on, each warning text reaches onWarning once, named after
// the filter that logged it first, whatever its number, while the same kind
// about another subject is told as well; a filter that fails without error
// information has its last error text as its reason; below warning level
// nothing is read. Afterwards the stand-in keeps messages for tests again.
TEST_F(ChainMessagesTest, WarningsOnceASubjectAndTheFailingFiltersLastError) {
  JobBuilder job = LongJob(6);
  std::mutex lock;
  std::vector<std::string> warnings;
  ChainOptions options;
  options.filters = {
      Logging("first", {.log = {{TRACE_LEVEL_WARNING, 100, u"left out: a"},
                                {TRACE_LEVEL_INFORMATION, 102, u"only at information level"},
                                {TRACE_LEVEL_WARNING, 101, u"left out: b"},
                                {TRACE_LEVEL_WARNING, 100, u"left out: a"},
                                {TRACE_LEVEL_WARNING, 100, u"left out: d"}}}),
      PassThrough("second"),
      Logging("third", {.shutdownAtPage = 2,
                        .log = {{TRACE_LEVEL_WARNING, 104, u"left out: a"},
                                {TRACE_LEVEL_ERROR, 12, u"an earlier error"},
                                {TRACE_LEVEL_WARNING, 103, u"left out: c"},
                                {TRACE_LEVEL_ERROR, 12, u"the converter call \"XPSStartElem\" failed"}}})};
  options.source = job.Provider();
  options.sink = CreateConsumer({});
  options.messages = true;
  options.onWarning = [&](const ChainWarning& warning) {
    std::lock_guard guard(lock);
    warnings.push_back(warning.filter + " " + std::to_string(warning.number) + " " +
                       std::string(warning.text.begin(), warning.text.end()));
  };
  const ChainResult result = RunChain(options);
  EXPECT_EQ(result.hr, E_FAIL);
  EXPECT_EQ(result.failedName, "third");
  EXPECT_EQ(result.failedReason, "the converter call \"XPSStartElem\" failed");
  EXPECT_EQ(result.failedPart, "");
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"first 100 left out: a", "first 101 left out: b", "first 100 left out: d",
                                      "third 103 left out: c"}));

  StandinTraceEnable(kTestTraceControl, TRACE_LEVEL_WARNING, 0);
  provider_.Log(TRACE_LEVEL_WARNING, 100, u"after the run");
  const std::vector<StandinTraceMessage> kept = StandinTraceTakeMessages();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].text, u"after the run");
}

// A parser's reason names the part being parsed: the page whose stream is
// let go after the reason was set, not the font read meanwhile, which is the
// part opened last; without such a stream no part is named, since the font
// was read and let go before the reason was set.
TEST_F(ChainMessagesTest, AParsersReasonNamesThePartBeingParsed) {
  struct Row {
    bool releasePageAfterFailure;
    const char* part;
  };
  for (const Row& row : {Row{true, "/Documents/1/Pages/2.fpage"}, Row{false, ""}}) {
    SCOPED_TRACE(row.part);
    JobBuilder job;
    job.Sequence().Document().Page().Page().Resource(PartKind::Font, u"/Resources/f.odttf", "font bytes");
    ChainOptions options;
    options.filters = {PassThrough("first"),
                       PassThrough("parser", {.failParsingPage = 2,
                                              .releasePageAfterFailure = row.releasePageAfterFailure})};
    options.source = job.Provider();
    options.sink = CreateConsumer({});
    const ChainResult result = RunChain(options);
    EXPECT_EQ(result.failedName, "parser");
    EXPECT_EQ(result.failedReason, "line 3: elements are nested deeper than 256 levels");
    EXPECT_EQ(result.failedPart, row.part);
  }
}

// The control GUIDs xpsfilter enables are those the filter libraries
// register their providers under.
TEST_F(ChainMessagesTest, FilterLibrariesRegisterTheProvidersTheChainNames) {
  const struct {
    const char* library;
    const GUID* control;
  } rows[] = {{"pagelayout", &TRACE_LayoutFilter}, {"pageprep", &TRACE_PrepFilter},
              {"pagefinish", &TRACE_FinishFilter}, {"pageorder", &TRACE_OrderFilter},
              {"pagerip", &TRACE_RipFilter}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.library);
    const std::string path = testsupport::FilterLibrary(row.library).string();
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is not built";
    HMODULE module = LoadLibraryW(std::u16string(path.begin(), path.end()).c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(StandinTraceRegistrationCount(*row.control), 1);
    FreeLibrary(module);
  }
}

}  // namespace
}  // namespace pipeline
