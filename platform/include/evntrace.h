// Event tracing as WPP providers use it: registering a provider with its
// control callback, logging messages, and reading what the enabling session
// asked for.
//
// On this platform the sessions that enable providers are the test controller
// (standin/trace.h) and the environment: XPS_TRACE enables providers whose
// messages go to stderr, one line each. Its value is a comma-separated list of
// entries, each "all" (every provider) or a control GUID in braces, optionally
// followed by ":flags" and ":level" (decimal or 0x-prefixed hex; by default
// all flags and level 5), e.g.
//   XPS_TRACE={01234567-89AB-CDEF-0123-456789ABCDEF}:0x4,all
// The variable is read when the first provider registers.
#pragma once

#include "winnt.h"

using LPCGUID = const GUID*;
using PTRACEHANDLE = TRACEHANDLE*;

// Request codes of a provider's control callback.
enum WMIDPREQUESTCODE {
  WMI_GET_ALL_DATA = 0,
  WMI_GET_SINGLE_INSTANCE = 1,
  WMI_SET_SINGLE_INSTANCE = 2,
  WMI_SET_SINGLE_ITEM = 3,
  WMI_ENABLE_EVENTS = 4,
  WMI_DISABLE_EVENTS = 5,
  WMI_ENABLE_COLLECTION = 6,
  WMI_DISABLE_COLLECTION = 7,
  WMI_REGINFO = 8,
  WMI_EXECUTE_METHOD = 9,
};

// The control callback: answers a Win32 error code (0 for success). Buffer is
// the request's WNODE_HEADER, from which GetTraceLoggerHandle reads the
// session.
using WMIDPREQUEST = ULONG (*)(WMIDPREQUESTCODE RequestCode, PVOID RequestContext, ULONG* BufferSize, PVOID Buffer);

struct WNODE_HEADER {
  ULONG BufferSize;
  ULONG ProviderId;
  ULONG64 HistoricalContext;  // the logger handle of the session
  LARGE_INTEGER TimeStamp;
  GUID Guid;  // the provider's control GUID
  ULONG ClientContext;
  ULONG Flags;
};
using PWNODE_HEADER = WNODE_HEADER*;

struct TRACE_GUID_REGISTRATION {
  LPCGUID Guid;
  HANDLE RegHandle;  // filled by RegisterTraceGuidsW
};
using PTRACE_GUID_REGISTRATION = TRACE_GUID_REGISTRATION*;

// TraceMessage flags: what the logged message header carries.
constexpr ULONG TRACE_MESSAGE_SEQUENCE = 1;
constexpr ULONG TRACE_MESSAGE_GUID = 2;
constexpr ULONG TRACE_MESSAGE_COMPONENTID = 4;
constexpr ULONG TRACE_MESSAGE_TIMESTAMP = 8;
constexpr ULONG TRACE_MESSAGE_PERFORMANCE_TIMESTAMP = 16;
constexpr ULONG TRACE_MESSAGE_SYSTEMINFO = 32;

constexpr UCHAR TRACE_LEVEL_NONE = 0;
constexpr UCHAR TRACE_LEVEL_CRITICAL = 1;
constexpr UCHAR TRACE_LEVEL_ERROR = 2;
constexpr UCHAR TRACE_LEVEL_WARNING = 3;
constexpr UCHAR TRACE_LEVEL_INFORMATION = 4;
constexpr UCHAR TRACE_LEVEL_VERBOSE = 5;

// Registers a provider. When a session already enables its control GUID, the
// callback gets WMI_ENABLE_EVENTS before this returns. ERROR_SUCCESS or a
// Win32 error.
PLATFORM_API ULONG RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext, LPCGUID ControlGuid,
                                       ULONG GuidCount, PTRACE_GUID_REGISTRATION TraceGuidReg, LPCWSTR MofImagePath,
                                       LPCWSTR MofResourceName, PTRACEHANDLE RegistrationHandle);
// Removes a provider; once it returns, its callback is not running and is
// never called again.
PLATFORM_API ULONG UnregisterTraceGuids(TRACEHANDLE RegistrationHandle);
// Logs a message to a session. The arguments after MessageNumber are pairs of
// a pointer and a size_t byte count, ended by a NULL pointer and 0. The
// stand-in reads the first pair only (see StandinTraceMessageData), so
// TraceMessage takes its arguments as a template does, not as a C variable
// argument list.
PLATFORM_API ULONG StandinTraceMessageData(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                                           USHORT MessageNumber, const void* Data, size_t Size);
template <class... More>
ULONG TraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid, USHORT MessageNumber,
                   const void* Data, size_t Size, More...) {
  return StandinTraceMessageData(LoggerHandle, MessageFlags, MessageGuid, MessageNumber, Data, Size);
}
// A message without arguments: the list is the NULL that ends it.
inline ULONG TraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid, USHORT MessageNumber,
                          const void* Data = nullptr) {
  return StandinTraceMessageData(LoggerHandle, MessageFlags, MessageGuid, MessageNumber, nullptr, 0);
}
// The session handle of an enable request's buffer; INVALID_HANDLE_VALUE (all
// bits set) with ERROR_INVALID_PARAMETER for a NULL buffer.
PLATFORM_API TRACEHANDLE GetTraceLoggerHandle(PVOID Buffer);
// What the session asked for; 0 with ERROR_INVALID_HANDLE for no session.
PLATFORM_API UCHAR GetTraceEnableLevel(TRACEHANDLE TraceHandle);
PLATFORM_API ULONG GetTraceEnableFlags(TRACEHANDLE TraceHandle);
