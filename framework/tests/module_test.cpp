// CreateFilterObject: what a library's DllGetClassObject does with a class
// whose constructor fails.
#include <fw/exception.h>
#include <fw/module.h>
#include <fw/streaming_filter.h>
#include <gtest/gtest.h>

#include <new>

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
