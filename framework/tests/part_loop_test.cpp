// The streaming filter's part loop, driven by the in-memory pipeline: what
// each hook sees, what reaches the writer, and the order of FinishProcessing,
// CloseSender, RequestShutdown and FilterFinished on every way out.
#include <fw/streaming_filter.h>
#include <pipeline/host.h>
#include <pipeline/testing.h>
#include <standin/com.h>
#include <standin/gdiplus.h>

#include <testsupport/filter_bag.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using pipeline::JobBuilder;
namespace observe = pipeline::observe;

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

std::string UriOf(IUnknown* part) {
  CComPtr<IUnknown> unknown(part);
  CComPtr<IPartBase> base;
  if (FAILED(unknown.QueryInterface(&base))) return "";
  BSTR uri = nullptr;
  base->GetUri(&uri);
  std::string text = uri ? Narrow(uri) : "";
  SysFreeString(uri);
  return text;
}

// A streaming filter that logs each hook with the counters it sees, then
// does what the test asks: pass the part on (the default), or run an action
// whose result the hook returns.
class RecordingFilter : public CXpsStreamingFilter {
 public:
  struct Action {
    std::string hook;  // "ProcessFixedPage", ..., "FinishProcessing"
    int nth = 1;       // the nth call of that hook
    std::function<HRESULT(RecordingFilter*)> act;
  };

  std::vector<std::string> hooks;
  std::vector<Action> actions;
  // Page hooks entered so far; read by other threads.
  std::atomic<int> pageHooks{0};
  // The page hook with this count waits inside until `released` is set.
  std::atomic<int> holdAtHook{-1};
  std::atomic<bool> released{false};

  HRESULT ProcessFixedPage(IFixedPage* page) override {
    const int entered = ++pageHooks;
    if (entered == holdAtHook.load()) {
      while (!released.load()) std::this_thread::yield();
    }
    return Hook("ProcessFixedPage", page, [&] { return CXpsStreamingFilter::ProcessFixedPage(page); });
  }
  HRESULT ProcessFixedDocument(IFixedDocument* document) override {
    return Hook("ProcessFixedDocument", document, [&] { return CXpsStreamingFilter::ProcessFixedDocument(document); });
  }
  HRESULT ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence) override {
    return Hook("ProcessFixedDocumentSequence", sequence,
                [&] { return CXpsStreamingFilter::ProcessFixedDocumentSequence(sequence); });
  }
  HRESULT ProcessXpsDocument(IXpsDocument* document) override {
    return Hook("ProcessXpsDocument", document, [&] { return CXpsStreamingFilter::ProcessXpsDocument(document); });
  }
  HRESULT FinishProcessing() override {
    observe::Record("filter", "FinishProcessing", "", S_OK);
    return Hook("FinishProcessing", nullptr, [] { return S_OK; });
  }

  BOOL ProcessParts() const { return processParts; }
  std::string Counters() const {
    return std::to_string(pagesInDocument) + "/" + std::to_string(documentCount) + "/" + std::to_string(pagesInJob);
  }

 private:
  HRESULT Hook(const std::string& name, IUnknown* part, const std::function<HRESULT()>& passOn) {
    hooks.push_back(name + " " + UriOf(part) + " " + Counters());
    int seen = 0;
    for (const std::string& h : hooks) seen += h.compare(0, name.size() + 1, name + " ") == 0;
    for (const Action& action : actions) {
      if (action.hook == name && action.nth == seen) return action.act(this);
    }
    return passOn();
  }
};

// The sequence the loop's way out leaves: FinishProcessing, CloseSender,
// RequestShutdown (with its reason) and FilterFinished, in order.
std::vector<std::string> WayOut() {
  std::vector<std::string> out;
  for (const observe::Event& e : observe::Events()) {
    if (e.call == "FinishProcessing" || e.call == "CloseSender" || e.call == "FilterFinished") out.push_back(e.call);
    if (e.call == "RequestShutdown") out.push_back(e.Text().substr(e.Text().find('.') + 1));
  }
  return out;
}

// One filter with its own bag, manager control and recording writer.
struct Rig : pipeline::FilterRig<RecordingFilter> {
  Rig() { testsupport::FillFilterBag(bag); }

