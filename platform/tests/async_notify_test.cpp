// The asynchronous-notification stand-in: the class object, channels, the
// data-object protocol and the channel acting as the printing user interface.
#include <gtest/gtest.h>
#include <windows.h>
#include <standin/async_notify.h>

#include <string>
#include <vector>

namespace {

DEFINE_GUID_CONSTANT(kType, 0xF6853F92, 0xEB31, 0x4E23, 0xB6, 0xE7, 0xFD, 0x69, 0x05, 0x61, 0x53, 0xF0);
const char kTypeText[] = "{F6853F92-EB31-4E23-B6E7-FD69056153F0}";

// Records each answer it is told: its text and whether its type was kType.
class FakeCallback final : public IPrintAsyncNotifyCallback {
 public:
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references; }
  ULONG Release() override { return --references; }
  HRESULT OnEventNotify(IPrintAsyncNotifyChannel* channel, IPrintAsyncNotifyDataObject* data) override {
    BYTE* bytes = nullptr;
    ULONG size = 0;
    PrintAsyncNotificationType* type = nullptr;
    if (channel == nullptr || data == nullptr || FAILED(data->AcquireData(&bytes, &size, &type))) return E_FAIL;
    answers.emplace_back(reinterpret_cast<const char16_t*>(bytes), size / 2 - 1);
    sameType.push_back(IsEqualGUID(*type, kType));
    data->ReleaseData();
    return S_OK;
  }
  HRESULT ChannelClosed(IPrintAsyncNotifyChannel*, IPrintAsyncNotifyDataObject*) override { return S_OK; }
  ULONG references = 1;
  std::vector<std::u16string> answers;
  std::vector<bool> sameType;
};

// A data object over a fixed block; records its calls.
class FakeData final : public IPrintAsyncNotifyDataObject {
 public:
  FakeData(const std::u16string& text, GUID type, HRESULT acquire = S_OK) : type_(type), acquire_(acquire) {
    bytes_.assign(reinterpret_cast<const BYTE*>(text.c_str()),
                  reinterpret_cast<const BYTE*>(text.c_str() + text.size() + 1));
  }
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT AcquireData(BYTE** data, ULONG* size, PrintAsyncNotificationType** type) override {
    calls.push_back("AcquireData");
    if (FAILED(acquire_)) return acquire_;
    *data = bytes_.data();
    *size = static_cast<ULONG>(bytes_.size());
    *type = &type_;
    return S_OK;
  }
  HRESULT ReleaseData() override {
    calls.push_back("ReleaseData");
    return S_OK;
  }
  std::vector<std::string> calls;

 private:
  std::vector<BYTE> bytes_;
  GUID type_;
  HRESULT acquire_;
};

std::u16string Request(const std::u16string& ns, const std::u16string& dll, const std::u16string& argument) {
  return u"<?xml version=\"1.0\"?><asyncPrintUIRequest xmlns=\"" + ns +
         u"\" xmlns:x=\"urn:unused\"><v1><requestOpen><customUI dll=\"" + dll +
         u"\" entrypoint=\"LoaderModuleEcho\" bidi=\"false\">" + argument +
         u"</customUI></requestOpen></v1></asyncPrintUIRequest>";
}

class AsyncNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StandinAsyncNotifyReset();
    liveAtStart_ = StandinAsyncNotifyLiveObjects();
  }
  void TearDown() override {
    EXPECT_EQ(StandinAsyncNotifyLiveObjects(), liveAtStart_);
    StandinAsyncNotifyReset();
  }
  // A channel for job 7 with the callback.
  void Open(IPrintAsyncNotifyCallback* callback, IPrintAsyncNotify** notify, IPrintAsyncNotifyChannel** channel) {
    ASSERT_EQ(StandinGetPrintClassObject(u"Printer", IID_IPrintAsyncNotify, reinterpret_cast<void**>(notify)), S_OK);
    GUID type = kType;
    ASSERT_EQ((*notify)->CreatePrintAsyncNotifyChannel(7, &type, kPerUser, kBiDirectional, callback, channel), S_OK);
  }

 private:
  long liveAtStart_ = 0;
};

