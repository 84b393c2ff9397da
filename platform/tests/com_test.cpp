#include <gtest/gtest.h>
#include <windows.h>
#include <standin/com.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

namespace {

// Runs fn on a new thread, so it starts outside any apartment.
template <class Fn>
void OnNewThread(Fn fn) {
  std::thread thread(fn);
  thread.join();
}

enum class Op { Sta, Mta, Uninit };

struct ApartmentStep {
  Op op;
  HRESULT expected;  // ignored for Uninit
  StandinApartmentKind kind;
  int depth;
};

struct ApartmentCase {
  const char* name;
  std::vector<ApartmentStep> steps;
};

TEST(Apartment, CallSequencesOnOneThread) {
  using K = StandinApartmentKind;
  const ApartmentCase cases[] = {
      {"first call enters", {{Op::Sta, S_OK, K::SingleThreaded, 1}}},
      {"nested same model counts",
       {{Op::Sta, S_OK, K::SingleThreaded, 1},
        {Op::Sta, S_FALSE, K::SingleThreaded, 2},
        {Op::Uninit, 0, K::SingleThreaded, 1},
        {Op::Uninit, 0, K::None, 0}}},
      {"other model refused and not counted",
       {{Op::Mta, S_OK, K::MultiThreaded, 1},
        {Op::Sta, RPC_E_CHANGED_MODE, K::MultiThreaded, 1},
        {Op::Uninit, 0, K::None, 0}}},
      {"sta then mta refused", {{Op::Sta, S_OK, K::SingleThreaded, 1}, {Op::Mta, RPC_E_CHANGED_MODE, K::SingleThreaded, 1}}},
      {"unbalanced uninit ignored", {{Op::Uninit, 0, K::None, 0}, {Op::Mta, S_OK, K::MultiThreaded, 1}}},
      {"model may change after leaving",
       {{Op::Sta, S_OK, K::SingleThreaded, 1}, {Op::Uninit, 0, K::None, 0}, {Op::Mta, S_OK, K::MultiThreaded, 1}}},
  };
  for (const ApartmentCase& c : cases) {
    OnNewThread([&] {
      for (size_t i = 0; i < c.steps.size(); ++i) {
        const ApartmentStep& step = c.steps[i];
        SCOPED_TRACE(testing::Message() << c.name << ", step " << i);
        switch (step.op) {
          case Op::Sta: EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), step.expected); break;
          case Op::Mta: EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), step.expected); break;
          case Op::Uninit: CoUninitialize(); break;
        }
        const StandinApartmentState state = StandinCurrentApartment();
        EXPECT_EQ(state.kind, step.kind);
        EXPECT_EQ(state.depth, step.depth);
      }
      while (StandinCurrentApartment().depth > 0) CoUninitialize();
    });
  }
}

TEST(Apartment, StateIsPerThread) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  OnNewThread([] {
    EXPECT_EQ(StandinCurrentApartment().kind, StandinApartmentKind::None);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
  });
  EXPECT_EQ(StandinCurrentApartment().kind, StandinApartmentKind::MultiThreaded);
  CoUninitialize();
  EXPECT_EQ(StandinCurrentApartment().depth, 0);
}

TEST(Apartment, ReservedPointerRejected) {
  int reserved = 0;
  EXPECT_EQ(CoInitializeEx(&reserved, COINIT_APARTMENTTHREADED), E_INVALIDARG);
  EXPECT_EQ(StandinCurrentApartment().depth, 0);
}

// A minimal registered class that counts its live objects.
DEFINE_GUID_CONSTANT(CLSID_TestThing, 0x1D2C3B4A, 0x5E6F, 0x4A1B, 0x8C, 0x9D, 0x0E, 0x1F, 0x2A, 0x3B, 0x4C, 0x5D);
DEFINE_GUID_CONSTANT(CLSID_TestFailing, 0x1D2C3B4A, 0x5E6F, 0x4A1B, 0x8C, 0x9D, 0x0E, 0x1F, 0x2A, 0x3B, 0x4C, 0x5E);
DEFINE_GUID_CONSTANT(CLSID_Unregistered, 0x1D2C3B4A, 0x5E6F, 0x4A1B, 0x8C, 0x9D, 0x0E, 0x1F, 0x2A, 0x3B, 0x4C, 0x5F);

std::atomic<int> liveThings{0};

class Thing final : public IUnknown {
 public:
  Thing() { ++liveThings; }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
    *ppv = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  ~Thing() { --liveThings; }
  std::atomic<ULONG> refs_{1};
};

HRESULT CreateThing(REFIID riid, void** ppv) {
  Thing* thing = new Thing;
  const HRESULT hr = thing->QueryInterface(riid, ppv);
  thing->Release();
  return hr;
}

