// The image resource over the GDI+ and file stand-ins: part names, sizes,
// the PNG it loads through a temporary file, its failures, and what it
// writes into a part.
#include <gtest/gtest.h>

#include <windows.h>
#include <standin/files.h>
#include <standin/gdiplus.h>
#include <standin/runtime.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fw/resource_part_cache.h>
#include <pipeline/host.h>
#include <pipeline/parts.h>
#include <pipeline/testing.h>

#include "image_resource.h"
#include <testsupport/bmp.h>

using namespace testsupport;

namespace {

namespace fs = std::filesystem;

// Widens each byte to one UTF-16 unit, so only ASCII text converts correctly; the test folders and
// names used here are ASCII.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class ImageResourceTest : public pipeline::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of a string and not a
    // literal.
    std::string pattern = (fs::temp_directory_path() / "image-resource-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "tmp");
    // TMPDIR is saved, including whether it was unset at all, so TearDown can put it back exactly
    // as it was.
    const char* old = std::getenv("TMPDIR");
    oldTmpdir_ = old == nullptr ? "" : old;
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    // Snapshot of the live image count; TearDown expects the same count again, which catches an
    // image a test kept alive.
    liveImages_ = StandinGdiplusLiveImages();
  }
  void TearDown() override {
    StandinResetFileCalls();
    StandinGdiplusResetImageFailures();
    StandinUnfreezeTickCount();
    EXPECT_EQ(StandinGdiplusLiveImages(), liveImages_);
    if (oldTmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmpdir_.c_str(), 1);
    }
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    PipelineTest::TearDown();
  }
  // Writes the bytes as a file under the test folder and returns its full path in UTF-16, ready to
  // hand to CImageResource.
  std::u16string Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return Wide((dir_ / name).string());
  }
  // True when no temporary copy is left in the folder that TMPDIR names.
  bool TempIsEmpty() const { return fs::is_empty(dir_ / "tmp"); }

  fs::path dir_;
  std::string oldTmpdir_;
  long long liveImages_ = 0;
};

TEST_F(ImageResourceTest, PartNames) {
  // With the tick count frozen, every expected name is /WM_, the escaped base name, _4321 and
  // .png.
  StandinFreezeTickCount(4321);
  CResourcePartCache cache;
  struct Row {
    const WCHAR* path;
    const WCHAR* expected;
  };
  // The base name is what follows the last slash, backslash or colon, then percent-escaped. A
  // space becomes %20, and a % that starts no valid escape becomes %25. Non-ASCII characters go
  // out as escaped UTF-8, and an unpaired surrogate goes out as the escaped replacement character.
  const Row rows[] = {
      {u"C:\\images\\logo.bmp", u"/WM_logo.bmp_4321.png"},
      {u"logo.png", u"/WM_logo.png_4321.png"},
      {u"/srv/img/a:b.png", u"/WM_b.png_4321.png"},
      {u"/srv/img/my logo.png", u"/WM_my%20logo.png_4321.png"},
      {u"/srv/img/100%.png", u"/WM_100%25.png_4321.png"},
      {u"/srv/img/a%20b.png", u"/WM_a%20b.png_4321.png"},  // already valid: unchanged
      {u"/srv/img/a%41.png", u"/WM_a%2541.png_4321.png"},  // an escape of a plain letter is not valid
      {u"/srv/img/#1?.png", u"/WM_%231%3F.png_4321.png"},
      {u"/srv/img/caf\u00E9.png", u"/WM_caf%C3%A9.png_4321.png"},
      {u"/srv/img/\U0001F600.png", u"/WM_%F0%9F%98%80.png_4321.png"},
      {u"/srv/img/x\xD800.png", u"/WM_x%EF%BF%BD.png_4321.png"},
      {u"/srv/img/it's (1)+[2].png", u"/WM_it's%20(1)+%5B2%5D.png_4321.png"},
  };
  for (const Row& row : rows) {
    // The expected name is narrowed unit by unit for the trace, which is exact because every
    // expected name is ASCII.
    SCOPED_TRACE(std::string(row.expected, row.expected + std::char_traits<char16_t>::length(row.expected)));
    CImageResource image(row.path);
    BSTR name = nullptr;
    ASSERT_EQ(image.GetPartName(cache, &name), S_OK);
    EXPECT_EQ(std::u16string(name), row.expected);
    SysFreeString(name);
  }
  // The base name comes from the whole path, however long.
  const std::u16string longPath = u"/" + std::u16string(300, u'd') + u"/end.png";
  CImageResource image(longPath.c_str());
  BSTR name = nullptr;
  ASSERT_EQ(image.GetPartName(cache, &name), S_OK);
  EXPECT_EQ(std::u16string(name), u"/WM_end.png_4321.png");
  SysFreeString(name);
  // A null out pointer is refused with E_POINTER and is never written through.
  EXPECT_EQ(image.GetPartName(cache, nullptr), E_POINTER);
}