TEST_F(AsyncNotifyTest, ClassObjectAndChannelArguments) {
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(StandinGetPrintClassObject(u"P", IID_IUnknown, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(StandinGetPrintClassObject(u"P", IID_IPrintAsyncNotify, nullptr), E_POINTER);
  EXPECT_EQ(StandinGetPrintClassObject(nullptr, IID_IPrintAsyncNotify, &object), E_INVALIDARG);
  StandinAsyncNotifyFail(StandinAsyncNotifyCall::GetPrintClassObject, E_ACCESSDENIED);
  EXPECT_EQ(StandinGetPrintClassObject(u"P", IID_IPrintAsyncNotify, &object), E_ACCESSDENIED);
  StandinAsyncNotifyFail(StandinAsyncNotifyCall::GetPrintClassObject, S_OK);

  IPrintAsyncNotify* notify = nullptr;
  ASSERT_EQ(StandinGetPrintClassObject(u"P", IID_IPrintAsyncNotify, reinterpret_cast<void**>(&notify)), S_OK);
  GUID type = kType;
  IPrintAsyncNotifyChannel* channel = reinterpret_cast<IPrintAsyncNotifyChannel*>(1);
  EXPECT_EQ(notify->CreatePrintAsyncNotifyChannel(1, &type, kPerUser, kBiDirectional, nullptr, &channel),
            E_INVALIDARG);
  EXPECT_EQ(channel, nullptr);
  EXPECT_EQ(notify->CreatePrintAsyncNotifyChannel(1, nullptr, kPerUser, kUniDirectional, nullptr, &channel),
            E_INVALIDARG);
  StandinAsyncNotifyFail(StandinAsyncNotifyCall::CreatePrintAsyncNotifyChannel, E_FAIL);
  FakeCallback callback;
  EXPECT_EQ(notify->CreatePrintAsyncNotifyChannel(1, &type, kPerUser, kBiDirectional, &callback, &channel), E_FAIL);
  EXPECT_EQ(callback.references, 1u);
  notify->Release();

  const std::vector<std::string> log = StandinAsyncNotifyLog();
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0], "GetPrintClassObject(P) -> 0x80004002");
  EXPECT_EQ(log[5], std::string("CreatePrintAsyncNotifyChannel(1, ") + kTypeText +
                        ", kPerUser, kBiDirectional) -> 0x80070057");
  EXPECT_EQ(log[7], std::string("CreatePrintAsyncNotifyChannel(1, ") + kTypeText +
                        ", kPerUser, kBiDirectional) -> 0x80004005");
}

TEST_F(AsyncNotifyTest, ChannelHoldsTheCallbackAndLogsRequests) {
  StandinAsyncNotifySetPrintUI(false);
  FakeCallback callback;
  IPrintAsyncNotify* notify = nullptr;
  IPrintAsyncNotifyChannel* channel = nullptr;
  Open(&callback, &notify, &channel);
  EXPECT_EQ(callback.references, 2u);
  notify->Release();  // the channel lives on its own

  FakeData data(u"<hello/>", kType);
  EXPECT_EQ(channel->SendNotification(&data), S_OK);
  EXPECT_EQ(data.calls, (std::vector<std::string>{"AcquireData", "ReleaseData"}));
  FakeData refusing(u"x", kType, E_FAIL);
  EXPECT_EQ(channel->SendNotification(&refusing), E_FAIL);
  EXPECT_EQ(refusing.calls, (std::vector<std::string>{"AcquireData"}));
  EXPECT_EQ(channel->SendNotification(nullptr), E_POINTER);
  StandinAsyncNotifyFail(StandinAsyncNotifyCall::SendNotification, E_ACCESSDENIED);
  FakeData unsent(u"x", kType);
  EXPECT_EQ(channel->SendNotification(&unsent), E_ACCESSDENIED);
  EXPECT_TRUE(unsent.calls.empty());
  channel->Release();
  EXPECT_EQ(callback.references, 1u);

  const std::vector<std::string> log = StandinAsyncNotifyLog();
  const std::vector<std::string> expected = {
      "GetPrintClassObject(Printer)",
      std::string("CreatePrintAsyncNotifyChannel(7, ") + kTypeText + ", kPerUser, kBiDirectional)",
      "SendNotification",
      "AcquireData(18)",
      "ReleaseData",
      "Request(<hello/>)",
      "SendNotification",
      "AcquireData(0) -> 0x80004005",
      "SendNotification -> 0x80004003",
      "SendNotification -> 0x80070005",
      "ChannelReleased",
  };
  EXPECT_EQ(log, expected);
}

