// The chain runner: filters on threads of their own, joined by bounded part
// queues, with shutdown requests spread to every filter.
#include <pipeline/chain.h>
#include <pipeline/parts.h>

#include <oleauto.h>
#include <pthread.h>
#include <signal.h>
#include <standin/trace.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "host_object.h"

namespace pipeline {
namespace {

// What the filter threads and manager controls report to the runner.
class ChainState {
 public:
  explicit ChainState(size_t filters) : results_(filters, S_OK) {}

  void Failure(HRESULT hr, int index) {
    std::lock_guard guard(lock_);
    if (SUCCEEDED(firstFailure_) && FAILED(hr)) {
      firstFailure_ = hr;
      failedFilter_ = index;
    }
  }
  void ShutdownRequested(HRESULT hr, int index) {
    std::lock_guard guard(lock_);
    if (SUCCEEDED(firstFailure_)) {
      firstFailure_ = FAILED(hr) ? hr : E_ABORT;
      failedFilter_ = index;
    }
    if (shutdownBy_ < 0) shutdownBy_ = index;
    changed_.notify_all();
  }
  void Finished(int index, HRESULT hr) {
    std::lock_guard guard(lock_);
    results_[static_cast<size_t>(index)] = hr;
    if (FAILED(hr) && SUCCEEDED(firstFailure_)) {
      firstFailure_ = hr;
      failedFilter_ = index;
    }
    ++finished_;
    changed_.notify_all();
  }
  bool ShutdownPending() {
    std::lock_guard guard(lock_);
    return shutdownBy_ >= 0;
  }
  // Waits until every filter ended or one asked for a shutdown; answers the
  // index of the filter that asked, or -1.
  int WaitForEndOrShutdown(int running) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return finished_ >= running || shutdownBy_ >= 0; });
    return finished_ >= running ? -1 : shutdownBy_;
  }
  void WaitForEnd(int running) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return finished_ >= running; });
  }
  // A process stop (StopRunningChains): every filter is to shut down, as for
  // a shutdown request of none of them.
  void Stop() {
    std::lock_guard guard(lock_);
    stopped_ = true;
    if (shutdownBy_ < 0) shutdownBy_ = kStopper;
    changed_.notify_all();
  }
  bool Stopped() {
    std::lock_guard guard(lock_);
    return stopped_;
  }
  // Counted before the thread starts, so that a stop waits for a thread that
  // is just starting; taken back when it could not start, so that a stop
  // does not wait for a thread that never runs.
  void Started() {
    std::lock_guard guard(lock_);
    ++started_;
  }
  void NotStarted() {
    std::lock_guard guard(lock_);
    --started_;
    changed_.notify_all();
  }
  // Waits until the threads started so far have ended, or the deadline.
  void WaitForFiltersUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock_);
    changed_.wait_until(guard, deadline, [&] { return finished_ >= started_; });
  }
  // A stopped run never returns: the process is ending.
  [[noreturn]] void WaitForEver() {
    std::unique_lock guard(lock_);
    for (;;) changed_.wait(guard);
  }

  static constexpr int kStopper = std::numeric_limits<int>::max();
  void Fill(ChainResult* result) {
    std::lock_guard guard(lock_);
    result->hr = firstFailure_;
    result->failedFilter = failedFilter_;
    result->startResults = results_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  HRESULT firstFailure_ = S_OK;
  int failedFilter_ = -1;
  int shutdownBy_ = -1;
  int finished_ = 0;
  int started_ = 0;
  bool stopped_ = false;
  std::vector<HRESULT> results_;
};

// The chains running in the process, for StopRunningChains; once a stop has
// begun, every chain is stopped as it starts.
struct RunningChains {
  std::mutex lock;
  std::vector<std::shared_ptr<ChainState>> states;
  bool stopping = false;
};
RunningChains& Running() {
  static RunningChains* running = new RunningChains;  // outlives every thread
  return *running;
}

// A chain known to StopRunningChains while it lives.
class RunningChain {
 public:
  explicit RunningChain(std::shared_ptr<ChainState> state) : state_(std::move(state)) {
    RunningChains& running = Running();
    std::lock_guard guard(running.lock);
    running.states.push_back(state_);
    if (running.stopping) state_->Stop();
  }
  ~RunningChain() {
    RunningChains& running = Running();
    std::lock_guard guard(running.lock);
    running.states.erase(std::find(running.states.begin(), running.states.end(), state_));
  }
  RunningChain(const RunningChain&) = delete;
  RunningChain& operator=(const RunningChain&) = delete;

