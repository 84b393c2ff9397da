// Event tracing for WPP providers: provider registration, the sessions that
// enable them (the test controller's and those of XPS_TRACE), and logging.
//
// Two locks: `dispatch` (recursive) is held while control callbacks run and
// while a provider unregisters, so a provider's callback never runs after
// UnregisterTraceGuids returned; `lock` guards the tables and is never held
// while a callback runs. The order is always dispatch, then lock.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "../kernel/utf.h"
#include "evntrace.h"
#include "standin/trace.h"
#include "winbase.h"

namespace {

struct Registration {
  TRACEHANDLE handle;
  GUID control;
  WMIDPREQUEST callback;
  PVOID context;
};

struct Session {
  TRACEHANDLE logger;
  GUID control;
  UCHAR level;
  ULONG flags;
  bool toStderr;  // an XPS_TRACE session; otherwise the controller's, which captures
};

// An entry of XPS_TRACE.
struct EnvironmentEntry {
  bool all;
  GUID control;
  UCHAR level;
  ULONG flags;
};

struct TraceState {
  std::recursive_mutex dispatch;
  std::mutex lock;
  std::vector<Registration> registrations;
  std::vector<Session> sessions;
  std::vector<EnvironmentEntry> environment;
  bool environmentRead = false;
  std::vector<StandinTraceMessage> captured;
  std::function<void(const StandinTraceMessage&)> sink;
  TRACEHANDLE nextHandle = 1;
  int registrationFailuresLeft = 0;
  ULONG registrationFailure = ERROR_SUCCESS;
};

// Never destroyed: providers unregister from library destructors at process
// exit, after static objects are gone.
TraceState& State() {
  static TraceState* state = new TraceState;
  return *state;
}

constexpr TRACEHANDLE kInvalidTraceHandle = ~TRACEHANDLE{0};

// The lock is held by the callers of these lookups.
Session* FindSession(TraceState& state, TRACEHANDLE logger) {
  for (Session& session : state.sessions) {
    if (session.logger == logger) return &session;
  }
  return nullptr;
}
// A setting of the session of a logger handle; 0 with ERROR_INVALID_HANDLE
// when no session has that handle.
template <class T>
T SessionSetting(TRACEHANDLE logger, T Session::*setting) {
  TraceState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  const Session* session = FindSession(state, logger);
  if (session == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return session->*setting;
}
// The session that enables a control GUID: the controller's before one of
// XPS_TRACE.
Session* SessionFor(TraceState& state, REFGUID control) {
  Session* fromEnvironment = nullptr;
  for (Session& session : state.sessions) {
    if (!IsEqualGUID(session.control, control)) continue;
    if (!session.toStderr) return &session;
    fromEnvironment = &session;
  }
  return fromEnvironment;
}
Session* ControllerSession(TraceState& state, REFGUID control) {
  for (Session& session : state.sessions) {
    if (!session.toStderr && IsEqualGUID(session.control, control)) return &session;
  }
  return nullptr;
}

void AppendHex(std::string& out, unsigned long long value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

std::string FormatGuid(REFGUID guid) {
  std::string out = "{";
  AppendHex(out, guid.Data1, 8);
  out += '-';
  AppendHex(out, guid.Data2, 4);
  out += '-';
  AppendHex(out, guid.Data3, 4);
  out += '-';
  for (int i = 0; i < 8; ++i) {
    if (i == 2) out += '-';
    AppendHex(out, guid.Data4[i], 2);
  }
  out += '}';
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
bool ParseGuid(const std::string& text, GUID& guid) {
  static const int kGroups[] = {8, 4, 4, 4, 12};
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  unsigned char bytes[16];
  size_t pos = 1;
  int byte = 0;
  for (int group = 0; group < 5; ++group) {
    if (group > 0 && text[pos++] != '-') return false;
    for (int i = 0; i < kGroups[group]; i += 2, pos += 2) {
      const int high = HexValue(text[pos]);
      const int low = HexValue(text[pos + 1]);
      if (high < 0 || low < 0) return false;
      bytes[byte++] = static_cast<unsigned char>(high * 16 + low);
    }
  }
  guid.Data1 = (static_cast<std::uint32_t>(bytes[0]) << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
  guid.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  guid.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
  return true;
}

// A decimal or 0x-prefixed hexadecimal number up to `limit`.
bool ParseNumber(const std::string& text, unsigned long long limit, unsigned long long& value) {
  if (text.empty()) return false;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const int base = hex ? 16 : 10;
  value = 0;
  for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
    const int digit = HexValue(text[i]);
    if (digit < 0 || digit >= base) return false;
    value = value * base + static_cast<unsigned>(digit);
    if (value > limit) return false;
  }
  return true;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Reads XPS_TRACE into the state, replacing the sessions it opened before;
// the lock is held. Malformed entries are reported on stderr and skipped.
void ReadEnvironment(TraceState& state) {
  state.environmentRead = true;
  state.environment.clear();
  std::erase_if(state.sessions, [](const Session& session) { return session.toStderr; });
  const char* value = std::getenv("XPS_TRACE");
  if (value == nullptr) return;
  for (const std::string& entryText : Split(value, ',')) {
    if (entryText.empty()) continue;
    const std::vector<std::string> fields = Split(entryText, ':');
    EnvironmentEntry entry{false, GUID{}, TRACE_LEVEL_VERBOSE, 0xFFFFFFFFu};
    unsigned long long flags = entry.flags;
    unsigned long long level = entry.level;
    bool valid = fields.size() <= 3;
    if (valid) {
      entry.all = fields[0] == "all";
      valid = entry.all || ParseGuid(fields[0], entry.control);
    }
    if (valid && fields.size() >= 2) valid = ParseNumber(fields[1], 0xFFFFFFFFull, flags);
    if (valid && fields.size() == 3) valid = ParseNumber(fields[2], 0xFF, level);
    if (!valid) {
      std::fprintf(stderr, "XPS_TRACE: ignoring \"%s\"\n", entryText.c_str());
      continue;
    }
    entry.flags = static_cast<ULONG>(flags);
    entry.level = static_cast<UCHAR>(level);
    state.environment.push_back(entry);
  }
}

// Opens an XPS_TRACE session for a registering provider when an entry names
// its GUID (or "all") and none is open yet; the lock is held.
void OpenEnvironmentSession(TraceState& state, REFGUID control) {
  for (const Session& session : state.sessions) {
    if (session.toStderr && IsEqualGUID(session.control, control)) return;
  }
  for (const EnvironmentEntry& entry : state.environment) {
    if (entry.all || IsEqualGUID(entry.control, control)) {
      state.sessions.push_back({state.nextHandle++, control, entry.level, entry.flags, true});
      return;
    }
  }
}

// Calls the callback of each given provider with the request; the dispatch
// lock is held. Returns the last answer, `none` when there is no provider.
ULONG Dispatch(const std::vector<Registration>& targets, WMIDPREQUESTCODE code, TRACEHANDLE logger, ULONG none) {
  ULONG answer = none;
  for (const Registration& target : targets) {
    WNODE_HEADER header{};
    header.BufferSize = sizeof(header);
    header.HistoricalContext = logger;
    header.Guid = target.control;
    ULONG size = sizeof(header);
    answer = target.callback(code, target.context, &size, &header);
  }
  return answer;
}

std::vector<Registration> RegistrationsFor(TraceState& state, REFGUID control) {
  std::vector<Registration> targets;
  for (const Registration& registration : state.registrations) {
    if (IsEqualGUID(registration.control, control)) targets.push_back(registration);
  }
  return targets;
}

// A controller's request: under the dispatch lock, `update` changes the
// sessions under the state lock and gives the logger handle of the control
// GUID's session (0 for none); then every provider registered for the GUID
// gets the request. `none` is the answer when no provider is registered.
template <class Update>
ULONG ControlRequest(REFGUID controlGuid, WMIDPREQUESTCODE code, ULONG none, Update&& update) {
  TraceState& state = State();
  std::lock_guard<std::recursive_mutex> dispatching(state.dispatch);
  std::vector<Registration> targets;
  TRACEHANDLE logger = 0;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    logger = update(state);
    targets = RegistrationsFor(state, controlGuid);
  }
  return Dispatch(targets, code, logger, none);
}

}  // namespace

// As on Windows, a NULL callback, control GUID or handle pointer, or a count
// without registrations, is ERROR_INVALID_PARAMETER; the MOF arguments are
// accepted and ignored.
ULONG RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext, LPCGUID ControlGuid, ULONG GuidCount,
                          PTRACE_GUID_REGISTRATION TraceGuidReg, LPCWSTR MofImagePath, LPCWSTR MofResourceName,
                          PTRACEHANDLE RegistrationHandle) {
  if (RegistrationHandle != nullptr) *RegistrationHandle = 0;
  if (RequestAddress == nullptr || ControlGuid == nullptr || RegistrationHandle == nullptr ||
      (GuidCount > 0 && TraceGuidReg == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  TraceState& state = State();
  try {
    std::lock_guard<std::recursive_mutex> dispatching(state.dispatch);
    TRACEHANDLE handle = 0;
    TRACEHANDLE logger = 0;
    {
      std::lock_guard<std::mutex> guard(state.lock);
      if (state.registrationFailuresLeft > 0) {
        --state.registrationFailuresLeft;
        return state.registrationFailure;
      }
      if (!state.environmentRead) ReadEnvironment(state);
      OpenEnvironmentSession(state, *ControlGuid);
      handle = state.nextHandle++;
      state.registrations.push_back({handle, *ControlGuid, RequestAddress, RequestContext});
      if (const Session* session = SessionFor(state, *ControlGuid)) logger = session->logger;
    }
    for (ULONG i = 0; i < GuidCount; ++i) TraceGuidReg[i].RegHandle = reinterpret_cast<HANDLE>(handle);
    *RegistrationHandle = handle;
    if (logger != 0) {
      Dispatch({{handle, *ControlGuid, RequestAddress, RequestContext}}, WMI_ENABLE_EVENTS, logger, ERROR_SUCCESS);
    }
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

ULONG UnregisterTraceGuids(TRACEHANDLE RegistrationHandle) {
  TraceState& state = State();
  std::lock_guard<std::recursive_mutex> dispatching(state.dispatch);
  std::lock_guard<std::mutex> guard(state.lock);
  const auto removed = std::erase_if(state.registrations, [&](const Registration& registration) {
    return registration.handle == RegistrationHandle;
  });
  return removed == 0 ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
}

// The stand-in records a message's header and, where its first argument is
// UTF-16 text ended by a NUL, that text; other arguments are not read.
ULONG StandinTraceMessageData(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid, USHORT MessageNumber,
                              const void* Data, size_t Size) {
  TraceState& state = State();
  std::u16string text;
  const auto* units = static_cast<const char16_t*>(Data);
  if (Data != nullptr && Size >= 2 && Size % 2 == 0 && units[Size / 2 - 1] == u'\0') {
    try {
      text.assign(units, Size / 2 - 1);
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  std::string line;
  std::function<void(const StandinTraceMessage&)> sink;
  StandinTraceMessage message;
  try {
    std::lock_guard<std::mutex> guard(state.lock);
    const Session* session = FindSession(state, LoggerHandle);
    if (session == nullptr) return ERROR_INVALID_HANDLE;
    const GUID messageGuid = MessageGuid == nullptr ? GUID{} : *MessageGuid;
    if (!session->toStderr) {
      message = {LoggerHandle, MessageFlags, messageGuid, MessageNumber, std::move(text)};
      if (!state.sink) {
        state.captured.push_back(std::move(message));
        return ERROR_SUCCESS;
      }
      sink = state.sink;
    } else {
      line = "trace " + FormatGuid(session->control) + " message " + FormatGuid(messageGuid) + " #" +
             std::to_string(MessageNumber) + " flags 0x";
      AppendHex(line, MessageFlags, 8);
      if (!text.empty()) {
        line += ": ";
        line += kernel::Utf16ToUtf8(text);
      }
      line += '\n';
    }
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (sink) {
    sink(message);
    return ERROR_SUCCESS;
  }
  std::fputs(line.c_str(), stderr);
  return ERROR_SUCCESS;
}

TRACEHANDLE GetTraceLoggerHandle(PVOID Buffer) {
  if (Buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kInvalidTraceHandle;
  }
  return static_cast<const WNODE_HEADER*>(Buffer)->HistoricalContext;
}

UCHAR GetTraceEnableLevel(TRACEHANDLE TraceHandle) { return SessionSetting(TraceHandle, &Session::level); }

ULONG GetTraceEnableFlags(TRACEHANDLE TraceHandle) { return SessionSetting(TraceHandle, &Session::flags); }

ULONG StandinTraceEnable(REFGUID controlGuid, UCHAR level, ULONG flags) {
  return ControlRequest(controlGuid, WMI_ENABLE_EVENTS, ERROR_SUCCESS, [&](TraceState& state) {
    Session* session = ControllerSession(state, controlGuid);
    if (session == nullptr) {
      state.sessions.push_back({state.nextHandle++, controlGuid, level, flags, false});
      session = &state.sessions.back();
    }
    session->level = level;
    session->flags = flags;
    return session->logger;
  });
}

ULONG StandinTraceDisable(REFGUID controlGuid) {
  return ControlRequest(controlGuid, WMI_DISABLE_EVENTS, ERROR_SUCCESS, [&](TraceState& state) {
    TRACEHANDLE logger = 0;
    if (const Session* session = ControllerSession(state, controlGuid)) logger = session->logger;
    std::erase_if(state.sessions, [&](const Session& session) { return session.logger == logger; });
    return logger;
  });
}

ULONG StandinTraceSendRequest(REFGUID controlGuid, WMIDPREQUESTCODE code) {
  return ControlRequest(controlGuid, code, ERROR_NOT_FOUND, [&](TraceState& state) {
    const Session* session = ControllerSession(state, controlGuid);
    return session == nullptr ? TRACEHANDLE{0} : session->logger;
  });
}

TRACEHANDLE StandinTraceLogger(REFGUID controlGuid) {
  TraceState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  const Session* session = ControllerSession(state, controlGuid);
  return session == nullptr ? 0 : session->logger;
}

int StandinTraceRegistrationCount(REFGUID controlGuid) {
  TraceState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  int count = 0;
  for (const Registration& registration : state.registrations) {
    if (IsEqualGUID(registration.control, controlGuid)) ++count;
  }
  return count;
}

void StandinTraceSetSink(std::function<void(const StandinTraceMessage&)> sink) {
  TraceState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.sink = std::move(sink);
}

std::vector<StandinTraceMessage> StandinTraceTakeMessages() {
  TraceState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return std::exchange(state.captured, {});
}

void StandinTraceFailRegistrations(int count, ULONG error) {
  TraceState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.registrationFailuresLeft = count < 0 ? 0 : count;
  state.registrationFailure = error;
}

void StandinTraceReset() {
  TraceState& state = State();
  std::lock_guard<std::recursive_mutex> dispatching(state.dispatch);
  std::vector<GUID> enabled;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    for (const Session& session : state.sessions) {
      if (!session.toStderr) enabled.push_back(session.control);
    }
  }
  for (const GUID& control : enabled) StandinTraceDisable(control);
  std::lock_guard<std::mutex> guard(state.lock);
  state.captured.clear();
  state.sink = nullptr;
  state.registrationFailuresLeft = 0;
}

void StandinTraceReadEnvironment() {
  TraceState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  ReadEnvironment(state);
}
