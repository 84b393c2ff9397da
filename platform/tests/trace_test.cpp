#include <gtest/gtest.h>
#include <evntrace.h>
#include <standin/trace.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

DEFINE_GUID_CONSTANT(kControl, 0x6A1B2C3D, 0x4E5F, 0x4061, 0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9);
DEFINE_GUID_CONSTANT(kOtherControl, 0x6A1B2C3D, 0x4E5F, 0x4061, 0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xFA);
DEFINE_GUID_CONSTANT(kMessageGuid, 0x0F1E2D3C, 0x4B5A, 0x6978, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0);
constexpr ULONG kFlags43 = TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_SYSTEMINFO;

// A recording provider: each callback appends what it was asked and what the
// session reported, and answers what the test says.
struct Provider {
  struct Call {
    WMIDPREQUESTCODE code;
    TRACEHANDLE logger;
    UCHAR level;
    ULONG flags;
    bool insideRegistration;
  };
  std::vector<Call> calls;
  ULONG answer = ERROR_SUCCESS;
  bool registering = false;
  TRACEHANDLE registration = 0;

  static ULONG Callback(WMIDPREQUESTCODE code, PVOID context, ULONG* bufferSize, PVOID buffer) {
    auto* self = static_cast<Provider*>(context);
    EXPECT_NE(bufferSize, nullptr);
    const TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
    self->calls.push_back({code, logger, GetTraceEnableLevel(logger), GetTraceEnableFlags(logger), self->registering});
    return self->answer;
  }

  ULONG Register(REFGUID control) {
    TRACE_GUID_REGISTRATION guidRegistration = {&control, nullptr};
    registering = true;
    const ULONG result =
        RegisterTraceGuidsW(&Callback, this, &control, 1, &guidRegistration, nullptr, nullptr, &registration);
    registering = false;
    if (result == ERROR_SUCCESS) {
      EXPECT_NE(registration, 0u);
      EXPECT_EQ(guidRegistration.RegHandle, reinterpret_cast<HANDLE>(registration));
    }
    return result;
  }
  void Unregister() {
    if (registration != 0) {
      EXPECT_EQ(UnregisterTraceGuids(registration), ERROR_SUCCESS);
    }
    registration = 0;
  }
};

class Tracing : public testing::Test {
 protected:
  void SetUp() override { StandinTraceReset(); }
  void TearDown() override {
    provider_.Unregister();
    StandinTraceReset();
  }
  Provider provider_;
};

TEST_F(Tracing, EnabledBeforeRegistrationCallsBackInsideIt) {
  ASSERT_EQ(StandinTraceEnable(kControl, TRACE_LEVEL_INFORMATION, 0x4), ERROR_SUCCESS);  // no provider yet
  const TRACEHANDLE logger = StandinTraceLogger(kControl);
  ASSERT_NE(logger, 0u);
  ASSERT_EQ(provider_.Register(kControl), ERROR_SUCCESS);
  ASSERT_EQ(provider_.calls.size(), 1u);
  const Provider::Call& call = provider_.calls[0];
  EXPECT_EQ(call.code, WMI_ENABLE_EVENTS);
  EXPECT_TRUE(call.insideRegistration);
  EXPECT_EQ(call.logger, logger);
  EXPECT_EQ(call.level, TRACE_LEVEL_INFORMATION);
  EXPECT_EQ(call.flags, 0x4u);
  EXPECT_EQ(StandinTraceRegistrationCount(kControl), 1);
}

TEST_F(Tracing, ControlRequestsReachTheProvider) {
  ASSERT_EQ(provider_.Register(kControl), ERROR_SUCCESS);
  EXPECT_TRUE(provider_.calls.empty());  // nothing enables it yet
  struct Step {
    const char* name;
    int action;  // 0 enable, 1 disable, 2 send the code
    WMIDPREQUESTCODE code;
    ULONG answer;
    UCHAR level;     // what the provider read
    ULONG flags;
    bool hasLogger;
  };
  const Step steps[] = {
      {"enable", 0, WMI_ENABLE_EVENTS, ERROR_SUCCESS, 5, 0x6, true},
      {"enable again with new flags", 0, WMI_ENABLE_EVENTS, ERROR_SUCCESS, 5, 0x4, true},
      {"other request", 2, WMI_ENABLE_COLLECTION, ERROR_INVALID_PARAMETER, 5, 0x4, true},
      {"disable", 1, WMI_DISABLE_EVENTS, ERROR_SUCCESS, 0, 0, false},
      {"other request when disabled", 2, WMI_EXECUTE_METHOD, ERROR_INVALID_PARAMETER, 0, 0, false},
  };
  TRACEHANDLE firstLogger = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    provider_.calls.clear();
    provider_.answer = step.answer;
    ULONG answer = 0;
    switch (step.action) {
      case 0: answer = StandinTraceEnable(kControl, step.level, step.flags); break;
      case 1: answer = StandinTraceDisable(kControl); break;
      default: answer = StandinTraceSendRequest(kControl, step.code); break;
    }
    EXPECT_EQ(answer, step.answer);  // the callback's answer comes back
    ASSERT_EQ(provider_.calls.size(), 1u);
    const Provider::Call& call = provider_.calls[0];
    EXPECT_EQ(call.code, step.code);
    EXPECT_EQ(call.level, step.level);
    EXPECT_EQ(call.flags, step.flags);
    if (step.action == 1) {
      EXPECT_EQ(call.logger, firstLogger);  // the session that ends
    } else {
      EXPECT_EQ(call.logger != 0, step.hasLogger);
    }
    if (firstLogger == 0) firstLogger = call.logger;
    if (step.action == 0) {
      EXPECT_EQ(call.logger, firstLogger);  // enabling again keeps the session
    }
  }
  EXPECT_EQ(StandinTraceSendRequest(kOtherControl, WMI_ENABLE_EVENTS), ERROR_NOT_FOUND);
}