  // Initialises the filter on a job and runs StartOperation on a thread of
  // its own, with that thread first in a multithreaded apartment if asked;
  // the pipeline's calls are recorded meanwhile.
  HRESULT Run(const JobBuilder& job, bool multithreaded = false) {
    return RunWith(job.Provider(), consumer, multithreaded);
  }
  HRESULT RunWith(IUnknown* reader, IUnknown* writer, bool multithreaded = false) {
    EXPECT_EQ(Initialize(reader, writer), S_OK);
    observe::StartRecording();
    HRESULT result = E_UNEXPECTED;
    std::thread([&] {
      if (multithreaded) CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      result = filter->StartOperation();
      // The loop leaves exactly the apartments it entered.
      EXPECT_EQ(StandinCurrentApartment().depth, multithreaded ? 1 : 0);
      if (multithreaded) CoUninitialize();
    }).join();
    observe::StopRecording();
    return result;
  }
};

using PartLoopTest = pipeline::PipelineTest;

JobBuilder SampleJob() {
  JobBuilder job;
  job.XpsDocument().Sequence().Document().Page().Page().Page().Document().Page().Unknown();
  return job;
}

TEST_F(PartLoopTest, PassesEveryPartOnInOrderCountingBeforeEachHook) {
  const JobBuilder job = SampleJob();
  Rig rig;
  ASSERT_TRUE(rig.filter->ProcessParts());
  EXPECT_EQ(rig.Run(job), S_OK);

  // Counters: pages in document / documents / pages in job.
  EXPECT_EQ(rig.filter->hooks, (std::vector<std::string>{
                                   "ProcessXpsDocument  0/0/0",
                                   "ProcessFixedDocumentSequence /FixedDocumentSequence.fdseq 0/0/0",
                                   "ProcessFixedDocument /Documents/1/FixedDocument.fdoc 0/1/0",
                                   "ProcessFixedPage /Documents/1/Pages/1.fpage 1/1/1",
                                   "ProcessFixedPage /Documents/1/Pages/2.fpage 2/1/2",
                                   "ProcessFixedPage /Documents/1/Pages/3.fpage 3/1/3",
                                   "ProcessFixedDocument /Documents/2/FixedDocument.fdoc 0/2/3",
                                   "ProcessFixedPage /Documents/2/Pages/1.fpage 1/2/4",
                                   "FinishProcessing  1/2/4",
                               }));
  // The same part objects, unchanged, in order; the unknown part uncounted.
  const std::vector<pipeline::SentPart> out = rig.sent->Sent();
  ASSERT_EQ(out.size(), job.Parts().size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].part.Get(), job.Parts()[i].Get()) << i;
  EXPECT_EQ(out.front().call, "SendXpsDocument");
  EXPECT_EQ(out.back().call, "SendXpsUnknown");
  EXPECT_EQ(rig.sent->CloseCount(), 1);
  EXPECT_EQ(WayOut(), (std::vector<std::string>{"FinishProcessing", "CloseSender", "FilterFinished"}));
  EXPECT_EQ(observe::EventTexts({"GetWriteStream"}), std::vector<std::string>{});
}

