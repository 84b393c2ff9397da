// Concurrency of the COM and tracing stand-ins; also run under ThreadSanitizer.
#include <gtest/gtest.h>
#include <evntrace.h>
#include <standin/trace.h>
#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Clones share their bytes: writers on several clones and reference counting
// from several threads leave every byte written and nothing leaked.
TEST(StreamThreads, ClonesWriteConcurrently) {
  IStream* stream = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  constexpr int kThreads = 4;
  constexpr ULONG kBytesEach = 4096;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    IStream* clone = nullptr;
    ASSERT_EQ(stream->Clone(&clone), S_OK);
    threads.emplace_back([clone, t] {
      LARGE_INTEGER offset;
      offset.QuadPart = static_cast<LONGLONG>(t) * kBytesEach;
      EXPECT_EQ(clone->Seek(offset, STREAM_SEEK_SET, nullptr), S_OK);
      const BYTE value = static_cast<BYTE>('a' + t);
      for (ULONG i = 0; i < kBytesEach; ++i) {
        clone->AddRef();
        EXPECT_EQ(clone->Write(&value, 1, nullptr), S_OK);
        clone->Release();
      }
      clone->Release();
    });
  }
  for (std::thread& thread : threads) thread.join();
  STATSTG stat{};
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  ASSERT_EQ(stat.cbSize.QuadPart, kThreads * kBytesEach);
  std::vector<BYTE> bytes(kThreads * kBytesEach);
  ULONG read = 0;
  ASSERT_EQ(stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read), S_OK);
  for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 'a' + i / kBytesEach) << "byte " << i;
  EXPECT_EQ(stream->Release(), 0u);
}

DEFINE_GUID_CONSTANT(kControl, 0x7B2C3D4E, 0x5F60, 0x4172, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9, 0x0A);

struct Provider {
  std::atomic<bool> registered{false};
  std::atomic<int> callsWhileUnregistered{0};
  static ULONG Callback(WMIDPREQUESTCODE, PVOID context, ULONG*, PVOID) {
    auto* self = static_cast<Provider*>(context);
    if (!self->registered.load()) ++self->callsWhileUnregistered;
    return ERROR_SUCCESS;
  }
};

// A controller enabling and disabling while a provider registers and
// unregisters on another thread never calls the provider outside its
// registration.
TEST(TraceThreads, NoCallbackAfterUnregister) {
  StandinTraceReset();
  Provider provider;
  std::atomic<bool> stop{false};
  std::thread controller([&] {
    while (!stop.load()) {
      StandinTraceEnable(kControl, TRACE_LEVEL_VERBOSE, 0x4);
      StandinTraceSendRequest(kControl, WMI_ENABLE_COLLECTION);
      StandinTraceDisable(kControl);
    }
  });
  for (int i = 0; i < 500; ++i) {
    TRACE_GUID_REGISTRATION registration = {&kControl, nullptr};
    TRACEHANDLE handle = 0;
    provider.registered.store(true);
    ASSERT_EQ(RegisterTraceGuidsW(&Provider::Callback, &provider, &kControl, 1, &registration, nullptr, nullptr,
                                  &handle),
              ERROR_SUCCESS);
    ASSERT_EQ(UnregisterTraceGuids(handle), ERROR_SUCCESS);
    provider.registered.store(false);
  }
  stop.store(true);
  controller.join();
  EXPECT_EQ(provider.callsWhileUnregistered.load(), 0);
  StandinTraceReset();
}

}  // namespace
