// The IStream and ISequentialStream views of a pipeline read stream.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pipeline/observe.h>
#include <pipeline/parts.h>
#include <pipeline/testing.h>

#include <testsupport/quiet_content_handler.h>
#include "fw/stream_adapters.h"
#include "support/print_stream_fakes.h"

using namespace testsupport;

namespace {

using fwtest::FakeReadStream;

CComPtr<IStream> Adapter(IPrintReadStream* stream) {
  CComPtr<IStream> adapter;
  EXPECT_EQ(CReadStreamAdapter::Create(stream, &adapter), S_OK);
  return adapter;
}

TEST(ReadStreamAdapter, StatMeasuresOnceAndRestoresThePosition) {
  auto stream = FakeReadStream::Make(std::string(1000, 'x'));
  stream->position = 10;
  CComPtr<IStream> adapter = Adapter(stream);

  for (int call = 0; call < 2; ++call) {
    STATSTG stat;
    ASSERT_EQ(adapter->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.cbSize.QuadPart, 1000u) << call;
    EXPECT_EQ(stream->position, 10u) << call;
  }
  // Only the first call seeks: current, end, back to the saved position.
  EXPECT_EQ(stream->seeks, (std::vector<DWORD>{STREAM_SEEK_CUR, STREAM_SEEK_END, STREAM_SEEK_SET}));

  // An empty stream is measured again every time: 0 means "not known".
  auto empty = FakeReadStream::Make("");
  CComPtr<IStream> emptyAdapter = Adapter(empty);
  STATSTG stat;
  ASSERT_EQ(emptyAdapter->Stat(&stat, STATFLAG_NONAME), S_OK);
  ASSERT_EQ(emptyAdapter->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, 0u);
  EXPECT_EQ(empty->seeks.size(), 6u);
}

TEST(ReadStreamAdapter, StatFillsTheRecordAndNamesOnlyByDefault) {
  struct Row {
    DWORD flag;
    const WCHAR* name;
  };
  const Row rows[] = {
      {STATFLAG_DEFAULT, u"PrintReadStream"},
      {STATFLAG_NONAME, nullptr},
      {STATFLAG_NOOPEN, nullptr},
  };
  auto stream = FakeReadStream::Make("abc");
  CComPtr<IStream> adapter = Adapter(stream);
  for (const Row& row : rows) {
    STATSTG stat;
    std::memset(&stat, 0xA5, sizeof(stat));
    ASSERT_EQ(adapter->Stat(&stat, row.flag), S_OK) << row.flag;
    if (row.name == nullptr) {
      EXPECT_EQ(stat.pwcsName, nullptr) << row.flag;
    } else {
      ASSERT_NE(stat.pwcsName, nullptr);
      EXPECT_EQ(std::u16string(stat.pwcsName), row.name);
      CoTaskMemFree(stat.pwcsName);
    }
    EXPECT_EQ(stat.type, static_cast<DWORD>(STGTY_STREAM));
    EXPECT_EQ(stat.cbSize.QuadPart, 3u);
    EXPECT_EQ(stat.grfMode, 0x20u);
    EXPECT_EQ(stat.grfLocksSupported, 1u);
    EXPECT_TRUE(IsEqualCLSID(stat.clsid, CLSID{}));
    EXPECT_EQ(stat.grfStateBits, 0u);
  }
  EXPECT_EQ(adapter->Stat(nullptr, STATFLAG_NONAME), E_POINTER);
}

TEST(ReadStreamAdapter, StatReturnsTheFirstFailingSeekAndCachesNothing) {
  const HRESULT failure = static_cast<HRESULT>(0x80070026u);
  for (int failingCall = 0; failingCall < 3; ++failingCall) {
    auto stream = FakeReadStream::Make("abcd");
    CComPtr<IStream> adapter = Adapter(stream);
    stream->seekFailure = failure;
    stream->seekFailureAfter = failingCall;
    STATSTG stat;
    EXPECT_EQ(adapter->Stat(&stat, STATFLAG_DEFAULT), failure) << failingCall;
    EXPECT_EQ(stat.pwcsName, nullptr) << failingCall;
    EXPECT_EQ(stream->seeks.size(), static_cast<size_t>(failingCall + 1));

    stream->seekFailure = S_OK;
    ASSERT_EQ(adapter->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.cbSize.QuadPart, 4u);
    EXPECT_EQ(stream->seeks.size(), static_cast<size_t>(failingCall + 4)) << "measured again";
  }
}

TEST(ReadStreamAdapter, ReadAndSeek) {
  auto stream = FakeReadStream::Make("0123456789");
  CComPtr<IStream> adapter = Adapter(stream);
  char buffer[16] = {};
  ULONG read = 77;

  EXPECT_EQ(adapter->Read(buffer, 4, nullptr), E_POINTER);
  EXPECT_EQ(adapter->Read(nullptr, 4, &read), E_POINTER);
  // A count of 0 reads nothing and says so.
  EXPECT_EQ(adapter->Read(buffer, 0, &read), S_OK);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(stream->reads, 0);

  EXPECT_EQ(adapter->Read(buffer, 4, &read), S_OK);
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(std::string(buffer, 4), "0123");

  LARGE_INTEGER move;
  move.QuadPart = 2;
  ULARGE_INTEGER position;
  EXPECT_EQ(adapter->Seek(move, STREAM_SEEK_CUR, &position), S_OK);
  EXPECT_EQ(position.QuadPart, 6u);
  move.QuadPart = -1;
  EXPECT_EQ(adapter->Seek(move, STREAM_SEEK_END, nullptr), S_OK);
  EXPECT_EQ(stream->position, 9u);

  // A stream that claims more than was asked is held to the count.
  stream->overReport = 100;
  EXPECT_EQ(adapter->Read(buffer, 8, &read), S_OK);
  EXPECT_EQ(read, 8u);

  stream->readFailure = E_ACCESSDENIED;
  EXPECT_EQ(adapter->Read(buffer, 8, &read), E_ACCESSDENIED);
}

TEST(ReadStreamAdapter, WritingMethodsAreNotImplemented) {
  auto stream = FakeReadStream::Make("abc");
  CComPtr<IStream> adapter = Adapter(stream);
  ULARGE_INTEGER size{};
  IStream* clone = reinterpret_cast<IStream*>(0x1);
  const HRESULT results[] = {
      adapter->Write("x", 1, nullptr),
      adapter->SetSize(size),
      adapter->CopyTo(nullptr, size, nullptr, nullptr),
      adapter->Commit(STGC_DEFAULT),
      adapter->Revert(),
      adapter->LockRegion(size, size, 1),
      adapter->UnlockRegion(size, size, 1),
      adapter->Clone(&clone),
  };
  for (HRESULT hr : results) EXPECT_EQ(hr, E_NOTIMPL);
}

TEST(ReadStreamAdapter, HoldsTheStreamUntilItsLastRelease) {
  IStream* adapter = reinterpret_cast<IStream*>(0x1);
  EXPECT_EQ(CReadStreamAdapter::Create(nullptr, &adapter), E_POINTER);
  EXPECT_EQ(adapter, nullptr);

  auto stream = FakeReadStream::Make("abc");
  ASSERT_EQ(CReadStreamAdapter::Create(stream, &adapter), S_OK);
  EXPECT_EQ(stream->refs(), 2);
  IUnknown* unknown = nullptr;
  ASSERT_EQ(adapter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(adapter->Release(), 1u);
  EXPECT_EQ(stream->refs(), 2);
  EXPECT_EQ(unknown->Release(), 0u);
  EXPECT_EQ(stream->refs(), 1);
}

TEST(SequentialReadStream, AnswersOnlyItsOwnInterfaces) {
  auto stream = FakeReadStream::Make("abc");
  CComPtr<ISequentialStream> adapter;
  ASSERT_EQ(CSequentialReadStream::Create(stream, &adapter), S_OK);
  EXPECT_EQ(stream->refs(), 2);

  struct Row {
    const IID* iid;
    HRESULT hr;
  };
  const Row rows[] = {{&IID_ISequentialStream, S_OK}, {&IID_IUnknown, S_OK}, {&IID_IStream, E_NOINTERFACE}};
  for (const Row& row : rows) {
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(adapter->QueryInterface(*row.iid, &out), row.hr);
    if (row.hr == S_OK) {
      EXPECT_EQ(out, static_cast<void*>(adapter.Get()));
      static_cast<IUnknown*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(adapter->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

  ISequentialStream* nothing = reinterpret_cast<ISequentialStream*>(0x1);
  EXPECT_EQ(CSequentialReadStream::Create(nullptr, &nothing), E_POINTER);
  EXPECT_EQ(nothing, nullptr);

  adapter.Release();
  EXPECT_EQ(stream->refs(), 1);
}

TEST(SequentialReadStream, ReadPassesThroughAndReportsWhatCame) {
  auto stream = FakeReadStream::Make("hello");
  CComPtr<ISequentialStream> adapter;
  ASSERT_EQ(CSequentialReadStream::Create(stream, &adapter), S_OK);
  char buffer[8] = {};
  ULONG read = 77;
  EXPECT_EQ(adapter->Read(buffer, 0, &read), S_OK);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(adapter->Read(buffer, 3, &read), S_OK);
  EXPECT_EQ(std::string(buffer, read), "hel");
  EXPECT_EQ(adapter->Read(buffer, 8, nullptr), S_OK);  // the count is optional
  EXPECT_EQ(adapter->Read(buffer, 8, &read), S_OK);
  EXPECT_EQ(read, 0u);
  stream->readFailure = E_ACCESSDENIED;
  EXPECT_EQ(adapter->Read(buffer, 8, &read), E_ACCESSDENIED);
  EXPECT_EQ(adapter->Write("x", 1, &read), E_NOTIMPL);
}

// Counts elements and the references the reader holds on it.
class CountingHandler final : public QuietContentHandler {
 public:
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }
  HRESULT startElement(const WCHAR*, int, const WCHAR*, int, const WCHAR*, int, ISAXAttributes*) override {
    ++elements;
    return S_OK;
  }
  int refs = 1;
  int elements = 0;
};

using ParseFixedPageTest = pipeline::PipelineTest;

TEST_F(ParseFixedPageTest, ParsesThePageAndLetsGoOfTheHandler) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  struct Row {
    const char* what;
    std::string markup;
    bool failStream;
    HRESULT expected;
    int elements;
  };
  const Row rows[] = {
      {"a page", "<FixedPage><Path/><Canvas><Path/></Canvas></FixedPage>", false, S_OK, 4},
      {"the page's stream fails", "<FixedPage/>", true, E_ACCESSDENIED, 0},
      {"markup that is not well formed", "<FixedPage><Path></FixedPage>", false, E_FAIL, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CComPtr<IUnknown> part = pipeline::MakePart(pipeline::PartKind::FixedPage, u"/p.fpage", row.markup);
    CComPtr<IFixedPage> page;
    ASSERT_EQ(part->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page)), S_OK);
    if (row.failStream) {
      ASSERT_TRUE(pipeline::observe::FailCall("GetStream", 1, E_ACCESSDENIED));
    }
    CountingHandler handler;
    EXPECT_EQ(ParseFixedPage(page, &handler), row.expected);
    EXPECT_EQ(handler.elements, row.elements);
    EXPECT_EQ(handler.refs, 1);
    pipeline::observe::Reset();
  }
  CountingHandler handler;
  EXPECT_EQ(ParseFixedPage(nullptr, &handler), E_POINTER);
  CComPtr<IUnknown> part = pipeline::MakePart(pipeline::PartKind::FixedPage, u"/p.fpage", "<FixedPage/>");
  CComPtr<IFixedPage> page;
  ASSERT_EQ(part->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page)), S_OK);
  EXPECT_EQ(ParseFixedPage(page, nullptr), E_POINTER);
  CoUninitialize();
}

}  // namespace
