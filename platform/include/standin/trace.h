// The test controller of event tracing: enables providers by control GUID,
// sends them control requests and captures what they log. A session the
// controller opens captures messages into a list the test takes; sessions
// from XPS_TRACE (see evntrace.h) write to stderr instead.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "../evntrace.h"

// One message logged to a controller session.
struct StandinTraceMessage {
  TRACEHANDLE logger;
  ULONG flags;
  GUID messageGuid;  // zero when the message carried none
  USHORT number;
  // The message's first argument when it is UTF-16 text ended by a NUL (the
  // filters' readable messages), without the NUL; empty otherwise.
  std::u16string text;
};

// Enables the control GUID with a level and flags, now and for providers that
// register later (their callback runs inside RegisterTraceGuidsW). Enabling
// again changes the level and flags and keeps the session. Returns the answer
// of the last registered provider's callback, ERROR_SUCCESS when none is
// registered.
PLATFORM_API ULONG StandinTraceEnable(REFGUID controlGuid, UCHAR level, ULONG flags);
// Ends the controller's session for the GUID and sends WMI_DISABLE_EVENTS to
// its providers; the answer as for StandinTraceEnable.
PLATFORM_API ULONG StandinTraceDisable(REFGUID controlGuid);
// Sends any request code to the providers of the GUID, with a buffer naming
// the controller's session for it (logger handle 0 when not enabled), and
// returns the last provider's answer; ERROR_NOT_FOUND when none is
// registered. The session's state does not change.
PLATFORM_API ULONG StandinTraceSendRequest(REFGUID controlGuid, WMIDPREQUESTCODE code);
// The logger handle of the controller's session for the GUID, 0 if none.
PLATFORM_API TRACEHANDLE StandinTraceLogger(REFGUID controlGuid);
// Providers registered for the GUID and not unregistered.
PLATFORM_API int StandinTraceRegistrationCount(REFGUID controlGuid);
// Hands every message logged to a controller session to `sink`, on the
// logging thread and outside the stand-in's locks, instead of keeping it for
// StandinTraceTakeMessages; an empty function restores the list. The sink
// must not throw.
PLATFORM_API void StandinTraceSetSink(std::function<void(const StandinTraceMessage&)> sink);
// Returns the captured messages in logging order and clears the list.
PLATFORM_API std::vector<StandinTraceMessage> StandinTraceTakeMessages();
// Makes the next `count` RegisterTraceGuidsW calls fail with `error`.
PLATFORM_API void StandinTraceFailRegistrations(int count, ULONG error);
// Ends every controller session (sending WMI_DISABLE_EVENTS), clears the
// captured messages and the sink, and disarms injected failures.
PLATFORM_API void StandinTraceReset();
// Reads XPS_TRACE again, replacing the sessions it opened before; providers
// already registered are not called.
PLATFORM_API void StandinTraceReadEnvironment();
