// CRefCountedInterface: QueryInterface answers IUnknown and the one identifier
// the object names, counts references with interlocked operations, and the
// last Release destroys the object once.
#include <fw/ref_counted.h>
#include <gtest/gtest.h>
#include <objidl.h>

namespace {

// A stream object whose unexpected methods fail; it counts its destructions.
class CountedStream : public CRefCountedInterface<ISequentialStream> {
 public:
  explicit CountedStream(int* destroyed) : CRefCountedInterface(IID_ISequentialStream), destroyed_(destroyed) {}
  ~CountedStream() override { ++*destroyed_; }

  HRESULT Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }

  LONG Count() const { return RefCountForTesting(); }

 private:
  int* destroyed_;
};

TEST(RefCountedInterface, QueryInterfaceTable) {
  int destroyed = 0;
  auto* object = new CountedStream(&destroyed);
  ASSERT_EQ(object->Count(), 1);
  struct Row {
    const char* name;
    IID iid;
    HRESULT expected;
    bool answers;
  };
  const Row rows[] = {
      {"IUnknown", IID_IUnknown, S_OK, true},
      {"the answered identifier", IID_ISequentialStream, S_OK, true},
      {"a related interface not answered", IID_IStream, E_NOINTERFACE, false},
      {"an unrelated interface", IID_IClassFactory, E_NOINTERFACE, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    void* out = reinterpret_cast<void*>(0x1);  // junk the call must overwrite
    const LONG before = object->Count();
    EXPECT_EQ(object->QueryInterface(row.iid, &out), row.expected);
    EXPECT_EQ(out, row.answers ? static_cast<void*>(static_cast<ISequentialStream*>(object)) : nullptr);
    EXPECT_EQ(object->Count(), before + (row.answers ? 1 : 0));
    if (row.answers) static_cast<IUnknown*>(out)->Release();
  }
  EXPECT_EQ(object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(object->Count(), 1);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