// Images of one base name in one tick get names of their own, also when
// they differ only in letter case, which a package does not tell apart.
TEST_F(ImageResourceTest, SameNamesInOneTickCountUp) {
  // All three images are added in frozen tick 77, yet their suffixes rise to 78 and 79. The second
  // image clashes with the first's name, and the third differs from them only in letter case.
  StandinFreezeTickCount(77);
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  const std::string bmp = Bmp(4, 2, 0);
  const std::u16string paths[] = {Write("a/logo.bmp", bmp), Write("b/logo.bmp", bmp), Write("LOGO.bmp", bmp)};
  auto record = std::make_shared<pipeline::ConsumerRecord>();
  // The consumer records every new part, so the names the cache chose can be read back in order.
  CComPtr<IXpsDocumentConsumer> consumer = pipeline::CreateConsumer({"consumer", nullptr, record});
  CComPtr<IUnknown> pagePart = pipeline::MakePart(pipeline::PartKind::FixedPage, u"/p.fpage");
  CComPtr<IFixedPage> page;
  pagePart->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page));
  CResourcePartCache cache;
  for (const auto& path : paths) {
    CImageResource image(path.c_str());
    ASSERT_EQ(cache.AddImagePart(consumer, page, &image), S_OK);
  }
  std::vector<std::u16string> made;
  for (const auto& part : record->NewParts()) made.push_back(pipeline::AsPipelinePart(part)->Uri());
  EXPECT_EQ(made, (std::vector<std::u16string>{u"/WM_logo.bmp_77.png", u"/WM_logo.bmp_78.png",
                                               u"/WM_LOGO.bmp_79.png"}));
  // Clearing the cache and the record before TearDown means nothing they hold is still alive when
  // live images are counted.
  cache.Clear();
  record->Clear();
}

