// The entry points every filter library exports (DllMain, DllGetClassObject,
// DllCanUnloadNow), written once here and parameterised by the library's row:
// its CLSID, its filter class and the two GUIDs of its trace provider.
//
// A filter library has one module file:
//
//   const FilterModuleRow kModuleRow = {CLSID_..., TraceControlGuid,
//                                       TraceMessageGuid, NewFilterObject<CMyFilter>};
//   DEFINE_FILTER_MODULE(kModuleRow)
//
// The pipeline gets the filter object itself from DllGetClassObject; there is
// no class factory object.
#pragma once

#include <windows.h>

#include <evntrace.h>
#include <filterpipeline.h>

// Constructs a library's filter object with one reference; may throw
// CXDException or std::bad_alloc.
using NewFilterObjectFn = IPrintPipelineFilter* (*)();

template <class Filter>
IPrintPipelineFilter* NewFilterObject() {
  return new Filter();
}

struct FilterModuleRow {
  CLSID clsid;
  GUID traceControlGuid;  // the provider's control GUID, which tracing tools enable
  GUID traceMessageGuid;  // the GUID the load and unload messages carry
  NewFilterObjectFn newFilter;
};

// Trace message numbers and the flags they are logged with.
constexpr USHORT kTraceMessageLoaded = 10;
constexpr USHORT kTraceMessageUnloaded = 11;
constexpr ULONG kModuleTraceMessageFlags =
    TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_SYSTEMINFO;
// The enable flag under which the module logs its messages.
constexpr ULONG kModuleTraceFlag = 0x4;

// Readable messages, logged with the library's message GUID and the text as
// their one argument (UTF-16 with its terminator). An error says why the
// filter failed; a warning says what the filter left undone while the job
// goes on. Every kind of warning has a number of its own and a text that
// names its subject (the key, the part or the file), so that a host can show
// each warning once a job, the same kind about another subject apart;
// filters number theirs from kTraceMessageFirstWarning.
constexpr USHORT kTraceMessageError = 12;
constexpr USHORT kTraceMessageFirstWarning = 100;

// Formats the text (swprintf conventions) and logs it when a session enables
// the library's provider at the message's level (TRACE_LEVEL_ERROR,
// TRACE_LEVEL_WARNING) or above, whatever its flags. Costs a load when no
// session does; never fails.
void TraceError(const WCHAR* format, ...) noexcept;
void TraceWarning(USHORT number, const WCHAR* format, ...) noexcept;

// Registers the trace provider at process attach (logging the load message
// when enabled) and unregisters it at detach. Returns TRUE for every reason.
BOOL FilterModuleMain(const FilterModuleRow& row, HINSTANCE instance, DWORD reason, LPVOID reserved);

// Creates the library's filter object and queries it for riid. E_POINTER for
// a NULL out pointer, CLASS_E_CLASSNOTAVAILABLE for another CLSID, the query's
// failure (the object is then destroyed), the HRESULT of a CXDException
// thrown by a constructor, E_OUTOFMEMORY for a failed allocation.
HRESULT CreateFilterObject(const FilterModuleRow& row, REFCLSID rclsid, REFIID riid, LPVOID* ppv) noexcept;

// S_FALSE while any filter object of the library is alive, S_OK otherwise.
HRESULT FilterModuleCanUnloadNow();

// The instance handle given to DllMain at process attach.
HMODULE FilterModuleInstance();

#define FILTER_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

#define DEFINE_FILTER_MODULE(row)                                                                \
  FILTER_MODULE_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {  \
    return FilterModuleMain(row, instance, reason, reserved);                                    \
  }                                                                                              \
  FILTER_MODULE_EXPORT HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { \
    return CreateFilterObject(row, rclsid, riid, ppv);                                           \
  }                                                                                              \
  FILTER_MODULE_EXPORT HRESULT WINAPI DllCanUnloadNow() { return FilterModuleCanUnloadNow(); }   \
  DLL_MAIN_ENTRY(DllMain)
