// Tracing of the filter libraries: each registers its own provider while it
// is loaded and logs its load and unload messages under its own message GUID
// when a session enables it with flag 4.
#include <windows.h>

#include <evntrace.h>
#include <gtest/gtest.h>
#include <standin/trace.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct ProviderRow {
  const char* library;
  CLSID clsid;
  GUID control;
  GUID message;
};
const ProviderRow kProviders[] = {
    {"pagelayout",
     {0x565E8DF1, 0x288C, 0x4EAE, {0xBA, 0xAC, 0x6D, 0xAE, 0x50, 0x96, 0xC6, 0x3D}},
     {0xB4F49D45, 0x28DE, 0x40AC, {0xB5, 0x57, 0xE6, 0x42, 0xAC, 0x53, 0x93, 0x03}},
     {0xF4A6C78B, 0x3CBC, 0x696B, {0x30, 0xD0, 0xEF, 0x0B, 0x91, 0x22, 0x7A, 0x16}}},
    {"pageprep",
     {0xE16B816C, 0xD1FB, 0x43C8, {0x9B, 0x0F, 0x0D, 0x68, 0xAC, 0xAC, 0x1A, 0x40}},
     {0xE068A897, 0xBE77, 0x4097, {0xB2, 0x9E, 0x5A, 0xD3, 0x61, 0x5E, 0xA4, 0x8A}},
     {0xF77D08AF, 0x2EFE, 0xB7E3, {0x13, 0xA3, 0x78, 0xFC, 0x3D, 0x9B, 0x4E, 0xE8}}},
    {"pagefinish",
     {0xACF994F0, 0xC691, 0x4546, {0x81, 0x41, 0xA7, 0xF7, 0x94, 0xD3, 0xCE, 0x3E}},
     {0x4C7B822B, 0x2F4B, 0x4EA6, {0x95, 0xD8, 0xE9, 0x58, 0x4C, 0x57, 0xD4, 0x67}},
     {0x09C21DE4, 0x76BA, 0x312E, {0x56, 0xA7, 0x45, 0xC6, 0x64, 0x9E, 0xF7, 0xEF}}},
    {"pageorder",
     {0x0338B91C, 0xFB1A, 0x409B, {0xB1, 0x3C, 0xF0, 0xAE, 0x34, 0x02, 0x5A, 0x82}},
     {0x977A71CB, 0xA363, 0x413E, {0xA5, 0xC2, 0xE6, 0x8D, 0x4B, 0xB3, 0xCD, 0x62}},
     {0x09C21DE4, 0x76BA, 0x312E, {0x56, 0xA7, 0x45, 0xC6, 0x64, 0x9E, 0xF7, 0xEF}}},
};
// TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_SYSTEMINFO
constexpr ULONG kMessageFlags = 43;

HMODULE Load(const char* name) {
  const char* dir = std::getenv("XPS_BUILD_DIR");
  const std::string path = std::string(dir ? dir : "..") + "/filters/" + name + ".so";
  HMODULE module = LoadLibraryW(std::u16string(path.begin(), path.end()).c_str());
  EXPECT_NE(module, nullptr) << name;
  return module;
}

// "library:number" for each captured message, naming the library by its
// message GUID (the finisher and order filters share theirs).
std::vector<std::string> TakeMessages() {
  std::vector<std::string> texts;
  for (const StandinTraceMessage& m : StandinTraceTakeMessages()) {
    std::string who = "?";
    for (const ProviderRow& row : kProviders) {
      if (IsEqualGUID(m.messageGuid, row.message)) {
        who = row.library;
        break;
      }
    }
    if (IsEqualGUID(m.messageGuid, kProviders[2].message)) who = "finish/order";
    EXPECT_EQ(m.flags, kMessageFlags);
    texts.push_back(who + ":" + std::to_string(m.number));
  }
  return texts;
}

class ModuleTraceTest : public ::testing::Test {
 protected:
  void SetUp() override { StandinTraceReset(); }
  void TearDown() override { StandinTraceReset(); }
};