TEST_F(Tracing, MessagesAreCapturedForLiveSessionsOnly) {
  ASSERT_EQ(StandinTraceEnable(kControl, TRACE_LEVEL_VERBOSE, 0x4), ERROR_SUCCESS);
  const TRACEHANDLE logger = StandinTraceLogger(kControl);
  EXPECT_EQ(TraceMessage(logger, kFlags43, &kMessageGuid, 10, static_cast<void*>(nullptr), size_t{0}), ERROR_SUCCESS);
  int value = 7;
  EXPECT_EQ(TraceMessage(logger, TRACE_MESSAGE_SEQUENCE, nullptr, 11, &value, sizeof(value), static_cast<void*>(nullptr),
                         size_t{0}),
            ERROR_SUCCESS);
  EXPECT_EQ(TraceMessage(logger + 1000, kFlags43, &kMessageGuid, 12, static_cast<void*>(nullptr), size_t{0}),
            ERROR_INVALID_HANDLE);
  std::vector<StandinTraceMessage> messages = StandinTraceTakeMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].logger, logger);
  EXPECT_EQ(messages[0].flags, 43u);
  EXPECT_TRUE(IsEqualGUID(messages[0].messageGuid, kMessageGuid));
  EXPECT_EQ(messages[0].number, 10);
  EXPECT_TRUE(IsEqualGUID(messages[1].messageGuid, GUID{}));
  EXPECT_EQ(messages[1].number, 11);
  EXPECT_TRUE(StandinTraceTakeMessages().empty());  // taking clears

  StandinTraceDisable(kControl);
  EXPECT_EQ(TraceMessage(logger, kFlags43, &kMessageGuid, 10, static_cast<void*>(nullptr), size_t{0}),
            ERROR_INVALID_HANDLE);
  EXPECT_TRUE(StandinTraceTakeMessages().empty());
}

TEST_F(Tracing, UnregisteredProviderIsNeverCalled) {
  ASSERT_EQ(provider_.Register(kControl), ERROR_SUCCESS);
  const TRACEHANDLE handle = provider_.registration;
  provider_.Unregister();
  EXPECT_EQ(StandinTraceRegistrationCount(kControl), 0);
  StandinTraceEnable(kControl, 5, 0x4);
  EXPECT_TRUE(provider_.calls.empty());
  EXPECT_EQ(UnregisterTraceGuids(handle), ERROR_INVALID_HANDLE);
}

TEST_F(Tracing, RegistrationArguments) {
  TRACE_GUID_REGISTRATION guidRegistration = {&kControl, nullptr};
  TRACEHANDLE handle = 0xBAD;
  struct Case {
    const char* name;
    WMIDPREQUEST callback;
    LPCGUID control;
    ULONG count;
    PTRACE_GUID_REGISTRATION registrations;
    PTRACEHANDLE handle;
  };
  const Case cases[] = {
      {"no callback", nullptr, &kControl, 1, &guidRegistration, &handle},
      {"no control GUID", &Provider::Callback, nullptr, 1, &guidRegistration, &handle},
      {"count without registrations", &Provider::Callback, &kControl, 1, nullptr, &handle},
      {"no handle", &Provider::Callback, &kControl, 1, &guidRegistration, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RegisterTraceGuidsW(c.callback, &provider_, c.control, c.count, c.registrations, nullptr, nullptr,
                                  c.handle),
              ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(StandinTraceRegistrationCount(kControl), 0);

  StandinTraceFailRegistrations(1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(provider_.Register(kControl), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(provider_.registration, 0u);
  EXPECT_EQ(provider_.Register(kControl), ERROR_SUCCESS);  // one failure only

  SetLastError(0);
  EXPECT_EQ(GetTraceLoggerHandle(nullptr), ~TRACEHANDLE{0});
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetTraceEnableLevel(0x7FFFFFFF), 0);
  EXPECT_EQ(GetTraceEnableFlags(0x7FFFFFFF), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// XPS_TRACE sessions write to stderr and capture nothing.
TEST_F(Tracing, EnvironmentSessionsWriteToStderr) {
  struct Case {
    const char* value;
    bool enabled;
    UCHAR level;
    ULONG flags;
  };
  const Case cases[] = {
      {"{6A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}:0x4:3", true, 3, 0x4},
      {"junk,{6a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9}", true, 5, 0xFFFFFFFF},
      {"all:12", true, 5, 12},
      {"{6A1B2C3D-4E5F-4061-8293-A4B5C6D7E8FA}", false, 0, 0},  // another provider
      {"{6A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}:0x1G", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("XPS_TRACE", c.value, 1);
    testing::internal::CaptureStderr();
    StandinTraceReadEnvironment();
    Provider provider;
    ASSERT_EQ(provider.Register(kControl), ERROR_SUCCESS);
    if (c.enabled) {
      ASSERT_EQ(provider.calls.size(), 1u);
      EXPECT_EQ(provider.calls[0].level, c.level);
      EXPECT_EQ(provider.calls[0].flags, c.flags);
      EXPECT_EQ(TraceMessage(provider.calls[0].logger, kFlags43, &kMessageGuid, 10, static_cast<void*>(nullptr),
                             size_t{0}),
                ERROR_SUCCESS);
    } else {
      EXPECT_TRUE(provider.calls.empty());
    }
    provider.Unregister();
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written.find("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0} #10") != std::string::npos, c.enabled) << written;
    EXPECT_TRUE(StandinTraceTakeMessages().empty());
  }
  unsetenv("XPS_TRACE");
  StandinTraceReadEnvironment();
}

}  // namespace
