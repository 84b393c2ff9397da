// Observation and fault injection for the pipeline host. Nothing here has any
// effect until a test asks for it: recording is off and no call fails.
//
// Every call a filter makes on a host object (provider, consumer,
// communicator, property bag, manager control, parts, streams, iterators) is
// appended to one process-wide event log while recording is on. Each host
// object has a source name: the chain runner names its objects "provider#k",
// "consumer#k", "communicator#k" and "control#k" after the filter index k;
// objects made alone are named by their creator ("provider", "consumer",
// "bag", ...); a part, its streams and its iterators use the part's URI.
//
// Any call in `kFailableCalls` can be made to fail at its Nth occurrence
// (counted from the moment the fault is set, among calls of that name from
// the matching source) with a chosen HRESULT; the call then does nothing else
// and clears its out parameters.
//
// Live objects: every host object counts itself while it lives, so a test can
// check that a filter released all it was given.
#pragma once

#include <winnt.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pipeline::observe {

struct Event {
  std::string source;  // "consumer#1", "bag", "/Documents/1/Pages/1.fpage", ...
  std::string call;    // the method name: "SendFixedPage", "GetProperty", ...
  std::string detail;  // the URI of a part sent, a property name, a byte count, ...
  HRESULT result = S_OK;
  std::thread::id thread;

  // "source.call(detail)", or "source.call(detail) -> 0x80004005" on failure.
  std::string Text() const;
};

// Starts recording (clearing the log); StopRecording keeps the log.
void StartRecording();
void StopRecording();
bool IsRecording();
std::vector<Event> Events();
// The Text() of each recorded event whose call is in `calls` (all when empty)
// and whose source starts with `sourcePrefix`, in order.
std::vector<std::string> EventTexts(const std::vector<std::string>& calls = {}, std::string_view sourcePrefix = {});

// The calls that can be made to fail.
inline const std::vector<std::string> kFailableCalls = {
    "GetXpsPart",    "SendXpsUnknown", "SendXpsDocument", "SendFixedDocumentSequence", "SendFixedDocument",
    "SendFixedPage", "CloseSender",    "GetNewEmptyPart", "WriteBytes",                "ReadBytes",
    "GetStream",     "GetPrintTicket", "RequestReader",   "RequestWriter",             "GetProperty",
    "GetWriteStream",
};

// Makes the nth (1-based) later call named `call` from a source starting with
// `sourcePrefix` (any source when empty) fail with `hr`; with `repeat`, that
// call and every later one fail. Returns false (and sets nothing) for a call
// name that is not failable or an nth below 1.
bool FailCall(const std::string& call, int nth, HRESULT hr, std::string sourcePrefix = {}, bool repeat = false);
// How many calls the faults set so far have failed.
int FailedCallCount();

// Stops recording, clears the log and removes every fault (the live-object
// count is not touched).
void Reset();

// Host objects alive now, and a description of each ("FixedPage
// /Documents/1/Pages/1.fpage", "ReadStream /...", "PropertyBag bag", ...).
long LiveObjectCount();
std::string DescribeLiveObjects();

// For the host's own objects (used by the package reader and writer too).
// Checks the faults for a call and records it when recording; returns S_OK
// when the call may go on, or the injected failure (which is recorded).
HRESULT CheckFault(std::string_view source, std::string_view call, std::string_view detail = {});
void Record(std::string_view source, std::string_view call, std::string_view detail, HRESULT result);
// Counts a live host object; `what` describes it.
void ObjectCreated(const void* object, std::string what);
void ObjectDestroyed(const void* object);

}  // namespace pipeline::observe