TEST_F(ModuleTraceTest, LoadAndUnloadMessagesOnlyWhenEnabledWithFlag4) {
  const ProviderRow& layout = kProviders[0];
  struct Row {
    const char* name;
    bool enable;
    ULONG flags;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"not enabled", false, 0, {}},
      {"enabled with flag 4", true, 0x4, {"pagelayout:10", "pagelayout:11"}},
      {"enabled with all flags", true, 0xFFFFFFFF, {"pagelayout:10", "pagelayout:11"}},
      {"enabled without flag 4", true, 0x3, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StandinTraceReset();
    if (row.enable) StandinTraceEnable(layout.control, TRACE_LEVEL_VERBOSE, row.flags);
    HMODULE module = Load(layout.library);
    EXPECT_EQ(StandinTraceRegistrationCount(layout.control), 1);
    FreeLibrary(module);
    EXPECT_EQ(StandinTraceRegistrationCount(layout.control), 0);
    EXPECT_EQ(TakeMessages(), row.expected);
  }
}

TEST_F(ModuleTraceTest, EachLibraryTracesUnderItsOwnGuids) {
  for (const ProviderRow& enabled : kProviders) {
    SCOPED_TRACE(enabled.library);
    StandinTraceReset();
    StandinTraceEnable(enabled.control, TRACE_LEVEL_INFORMATION, 0x4);
    std::vector<HMODULE> modules;
    for (const ProviderRow& row : kProviders) modules.push_back(Load(row.library));
    for (HMODULE module : modules) FreeLibrary(module);
    const std::vector<StandinTraceMessage> messages = StandinTraceTakeMessages();
    ASSERT_EQ(messages.size(), 2u);
    for (size_t i = 0; i < messages.size(); ++i) {
      EXPECT_TRUE(IsEqualGUID(messages[i].messageGuid, enabled.message));
      EXPECT_EQ(messages[i].number, i == 0 ? 10 : 11);
      EXPECT_EQ(messages[i].logger, StandinTraceLogger(enabled.control));
    }
  }
}

TEST_F(ModuleTraceTest, ControlCallbackAnswers) {
  const ProviderRow& prep = kProviders[1];
  HMODULE module = Load(prep.library);
  // Enabled after loading: the callback keeps the session's flags, so the
  // unload message is logged; disabled again, nothing is.
  EXPECT_EQ(StandinTraceEnable(prep.control, TRACE_LEVEL_VERBOSE, 0x4), ERROR_SUCCESS);
  EXPECT_EQ(StandinTraceSendRequest(prep.control, WMI_ENABLE_EVENTS), ERROR_SUCCESS);
  EXPECT_EQ(StandinTraceSendRequest(prep.control, WMI_ENABLE_COLLECTION), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(StandinTraceSendRequest(prep.control, WMI_GET_ALL_DATA), ERROR_INVALID_PARAMETER);
  FreeLibrary(module);
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{"pageprep:11"});

  module = Load(prep.library);
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{"pageprep:10"});
  EXPECT_EQ(StandinTraceDisable(prep.control), ERROR_SUCCESS);
  EXPECT_EQ(StandinTraceSendRequest(prep.control, WMI_DISABLE_EVENTS), ERROR_SUCCESS);
  FreeLibrary(module);
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{});
}

TEST_F(ModuleTraceTest, AFailedRegistrationIsIgnored) {
  const ProviderRow& order = kProviders[3];
  StandinTraceEnable(order.control, TRACE_LEVEL_VERBOSE, 0x4);
  StandinTraceFailRegistrations(1, ERROR_ACCESS_DENIED);
  HMODULE module = Load(order.library);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(StandinTraceRegistrationCount(order.control), 0);
  auto getClassObject =
      reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, LPVOID*)>(GetProcAddress(module, "DllGetClassObject"));
  ASSERT_NE(getClassObject, nullptr);
  IUnknown* filter = nullptr;
  EXPECT_EQ(getClassObject(order.clsid, IID_IUnknown, reinterpret_cast<void**>(&filter)), S_OK);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->Release(), 0u);
  FreeLibrary(module);
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{});
}

}  // namespace