 private:
  std::shared_ptr<ChainState> state_;
};

// The filters' readable messages during one run: errors are logged with
// this number, warnings from kFirstWarning on, one number per kind.
constexpr USHORT kErrorMessage = 12;
constexpr USHORT kFirstWarning = 100;

class FilterMessages;
// The run and filter of the messages logged on this thread: the filter's own
// thread while it runs, the runner's while it sets a filter up.
thread_local FilterMessages* messagesOfThread = nullptr;
thread_local int filterOfThread = -1;

// Enables the filters' providers at warning level and takes what they log
// until it goes; then the sessions end and the sink is the stand-in's own
// list again.
class FilterMessages {
 public:
  explicit FilterMessages(const ChainOptions& options) : options_(options), lastErrors_(options.filters.size()) {}
  FilterMessages(const FilterMessages&) = delete;
  FilterMessages& operator=(const FilterMessages&) = delete;
  ~FilterMessages() {
    if (!enabled_) return;
    StandinTraceSetSink({});
    for (const GUID& control : controls_) StandinTraceDisable(control);
  }

  void Enable() {
    // Messages of a thread that is not a filter's go by the session: the
    // first filter of a library owns its provider's.
    for (size_t k = 0; k < options_.filters.size(); ++k) {
      const GUID& control = options_.filters[k].traceControl;
      if (IsEqualGUID(control, GUID{})) continue;
      bool known = false;
      for (const GUID& seen : controls_) known = known || IsEqualGUID(seen, control);
      if (known) continue;
      controls_.push_back(control);
      StandinTraceEnable(control, TRACE_LEVEL_WARNING, 0);
      loggers_.emplace_back(StandinTraceLogger(control), static_cast<int>(k));
    }
    StandinTraceSetSink([this](const StandinTraceMessage& message) { Receive(message); });
    enabled_ = true;
  }

  // The last error text filter k logged, as UTF-8; empty when none.
  std::string LastError(size_t k) {
    std::lock_guard guard(lock_);
    return lastErrors_[k];
  }

 private:
  void Receive(const StandinTraceMessage& message) noexcept {
    try {
      int k = messagesOfThread == this ? filterOfThread : -1;
      for (size_t i = 0; k < 0 && i < loggers_.size(); ++i) {
        if (loggers_[i].first == message.logger) k = loggers_[i].second;
      }
      if (k < 0 || message.text.empty()) return;
      if (message.number == kErrorMessage) {
        std::string text = Utf8(message.text);
        std::lock_guard guard(lock_);
        lastErrors_[static_cast<size_t>(k)] = std::move(text);
      } else if (message.number >= kFirstWarning) {
        {
          // Once for each message and subject: a warning's text says what
          // was left undone and names what it is about (the key, the part or
          // the file), so the same kind about another subject is told too,
          // and the same text from two filters once.
          std::lock_guard guard(lock_);
          if (!warned_.insert(message.text).second) return;
        }
        if (options_.onWarning) {
          options_.onWarning(ChainWarning{options_.filters[static_cast<size_t>(k)].name, message.number, message.text});
        }
      }
    } catch (...) {
      // Out of memory: the message is lost; the job's result still tells.
    }
  }

  const ChainOptions& options_;
  std::vector<GUID> controls_;
  std::vector<std::pair<TRACEHANDLE, int>> loggers_;
  bool enabled_ = false;
  std::mutex lock_;
  std::vector<std::string> lastErrors_;
  std::set<std::u16string> warned_;
};

// Messages logged on this thread while it lives are filter k's.
class MessagesOfThread {
 public:
  MessagesOfThread(FilterMessages* messages, int k) {
    messagesOfThread = messages;
    filterOfThread = k;
  }
  ~MessagesOfThread() {
    messagesOfThread = nullptr;
    filterOfThread = -1;
  }
};

