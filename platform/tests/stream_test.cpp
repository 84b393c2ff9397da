#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

LARGE_INTEGER Move(LONGLONG value) {
  LARGE_INTEGER li;
  li.QuadPart = value;
  return li;
}
ULARGE_INTEGER Size(ULONGLONG value) {
  ULARGE_INTEGER uli;
  uli.QuadPart = value;
  return uli;
}

class MemoryStream : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream_), S_OK); }
  void TearDown() override {
    if (stream_ != nullptr) {
      EXPECT_EQ(stream_->Release(), 0u);
    }
  }

  void WriteText(IStream* stream, const std::string& text) {
    ULONG written = 0;
    ASSERT_EQ(stream->Write(text.data(), static_cast<ULONG>(text.size()), &written), S_OK);
    ASSERT_EQ(written, text.size());
  }
  std::string ReadText(IStream* stream, ULONG count) {
    std::string buffer(count, '\0');
    ULONG read = 0xFFFF;
    EXPECT_EQ(stream->Read(buffer.data(), count, &read), S_OK);
    buffer.resize(read);
    return buffer;
  }
  ULONGLONG Position(IStream* stream) {
    ULARGE_INTEGER position{};
    EXPECT_EQ(stream->Seek(Move(0), STREAM_SEEK_CUR, &position), S_OK);
    return position.QuadPart;
  }
  ULONGLONG StatSize(IStream* stream) {
    STATSTG stat{};
    EXPECT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    return stat.cbSize.QuadPart;
  }

  IStream* stream_ = nullptr;
};