TEST_F(PartLoopTest, WaysOut) {
  const auto answer = [](HRESULT hr) { return [hr](RecordingFilter*) { return hr; }; };
  const auto shutDownThen = [](HRESULT hr) {
    return [hr](RecordingFilter* f) {
      f->ShutdownOperation();
      return hr;
    };
  };
  enum Setting { Normal, WrongReader, WrongWriter, Multithreaded };
  struct Row {
    const char* name;
    std::function<void(Rig&)> arrange;
    HRESULT expected;
    size_t partsSent;
    std::vector<std::string> wayOut;
    Setting setting = Normal;
  };
  const Row rows[] = {
      {"GetXpsPart fails at part 4", [](Rig&) { observe::FailCall("GetXpsPart", 4, E_OUTOFMEMORY); }, E_OUTOFMEMORY,
       3, {"CloseSender", "RequestShutdown(0x8007000E)", "FilterFinished"}},
      {"page hook fails", [&](Rig& r) { r.filter->actions = {{"ProcessFixedPage", 2, answer(E_FAIL)}}; }, E_FAIL, 4,
       {"CloseSender", "RequestShutdown(0x80004005)", "FilterFinished"}},
      {"sequence hook fails",
       [&](Rig& r) { r.filter->actions = {{"ProcessFixedDocumentSequence", 1, answer(E_INVALIDARG)}}; },
       E_INVALIDARG, 1, {"CloseSender", "RequestShutdown(0x80070057)", "FilterFinished"}},
      {"a send fails", [](Rig&) { observe::FailCall("SendFixedDocument", 2, E_ACCESSDENIED); }, E_ACCESSDENIED, 6,
       {"CloseSender", "RequestShutdown(0x80070005)", "FilterFinished"}},
      {"hook answers S_FALSE", [&](Rig& r) { r.filter->actions = {{"ProcessFixedPage", 1, answer(S_FALSE)}}; }, S_OK,
       8, {"FinishProcessing", "CloseSender", "FilterFinished"}},
      {"FinishProcessing fails", [&](Rig& r) { r.filter->actions = {{"FinishProcessing", 1, answer(E_ABORT)}}; },
       E_ABORT, 9, {"FinishProcessing", "CloseSender", "RequestShutdown(0x80004004)", "FilterFinished"}},
      {"hook throws",
       [](Rig& r) { r.filter->actions = {{"ProcessFixedPage", 1, [](RecordingFilter*) -> HRESULT { throw 1; }}}; },
       E_FAIL, 3, {"CloseSender", "RequestShutdown(0x80004005)", "FilterFinished"}},
      {"shut down during a hook: the next part is dropped",
       [&](Rig& r) { r.filter->actions = {{"ProcessFixedPage", 1, shutDownThen(S_OK)}}; }, S_OK, 3,
       {"FilterFinished", "FinishProcessing", "CloseSender"}},
      {"a failure after the shutdown is not reported",
       [&](Rig& r) { r.filter->actions = {{"ProcessFixedPage", 1, shutDownThen(E_FAIL)}}; }, S_OK, 3,
       {"FilterFinished", "CloseSender"}},
      {"no per-user ticket", [](Rig& r) { r.bag->DeleteProperty(u"PerUserPrintTicket"); }, HRESULT_ERROR_NOT_FOUND, 0,
       {"RequestShutdown(0x80070490)", "FilterFinished"}},
      {"RequestWriter fails", [](Rig&) { observe::FailCall("RequestWriter", 1, E_HANDLE); }, E_HANDLE, 0,
       {"RequestShutdown(0x80070006)", "FilterFinished"}},
      {"a writer of the wrong kind", [](Rig&) {}, E_FAIL, 0,
       {"RequestShutdown(0x80004005)", "RequestShutdown(0x80004005)", "FilterFinished"}, WrongWriter},
      {"a reader of the wrong kind", [](Rig&) {}, E_FAIL, 0,
       {"RequestShutdown(0x80004005)", "RequestShutdown(0x80004005)", "FilterFinished"}, WrongReader},
      {"a thread already in a multithreaded apartment", [](Rig&) {}, RPC_E_CHANGED_MODE, 0,
       {"RequestShutdown(0x80010106)", "FilterFinished"}, Multithreaded},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    observe::Reset();
    const JobBuilder job = SampleJob();
    CComPtr<IUnknown> notAPart = pipeline::MakePart(pipeline::PartKind::Unknown, u"/Unknown/x.bin");
    Rig rig;
    row.arrange(rig);
    HRESULT result;
    if (row.setting == WrongReader) {
      result = rig.RunWith(notAPart, rig.consumer);
    } else if (row.setting == WrongWriter) {
      result = rig.RunWith(job.Provider(), notAPart);
    } else {
      result = rig.Run(job, row.setting == Multithreaded);
    }
    EXPECT_EQ(result, row.expected);
    EXPECT_EQ(rig.sent->Sent().size(), row.partsSent);
    EXPECT_EQ(WayOut(), row.wayOut);
    EXPECT_EQ(rig.controls->FinishedCount(), 1);
  }
}