HRESULT LastErrorResult() {
  const DWORD error = GetLastError();
  return error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

struct Stage {
  HMODULE module = nullptr;
  IPrintPipelineFilter* filter = nullptr;  // the runner's reference
  CComPtr<IInterFilterCommunicator> communicator;
  CComPtr<IPrintPipelineManagerControl> control;
  std::shared_ptr<PartQueue> input;   // NULL for the first filter
  std::shared_ptr<PartQueue> output;  // NULL for the last filter
  // Why the filter failed, when the failing thread left error information,
  // and the part that is about (written by the thread that failed, read after
  // it was joined).
  std::string failureReason;
  std::string failurePart;
};

// Takes the calling thread's error information into the stage's reason and
// part; nothing when there is none.
void TakeFailureReason(Stage* stage) {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return;
  try {
    BSTR description = nullptr;
    if (SUCCEEDED(info->GetDescription(&description)) && description != nullptr) {
      stage->failureReason = Utf8(std::u16string_view(description, SysStringLen(description)));
    }
    SysFreeString(description);
    if (!stage->failureReason.empty()) stage->failurePart = PartOfFailure(info);
  } catch (...) {
    // Out of memory: the failure is reported by its HRESULT alone.
  }
  info->Release();
}

// Creates filter k with its library's class-object entry.
HRESULT CreateFilter(const ChainFilter& filter, Stage* stage) {
  std::function<HRESULT(REFCLSID, REFIID, LPVOID*)> entry = filter.getClassObject;
  if (!entry) {
    stage->module = LoadLibraryW(filter.library.c_str());
    if (stage->module == nullptr) {
      const HRESULT hr = LastErrorResult();
      stage->failureReason = "cannot load the library " + Utf8(filter.library);
      return hr;
    }
    auto address = reinterpret_cast<DllGetClassObjectFn>(GetProcAddress(stage->module, "DllGetClassObject"));
    if (address == nullptr) {
      const HRESULT hr = LastErrorResult();
      stage->failureReason = "the library " + Utf8(filter.library) + " has no DllGetClassObject";
      return hr;
    }
    entry = address;
  }
  void* object = nullptr;
  const HRESULT hr = entry(filter.clsid, IID_IPrintPipelineFilter, &object);
  if (FAILED(hr)) return hr;
  if (object == nullptr) return E_POINTER;
  stage->filter = static_cast<IPrintPipelineFilter*>(object);
  return S_OK;
}

}  // namespace