HRESULT CreateFailing(REFIID, void** ppv) {
  *ppv = reinterpret_cast<void*>(0x1);  // junk the stand-in must not hand out
  return E_OUTOFMEMORY;
}

class Registry : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PlatformRegisterClass(CLSID_TestThing, &CreateThing), S_OK);
    ASSERT_EQ(PlatformRegisterClass(CLSID_TestFailing, &CreateFailing), S_OK);
  }
  void TearDown() override {
    EXPECT_EQ(PlatformRegisterClass(CLSID_TestThing, nullptr), S_FALSE);
    EXPECT_EQ(PlatformRegisterClass(CLSID_TestFailing, nullptr), S_FALSE);
    EXPECT_EQ(liveThings.load(), 0);
  }
};

TEST_F(Registry, CoCreateInstanceTable) {
  IStream* outer = nullptr;  // any non-null controlling unknown
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &outer), S_OK);
  struct Case {
    const char* name;
    const CLSID* clsid;
    IUnknown* outer;
    DWORD context;
    const IID* iid;
    HRESULT expected;
  };
  const Case cases[] = {
      {"registered", &CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, &IID_IUnknown, S_OK},
      {"any context with inproc", &CLSID_TestThing, nullptr, CLSCTX_ALL, &IID_IUnknown, S_OK},
      {"unknown class", &CLSID_Unregistered, nullptr, CLSCTX_INPROC_SERVER, &IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"local server only", &CLSID_TestThing, nullptr, CLSCTX_LOCAL_SERVER, &IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"aggregation", &CLSID_TestThing, outer, CLSCTX_INPROC_SERVER, &IID_IUnknown, CLASS_E_NOAGGREGATION},
      {"interface not offered", &CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, &IID_IStream, E_NOINTERFACE},
      {"factory failure", &CLSID_TestFailing, nullptr, CLSCTX_INPROC_SERVER, &IID_IUnknown, E_OUTOFMEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* object = reinterpret_cast<void*>(0xDEAD);
    EXPECT_EQ(CoCreateInstance(*c.clsid, c.outer, c.context, *c.iid, &object), c.expected);
    if (SUCCEEDED(c.expected)) {
      ASSERT_NE(object, nullptr);
      EXPECT_EQ(liveThings.load(), 1);
      EXPECT_EQ(static_cast<IUnknown*>(object)->Release(), 0u);
    } else {
      EXPECT_EQ(object, nullptr);
    }
    EXPECT_EQ(liveThings.load(), 0);
  }
  EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);
  outer->Release();
}

TEST_F(Registry, RegistrationReplacesAndRemoves) {
  EXPECT_EQ(PlatformRegisterClass(CLSID_TestFailing, &CreateThing), S_FALSE);
  void* object = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestFailing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), S_OK);
  static_cast<IUnknown*>(object)->Release();
  EXPECT_EQ(PlatformRegisterClass(CLSID_Unregistered, nullptr), S_FALSE);
}

TEST_F(Registry, CreatesWithoutApartment) {
  // Deliberately lenient: Windows answers CO_E_NOTINITIALIZED here.
  OnNewThread([] {
    IUnknown* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              S_OK);
    if (object != nullptr) object->Release();
  });
}

TEST(TaskMemory, AllocReallocFree) {
  auto* block = static_cast<char*>(CoTaskMemAlloc(0));
  ASSERT_NE(block, nullptr);
  block = static_cast<char*>(CoTaskMemRealloc(block, 64));
  ASSERT_NE(block, nullptr);
  std::memset(block, 'x', 64);
  block = static_cast<char*>(CoTaskMemRealloc(block, 128));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[63], 'x');
  EXPECT_EQ(CoTaskMemRealloc(block, 0), nullptr);  // frees
  void* fresh = CoTaskMemRealloc(nullptr, 16);
  EXPECT_NE(fresh, nullptr);
  CoTaskMemFree(fresh);
  CoTaskMemFree(nullptr);
}

TEST(FileTime, IsUtcTicksSince1601) {
  const ULONGLONG before = (static_cast<ULONGLONG>(std::time(nullptr)) + 11644473600ULL) * 10000000ULL;
  FILETIME now{};
  ASSERT_EQ(CoFileTimeNow(&now), S_OK);
  const ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  EXPECT_GE(ticks, before);
  EXPECT_LT(ticks, before + 5 * 10000000ULL);
  EXPECT_EQ(CoFileTimeNow(nullptr), E_INVALIDARG);
}

TEST(Guid, RandomVersion4) {
  GUID a{}, b{};
  ASSERT_EQ(CoCreateGuid(&a), S_OK);
  ASSERT_EQ(CoCreateGuid(&b), S_OK);
  EXPECT_FALSE(IsEqualGUID(a, b));
  for (const GUID& g : {a, b}) {
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
  }
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

}  // namespace