// ShutdownOperation from another thread while the loop runs: the stopper
// waits until the loop has reached a page that moves with each round, then
// shuts the filter down while the loop goes on. Whichever thread gets there
// first, FilterFinished goes out once, nothing is reported, and what was
// sent is the job's first parts in order.
TEST_F(PartLoopTest, ShutdownFromAnotherThreadWhileTheLoopRuns) {
  constexpr int kPages = 30;
  int cutShort = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    JobBuilder job;
    job.Sequence().Document();
    for (int page = 0; page < kPages; ++page) job.Page();
    Rig rig;
    CComPtr<IInterFilterCommunicator> communicator = pipeline::CreateCommunicator(job.Provider(), rig.consumer);
    ASSERT_EQ(rig.filter->InitializeFilter(communicator, rig.bag, rig.control), S_OK);

    int stopAtPage = round % (kPages - 5);
    // Every eighth round holds the loop inside a page hook until the
    // shutdown has happened, so that some rounds are cut short however the
    // threads are scheduled; the others race freely.
    const bool held = round % 8 == 0;
    if (held) {
      stopAtPage += 1;
      rig.filter->holdAtHook = stopAtPage;
    }
    HRESULT result = E_UNEXPECTED;
    std::thread loop([&] { result = rig.filter->StartOperation(); });
    std::thread stopper([&] {
      while (rig.filter->pageHooks.load() < stopAtPage) std::this_thread::yield();
      EXPECT_EQ(rig.filter->ShutdownOperation(), S_OK);
      rig.filter->released = true;
    });
    loop.join();
    stopper.join();
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(rig.controls->Texts(), std::vector<std::string>{"FilterFinished"});
    EXPECT_EQ(rig.filter->hooks.back().rfind("FinishProcessing", 0), 0u);
    EXPECT_EQ(rig.sent->CloseCount(), 1);
    const std::vector<pipeline::SentPart> out = rig.sent->Sent();
    ASSERT_LE(out.size(), job.Parts().size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].part.Get(), job.Parts()[i].Get()) << i;
    if (held) {
      EXPECT_LT(out.size(), job.Parts().size());
    }
    if (out.size() < job.Parts().size()) ++cutShort;
  }
  // The shutdown really landed inside the job in some rounds.
  EXPECT_GT(cutShort, 0);
}

// Without GDI+ no hook runs: every part goes straight to the writer's send
// for its kind, still counted, and FinishProcessing still runs.
TEST_F(PartLoopTest, WithoutGdiplusEveryPartGoesStraightToTheWriter) {
  StandinGdiplusFailStartups(1, Gdiplus::GenericError);
  const JobBuilder job = SampleJob();
  Rig rig;
  ASSERT_FALSE(rig.filter->ProcessParts());
  EXPECT_EQ(rig.Run(job), S_OK);
  EXPECT_EQ(rig.filter->hooks, std::vector<std::string>{"FinishProcessing  1/2/4"});
  const std::vector<pipeline::SentPart> out = rig.sent->Sent();
  ASSERT_EQ(out.size(), job.Parts().size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].part.Get(), job.Parts()[i].Get()) << i;
  EXPECT_EQ(WayOut(), (std::vector<std::string>{"FinishProcessing", "CloseSender", "FilterFinished"}));
}

// One shutdown for each session that started, with its own token, and none
// for a session that did not start.
TEST_F(PartLoopTest, GdiplusIsShutDownOnceAndOnlyAfterASuccessfulStart) {
  for (const bool startFails : {false, true}) {
    SCOPED_TRACE(startFails ? "start-up fails" : "start-up succeeds");
    const StandinGdiplusCounts before = StandinGdiplusGetCounts();
    if (startFails) StandinGdiplusFailStartups(1, Gdiplus::OutOfMemory);
    { Rig rig; }
    const StandinGdiplusCounts after = StandinGdiplusGetCounts();
    EXPECT_EQ(after.started - before.started, startFails ? 0 : 1);
    EXPECT_EQ(after.shutDown - before.shutDown, startFails ? 0 : 1);
    EXPECT_EQ(after.ignoredShutdowns, before.ignoredShutdowns);
    EXPECT_EQ(after.live, before.live);
  }
}

}  // namespace
