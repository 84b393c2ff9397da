// The host's event log, fault plan and live-object registry: process-wide,
// guarded by one lock each, and inert until a test asks for something.
#include <pipeline/observe.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "host_object.h"

namespace pipeline {

std::string HrText(HRESULT hr) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text = "0x";
  const auto value = static_cast<std::uint32_t>(hr);
  for (int shift = 28; shift >= 0; shift -= 4) text += digits[(value >> shift) & 0xF];
  return text;
}

namespace observe {
namespace {

struct Fault {
  std::string call;
  std::string sourcePrefix;
  int nth = 1;
  HRESULT hr = E_FAIL;
  bool repeat = false;
  int seen = 0;
};

struct State {
  std::mutex lock;
  std::atomic<bool> recording{false};
  std::atomic<bool> anyFault{false};
  std::vector<Event> events;
  std::vector<Fault> faults;
  int failed = 0;

  std::mutex liveLock;
  std::unordered_map<const void*, std::string> live;
};

// Never destroyed: host objects may be released by static destructors of
// other libraries after this library's own statics are gone.
State& TheState() {
  static State* state = new State;
  return *state;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string Event::Text() const {
  std::string text = source + "." + call + "(" + detail + ")";
  if (FAILED(result)) text += " -> " + HrText(result);
  return text;
}

void StartRecording() {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  s.events.clear();
  s.recording = true;
}

void StopRecording() { TheState().recording = false; }

bool IsRecording() { return TheState().recording; }

std::vector<Event> Events() {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  return s.events;
}

std::vector<std::string> EventTexts(const std::vector<std::string>& calls, std::string_view sourcePrefix) {
  std::vector<std::string> texts;
  for (const Event& event : Events()) {
    if (!calls.empty() && std::find(calls.begin(), calls.end(), event.call) == calls.end()) continue;
    if (!StartsWith(event.source, sourcePrefix)) continue;
    texts.push_back(event.Text());
  }
  return texts;
}

bool FailCall(const std::string& call, int nth, HRESULT hr, std::string sourcePrefix, bool repeat) {
  if (nth < 1 || std::find(kFailableCalls.begin(), kFailableCalls.end(), call) == kFailableCalls.end()) return false;
  State& s = TheState();
  std::lock_guard guard(s.lock);
  s.faults.push_back(Fault{call, std::move(sourcePrefix), nth, hr, repeat, 0});
  s.anyFault = true;
  return true;
}

int FailedCallCount() {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  return s.failed;
}

void Reset() {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  s.recording = false;
  s.anyFault = false;
  s.events.clear();
  s.faults.clear();
  s.failed = 0;
}

HRESULT CheckFault(std::string_view source, std::string_view call, std::string_view detail) {
  State& s = TheState();
  if (!s.anyFault) return S_OK;
  try {
    std::lock_guard guard(s.lock);
    for (Fault& fault : s.faults) {
      if (fault.call != call || !StartsWith(source, fault.sourcePrefix)) continue;
      ++fault.seen;
      if (fault.seen == fault.nth || (fault.repeat && fault.seen > fault.nth)) {
        ++s.failed;
        if (s.recording) {
          s.events.push_back(Event{std::string(source), std::string(call), std::string(detail), fault.hr,
                                   std::this_thread::get_id()});
        }
        return fault.hr;
      }
    }
  } catch (...) {
    // Out of memory while recording: the call goes on.
  }
  return S_OK;
}

void Record(std::string_view source, std::string_view call, std::string_view detail, HRESULT result) {
  State& s = TheState();
  if (!s.recording) return;
  try {
    std::lock_guard guard(s.lock);
    s.events.push_back(
        Event{std::string(source), std::string(call), std::string(detail), result, std::this_thread::get_id()});
  } catch (...) {
    // The log is best effort; a call never fails because it could not be logged.
  }
}

long LiveObjectCount() {
  State& s = TheState();
  std::lock_guard guard(s.liveLock);
  return static_cast<long>(s.live.size());
}

std::string DescribeLiveObjects() {
  State& s = TheState();
  std::lock_guard guard(s.liveLock);
  std::vector<std::string> names;
  for (const auto& entry : s.live) names.push_back(entry.second);
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += "; ";
    text += name;
  }
  return text;
}

void ObjectCreated(const void* object, std::string what) {
  State& s = TheState();
  std::lock_guard guard(s.liveLock);
  s.live[object] = std::move(what);
}

void ObjectDestroyed(const void* object) {
  State& s = TheState();
  std::lock_guard guard(s.liveLock);
  s.live.erase(object);
}

}  // namespace observe
}  // namespace pipeline