TEST_F(AsyncNotifyTest, ActsAsThePrintingUserInterface) {
  // The test holds the library so that what the entry point kept survives
  // the interface's own FreeLibrary.
  const HMODULE library = LoadLibraryW(u"loadertest64.DLL");
  ASSERT_NE(library, nullptr);
  const auto lastEcho = reinterpret_cast<const WCHAR* (*)()>(GetProcAddress(library, "LoaderModuleLastEcho"));
  const auto echoCount = reinterpret_cast<int (*)()>(GetProcAddress(library, "LoaderModuleEchoCount"));
  ASSERT_NE(lastEcho, nullptr);
  const int countAtStart = echoCount();

  FakeCallback callback;
  IPrintAsyncNotify* notify = nullptr;
  IPrintAsyncNotifyChannel* channel = nullptr;
  Open(&callback, &notify, &channel);
  struct Row {
    const char* name;
    std::u16string request;
    GUID type;
    std::string outcome;  // the log's last line
  } const rows[] = {
      {"called", Request(kAsyncPrintUIRequestNamespace, u"loadertest64.DLL", u"13 a &amp; b /tmp/q z.tmp"), kType,
       "PrintUI(loadertest64.DLL!LoaderModuleEcho, 13 a & b /tmp/q z.tmp)"},
      {"another namespace", Request(u"urn:other", u"loadertest64.DLL", u"x"), kType,
       "PrintUIRefused(not a custom interface request)"},
      {"missing library", Request(kAsyncPrintUIRequestNamespace, u"missing64.DLL", u"x"), kType,
       "PrintUIRefused(cannot load missing64.DLL)"},
      {"not XML", u"13 name path", kType, "PrintUIRefused(not well-formed)"},
      {"another type", Request(kAsyncPrintUIRequestNamespace, u"loadertest64.DLL", u"x"), IID_IUnknown,
       "PrintUIRefused(another notification type)"},
  };
  for (const Row& row : rows) {
    FakeData data(row.request, row.type);
    EXPECT_EQ(channel->SendNotification(&data), S_OK) << row.name;
    EXPECT_EQ(StandinAsyncNotifyLog().back(), row.outcome) << row.name;
  }
  EXPECT_EQ(echoCount(), countAtStart + 1);
  EXPECT_EQ(std::u16string(lastEcho()), u"13 a & b /tmp/q z.tmp");
  EXPECT_TRUE(callback.answers.empty());  // the entry point answered the empty text
  channel->Release();
  notify->Release();
  FreeLibrary(library);
}

// What the entry point answers goes back to the callback of a two-way
// channel before SendNotification returns; a one-way channel has nobody to
// tell.
TEST_F(AsyncNotifyTest, TheEntryPointsAnswerGoesBackOnATwoWayChannel) {
  for (const PrintAsyncNotifyConversationStyle style : {kBiDirectional, kUniDirectional}) {
    SCOPED_TRACE(style == kBiDirectional ? "two-way" : "one-way");
    StandinAsyncNotifyReset();
    FakeCallback callback;
    IPrintAsyncNotify* notify = nullptr;
    IPrintAsyncNotifyChannel* channel = nullptr;
    ASSERT_EQ(StandinGetPrintClassObject(u"Printer", IID_IPrintAsyncNotify, reinterpret_cast<void**>(&notify)), S_OK);
    GUID type = kType;
    ASSERT_EQ(notify->CreatePrintAsyncNotifyChannel(7, &type, kPerUser, style, &callback, &channel), S_OK);
    FakeData data(Request(kAsyncPrintUIRequestNamespace, u"loadertest64.DLL", u"answer:the helper is not there"),
                  kType);
    EXPECT_EQ(channel->SendNotification(&data), S_OK);
    if (style == kBiDirectional) {
      EXPECT_EQ(callback.answers, std::vector<std::u16string>{u"the helper is not there"});
      EXPECT_EQ(callback.sameType, std::vector<bool>{true});
      EXPECT_EQ(StandinAsyncNotifyLog().back(), "Reply(the helper is not there)");
    } else {
      EXPECT_TRUE(callback.answers.empty());
      EXPECT_EQ(StandinAsyncNotifyLog().back(), "PrintUI(loadertest64.DLL!LoaderModuleEcho, answer:the helper is not there)");
    }
    channel->Release();
    notify->Release();
    EXPECT_EQ(callback.references, 1u);
  }
}

}  // namespace