// Seeks on a stream holding "0123456789" positioned at 4.
TEST_F(MemoryStream, SeekTable) {
  WriteText(stream_, "0123456789");
  struct Case {
    LONGLONG move;
    DWORD origin;
    HRESULT expected;
    ULONGLONG position;  // after the call
    std::string next;    // the next two bytes read from there
  };
  const Case cases[] = {
      {0, STREAM_SEEK_SET, S_OK, 0, "01"},
      {7, STREAM_SEEK_SET, S_OK, 7, "78"},
      {2, STREAM_SEEK_CUR, S_OK, 6, "67"},
      {-4, STREAM_SEEK_CUR, S_OK, 0, "01"},
      {-1, STREAM_SEEK_END, S_OK, 9, "9"},
      {0, STREAM_SEEK_END, S_OK, 10, ""},
      {5, STREAM_SEEK_END, S_OK, 15, ""},  // past the end is allowed
      {-1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 4, "45"},
      {-5, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 4, "45"},
      {-11, STREAM_SEEK_END, STG_E_INVALIDFUNCTION, 4, "45"},
      {0x100000000LL, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 4, "45"},
      {INT64_MAX, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 4, "45"},
      {0, 3, STG_E_INVALIDFUNCTION, 4, "45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "move " << c.move << " origin " << c.origin);
    ASSERT_EQ(stream_->Seek(Move(4), STREAM_SEEK_SET, nullptr), S_OK);
    ULARGE_INTEGER reported = Size(0xBAD);
    EXPECT_EQ(stream_->Seek(Move(c.move), c.origin, &reported), c.expected);
    if (SUCCEEDED(c.expected)) {
      EXPECT_EQ(reported.QuadPart, c.position);
    }
    EXPECT_EQ(Position(stream_), c.position);
    EXPECT_EQ(ReadText(stream_, 2), c.next);
  }
}

TEST_F(MemoryStream, ReadWriteAndGaps) {
  WriteText(stream_, "abc");
  EXPECT_EQ(ReadText(stream_, 4), "");  // at the end: nothing, still S_OK
  ASSERT_EQ(stream_->Seek(Move(1), STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(ReadText(stream_, 10), "bc");  // short read
  // Writing past the end leaves a zero-filled gap.
  ASSERT_EQ(stream_->Seek(Move(5), STREAM_SEEK_SET, nullptr), S_OK);
  WriteText(stream_, "Z");
  EXPECT_EQ(StatSize(stream_), 6u);
  ASSERT_EQ(stream_->Seek(Move(0), STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(ReadText(stream_, 6), std::string("abc\0\0Z", 6));
  // Overwriting in the middle keeps the size.
  ASSERT_EQ(stream_->Seek(Move(1), STREAM_SEEK_SET, nullptr), S_OK);
  WriteText(stream_, "XY");
  EXPECT_EQ(StatSize(stream_), 6u);
  ASSERT_EQ(stream_->Seek(Move(0), STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(ReadText(stream_, 3), "aXY");

  ULONG count = 99;
  EXPECT_EQ(stream_->Read(nullptr, 1, &count), STG_E_INVALIDPOINTER);
  EXPECT_EQ(count, 0u);
  count = 99;
  EXPECT_EQ(stream_->Write(nullptr, 1, &count), STG_E_INVALIDPOINTER);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(stream_->Write("q", 0, nullptr), S_OK);
  // A write that would pass the 32-bit limit fails and changes nothing.
  ASSERT_EQ(stream_->Seek(Move(0xFFFFFFFFLL), STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(stream_->Write("qq", 2, &count), STG_E_MEDIUMFULL);
  EXPECT_EQ(StatSize(stream_), 6u);
}

TEST_F(MemoryStream, SetSizeKeepsPosition) {
  WriteText(stream_, "abcdef");
  ASSERT_EQ(stream_->SetSize(Size(2)), S_OK);
  EXPECT_EQ(StatSize(stream_), 2u);
  EXPECT_EQ(Position(stream_), 6u);
  EXPECT_EQ(ReadText(stream_, 1), "");
  ASSERT_EQ(stream_->SetSize(Size(4)), S_OK);
  ASSERT_EQ(stream_->Seek(Move(0), STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(ReadText(stream_, 8), std::string("ab\0\0", 4));
  EXPECT_EQ(stream_->SetSize(Size(0x100000000ULL)), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(StatSize(stream_), 4u);
}

TEST_F(MemoryStream, CloneSharesBytesNotPosition) {
  WriteText(stream_, "hello");
  ASSERT_EQ(stream_->Seek(Move(1), STREAM_SEEK_SET, nullptr), S_OK);
  IStream* clone = nullptr;
  ASSERT_EQ(stream_->Clone(&clone), S_OK);
  EXPECT_EQ(Position(clone), 1u);  // starts where the original stands
  EXPECT_EQ(ReadText(clone, 2), "el");
  EXPECT_EQ(Position(stream_), 1u);
  WriteText(clone, "LO!");  // visible through the original
  EXPECT_EQ(ReadText(stream_, 10), "elLO!");
  // The bytes outlive the stream that made them.
  stream_->Release();
  stream_ = nullptr;
  ASSERT_EQ(clone->Seek(Move(0), STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(ReadText(clone, 10), "helLO!");
  EXPECT_EQ(clone->Release(), 0u);
}

TEST_F(MemoryStream, CopyTo) {
  WriteText(stream_, "0123456789");
  ASSERT_EQ(stream_->Seek(Move(2), STREAM_SEEK_SET, nullptr), S_OK);
  IStream* target = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &target), S_OK);
  ULARGE_INTEGER read{}, written{};
  ASSERT_EQ(stream_->CopyTo(target, Size(5), &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, 5u);
  EXPECT_EQ(written.QuadPart, 5u);
  EXPECT_EQ(Position(stream_), 7u);
  ASSERT_EQ(stream_->CopyTo(target, Size(100), &read, &written), S_OK);  // only what is left
  EXPECT_EQ(read.QuadPart, 3u);
  ASSERT_EQ(target->Seek(Move(0), STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(ReadText(target, 20), "23456789");
  EXPECT_EQ(stream_->CopyTo(nullptr, Size(1), &read, &written), STG_E_INVALIDPOINTER);
  EXPECT_EQ(target->Release(), 0u);

  // Copying onto a clone of itself appends without deadlock.
  IStream* clone = nullptr;
  ASSERT_EQ(stream_->Clone(&clone), S_OK);
  ASSERT_EQ(stream_->Seek(Move(0), STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(stream_->CopyTo(clone, Size(4), nullptr, nullptr), S_OK);
  ASSERT_EQ(stream_->Seek(Move(0), STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(ReadText(stream_, 20), "01234567890123");
  EXPECT_EQ(clone->Release(), 0u);
}

TEST_F(MemoryStream, StatAndUnsupportedCalls) {
  WriteText(stream_, "abc");
  STATSTG stat;
  std::memset(&stat, 0xCC, sizeof(stat));
  ASSERT_EQ(stream_->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.pwcsName, nullptr);
  EXPECT_EQ(stat.type, static_cast<DWORD>(STGTY_STREAM));
  EXPECT_EQ(stat.cbSize.QuadPart, 3u);
  ASSERT_EQ(stream_->Stat(&stat, STATFLAG_DEFAULT), S_OK);
  ASSERT_NE(stat.pwcsName, nullptr);  // the caller frees the name
  CoTaskMemFree(stat.pwcsName);
  EXPECT_EQ(stream_->Stat(nullptr, STATFLAG_NONAME), STG_E_INVALIDPOINTER);

  EXPECT_EQ(stream_->Commit(STGC_DEFAULT), S_OK);
  EXPECT_EQ(stream_->Revert(), S_OK);
  EXPECT_EQ(stream_->LockRegion(Size(0), Size(1), 0), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(stream_->UnlockRegion(Size(0), Size(1), 0), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(stream_->Clone(nullptr), STG_E_INVALIDPOINTER);
}

TEST_F(MemoryStream, InterfacesAndCreation) {
  for (const IID* iid : {&IID_IUnknown, &IID_ISequentialStream, &IID_IStream}) {
    void* p = nullptr;
    ASSERT_EQ(stream_->QueryInterface(*iid, &p), S_OK);
    EXPECT_EQ(p, static_cast<void*>(stream_));
    static_cast<IUnknown*>(p)->Release();
  }
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(stream_->QueryInterface(IID_IClassFactory, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(stream_->QueryInterface(IID_IStream, nullptr), E_POINTER);

  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, nullptr), E_INVALIDARG);
  IStream* other = reinterpret_cast<IStream*>(0x1);
  int notAHandle = 0;
  EXPECT_EQ(CreateStreamOnHGlobal(&notAHandle, TRUE, &other), E_INVALIDARG);
  EXPECT_EQ(other, nullptr);
}

}  // namespace