TEST_F(ImageResourceTest, SizesInNinetySixthsOfAnInch) {
  struct Row {
    const char* label;
    std::string bytes;
    float width;
    float height;
  };
  // A size is pixels × 96 / dpi: 300 by 150 pixels at 300 dpi give 96 by 48, and 30 by 60 at 150
  // dpi give 19.2 by 38.4. With no resolution, the pixel counts come back unchanged.
  const Row rows[] = {
      {"300 dpi", Bmp(300, 150, 11811), 96, 48},  // 11811 pixels a metre is 300 dpi
      {"no resolution", Bmp(300, 150, 0), 300, 150},
      {"150 dpi", Bmp(30, 60, 5906), 19.2f, 38.4f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Each row overwrites the same file name, so every row measures only its own bytes.
    CImageResource image(Write("image.bmp", row.bytes).c_str());
    float width = -1, height = -1;
    ASSERT_EQ(image.GetImageSize(&width, &height), S_OK);
    EXPECT_NEAR(width, row.width, 0.01);
    EXPECT_NEAR(height, row.height, 0.01);
    // Measuring the size leaves no temporary copy behind.
    EXPECT_TRUE(TempIsEmpty());
  }
}

TEST_F(ImageResourceTest, FilesThatAreNotReadFailWithoutTraces) {
  // Opening a FIFO for reading would wait for a writer; the row expects it to be refused without
  // blocking.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  {
    std::ofstream big(dir_ / "big.bmp", std::ios::binary);
    big << Bmp(2, 2, 0);
  }
  // Growing the file one byte past the limit, with zeros after the valid bitmap, makes its size
  // the only reason for refusal.
  fs::resize_file(dir_ / "big.bmp", CImageResource::kMaxFileBytes + 1);  // sparse
  Write("junk.bmp", "not an image at all");
  struct Row {
    const char* name;
    HRESULT hr;
  };
  const Row rows[] = {
      {"missing.bmp", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"nofolder/missing.bmp", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {"folder", E_ACCESSDENIED},
      {"fifo", E_ACCESSDENIED},  // and does not block
      {"big.bmp", HRESULT_FROM_WIN32(223)},
      {"junk.bmp", E_ACCESSDENIED},  // GDI+ cannot decode it and names no system error
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CImageResource image(Wide((dir_ / row.name).string()).c_str());
    // The last error is cleared, so a code left by an earlier call cannot pass for this row's
    // result.
    SetLastError(0);
    EXPECT_EQ(image.LoadAsPng(), row.hr);
    float width = 0, height = 0;
    // The size query reports the same failure that the load did.
    EXPECT_EQ(image.GetImageSize(&width, &height), row.hr);
    EXPECT_TRUE(TempIsEmpty());
  }
}

// An image of more pixels than the filter takes, or with a side longer than
// the rip filter prints, is refused as too large, with its size, before its
// pixels are asked for; a side at the limit is taken.
TEST_F(ImageResourceTest, ImagesOverThePixelOrSideLimitAreTooLarge) {
  // A GIF's screen descriptor alone gives GDI+ the size.
  auto gif = [](std::uint16_t width, std::uint16_t height) {
    // The GIF stores width and height low byte first, so each value is split into two bytes in
    // that order.
    std::string bytes = "GIF89a";
    bytes += {static_cast<char>(width), static_cast<char>(width >> 8), static_cast<char>(height),
              static_cast<char>(height >> 8), '\x80', 0, 0};
    bytes += std::string("\0\0\0\xFF\xFF\xFF;", 7);
    return bytes;
  };
  struct Row {
    const char* name;
    std::string file;
    UINT width, height;
    bool tooLarge;
  };
  // 8193 by 8192 is one column over kMaxImagePixels. 100000 by 1 has few pixels but a side over
  // 65535. 1 by 65536 is one over the side limit, while 65535 by 1 sits exactly at it and loads.
  const Row rows[] = {
      {"8193 by 8192", gif(8193, 8192), 8193, 8192, true},
      {"100000 by 1", Bmp(100000, 1), 100000, 1, true},
      {"1 by 65536", Bmp(1, 65536), 1, 65536, true},
      {"65535 by 1", Bmp(65535, 1), 65535, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CImageResource image(Write("image", row.file).c_str());
    // An image that is too large is reported as out of memory, and Failure names the actual
    // reason.
    EXPECT_EQ(image.LoadAsPng(), row.tooLarge ? HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY) : S_OK);
    EXPECT_EQ(image.Failure(), row.tooLarge ? prep::ImageFailure::kTooLarge : prep::ImageFailure::kNone);
    // The pixel sizes are known even for refused images, because the header is read before the
    // pixels.
    EXPECT_EQ(image.PixelWidth(), row.width);
    EXPECT_EQ(image.PixelHeight(), row.height);
    EXPECT_TRUE(TempIsEmpty());
  }
  EXPECT_EQ(prep::kMaxImagePixels, 8192ull * 8192);
  EXPECT_EQ(kMaxImageSidePixels, 65535u);
}

// Each failing step gives its result, leaves no temporary file, and keeps no
// stream: the next call loads the whole image.
TEST_F(ImageResourceTest, FailingStepsKeepNothing) {
  // One file serves every row, and each row uses a fresh CImageResource over it.
  const std::u16string path = Write("image.bmp", Bmp(30, 20, 0));
  struct Row {
    const char* label;
    void (*arm)();
    HRESULT hr;
  };
  const Row rows[] = {
      {"temporary folder", [] { StandinFailFileCallAfter(StandinFileCall::GetTempPath, 0, ERROR_ACCESS_DENIED); },
       E_ACCESSDENIED},
      {"temporary name",
       [] { StandinFailFileCallAfter(StandinFileCall::GetTempFileName, 0, ERROR_DIRECTORY); },
       HRESULT_FROM_WIN32(ERROR_DIRECTORY)},
      {"encoders", [] { StandinGdiplusFailImageCall(StandinGdiplusImageCall::GetImageEncoders, 1, Gdiplus::GenericError); },
       E_ACCESSDENIED},
      {"saving", [] { StandinGdiplusFailImageCall(StandinGdiplusImageCall::SaveImageToFile, 1, Gdiplus::Win32Error); },
       E_ACCESSDENIED},
      // The first CreateFileW checks the image file; the second opens the copy.
      {"opening the copy", [] { StandinFailFileCallAfter(StandinFileCall::CreateFile, 1, ERROR_ACCESS_DENIED); },
       E_FAIL},
      {"read buffer", [] { StandinFailFileCallAfter(StandinFileCall::GlobalAlloc, 0, ERROR_NOT_ENOUGH_MEMORY); },
       E_OUTOFMEMORY},
      {"reading the copy", [] { StandinFailFileCallAfter(StandinFileCall::ReadFile, 0, ERROR_READ_FAULT); }, E_FAIL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    CImageResource image(path.c_str());
    SetLastError(0);
    row.arm();
    EXPECT_EQ(image.LoadAsPng(), row.hr);
    EXPECT_TRUE(TempIsEmpty());
    float width = 0, height = 0;
    // A later size query still succeeds with the true 30 by 20 pixels, which shows the failed load
    // kept nothing half-made.
    ASSERT_EQ(image.GetImageSize(&width, &height), S_OK);
    EXPECT_EQ(width, 30);
    EXPECT_EQ(height, 20);
    // Reset inside the loop, so an armed failure that one row never reached cannot strike the next
    // row.
    StandinResetFileCalls();
    StandinGdiplusResetImageFailures();
  }
}

TEST_F(ImageResourceTest, WritesThePngIntoAnImagePart) {
  CImageResource image(Write("image.bmp", Bmp(40, 10, 11811)).c_str());
  CLSID clsid{};
  // GetPngEncoderClsid returns a status in which a non-negative value means success.
  EXPECT_GE(CImageResource::GetPngEncoderClsid(&clsid), 0);
  // The GUID the lookup filled in is compared whole against the one held in png.
  const CLSID png = {0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
  EXPECT_EQ(clsid, png);

  for (int round = 0; round < 2; ++round) {  // the second writes the kept stream again, from its start
    SCOPED_TRACE(round);
    // Each round gets a fresh part and stream, while the same image object is reused.
    CComPtr<IUnknown> part = pipeline::MakePart(pipeline::PartKind::Image, u"/WM_image.bmp_1.png");
    CComPtr<IPrintWriteStream> stream;
    ASSERT_EQ(pipeline::CreateWriteStream(part, &stream), S_OK);
    ASSERT_EQ(image.WriteContent(part, stream), S_OK);
    stream->Close();
    pipeline::PipelinePart* written = pipeline::AsPipelinePart(part);
    // The content type is PNG whatever the source file's format.
    EXPECT_EQ(written->ContentType(), u"image/png");
    std::string bytes;
    ASSERT_EQ(pipeline::ReadAllContent(*written->Content(), &bytes), S_OK);
    // The content opens with the eight-byte PNG signature.
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1A\n");
    // What was written decodes to the image, resolution included.
    std::string path = (dir_ / "copy.png").string();
    std::ofstream(path, std::ios::binary) << bytes;
    CImageResource copy(Wide(path).c_str());
    float width = 0, height = 0;
    ASSERT_EQ(copy.GetImageSize(&width, &height), S_OK);
    // 40 pixels at 300 dpi measure 40 × 96 / 300 = 12.8, which shows the resolution survived the
    // conversion.
    EXPECT_NEAR(width, 40 * 96 / 300.0, 0.01);
  }
  CComPtr<IUnknown> font = pipeline::MakePart(pipeline::PartKind::Font, u"/f.odttf");
  CComPtr<IPrintWriteStream> stream;
  ASSERT_EQ(pipeline::CreateWriteStream(font, &stream), S_OK);
  // A font part does not take image content, so the call fails with E_NOINTERFACE; a null part or
  // a null stream gives E_POINTER instead.
  EXPECT_EQ(image.WriteContent(font, stream), E_NOINTERFACE);
  EXPECT_EQ(image.WriteContent(nullptr, stream), E_POINTER);
  EXPECT_EQ(image.WriteContent(font, nullptr), E_POINTER);
  stream->Close();

  // The part's key: the path, then the file's size and last write time as
  // it was loaded.
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "image.bmp").c_str(), &info), 0);
  // The file time is rebuilt as 100-nanosecond ticks. The seconds are moved by a fixed epoch
  // offset and multiplied by 10,000,000, then the nanoseconds divided by 100 are added.
  const unsigned long long ticks = (static_cast<unsigned long long>(info.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
                                   static_cast<unsigned long long>(info.st_mtim.tv_nsec) / 100;
  BSTR name = nullptr;
  ASSERT_EQ(image.GetName(&name), S_OK);
  // The name joins the path, the byte size and the ticks with newlines, so a file that changed
  // gets a different key.
  EXPECT_EQ(std::u16string(name), Wide((dir_ / "image.bmp").string() + "\n" + std::to_string(info.st_size) + "\n" +
                                       std::to_string(ticks)));
  SysFreeString(name);
  CImageResource none(nullptr);
  // A non-null sentinel shows that the failing call clears the out pointer.
  name = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(none.GetName(&name), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(none.GetName(nullptr), E_POINTER);
}

}  // namespace