ChainResult RunChain(const ChainOptions& options) {
  ChainResult result;
  const size_t count = options.filters.size();
  if (count == 0) {
    result.hr = E_INVALIDARG;
    return result;
  }
  auto state = std::make_shared<ChainState>(count);
  RunningChain known(state);
  CComPtr<IPrintPipelinePropertyBag> bag = options.bag ? options.bag : CreatePropertyBag();
  std::vector<Stage> stages(count);
  // Before any library loads: a provider enabled beforehand is enabled as it
  // registers.
  FilterMessages messages(options);
  if (options.messages) messages.Enable();
  for (size_t k = 0; k + 1 < count; ++k) {
    auto queue = std::make_shared<PartQueue>(options.queueCapacity, options.queueBytes);
    stages[k].output = queue;
    stages[k + 1].input = queue;
  }

  // Set-up: create and initialise every filter before any runs.
  HRESULT hr = bag ? S_OK : E_OUTOFMEMORY;
  int failed = -1;
  for (size_t k = 0; k < count && SUCCEEDED(hr); ++k) {
    Stage& stage = stages[k];
    const std::string suffix = "#" + std::to_string(k);
    const int index = static_cast<int>(k);
    auto record = std::make_shared<ControlRecord>();
    result.controls.push_back(record);
    failed = index;
    hr = CreateFilter(options.filters[k], &stage);
    if (FAILED(hr)) break;
    CComPtr<IUnknown> reader =
        stage.input ? CComPtr<IUnknown>(CreateProvider(stage.input, "provider" + suffix, stage.output)) : options.source;
    CComPtr<IUnknown> writer;
    if (stage.output) {
      writer = CreateConsumer(ConsumerOptions{"consumer" + suffix, stage.output, nullptr});
    } else {
      writer = options.sink;
    }
    stage.communicator = CreateCommunicator(reader, writer, "communicator" + suffix);
    stage.control = CreateManagerControl(
        record, [state, index](HRESULT reason) { state->ShutdownRequested(reason, index); }, {}, "control" + suffix);
    if (!stage.communicator || !stage.control) {
      hr = E_OUTOFMEMORY;
      break;
    }
    MessagesOfThread attributed(&messages, index);
    SetErrorInfo(0, nullptr);
    ForgetPartOpenedOnThisThread();
    hr = stage.filter->InitializeFilter(stage.communicator, bag, stage.control);
    if (FAILED(hr)) TakeFailureReason(&stage);
  }

  if (SUCCEEDED(hr) && state->Stopped()) state->WaitForEver();
  if (SUCCEEDED(hr)) {
    // Run: one thread per filter. The filters' threads leave the stop
    // signals (SIGINT, SIGTERM, SIGHUP) to the host's own, which stop the
    // chain (StopRunningChains): the threads start with them blocked.
    failed = -1;
    std::vector<std::thread> threads;
    int running = 0;
    sigset_t stopSignals;
    sigset_t previousMask;
    sigemptyset(&stopSignals);
    for (int stop : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, stop);
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previousMask);
    for (size_t k = 0; k < count; ++k) {
      Stage* stage = &stages[k];
      const int index = static_cast<int>(k);
      state->Started();
      try {
        threads.emplace_back([stage, state, index, &messages] {
          MessagesOfThread attributed(&messages, index);
          SetErrorInfo(0, nullptr);
          ForgetPartOpenedOnThisThread();
          const HRESULT started = stage->filter->StartOperation();
          if (FAILED(started)) TakeFailureReason(stage);
          // A filter that ended without closing its writer or draining its
          // reader must not leave a neighbour waiting. After a shutdown
          // request the runner fails the queues itself, once it has told
          // every filter to stop, so their failures are not reported again.
          if (!state->ShutdownPending()) {
            if (stage->output) stage->output->FailIfOpen(E_ABORT);
            if (stage->input) stage->input->FailIfOpen(E_ABORT);
          }
          state->Finished(index, started);
        });
        ++running;
      } catch (...) {
        state->NotStarted();
        state->ShutdownRequested(E_OUTOFMEMORY, index);
        break;
      }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    const int requester = state->WaitForEndOrShutdown(static_cast<int>(count));
    if (requester >= 0) {
      for (int k = 0; k < running; ++k) {
        if (k != requester) stages[static_cast<size_t>(k)].filter->ShutdownOperation();
      }
      for (Stage& stage : stages) {
        if (stage.output) stage.output->Fail(E_ABORT);
      }
    }
    state->WaitForEnd(running);
    for (std::thread& thread : threads) thread.join();
    if (state->Stopped()) state->WaitForEver();
    state->Fill(&result);
  } else {
    result.hr = hr;
    result.failedFilter = failed;
    result.startResults.assign(count, S_OK);
  }
  if (result.failedFilter >= 0) {
    result.failedName = options.filters[static_cast<size_t>(result.failedFilter)].name;
    const size_t k = static_cast<size_t>(result.failedFilter);
    if (k < stages.size()) {
      result.failedReason = stages[k].failureReason;
      result.failedPart = stages[k].failurePart;
      if (result.failedReason.empty()) result.failedReason = messages.LastError(k);
    }
  }

  // Tear-down: every filter goes, then what the runner made for it, then the
  // library (kept loaded when its filter leaked, since live code may still run).
  for (size_t k = 0; k < count; ++k) {
    Stage& stage = stages[k];
    bool leaked = false;
    if (stage.filter != nullptr) {
      leaked = stage.filter->Release() != 0;
      if (leaked) result.leakedFilters.push_back(options.filters[k].name);
    }
    stage.communicator.Release();
    stage.control.Release();
    if (stage.module != nullptr && !leaked) FreeLibrary(stage.module);
  }
  return result;
}

void StopRunningChains(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<ChainState>> states;
  {
    RunningChains& running = Running();
    std::lock_guard guard(running.lock);
    running.stopping = true;
    states = running.states;
  }
  for (const std::shared_ptr<ChainState>& state : states) state->Stop();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const std::shared_ptr<ChainState>& state : states) state->WaitForFiltersUntil(deadline);
}

}  // namespace pipeline
