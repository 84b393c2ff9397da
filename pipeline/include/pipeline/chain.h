// The chain runner: runs filters one after another on a job, each on a
// thread of its own, the way the print filter pipeline does.
//
// Each filter is created with its library's DllGetClassObject (the library
// loaded by path with LoadLibraryW, or an entry point given directly), asked
// for IPrintPipelineFilter with the filter's CLSID, and initialised with a
// communicator of its own, the shared property bag and a manager control of
// its own. Filter k reads from a bounded PartQueue that filter k-1's consumer
// fills; filter 0 reads from the caller's source and the last filter writes
// to the caller's sink. CloseSender ends a queue.
//
// Parts wait between two filters up to a count and up to a number of bytes
// of content, whichever comes first; a part larger than the byte bound still
// passes, alone. A filter takes its next input part only when its output
// queue has room for one like the last it wrote, so that with a slow filter
// at the end each queue holds its bound and no filter holds a further part
// it cannot hand on.
//
// With `messages` set, the runner enables each filter library's trace
// provider at warning level for the run and reads what the filters log: each
// warning (its text, which says what was left undone and names its subject)
// goes to onWarning the first time any filter logs it, and the last error
// text of a filter that fails is its
// reason when it left no error information. One such run at a time in a
// process: it owns the trace stand-in's sink while it runs.
//
// When a filter asks for a shutdown (RequestShutdown), the runner calls
// ShutdownOperation on every other filter (from the runner's thread), then
// makes every queue fail with E_ABORT so no reader or writer waits for ever.
// The runner then joins all threads, releases every filter, checks that each
// filter's last Release left no reference, and frees the libraries.
#pragma once

#include <pipeline/host.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace pipeline {

using DllGetClassObjectFn = HRESULT (*)(REFCLSID rclsid, REFIID riid, LPVOID* ppv);

// The CLSIDs of the filter libraries (<build>/filters/<name>.so).
DEFINE_GUID_CONSTANT(CLSID_LayoutFilter, 0x565E8DF1, 0x288C, 0x4EAE, 0xBA, 0xAC, 0x6D, 0xAE, 0x50, 0x96, 0xC6, 0x3D);
DEFINE_GUID_CONSTANT(CLSID_PrepFilter, 0xE16B816C, 0xD1FB, 0x43C8, 0x9B, 0x0F, 0x0D, 0x68, 0xAC, 0xAC, 0x1A, 0x40);
DEFINE_GUID_CONSTANT(CLSID_FinishFilter, 0xACF994F0, 0xC691, 0x4546, 0x81, 0x41, 0xA7, 0xF7, 0x94, 0xD3, 0xCE, 0x3E);
DEFINE_GUID_CONSTANT(CLSID_RipFilter, 0x4048888E, 0x2F5E, 0x491B, 0x9A, 0xF4, 0x59, 0x63, 0xD0, 0x01, 0x1F, 0x0F);
DEFINE_GUID_CONSTANT(CLSID_OrderFilter, 0x0338B91C, 0xFB1A, 0x409B, 0xB1, 0x3C, 0xF0, 0xAE, 0x34, 0x02, 0x5A, 0x82);

struct ChainFilter {
  std::string name;          // for reports ("pagelayout", "pass-through 2", ...)
  std::u16string library;    // path of the filter library; used when getClassObject is empty
  CLSID clsid{};             // the class asked for
  std::function<HRESULT(REFCLSID, REFIID, LPVOID*)> getClassObject;  // an entry point given directly
  GUID traceControl{};       // the control GUID of the library's trace provider; zero for none
};

// The control GUIDs of the filter libraries' trace providers.
DEFINE_GUID_CONSTANT(TRACE_LayoutFilter, 0xB4F49D45, 0x28DE, 0x40AC, 0xB5, 0x57, 0xE6, 0x42, 0xAC, 0x53, 0x93, 0x03);
DEFINE_GUID_CONSTANT(TRACE_PrepFilter, 0xE068A897, 0xBE77, 0x4097, 0xB2, 0x9E, 0x5A, 0xD3, 0x61, 0x5E, 0xA4, 0x8A);
DEFINE_GUID_CONSTANT(TRACE_FinishFilter, 0x4C7B822B, 0x2F4B, 0x4EA6, 0x95, 0xD8, 0xE9, 0x58, 0x4C, 0x57, 0xD4, 0x67);
DEFINE_GUID_CONSTANT(TRACE_OrderFilter, 0x977A71CB, 0xA363, 0x413E, 0xA5, 0xC2, 0xE6, 0x8D, 0x4B, 0xB3, 0xCD, 0x62);
DEFINE_GUID_CONSTANT(TRACE_RipFilter, 0x1E2B7D4C, 0x5A3F, 0x4C81, 0x9D, 0x62, 0x3B, 0x0E, 0x7A, 0x41, 0xC5, 0x96);

// A warning a filter logged: the filter's name (ChainFilter::name), the
// message number that tells its kind, and its text.
struct ChainWarning {
  std::string filter;
  USHORT number = 0;
  std::u16string text;
};

struct ChainOptions {
  std::vector<ChainFilter> filters;
  CComPtr<IUnknown> source;                // reader of the first filter (e.g. JobBuilder::Provider())
  CComPtr<IUnknown> sink;                  // writer of the last filter (e.g. a recording consumer)
  CComPtr<IPrintPipelinePropertyBag> bag;  // a new empty bag when NULL
  size_t queueCapacity = 8;                // parts waiting between two filters (0: no bound)
  ULONGLONG queueBytes = 8ull << 20;       // bytes of their content (0: no bound)
  bool messages = false;                   // read the filters' warnings and errors (see above)
  // Called once for each warning text, on the thread that logged it; must
  // not block for long or throw.
  std::function<void(const ChainWarning&)> onWarning;
};

struct ChainResult {
  // The first failure: a library that did not load (HRESULT_FROM_WIN32 of
  // its last error), DllGetClassObject or InitializeFilter failing, the
  // first RequestShutdown reason, or a StartOperation failure; S_OK if none.
  HRESULT hr = S_OK;
  int failedFilter = -1;  // index of the filter of that failure
  std::string failedName;
  // Why that filter failed, one line: the description of the error
  // information it left ("line 1: Document is empty" when a parser failed)
  // with the part it is about (the part being parsed; empty when unknown),
  // else the last error text it logged (with `messages`).
  std::string failedReason;
  std::string failedPart;
  std::vector<HRESULT> startResults;                   // what each StartOperation returned (S_OK if never run)
  std::vector<std::shared_ptr<ControlRecord>> controls;  // what each filter told its manager control
  std::vector<std::string> leakedFilters;              // filters still referenced after the runner's last Release
};

ChainResult RunChain(const ChainOptions& options);

// For a host that is about to end on a stop signal (SIGINT, SIGTERM, SIGHUP):
// every chain running in the process, and any that starts after, is stopped
// as a filter's shutdown request stops it (ShutdownOperation on every
// filter, every queue failed), so that the filters end their jobs and
// remove the files they made; waits up to `limit` for their threads to end.
// A stopped RunChain never returns: the caller is to end the process.
void StopRunningChains(std::chrono::milliseconds limit);

}  // namespace pipeline
