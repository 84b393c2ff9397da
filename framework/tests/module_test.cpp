// CreateFilterObject: what a library's DllGetClassObject does with a class
// whose constructor fails.
#include <fw/exception.h>
#include <fw/module.h>
#include <fw/streaming_filter.h>
#include <gtest/gtest.h>
#include <standin/trace.h>

#include <new>
#include <string>
#include <vector>

namespace {

const CLSID kClsid = {0x1A2B3C4D, 0x0001, 0x0002, {0, 1, 2, 3, 4, 5, 6, 7}};

class ThrowingFilter : public CXpsStreamingFilter {
 public:
  explicit ThrowingFilter(HRESULT hr) {
    if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
    throw CXDException(hr);
  }
};

IPrintPipelineFilter* NewDeniedFilter() { return new ThrowingFilter(E_ACCESSDENIED); }
IPrintPipelineFilter* NewOutOfMemoryFilter() { return new ThrowingFilter(E_OUTOFMEMORY); }
IPrintPipelineFilter* NewNoFilter() { return nullptr; }

TEST(ModuleTest, AConstructorThatFailsHandsOutNothing) {
  struct Row {
    const char* name;
    NewFilterObjectFn create;
    HRESULT expected;
  };
  const Row rows[] = {
      {"framework exception", NewDeniedFilter, E_ACCESSDENIED},
      {"allocation failure", NewOutOfMemoryFilter, E_OUTOFMEMORY},
      {"no object", NewNoFilter, E_OUTOFMEMORY},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const FilterModuleRow module = {kClsid, {}, {}, row.create};
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CreateFilterObject(module, kClsid, IID_IPrintPipelineFilter, &object), row.expected);
    EXPECT_EQ(object, nullptr);
    // The half-built object is gone.
    EXPECT_EQ(FilterModuleCanUnloadNow(), S_OK);
  }
}

}  // namespace

// Readable messages go to a session that enables the library's provider at
// their level, with their text, whatever the session's flags.
TEST(ModuleTest, ReadableMessagesCarryTheirTextAtTheirLevel) {
  const GUID control = {0x1A2B3C4D, 0x0003, 0x0004, {0, 1, 2, 3, 4, 5, 6, 8}};
  const GUID message = {0x1A2B3C4D, 0x0005, 0x0006, {0, 1, 2, 3, 4, 5, 6, 9}};
  const FilterModuleRow module = {kClsid, control, message, NewNoFilter};
  StandinTraceReset();
  ASSERT_TRUE(FilterModuleMain(module, nullptr, DLL_PROCESS_ATTACH, nullptr));
  struct Row {
    UCHAR level;
    std::vector<std::u16string> expected;
  };
  const Row rows[] = {
      {TRACE_LEVEL_NONE, {}},
      {TRACE_LEVEL_ERROR, {u"12 failed: E_FAIL"}},
      {TRACE_LEVEL_WARNING, {u"12 failed: E_FAIL", u"101 3 pages per sheet is not offered"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.level));
    if (row.level == TRACE_LEVEL_NONE) {
      StandinTraceDisable(control);
    } else {
      StandinTraceEnable(control, row.level, 0);
    }
    TraceError(u"failed: %s", u"E_FAIL");
    TraceWarning(kTraceMessageFirstWarning + 1, u"%d pages per sheet is not offered", 3);
    std::vector<std::u16string> got;
    for (const StandinTraceMessage& m : StandinTraceTakeMessages()) {
      EXPECT_TRUE(IsEqualGUID(m.messageGuid, message));
      const std::string number = std::to_string(m.number);
      got.push_back(std::u16string(number.begin(), number.end()) + u" " + m.text);
    }
    EXPECT_EQ(got, row.expected);
  }
  FilterModuleMain(module, nullptr, DLL_PROCESS_DETACH, nullptr);
  StandinTraceReset();
}
