// GDI+ images: files built here byte by byte from the formats' definitions
// (or written by the format's own library), loaded from files and streams,
// measured, and saved back as PNG.
#include <gtest/gtest.h>
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <gdiplus.h>
#include <objbase.h>
#include <gif_lib.h>
#include <png.h>
#include <standin/gdiplus.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace Gdiplus;
using namespace Gdiplus::DllExports;
using Bytes = std::string;

// ---------------------------------------------------------------------------
// Byte builders.

void Put16Le(Bytes& b, std::uint32_t v) {
  // Writes the low 16 bits of v least significant byte first, so 0x1234 becomes 0x34 then 0x12;
  // bits above 16 are dropped.
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>((v >> 8) & 0xFF);
}
// Two 16-bit halves with the low half first, so 0x11223344 comes out as 44 33 22 11.
void Put32Le(Bytes& b, std::uint32_t v) {
  Put16Le(b, v & 0xFFFF);
  Put16Le(b, v >> 16);
}
// Most significant byte first, the order PNG and big-endian TIFF fields need.
void Put16Be(Bytes& b, std::uint32_t v) {
  b += static_cast<char>((v >> 8) & 0xFF);
  b += static_cast<char>(v & 0xFF);
}
// High half first, so 0x11223344 comes out as 11 22 33 44.
void Put32Be(Bytes& b, std::uint32_t v) {
  Put16Be(b, v >> 16);
  Put16Be(b, v & 0xFFFF);
}

// Bitwise CRC-32 with the reflected polynomial 0xEDB88320, an all-ones start and a final
// inversion: the checksum PNG puts after each chunk.
std::uint32_t Crc32(const Bytes& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

// PNG: chunks with their CRCs; the image data as stored (uncompressed)
// deflate blocks inside a zlib stream.
struct PngChunk {
  // The chunk's four-letter name; Chunk writes it before the data and includes it in the CRC,
  // without checking its length.
  std::string type;
  Bytes data;
  // When set, Chunk flips the lowest bit of the CRC, so the stored checksum is wrong by exactly
  // one bit.
  bool badCrc = false;
};

// The length field counts only the data, while the CRC covers type and data but not the length.
// For IEND with no data this gives 00 00 00 00, the four letters, then the CRC of those four
// letters.
Bytes Chunk(const PngChunk& chunk) {
  Bytes out;
  Put32Be(out, static_cast<std::uint32_t>(chunk.data.size()));
  const Bytes body = chunk.type + chunk.data;
  out += body;
  Put32Be(out, Crc32(body) ^ (chunk.badCrc ? 1u : 0u));
  return out;
}

// 0x78 0x01 names deflate with a 32K window, and the pair read as a 16-bit number (30721 = 31 ×
// 991) is a multiple of 31, as the zlib header check requires.
Bytes Zlib(const Bytes& raw) {
  Bytes out = "\x78\x01";
  std::size_t at = 0;
  // A do-while, so an empty input still gets one final stored block of length 0 and the stream
  // stays valid.
  do {
    // A stored block holds at most 65535 bytes because its length field is 16 bits; 70000 raw
    // bytes become blocks of 65535 and 4465.
    const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
    // The block header is BFINAL (1 only on the last block) with block type 00, stored; stored
    // blocks pad to the next byte, so this one byte is the whole header.
    out += static_cast<char>(at + n == raw.size() ? 1 : 0);
    Put16Le(out, static_cast<std::uint32_t>(n));
    // NLEN is the ones' complement of LEN: a block of 26 bytes carries 26 and then 0xFFE5.
    Put16Le(out, static_cast<std::uint32_t>(~n & 0xFFFF));
    out.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  // Adler-32 of the uncompressed bytes, both sums kept modulo 65521 and written big-endian after
  // the blocks; an empty input gives 0x00000001.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  Put32Be(out, (b << 16) | a);
  return out;
}

// The 13-byte IHDR payload: width, height, depth, colour type and three method bytes.
Bytes PngHeader(std::uint32_t width, std::uint32_t height, int bitDepth, int colorType) {
  Bytes ihdr;
  Put32Be(ihdr, width);
  Put32Be(ihdr, height);
  ihdr += static_cast<char>(bitDepth);
  ihdr += static_cast<char>(colorType);
  ihdr += Bytes("\0\0\0", 3);  // deflate, adaptive filtering, no interlace
  return ihdr;
}

// A PNG of `rows` (each row's bytes without the filter byte, which is 0).
Bytes Png(std::uint32_t width, std::uint32_t height, int bitDepth, int colorType, const std::vector<Bytes>& rows,
          const std::vector<PngChunk>& before = {}) {
  // Each row gets filter type 0 in front. Row lengths are not checked against width or depth, so
  // callers can pass short, padded or missing rows.
  Bytes raw;
  for (const Bytes& row : rows) raw += '\0' + row;
  // The eight-byte PNG signature.
  Bytes out = "\x89PNG\r\n\x1a\n";
  out += Chunk({"IHDR", PngHeader(width, height, bitDepth, colorType)});
  // Extra chunks go between IHDR and IDAT, where the cases' pHYs, PLTE and gAMA chunks belong.
  for (const PngChunk& chunk : before) out += Chunk(chunk);
  out += Chunk({"IDAT", Zlib(raw)});
  out += Chunk({"IEND", ""});
  return out;
}

// Nine bytes of pHYs: x and y per unit, big-endian, then the unit byte, where 1 is the metre and 0
// leaves only an aspect ratio.
PngChunk Phys(std::uint32_t x, std::uint32_t y, int unit, bool badCrc = false) {
  Bytes data;
  Put32Be(data, x);
  Put32Be(data, y);
  data += static_cast<char>(unit);
  return {"pHYs", data, badCrc};
}

// A 3 by 2 RGBA image whose pixels differ in every channel, alpha included.
const std::vector<Bytes> kRgbaRows = {Bytes("\x10\x20\x30\xFF\xFF\x00\x00\x80\x00\xFF\x00\x00", 12),
                                      Bytes("\x00\x00\xFF\x01\x7F\x7F\x7F\xFE\xAB\xCD\xEF\x42", 12)};

// ---------------------------------------------------------------------------
// Streams and files.

// An IStream over bytes that hands them out `chunk` at a time and, when
// `failAt` is reached, fails the read with `failure`.
class ByteStream final : public IStream {
 public:
  // With the defaults, failAt is never reached. The count starts at 1 for the test's own
  // reference, which tests compare against after the load.
  ByteStream(Bytes bytes, ULONG chunk, std::size_t failAt = SIZE_MAX, HRESULT failure = E_FAIL)
      : bytes_(std::move(bytes)), chunk_(chunk), failAt_(failAt), failure_(failure) {}
  // Any call counts as a test failure and gets E_NOINTERFACE, so a loader has to work with the
  // IStream exactly as handed over.
  HRESULT QueryInterface(REFIID, void** ppv) override {
    ADD_FAILURE() << "unexpected QueryInterface";
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // AddRef and Release only count. The object lives on the test's stack and is never deleted, so
  // refs() shows whether a loader kept or leaked a reference.
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  // Fills *pcbRead (or a local, when the caller passes null) and hands out bytes from position_
  // onward.
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    ULONG junk = 0;
    if (pcbRead == nullptr) pcbRead = &junk;
    *pcbRead = 0;
    // Once position_ reaches failAt_, every further read returns failure_ with nothing read, even
    // when failAt_ equals the data's length.
    if (position_ >= failAt_) return failure_;
    // One read returns the least of the request, chunk_, the bytes left and the bytes before
    // failAt_. With chunk 7, position 35, failAt 40 and a request of 100, it returns 5 bytes.
    const std::size_t n = std::min<std::size_t>({cb, chunk_, bytes_.size() - position_, failAt_ - position_});
    std::memcpy(pv, bytes_.data() + position_, n);
    position_ += n;
    *pcbRead = static_cast<ULONG>(n);
    // Any short read returns S_FALSE, so when chunk_ is smaller than the request, S_FALSE comes on
    // most reads and not just at the end.
    return n < cb ? S_FALSE : S_OK;
  }
  // Every other method marks the test failed and returns E_NOTIMPL. Seek and Stat are among them,
  // so a loader given this stream must read forward only.
  HRESULT Write(const void*, ULONG, ULONG*) override { return Unexpected("Write"); }
  HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return Unexpected("Seek"); }
  HRESULT SetSize(ULARGE_INTEGER) override { return Unexpected("SetSize"); }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return Unexpected("CopyTo"); }
  HRESULT Commit(DWORD) override { return Unexpected("Commit"); }
  HRESULT Revert() override { return Unexpected("Revert"); }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return Unexpected("LockRegion"); }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return Unexpected("UnlockRegion"); }
  HRESULT Stat(STATSTG*, DWORD) override { return Unexpected("Stat"); }
  HRESULT Clone(IStream**) override { return Unexpected("Clone"); }
  ULONG refs() const { return refs_; }

 private:
  static HRESULT Unexpected(const char* name) {
    ADD_FAILURE() << "unexpected " << name;
    return E_NOTIMPL;
  }
  Bytes bytes_;
  ULONG chunk_;
  std::size_t failAt_;
  HRESULT failure_;
  // Index of the next byte to hand out; it only grows.
  std::size_t position_ = 0;
  ULONG refs_ = 1;
};

// Widens each char to one char16_t by value, which gives the right text only for ASCII.
std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());  // the tests' paths are ASCII
}

class GdiplusImage : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the pattern must be a writable buffer;
    // std::string::data() is one since C++17.
    std::string pattern = (std::filesystem::temp_directory_path() / "gdiplus_image_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The live-image count is taken here so TearDown can tell images this test created and never
    // disposed.
    liveBefore_ = StandinGdiplusLiveImages();
  }
  void TearDown() override {
    // Armed failures are cleared first, so one left armed cannot fire in a later test.
    StandinGdiplusResetImageFailures();
    std::error_code ignored;
    // Gives the owner full permissions on the directory again before removal; errors are ignored,
    // so cleanup does what it can.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(dir_, ignored);
    EXPECT_EQ(StandinGdiplusLiveImages(), liveBefore_) << "images left undisposed";
  }

  // The name is joined as given, so a name with slashes reaches into subfolders.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Creates or truncates the file and writes all the bytes; write errors are not reported, and the
  // path is returned for loading.
  std::string Write(const std::string& name, const Bytes& bytes) const {
    const std::string path = Path(name);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::string dir_;
  // Live images counted when SetUp ran, compared again in TearDown.
  long long liveBefore_ = 0;
};

// The starting values 0xBAD and -1 mark any field whose getter did not write, so a silent getter
// shows up as a wrong value.
struct Measured {
  UINT width = 0xBAD;
  UINT height = 0xBAD;
  REAL dpiX = -1;
  REAL dpiY = -1;
};

// All four getters run even when one fails, each checked for Ok, so a single call shows which of
// them worked.
Measured Measure(GpImage* image) {
  Measured m;
  EXPECT_EQ(GdipGetImageWidth(image, &m.width), Ok);
  EXPECT_EQ(GdipGetImageHeight(image, &m.height), Ok);
  EXPECT_EQ(GdipGetImageHorizontalResolution(image, &m.dpiX), Ok);
  EXPECT_EQ(GdipGetImageVerticalResolution(image, &m.dpiY), Ok);
  return m;
}

// Dots per inch of a resolution in dots per metre.
constexpr REAL PerMetre(double dots) { return static_cast<REAL>(dots * 0.0254); }

// One expected outcome for the same bytes loaded as a file and as a stream; the sizes and
// resolutions are ignored unless status is Ok.
struct ConformanceCase {
  const char* name;
  Bytes bytes;
  Status status;
  UINT width;
  UINT height;
  REAL dpiX;
  REAL dpiY;
};

// Every row is loaded from a file and from a stream; both must agree with it.
void CheckConformance(const GdiplusImage& fixture, const std::vector<ConformanceCase>& cases,
                      const std::function<std::string(const std::string&, const Bytes&)>& write) {
  for (const ConformanceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is named from the case plus ".img", so the loader has to know the format from the
    // content and not the extension.
    const std::u16string path = Wide(write(std::string(c.name) + ".img", c.bytes));
    // A non-null start value lets the failing cases check that the loader wrote nullptr.
    GpImage* image = reinterpret_cast<GpImage*>(0x1);
    // ASSERT ends the whole test at the first status mismatch, so later cases do not run.
    ASSERT_EQ(GdipLoadImageFromFile(path.c_str(), &image), c.status);
    // Chunks of 1000 bytes make any image longer than that arrive over several reads.
    ByteStream stream(c.bytes, 1000);
    GpBitmap* bitmap = reinterpret_cast<GpBitmap*>(0x1);
    ASSERT_EQ(GdipCreateBitmapFromStream(&stream, &bitmap), c.status);
    // The stream must be back to only its creator's reference: any AddRef the loader made was
    // matched by a Release.
    EXPECT_EQ(stream.refs(), 1u);
    if (c.status != Ok) {
      EXPECT_EQ(image, nullptr);
      EXPECT_EQ(bitmap, nullptr);
      continue;
    }
    // The file image and the stream bitmap are measured the same way and both disposed, so a leak
    // of either one shows in TearDown.
    for (GpImage* loaded : {image, static_cast<GpImage*>(bitmap)}) {
      const Measured m = Measure(loaded);
      EXPECT_EQ(m.width, c.width);
      EXPECT_EQ(m.height, c.height);
      // Allows 1e-3 because resolutions taken from dots per metre come out as float products, such
      // as 11811 × 0.0254 = 299.9994.
      EXPECT_NEAR(m.dpiX, c.dpiX, 1e-3);
      EXPECT_NEAR(m.dpiY, c.dpiY, 1e-3);
      EXPECT_EQ(GdipDisposeImage(loaded), Ok);
    }
  }
}

// ---------------------------------------------------------------------------
// PNG.

TEST_F(GdiplusImage, PngConformance) {
  const Bytes gray1 = Bytes("\xA5\x80\x00", 3);  // 17 pixels of 1 bit, padded
  Bytes truncated = Png(3, 2, 8, 6, kRgbaRows);
  // Two rows of 13 bytes make 26 raw bytes and an IDAT payload of 2 + 5 + 26 + 4 = 37. Cutting 30
  // removes IEND (12), the IDAT CRC (4) and 14 payload bytes, leaving 23, which ends inside the
  // stored row bytes.
  truncated.resize(truncated.size() - 30);  // cut inside the image data
  // Resolution comes from pHYs only when its unit is the metre and its CRC holds; otherwise 96 is
  // expected. Bad files expect OutOfMemory. The last two rows carry far fewer row bytes than their
  // headers declare, yet are expected to load.
  const std::vector<ConformanceCase> cases = {
      {"rgba without pHYs", Png(3, 2, 8, 6, kRgbaRows), Ok, 3, 2, 96, 96},
      {"pHYs 11811 per metre", Png(3, 2, 8, 6, kRgbaRows, {Phys(11811, 11811, 1)}), Ok, 3, 2, PerMetre(11811),
       PerMetre(11811)},
      {"pHYs differing per axis", Png(3, 2, 8, 6, kRgbaRows, {Phys(3780, 7559, 1)}), Ok, 3, 2, PerMetre(3780),
       PerMetre(7559)},
      {"pHYs of unknown unit is an aspect only", Png(3, 2, 8, 6, kRgbaRows, {Phys(2, 1, 0)}), Ok, 3, 2, 96, 96},
      {"pHYs with a bad CRC is dropped", Png(3, 2, 8, 6, kRgbaRows, {Phys(11811, 11811, 1, true)}), Ok, 3, 2, 96,
       96},
      {"gray 1 bit", Png(17, 1, 1, 0, {gray1}), Ok, 17, 1, 96, 96},
      {"palette", Png(2, 1, 8, 3, {Bytes("\x00\x01", 2)}, {{"PLTE", Bytes("\xFF\0\0\0\0\xFF", 6)}}), Ok, 2, 1, 96,
       96},
      {"truncated in the image data", truncated, OutOfMemory, 0, 0, 0, 0},
      {"signature only", Bytes("\x89PNG\r\n\x1a\n", 8), OutOfMemory, 0, 0, 0, 0},
      {"zero width", Png(0, 2, 8, 6, kRgbaRows), OutOfMemory, 0, 0, 0, 0},
      {"palette index without a palette", Png(2, 1, 8, 3, {Bytes("\x00\x01", 2)}), OutOfMemory, 0, 0, 0, 0},
      // Sizes past the pixel limit: made from the header alone, as GDI+ makes
      // an image it has not decoded (their data need not be all there).
      {"2^26 + 4096 pixels", Png(16385, 4096, 1, 0, std::vector<Bytes>(4096, Bytes(2049, '\0'))), Ok, 16385,
       4096, 96, 96},
      {"65535 squared", Png(65535, 65535, 1, 0, {Bytes(8192, '\0')}), Ok, 65535, 65535, 96, 96},
  };
  // The writer ignores the fixture's path choice only in name: every case goes through Write into
  // this test's folder.
  CheckConformance(*this, cases, [this](const std::string& name, const Bytes& bytes) { return Write(name, bytes); });
  // Their pixels cannot be had: saving them fails.
  const std::u16string huge = Wide(Write("huge.png", cases.back().bytes));
  // The 65535-square PNG loads from its header alone; saving needs its pixels, so OutOfMemory is
  // expected and no output file may be left behind.
  GpImage* image = nullptr;
  ASSERT_EQ(GdipLoadImageFromFile(huge.c_str(), &image), Ok);
  EXPECT_EQ(GdipSaveImageToFile(image, Wide(Path("huge-copy.png")).c_str(), &StandinGdiplusPngEncoderClsid, nullptr),
            OutOfMemory);
  EXPECT_FALSE(std::filesystem::exists(Path("huge-copy.png")));
  EXPECT_EQ(GdipDisposeImage(image), Ok);
}


// ---------------------------------------------------------------------------
// Failures outside the image data.

TEST_F(GdiplusImage, FileFailures) {
  // Makes a FIFO, a folder, an empty file and a text file, each of which must be refused without
  // being decoded.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
  Write("empty", "");
  Write("text", "not an image at all");
  struct Case {
    const char* name;
    std::string path;
    Status status;
    DWORD lastError;  // ERROR_SUCCESS: left as it was
  };
  // An empty path is expected to give ERROR_PATH_NOT_FOUND, like a missing folder, and not the
  // code of a missing file.
  const Case cases[] = {
      {"missing file", Path("missing.png"), FileNotFound, ERROR_FILE_NOT_FOUND},
      {"missing folder", Path("nowhere/missing.png"), FileNotFound, ERROR_PATH_NOT_FOUND},
      {"empty path", "", FileNotFound, ERROR_PATH_NOT_FOUND},
      {"a folder", Path("folder"), AccessDenied, ERROR_ACCESS_DENIED},
      {"a FIFO, which must not block", Path("fifo"), AccessDenied, ERROR_ACCESS_DENIED},
      {"a character device", "/dev/zero", AccessDenied, ERROR_ACCESS_DENIED},
      {"an empty file", Path("empty"), OutOfMemory, ERROR_SUCCESS},
      {"an unknown signature", Path("text"), OutOfMemory, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Last error is cleared before each call, so an ERROR_SUCCESS row shows that the loader set no
    // error code of its own.
    SetLastError(ERROR_SUCCESS);
    // Non-null start value, so the check below sees the loader write nullptr on failure.
    GpImage* image = reinterpret_cast<GpImage*>(0x1);
    EXPECT_EQ(GdipLoadImageFromFile(Wide(c.path).c_str(), &image), c.status);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(GetLastError(), c.lastError);
  }
}

TEST_F(GdiplusImage, UnreadableFileIsAccessDenied) {
  // Root bypasses file permissions, so the file would open and the test could not fail as
  // intended.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string path = Write("locked.png", Png(3, 2, 8, 6, kRgbaRows));
  // Mode 0 takes away every permission from the file; removing it in TearDown depends only on the
  // folder's permissions.
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  GpImage* image = nullptr;
  EXPECT_EQ(GdipLoadImageFromFile(Wide(path).c_str(), &image), AccessDenied);
  // Not cleared first: the expected code comes from this failing load.
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(GdiplusImage, StreamFailures) {
  // Layout before IDAT: 8 signature bytes, 25 for IHDR, 21 for pHYs, so pHYs spans bytes 33 to 54.
  const Bytes png = Png(3, 2, 8, 6, kRgbaRows, {Phys(11811, 11811, 1)});
  struct Case {
    const char* name;
    std::size_t failAt;
    HRESULT failure;
    Status status;
  };
  // Offset 40 falls inside pHYs. With failAt equal to the length, every byte is handed out and
  // only the read after that fails, and the load is still expected to fail. With SIZE_MAX the
  // failure code is never used.
  const Case cases[] = {
      {"read fails at once", 0, E_FAIL, OutOfMemory},
      {"read fails mid-image", 40, static_cast<HRESULT>(0x8003001Eu), OutOfMemory},
      {"read fails after the last byte", png.size(), E_FAIL, OutOfMemory},
      {"whole image, then end", SIZE_MAX, S_OK, Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Chunks of 7 bytes make nearly every read short and answered with S_FALSE, so the loader must
    // keep reading after S_FALSE.
    ByteStream stream(png, 7, c.failAt, c.failure);
    GpBitmap* bitmap = reinterpret_cast<GpBitmap*>(0x1);
    EXPECT_EQ(GdipCreateBitmapFromStream(&stream, &bitmap), c.status);
    // The stream must come back with only its creator's reference, whether or not the load
    // succeeded.
    EXPECT_EQ(stream.refs(), 1u) << "the stream is not kept";
    if (c.status == Ok) {
      // An exact float comparison: the stream path must yield the very value PerMetre gives.
      EXPECT_EQ(Measure(bitmap).dpiX, PerMetre(11811));
      EXPECT_EQ(GdipDisposeImage(bitmap), Ok);
    } else {
      EXPECT_EQ(bitmap, nullptr);
    }
  }
}

// A memory stream is read from its current position, as the image resource
// hands it over after seeking to the start.
TEST_F(GdiplusImage, MemoryStreamFromItsPosition) {
  const Bytes png = Png(3, 2, 8, 6, kRgbaRows);
  IStream* stream = nullptr;
  // With a null handle the stream allocates its own memory, and TRUE frees it when the last
  // reference is released.
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  ULONG written = 0;
  // The concatenated temporary lives to the end of the full expression, so its data() stays valid
  // for the whole Write call.
  ASSERT_EQ(stream->Write(("junk" + png).data(), static_cast<ULONG>(png.size() + 4), &written), S_OK);
  LARGE_INTEGER four{};
  four.QuadPart = 4;
  // Puts the position just past "junk", so the next read starts at the PNG signature.
  ASSERT_EQ(stream->Seek(four, STREAM_SEEK_SET, nullptr), S_OK);
  GpBitmap* bitmap = nullptr;
  ASSERT_EQ(GdipCreateBitmapFromStream(stream, &bitmap), Ok);
  EXPECT_EQ(Measure(bitmap).width, 3u);
  EXPECT_EQ(GdipDisposeImage(bitmap), Ok);
  LARGE_INTEGER zero{};
  // Rewound to 0, the data starts with "junk" and not a signature, so the load is expected to
  // fail.
  ASSERT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(GdipCreateBitmapFromStream(stream, &bitmap), OutOfMemory) << "junk before the signature";
  // Drops the only reference, which frees the stream and its memory.
  stream->Release();
}

TEST_F(GdiplusImage, NullAndStaleArguments) {
  const std::u16string path = Wide(Write("a.png", Png(3, 2, 8, 6, kRgbaRows)));
  GpImage* image = nullptr;
  // Each null argument is expected to give InvalidParameter without touching the output, which the
  // check below sees still null.
  EXPECT_EQ(GdipLoadImageFromFile(path.c_str(), nullptr), InvalidParameter);
  EXPECT_EQ(GdipLoadImageFromFile(nullptr, &image), InvalidParameter);
  // A null stream; the out pointer is the image pointer viewed as a bitmap pointer.
  EXPECT_EQ(GdipCreateBitmapFromStream(nullptr, reinterpret_cast<GpBitmap**>(&image)), InvalidParameter);
  EXPECT_EQ(image, nullptr);
  ASSERT_EQ(GdipLoadImageFromFile(path.c_str(), &image), Ok);
  UINT size = 0;
  REAL dpi = 0;
  EXPECT_EQ(GdipGetImageWidth(image, nullptr), InvalidParameter);
  EXPECT_EQ(GdipGetImageHeight(nullptr, &size), InvalidParameter);
  EXPECT_EQ(GdipGetImageHorizontalResolution(image, nullptr), InvalidParameter);
  EXPECT_EQ(GdipGetImageVerticalResolution(nullptr, &dpi), InvalidParameter);
  // A null file name, and then a null encoder CLSID, are both rejected before anything is written.
  EXPECT_EQ(GdipSaveImageToFile(image, nullptr, &StandinGdiplusPngEncoderClsid, nullptr), InvalidParameter);
  EXPECT_EQ(GdipSaveImageToFile(image, path.c_str(), nullptr, nullptr), InvalidParameter);
  EXPECT_EQ(GdipDisposeImage(image), Ok);
  // A disposed image is no image any more.
  EXPECT_EQ(GdipGetImageWidth(image, &size), InvalidParameter);
  // After disposal the handle is refused by save, by a second dispose and by the getters; a null
  // handle is refused the same way.
  EXPECT_EQ(GdipSaveImageToFile(image, Wide(Path("b.png")).c_str(), &StandinGdiplusPngEncoderClsid, nullptr), InvalidParameter);
  EXPECT_EQ(GdipDisposeImage(image), InvalidParameter);
  EXPECT_EQ(GdipDisposeImage(nullptr), InvalidParameter);
}

// ---------------------------------------------------------------------------
// Encoders and saving.

TEST_F(GdiplusImage, EncoderList) {
  // 0xBAD start values show whether the call wrote both outputs.
  UINT count = 0xBAD, size = 0xBAD;
  ASSERT_EQ(GdipGetImageEncodersSize(&count, &size), Ok);
  ASSERT_EQ(count, 1u);
  // The size is larger than the struct because the strings and signature bytes the entry points to
  // share the caller's buffer.
  ASSERT_GT(size, sizeof(ImageCodecInfo));
  // 64-bit words give the buffer 8-byte alignment for the struct's pointers and GUID. (size + 7) /
  // 8 rounds up: a size of 201 gets 26 words, which is 208 bytes.
  std::vector<std::uint64_t> storage((size + 7) / 8);
  auto* codecs = reinterpret_cast<ImageCodecInfo*>(storage.data());
  // A buffer one byte short, or a count one too high, is expected to give GenericError; a null
  // buffer gives InvalidParameter.
  EXPECT_EQ(GdipGetImageEncoders(count, size - 1, codecs), GenericError);
  EXPECT_EQ(GdipGetImageEncoders(count + 1, size, codecs), GenericError);
  EXPECT_EQ(GdipGetImageEncoders(count, size, nullptr), InvalidParameter);
  ASSERT_EQ(GdipGetImageEncoders(count, size, codecs), Ok);
  const ImageCodecInfo& png = codecs[0];
  // Expected identifiers spelled out and compared whole with GUID equality.
  const GUID pngEncoder = {0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
  const GUID pngFormat = {0xB96B3CAF, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
  EXPECT_TRUE(png.Clsid == pngEncoder);
  EXPECT_TRUE(png.FormatID == pngFormat);
  EXPECT_EQ(std::u16string(png.MimeType), u"image/png");
  EXPECT_EQ(std::u16string(png.FilenameExtension), u"*.PNG");
  // Both the encoder flag (1) and the decoder flag (2) must be set, giving 3.
  EXPECT_EQ(png.Flags & (ImageCodecFlagsEncoder | ImageCodecFlagsDecoder), 3u);
  ASSERT_EQ(png.SigCount, 1u);
  ASSERT_EQ(png.SigSize, 8u);
  EXPECT_EQ(std::memcmp(png.SigPattern, "\x89PNG\r\n\x1a\n", 8), 0);
  // Everything the list points to lies inside the caller's buffer.
  const auto* begin = reinterpret_cast<const char*>(codecs);
  // Checks CodecName, MimeType and the last SigMask byte: each must lie after the one
  // ImageCodecInfo and before size bytes from its start.
  for (const void* p : {static_cast<const void*>(png.CodecName), static_cast<const void*>(png.MimeType),
                        static_cast<const void*>(png.SigMask + png.SigSize - 1)}) {
    EXPECT_GE(static_cast<const char*>(p), begin + sizeof(ImageCodecInfo));
    EXPECT_LT(static_cast<const char*>(p), begin + size);
  }
}

// libpng's own reading of a saved file: RGBA bytes and the pHYs chunk.
struct PngFile {
  // Stays 0 if the file cannot be opened or libpng fails before reading the header.
  UINT width = 0, height = 0;
  Bytes rgba;
  // Dots per unit exactly as the file's pHYs chunk holds them.
  png_uint_32 perMetreX = 0, perMetreY = 0;
  // -1 until libpng reports a pHYs unit, so a missing chunk can be told apart from unit 0.
  int unit = -1;
};

// Decodes a PNG with libpng into top-down 8-bit RGBA rows, together with size and pHYs.
PngFile ReadWithLibpng(const std::string& path) {
  PngFile out;
  FILE* file = std::fopen(path.c_str(), "rb");
  // A missing file gives width 0, empty rgba and unit -1.
  if (file == nullptr) return out;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // A libpng error longjmps back here with a non-zero value and skips the rest. out keeps whatever
  // was filled so far, for example a width with empty rgba.
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_read_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    png_get_pHYs(png, info, &out.perMetreX, &out.perMetreY, &out.unit);
    // These transforms turn every colour type into 8-bit RGBA. Palettes and gray below 8 bits are
    // expanded, 16-bit samples are cut to 8, gray becomes RGB, and an opaque 0xFF alpha is added
    // only where the file has no alpha.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    // Must follow the transforms, so the row layout libpng writes matches the 4 bytes per pixel
    // reserved below.
    png_read_update_info(png, info);
    out.rgba.assign(static_cast<std::size_t>(out.width) * out.height * 4, '\0');
    std::vector<png_bytep> rows(out.height);
    // Row pointers point straight into rgba, top row first, so the result needs no copy.
    for (UINT y = 0; y < out.height; ++y) rows[y] = reinterpret_cast<png_bytep>(&out.rgba[y * out.width * 4]);
    png_read_image(png, rows.data());
  }
  // Runs on both paths and frees both libpng structs before the file is closed.
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return out;
}

TEST_F(GdiplusImage, SaveAsPngKeepsPixelsAlphaAndResolution) {
  const std::u16string source = Wide(Write("source.png", Png(3, 2, 8, 6, kRgbaRows, {Phys(11811, 3780, 1)})));
  GpImage* image = nullptr;
  ASSERT_EQ(GdipLoadImageFromFile(source.c_str(), &image), Ok);
  // The target already holds other bytes, so the save must replace an existing file.
  const std::string saved = Write("saved.png", "an older file, replaced");
  ASSERT_EQ(GdipSaveImageToFile(image, Wide(saved).c_str(), &StandinGdiplusPngEncoderClsid, nullptr), Ok);
  EXPECT_EQ(GdipDisposeImage(image), Ok);

  const PngFile file = ReadWithLibpng(saved);
  EXPECT_EQ(file.width, 3u);
  EXPECT_EQ(file.height, 2u);
  // Exact equality, including alpha values 0x01, 0x80, 0xFE and 0x42: colours and straight alpha
  // must pass through load and save unchanged.
  EXPECT_EQ(file.rgba, kRgbaRows[0] + kRgbaRows[1]);
  EXPECT_EQ(file.unit, PNG_RESOLUTION_METER);
  EXPECT_EQ(file.perMetreX, 11811u);
  EXPECT_EQ(file.perMetreY, 3780u);

  // Reloading the saved file must give back the same resolution exactly.
  ASSERT_EQ(GdipLoadImageFromFile(Wide(saved).c_str(), &image), Ok);
  const Measured m = Measure(image);
  EXPECT_EQ(m.width, 3u);
  EXPECT_EQ(m.height, 2u);
  EXPECT_EQ(m.dpiX, PerMetre(11811));
  EXPECT_EQ(m.dpiY, PerMetre(3780));
  EXPECT_EQ(GdipDisposeImage(image), Ok);
}

TEST_F(GdiplusImage, SaveFailures) {
  const std::u16string source = Wide(Write("source.png", Png(3, 2, 8, 6, kRgbaRows)));
  GpImage* image = nullptr;
  ASSERT_EQ(GdipLoadImageFromFile(source.c_str(), &image), Ok);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
  // A CLSID that is not in the encoder list.
  const CLSID otherEncoder = {0x557CF400, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
  struct Case {
    const char* name;
    std::string path;
    const CLSID* encoder;
    Status status;
    DWORD lastError;  // ERROR_SUCCESS: left as it was
  };
  // The unlisted encoder gives FileNotFound with last error untouched. The path cases set Win32
  // codes the same way loading does.
  const Case cases[] = {
      {"an encoder that is not listed", Path("x.bmp"), &otherEncoder, FileNotFound, ERROR_SUCCESS},
      {"into a missing folder", Path("nowhere/x.png"), &StandinGdiplusPngEncoderClsid, FileNotFound, ERROR_PATH_NOT_FOUND},
      {"onto a folder", Path("folder"), &StandinGdiplusPngEncoderClsid, AccessDenied, ERROR_ACCESS_DENIED},
      {"onto a FIFO, which must not block", Path("fifo"), &StandinGdiplusPngEncoderClsid, AccessDenied, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(ERROR_SUCCESS);
    // Saves the same image each time, so a failed save must leave the image usable.
    EXPECT_EQ(GdipSaveImageToFile(image, Wide(c.path).c_str(), c.encoder, nullptr), c.status);
    EXPECT_EQ(GetLastError(), c.lastError);
  }
  // The unlisted encoder must not create the file at all.
  EXPECT_FALSE(std::filesystem::exists(Path("x.bmp")));
  EXPECT_EQ(GdipDisposeImage(image), Ok);
}

// ---------------------------------------------------------------------------
// Test controls.

TEST_F(GdiplusImage, InjectedFailuresFireOnceAtTheNthCall) {
  const std::u16string path = Wide(Write("a.png", Png(3, 2, 8, 6, kRgbaRows)));
  GpImage* image = nullptr;
  // A count of 1 makes the very next load fail with the given status and a null output; the load
  // after it works normally, so the failure fires once.
  StandinGdiplusFailImageCall(StandinGdiplusImageCall::LoadImageFromFile, 1, Win32Error);
  EXPECT_EQ(GdipLoadImageFromFile(path.c_str(), &image), Win32Error);
  EXPECT_EQ(image, nullptr);
  ASSERT_EQ(GdipLoadImageFromFile(path.c_str(), &image), Ok);

  // A count of 2 lets the first width call pass and fails the second.
  StandinGdiplusFailImageCall(StandinGdiplusImageCall::GetImageWidth, 2, ValueOverflow);
  UINT width = 0xBAD;
  EXPECT_EQ(GdipGetImageWidth(image, &width), Ok);
  width = 0xBAD;
  EXPECT_EQ(GdipGetImageWidth(image, &width), ValueOverflow);
  // The failed getter is expected to write 0 and not leave the earlier value.
  EXPECT_EQ(width, 0u);
  EXPECT_EQ(GdipGetImageWidth(image, &width), Ok);
  EXPECT_EQ(width, 3u);

  UINT count = 0xBAD, size = 0xBAD;
  StandinGdiplusFailImageCall(StandinGdiplusImageCall::GetImageEncodersSize, 1, OutOfMemory);
  EXPECT_EQ(GdipGetImageEncodersSize(&count, &size), OutOfMemory);
  // A failed size query is expected to zero both outputs.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(size, 0u);

  StandinGdiplusFailImageCall(StandinGdiplusImageCall::SaveImageToFile, 1, Win32Error);
  // A count of 0 disarms the failure armed just before, so the save below succeeds.
  StandinGdiplusFailImageCall(StandinGdiplusImageCall::SaveImageToFile, 0, Win32Error);  // disarms
  EXPECT_EQ(GdipSaveImageToFile(image, Wide(Path("b.png")).c_str(), &StandinGdiplusPngEncoderClsid, nullptr), Ok);
  EXPECT_EQ(GdipDisposeImage(image), Ok);
}

// ---------------------------------------------------------------------------
// Pixels: an image decoded, saved as PNG and read back by libpng, as RGBA.

class GdiplusImagePixels : public GdiplusImage {
 protected:
  // Decodes in 4096-byte chunks, saves as PNG and reads back with libpng. "not decoded" stands in
  // for the result when no bitmap was made, so the comparison fails with readable text.
  Bytes Rgba(const Bytes& bytes) {
    ByteStream stream(bytes, 4096);
    GpBitmap* bitmap = nullptr;
    EXPECT_EQ(GdipCreateBitmapFromStream(&stream, &bitmap), Ok);
    if (bitmap == nullptr) return "not decoded";
    // Every call reuses one file name and overwrites the previous result.
    const std::string saved = Path("pixels.png");
    EXPECT_EQ(GdipSaveImageToFile(bitmap, Wide(saved).c_str(), &StandinGdiplusPngEncoderClsid, nullptr), Ok);
    EXPECT_EQ(GdipDisposeImage(bitmap), Ok);
    return ReadWithLibpng(saved).rgba;
  }
};

// Opaque RGBA pixels from 0xRRGGBB values.
Bytes Opaque(std::initializer_list<std::uint32_t> colours) {
  // 0x112233 becomes 11 22 33 FF; the char casts drop any bits above 24.
  Bytes out;
  for (std::uint32_t c : colours) {
    out += static_cast<char>(c >> 16);
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c);
    out += '\xFF';
  }
  return out;
}
// Transparent black, expected where no frame or run reaches and where alpha is zero.
const Bytes kClear(4, '\0');

// ---------------------------------------------------------------------------
// JPEG, written by libjpeg.

struct JpegShape {
  // Defaults: an 8-by-8 RGB JFIF whose density is a 1:1 aspect ratio.
  int width = 8;
  int height = 8;
  J_COLOR_SPACE space = JCS_RGB;
  bool jfif = true;
  // JFIF unit: 0 gives an aspect ratio only, 1 dots per inch, 2 dots per centimetre.
  int densityUnit = 0;
  int xDensity = 1;
  int yDensity = 1;
  bool progressive = false;
  Bytes app1;  // an EXIF block, when not empty
};

Bytes Jpeg(const JpegShape& shape) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  // libjpeg's standard error handler ends the process on a fatal error, so a bad shape stops the
  // test binary instead of returning.
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the output buffer with malloc and grows it, and sets buffer and size when
  // compression finishes.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(shape.width);
  cinfo.image_height = static_cast<JDIMENSION>(shape.height);
  // Components follow the colour space: 1 for gray, 4 for CMYK, otherwise 3.
  cinfo.input_components = shape.space == JCS_GRAYSCALE ? 1 : shape.space == JCS_CMYK ? 4 : 3;
  cinfo.in_color_space = shape.space;
  // jpeg_set_defaults reads in_color_space and resets the JFIF and density fields, so it must come
  // after the space and before these overrides.
  jpeg_set_defaults(&cinfo);
  cinfo.write_JFIF_header = shape.jfif ? TRUE : FALSE;
  cinfo.density_unit = static_cast<UINT8>(shape.densityUnit);
  cinfo.X_density = static_cast<UINT16>(shape.xDensity);
  cinfo.Y_density = static_cast<UINT16>(shape.yDensity);
  // The progression script must be set after the defaults and before compression starts.
  if (shape.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  // Markers may only be written after jpeg_start_compress, which writes any JFIF APP0 itself, and
  // before the first scanline; so the EXIF block follows JFIF.
  if (!shape.app1.empty()) {
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(shape.app1.data()),
                      static_cast<unsigned>(shape.app1.size()));
  }
  std::vector<JSAMPLE> row(static_cast<std::size_t>(shape.width) * cinfo.input_components);
  // Samples are i × 37 cut to a byte, for example i = 7 gives 259, stored as 3; every scanline
  // repeats this one row.
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<JSAMPLE>(i * 37);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Copies the compressed bytes out before freeing libjpeg's buffer.
  Bytes out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// An EXIF block whose first directory holds the given resolution tags:
// XResolution and YResolution as rationals over 1, and the unit when not 0.
Bytes Exif(bool bigEndian, std::uint32_t x, std::uint32_t y, std::uint32_t unit, std::uint32_t badOffset = 0) {
  // Both lambdas pick the byte order once for every field written below.
  auto put16 = [bigEndian](Bytes& b, std::uint32_t v) { bigEndian ? Put16Be(b, v) : Put16Le(b, v); };
  auto put32 = [bigEndian](Bytes& b, std::uint32_t v) { bigEndian ? Put32Be(b, v) : Put32Le(b, v); };
  // TIFF header: byte-order mark, then 42 in that order, then the first directory's offset 8.
  // Offsets count from here, not from the "Exif" prefix.
  Bytes tiff = bigEndian ? Bytes("MM\0*", 4) : Bytes("II*\0", 4);
  put32(tiff, 8);
  // Values start after the header (8), the entry count (2), 12 bytes per entry and the
  // next-directory link (4): with 3 entries that is 50, putting XResolution at 50 and YResolution
  // at 58.
  const std::uint32_t entries = unit != 0 ? 3 : 2;
  const std::uint32_t values = 8 + 2 + 12 * entries + 4;
  put16(tiff, entries);
  for (std::uint32_t tag : {282u, 283u}) {
    put16(tiff, tag);
    // Type 5 is a rational of 8 bytes, too big for the 4-byte field, so the entry holds an offset
    // to it.
    put16(tiff, 5);
    put32(tiff, 1);
    // A non-zero badOffset replaces both offsets; 4000 points far past the block.
    put32(tiff, badOffset != 0 ? badOffset : values + (tag - 282) * 8);
  }
  if (unit != 0) {
    // ResolutionUnit is one short, stored inline in the first two bytes of the value field and
    // followed by a zero short.
    put16(tiff, 296);
    put16(tiff, 3);
    put32(tiff, 1);
    put16(tiff, unit);
    put16(tiff, 0);
  }
  put32(tiff, 0);  // no next directory
  // Each resolution is written as v over 1.
  for (std::uint32_t v : {x, y}) {
    put32(tiff, v);
    put32(tiff, 1);
  }
  return Bytes("Exif\0\0", 6) + tiff;
}

TEST_F(GdiplusImage, JpegConformance) {
  // Builds a JPEG from the default shape after the lambda changes it.
  auto with = [](auto change) {
    JpegShape shape;
    change(shape);
    return Jpeg(shape);
  };
  // A 64-by-64 JPEG cut to half its bytes, so the entropy data ends early.
  Bytes truncated = Jpeg(JpegShape{64, 64});
  truncated.resize(truncated.size() / 2);
  // The frame header (SOF0) declares 65000 by 65000 over data for 8 by 8.
  Bytes huge = Jpeg(JpegShape{});
  // SOF0 holds the marker (2 bytes), length (2), precision (1), then height at +5 and width at +7,
  // both big-endian; 0xFDE8 written into both is 65000.
  const std::size_t sof = huge.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  huge[sof + 5] = huge[sof + 7] = static_cast<char>(0xFD);
  huge[sof + 6] = huge[sof + 8] = static_cast<char>(0xE8);
  // Per centimetre becomes per inch times 2.54, so 100 gives 254 and 50 gives 127. EXIF unit 2 is
  // inches and 3 centimetres; unit 1 and an out-of-block rational give 96. EXIF wins over a JFIF
  // that holds only an aspect ratio.
  const std::vector<ConformanceCase> cases = {
      {"JFIF aspect ratio only", Jpeg(JpegShape{}), Ok, 8, 8, 96, 96},
      {"JFIF dots per inch", with([](JpegShape& s) { s.densityUnit = 1, s.xDensity = 300, s.yDensity = 150; }), Ok, 8,
       8, 300, 150},
      {"JFIF dots per centimetre", with([](JpegShape& s) { s.densityUnit = 2, s.xDensity = 100, s.yDensity = 100; }),
       Ok, 8, 8, 254, 254},
      {"EXIF little-endian, inches", with([](JpegShape& s) { s.jfif = false, s.app1 = Exif(false, 72, 144, 2); }), Ok,
       8, 8, 72, 144},
      {"EXIF big-endian, centimetres", with([](JpegShape& s) { s.jfif = false, s.app1 = Exif(true, 100, 50, 3); }),
       Ok, 8, 8, 254, 127},
      {"EXIF without a unit is in inches", with([](JpegShape& s) { s.jfif = false, s.app1 = Exif(true, 200, 200, 0); }),
       Ok, 8, 8, 200, 200},
      {"EXIF under a JFIF aspect ratio", with([](JpegShape& s) { s.app1 = Exif(false, 180, 180, 2); }), Ok, 8, 8, 180,
       180},
      {"EXIF of no unit", with([](JpegShape& s) { s.jfif = false, s.app1 = Exif(false, 180, 180, 1); }), Ok, 8, 8, 96,
       96},
      {"EXIF rational past the block", with([](JpegShape& s) { s.jfif = false, s.app1 = Exif(false, 9, 9, 2, 4000); }),
       Ok, 8, 8, 96, 96},
      {"gray", with([](JpegShape& s) { s.space = JCS_GRAYSCALE, s.width = 17, s.height = 3; }), Ok, 17, 3, 96, 96},
      {"CMYK", with([](JpegShape& s) { s.space = JCS_CMYK, s.width = 5, s.height = 4; }), Ok, 5, 4, 96, 96},
      {"progressive", with([](JpegShape& s) { s.progressive = true, s.width = 33, s.height = 9; }), Ok, 33, 9, 96, 96},
      {"truncated", truncated, OutOfMemory, 0, 0, 0, 0},
      {"start of image only", Bytes("\xFF\xD8\xFF", 3), OutOfMemory, 0, 0, 0, 0},
      {"65000 squared declared", huge, Ok, 65000, 65000, 96, 96},  // past the pixel limit: its size alone
  };
  CheckConformance(*this, cases, [this](const std::string& name, const Bytes& bytes) { return Write(name, bytes); });
}

// ---------------------------------------------------------------------------
// GIF, written by giflib.

struct GifFrame {
  // Frame position and size on the logical screen.
  int left = 0, top = 0, width = 0, height = 0;
  bool interlace = false;
  std::vector<Bytes> rows;  // palette indexes, in display order
};

// UserData is the Bytes passed to EGifOpen. Returning length tells giflib that every byte was
// taken.
int WriteGifBytes(GifFileType* gif, const GifByteType* data, int length) {
  static_cast<Bytes*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  return length;
}

// A GIF with a global table of `colours` (0xRRGGBB) and, when `frame` has
// rows, one image preceded by a graphic control extension naming
// `transparent` (or none for -1).
Bytes Gif(int width, int height, const std::vector<std::uint32_t>& colours, int transparent, const GifFrame& frame) {
  Bytes out;
  int error = 0;
  // out is the user data and is only written while gif is open; the file is closed before this
  // function returns.
  GifFileType* gif = EGifOpen(&out, WriteGifBytes, &error);
  ColorMapObject* map = nullptr;
  if (!colours.empty()) {
    std::vector<GifColorType> table;
    for (std::uint32_t c : colours) {
      table.push_back({static_cast<GifByteType>(c >> 16), static_cast<GifByteType>(c >> 8), static_cast<GifByteType>(c)});
    }
    // giflib needs a power-of-two colour map, so the size rounds up from 2: 4 colours stay 4, 3
    // become 4, 1 becomes 2. The added entries are black.
    int size = 2;
    while (size < static_cast<int>(table.size())) size *= 2;
    table.resize(static_cast<std::size_t>(size));
    map = GifMakeMapObject(size, table.data());
  }
  // Asks for GIF89a, the version that allows the graphic control extension.
  EGifSetGifVersion(gif, true);
  // Colour resolution 8 and background index 0; a null map leaves the file with no global colour
  // table.
  EGifPutScreenDesc(gif, width, height, 8, 0, map);
  if (!frame.rows.empty()) {
    if (transparent >= 0) {
      // Graphic control data: packed byte 0x01 sets the transparent-colour flag, two zero delay
      // bytes, then the transparent index.
      const GifByteType control[4] = {0x01, 0, 0, static_cast<GifByteType>(transparent)};
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
    }
    // No local colour map, so the frame uses the global table.
    EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, frame.interlace, nullptr);
    std::vector<int> order;
    if (frame.interlace) {
      // Interlaced rows go out in four passes, starting at 0, 4, 2, 1 with steps of 8, 8, 4, 2.
      // For 9 rows the order is 0, 8, 4, 2, 6, 1, 3, 5, 7.
      for (int pass = 0; pass < 4; ++pass) {
        for (int r = std::vector<int>{0, 4, 2, 1}[pass]; r < frame.height; r += std::vector<int>{8, 8, 4, 2}[pass]) {
          order.push_back(r);
        }
      }
    } else {
      for (int r = 0; r < frame.height; ++r) order.push_back(r);
    }
    for (int r : order) {
      // Copied because EGifPutLine takes a non-const pixel pointer.
      Bytes row = frame.rows[static_cast<std::size_t>(r)];
      EGifPutLine(gif, reinterpret_cast<GifPixelType*>(row.data()), frame.width);
    }
  }
  // Writes the trailer and frees the giflib state; errors here are not checked.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

const std::vector<std::uint32_t> kGifColours = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};

TEST_F(GdiplusImage, GifConformance) {
  // A 3-by-2 frame that uses all four palette indexes.
  const GifFrame small{0, 0, 3, 2, false, {Bytes("\0\1\2", 3), Bytes("\3\2\1", 3)}};
  Bytes truncated = Gif(64, 64, kGifColours, -1, GifFrame{0, 0, 64, 64, false, std::vector<Bytes>(64, Bytes(64, 3))});
  // Overwrites 64 bytes from the middle of the image data with a pattern of steps of 7, then cuts
  // right after them, so the image data ends early and the trailer is lost.
  for (std::size_t i = 0; i < 64; ++i) truncated[truncated.size() / 2 + i] = static_cast<char>(i * 7);
  truncated.resize(truncated.size() / 2 + 64);
  // Width and height come from the logical screen, even when it is larger than the frame. A GIF
  // with no image, no colour table or only a header is expected to fail.
  const std::vector<ConformanceCase> cases = {
      {"one image", Gif(3, 2, kGifColours, -1, small), Ok, 3, 2, 96, 96},
      {"screen larger than the image", Gif(10, 7, kGifColours, 1, small), Ok, 10, 7, 96, 96},
      {"truncated in the image data", truncated, OutOfMemory, 0, 0, 0, 0},
      {"no image before the trailer", Gif(3, 2, kGifColours, -1, GifFrame{}), OutOfMemory, 0, 0, 0, 0},
      {"no colour table", Gif(3, 2, {}, -1, small), OutOfMemory, 0, 0, 0, 0},
      {"65535 squared screen", Gif(65535, 65535, kGifColours, -1, small), Ok, 65535, 65535, 96, 96},
      {"header only", Bytes("GIF89a", 6), OutOfMemory, 0, 0, 0, 0},
  };
  CheckConformance(*this, cases, [this](const std::string& name, const Bytes& bytes) { return Write(name, bytes); });
}

TEST_F(GdiplusImagePixels, GifTransparencyInterlaceAndPlacement) {
  // Index 1 is transparent; the image covers only the middle of a 4 by 3 screen.
  const GifFrame placed{1, 1, 2, 1, false, {Bytes("\1\2", 2)}};
  // Row 0 is four clear pixels. Row 1 is clear at x 0, clear at x 1 (index 1 is transparent),
  // green at x 2, clear at x 3. Row 2 is clear. That gives 6 clear, green, then 5 clear.
  EXPECT_EQ(Rgba(Gif(4, 3, kGifColours, 1, placed)),
            kClear + kClear + kClear + kClear + kClear + kClear + Opaque({0x00FF00}) + kClear + kClear + kClear +
                kClear + kClear);
  // Nine rows sent in the four interlaced passes land in display order.
  GifFrame interlaced{0, 0, 1, 9, true, {}};
  // Row r gets index r % 4, so a row put in the wrong place shows as a wrong colour.
  Bytes expected;
  for (int r = 0; r < 9; ++r) {
    interlaced.rows.push_back(Bytes(1, static_cast<char>(r % 4)));
    expected += Opaque({kGifColours[static_cast<std::size_t>(r % 4)]});
  }
  EXPECT_EQ(Rgba(Gif(1, 9, kGifColours, -1, interlaced)), expected);
}

// ---------------------------------------------------------------------------
// TIFF, built by hand: one strip of uncompressed samples.

struct TiffShape {
  bool bigEndian = false;
  std::uint32_t width = 2, height = 2;
  // Colour samples per pixel, and with 4 the fourth is alpha.
  std::uint32_t samples = 3;   // 1 gray, 3 RGB, 4 RGB and unassociated alpha
  std::uint32_t bits = 8;      // per sample: 8 or 16
  // A non-empty value replaces the default strip even when it is shorter than the strip size the
  // tags declare.
  Bytes pixels;                // the strip's bytes present; all of them 0x80 by default
  std::uint32_t xResolution = 0, yResolution = 0;  // 0: no tag
  std::uint32_t unit = 0;                          // 0: no tag (inches)
};

// The directory comes first and the strip last, so that cutting the file cuts the strip.
Bytes Tiff(const TiffShape& shape) {
  auto put16 = [&](Bytes& b, std::uint32_t v) { shape.bigEndian ? Put16Be(b, v) : Put16Le(b, v); };
  auto put32 = [&](Bytes& b, std::uint32_t v) { shape.bigEndian ? Put32Be(b, v) : Put32Le(b, v); };
  // Strip size: the default 2 × 2 × 3 samples × 1 byte is 12.
  const std::uint32_t stripBytes = shape.width * shape.height * shape.samples * (shape.bits / 8);
  const Bytes pixels = shape.pixels.empty() ? Bytes(stripBytes, '\x80') : shape.pixels;
  struct Entry {
    std::uint32_t tag, type, count;
    // Four bytes or fewer sit in the entry itself, left-justified; longer values go after the
    // directory.
    Bytes value;  // inline when at most 4 bytes, else stored after the directory
  };
  auto shorts = [&](std::initializer_list<std::uint32_t> values) {
    Bytes b;
    for (std::uint32_t v : values) put16(b, v);
    return b;
  };
  auto longValue = [&](std::uint32_t v) {
    Bytes b;
    put32(b, v);
    return b;
  };
  auto rational = [&](std::uint32_t v) { return longValue(v) + longValue(1); };
  // Baseline tags in ascending order, as a TIFF directory requires; the optional tags pushed below
  // are also ascending, so the order holds. Compression 1 means none; photometric 1 is gray and 2
  // is RGB.
  std::vector<Entry> entries = {
      {256, 4, 1, longValue(shape.width)},
      {257, 4, 1, longValue(shape.height)},
      {258, 3, shape.samples, shape.samples == 4   ? shorts({shape.bits, shape.bits, shape.bits, shape.bits})
                             : shape.samples == 3 ? shorts({shape.bits, shape.bits, shape.bits})
                                                 : shorts({shape.bits})},
      {259, 3, 1, shorts({1})},
      {262, 3, 1, shorts({shape.samples == 1 ? 1u : 2u})},
      {273, 4, 1, longValue(0)},  // the strip's offset, set below
      {277, 3, 1, shorts({shape.samples})},
      {278, 4, 1, longValue(shape.height)},
      {279, 4, 1, longValue(stripBytes)},
  };
  if (shape.xResolution != 0) entries.push_back({282, 5, 1, rational(shape.xResolution)});
  if (shape.yResolution != 0) entries.push_back({283, 5, 1, rational(shape.yResolution)});
  if (shape.unit != 0) entries.push_back({296, 3, 1, shorts({shape.unit})});
  // With four samples, ExtraSamples of 2 marks the fourth as unassociated alpha.
  if (shape.samples == 4) entries.push_back({338, 3, 1, shorts({2})});
  // Where out-of-line values start: with the default 9 entries, 8 + 2 + 108 + 4 = 122.
  const std::uint32_t valuesAt = 8 + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  std::uint32_t valuesSize = 0;
  // Only values over 4 bytes count. The default three 8-bit BitsPerSample shorts take 6 bytes, so
  // the strip starts at 128.
  for (const Entry& e : entries) valuesSize += e.value.size() > 4 ? static_cast<std::uint32_t>(e.value.size()) : 0;
  // Index 5 is tag 273, the strip offset; inserting entries before it would break this line.
  entries[5].value = longValue(valuesAt + valuesSize);
  Bytes out = shape.bigEndian ? Bytes("MM\0*", 4) : Bytes("II*\0", 4);
  put32(out, 8);
  Bytes values;
  put16(out, static_cast<std::uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    put16(out, e.tag);
    put16(out, e.type);
    put32(out, e.count);
    if (e.value.size() <= 4) {
      // Inline values are padded with zeros to the 4-byte field.
      out += e.value + Bytes(4 - e.value.size(), '\0');
    } else {
      // Out-of-line values are placed in entry order, matching the valuesSize summed above.
      put32(out, valuesAt + static_cast<std::uint32_t>(values.size()));
      values += e.value;
    }
  }
  // A next-directory offset of 0 ends the chain after one directory.
  put32(out, 0);
  return out + values + pixels;
}

TEST_F(GdiplusImage, TiffConformance) {
  auto with = [](auto change) {
    TiffShape shape;
    change(shape);
    return Tiff(shape);
  };
  // Resolutions without a unit tag count as inches; unit 3 turns 100 per cm into 254 and unit 1
  // gives 96. A missing y resolution defaults to 96. Six of the 12 strip bytes fail, while 65535
  // squared with 16 bytes loads from its tags.
  const std::vector<ConformanceCase> cases = {
      {"no resolution", Tiff(TiffShape{}), Ok, 2, 2, 96, 96},
      {"inches by default", with([](TiffShape& s) { s.xResolution = 300, s.yResolution = 150; }), Ok, 2, 2, 300, 150},
      {"centimetres", with([](TiffShape& s) { s.xResolution = 100, s.yResolution = 100, s.unit = 3; }), Ok, 2, 2, 254,
       254},
      {"no unit", with([](TiffShape& s) { s.xResolution = 300, s.yResolution = 300, s.unit = 1; }), Ok, 2, 2, 96, 96},
      {"horizontal only", with([](TiffShape& s) { s.xResolution = 200; }), Ok, 2, 2, 200, 96},
      {"big-endian gray", with([](TiffShape& s) { s.bigEndian = true, s.samples = 1, s.width = 5, s.height = 3; }), Ok,
       5, 3, 96, 96},
      {"file ends inside the strip", with([](TiffShape& s) { s.pixels = Bytes(6, '\x80'); }), OutOfMemory, 0, 0, 0,
       0},
      {"65535 squared declared", with([](TiffShape& s) { s.width = s.height = 65535, s.pixels = Bytes(16, '\0'); }),
       Ok, 65535, 65535, 96, 96},
      {"header only", Bytes("II*\0\x08\0\0\0", 8), OutOfMemory, 0, 0, 0, 0},
  };
  CheckConformance(*this, cases, [this](const std::string& name, const Bytes& bytes) { return Write(name, bytes); });
}

// pHYs holds 1 to 2^31 - 1 pixels per metre: a resolution beyond that range
// is written as its end, the rest to the nearest whole number.
TEST_F(GdiplusImage, SaveAsPngKeepsPhysInItsRange) {
  TiffShape tiff;
  // 4000000000 per centimetre is 4e11 per metre, far above 2^31 - 1, so the saved x value is
  // expected to be PNG_UINT_31_MAX; 300 per centimetre becomes 30000 per metre.
  tiff.xResolution = 4000000000u;  // per centimetre: about 4e11 per metre
  tiff.yResolution = 300;
  tiff.unit = 3;
  GpImage* image = nullptr;
  ASSERT_EQ(GdipLoadImageFromFile(Wide(Write("huge.tif", Tiff(tiff))).c_str(), &image), Ok);
  // The target is created empty first and then replaced by the save.
  const std::string saved = Write("huge.png", "");
  ASSERT_EQ(GdipSaveImageToFile(image, Wide(saved).c_str(), &StandinGdiplusPngEncoderClsid, nullptr), Ok);
  EXPECT_EQ(GdipDisposeImage(image), Ok);
  const PngFile file = ReadWithLibpng(saved);
  EXPECT_EQ(file.unit, PNG_RESOLUTION_METER);
  EXPECT_EQ(file.perMetreX, PNG_UINT_31_MAX);
  EXPECT_EQ(file.perMetreY, 30000u);
}

// libtiff hands alpha out premultiplied; the image keeps it straight, within
// the rounding of that round trip.
TEST_F(GdiplusImagePixels, TiffRowsAndUnassociatedAlpha) {
  TiffShape shape;
  // Four samples per pixel: a 2-by-2 image whose pixels have alpha 0x80, 0xFF, 0 and 0xFF.
  shape.samples = 4;
  shape.pixels = Bytes("\xC8\x64\x32\x80" "\x10\x20\x30\xFF" "\x00\x00\x00\x00" "\xFF\xFF\xFF\xFF", 16);
  const Bytes rgba = Rgba(Tiff(shape));
  ASSERT_EQ(rgba.size(), 16u);
  for (std::size_t i = 0; i < 16; ++i) {
    // Bytes 8 to 10 are the colour of the zero-alpha pixel; its alpha, byte 11, is still checked.
    if (i >= 8 && i < 11) continue;  // colour under zero alpha is not kept
    // Allows 1 for the rounding of premultiplying and dividing back.
    EXPECT_NEAR(static_cast<unsigned char>(rgba[i]), static_cast<unsigned char>(shape.pixels[i]), 1) << "byte " << i;
  }
}

// Sixteen-bit samples keep the shade of their eight-bit twins: a PNG without
// gamma information is sRGB-encoded at any depth, as the PNG standard has it,
// and a TIFF's samples are taken as they stand. A PNG that says its samples
// are linear (gAMA 1.0) is still turned into sRGB.
TEST_F(GdiplusImagePixels, SixteenBitSamplesKeepTheirShade) {
  TiffShape grey16;
  grey16.width = grey16.height = 1;
  grey16.samples = 1;
  grey16.bits = 16;
  // Both bytes of the sample are equal, so either byte order reduces it to 0x80.
  grey16.pixels = Bytes("\x80\x80", 2);
  TiffShape rgb16 = grey16;
  rgb16.samples = 3;
  // Samples 0x4040, 0xC0C0 and 0x1212 reduce to 40 C0 12.
  rgb16.pixels = Bytes("\x40\x40\xC0\xC0\x12\x12", 6);
  Bytes linear;
  // gAMA stores gamma times 100000, so 100000 means 1.0.
  Put32Be(linear, 100000);
  struct Row {
    const char* label;
    Bytes file;
    Bytes rgba;
  };
  // Each 16-bit value here has equal bytes, so the expected 8-bit value is that byte: 0x8080 gives
  // 0x80, and 0xFFFF with 0x0000 gives FF and 00.
  const Row rows[] = {
      {"8-bit grey PNG", Png(1, 1, 8, 0, {Bytes("\x80", 1)}), Opaque({0x808080})},
      {"16-bit grey PNG", Png(1, 1, 16, 0, {Bytes("\x80\x80", 2)}), Opaque({0x808080})},
      {"16-bit RGB PNG", Png(2, 1, 16, 2, {Bytes("\x80\x80\x40\x40\xC0\xC0\x12\x12\xFF\xFF\x00\x00", 12)}),
       Opaque({0x8040C0, 0x12FF00})},
      {"16-bit grey and alpha PNG", Png(1, 1, 16, 4, {Bytes("\x80\x80\xFF\xFF", 4)}), Opaque({0x808080})},
      {"16-bit grey TIFF", Tiff(grey16), Opaque({0x808080})},
      {"16-bit RGB TIFF", Tiff(rgb16), Opaque({0x40C012})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(Rgba(row.file), row.rgba);
  }
  // One 16-bit grey sample marked linear by gAMA, expected to come out brighter.
  const Bytes brightened = Rgba(Png(1, 1, 16, 0, {Bytes("\x80\x80", 2)}, {{"gAMA", linear}}));
  ASSERT_EQ(brightened.size(), 4u);
  EXPECT_NEAR(static_cast<unsigned char>(brightened[0]), 188, 2);  // linear 0.502 is sRGB 0.735
}

// ---------------------------------------------------------------------------
// BMP, built by hand.

struct BmpShape {
  // 12 selects the core header with 16-bit fields; any other size writes the 40-byte field set,
  // padded or left as is.
  std::uint32_t headerSize = 40;
  std::int32_t width = 2, height = 2;
  std::uint32_t planes = 1, bitCount = 24, compression = 0;
  std::uint32_t imageSize = 0;
  std::int32_t perMetreX = 0, perMetreY = 0;
  std::uint32_t coloursUsed = 0;
  // Masks are appended after the fields written. After a 40-byte header they make it longer than
  // headerSize says; in a 124-byte header they fill bytes 40 to 55.
  std::vector<std::uint32_t> masks;  // after a 40-byte header, or inside a larger one
  Bytes palette;                     // stored as given
  Bytes bits;
  // Signed, so it can move the offset into the header or past the data.
  std::int64_t offsetChange = 0;  // added to the correct pixel-data offset
};

Bytes Bmp(const BmpShape& shape) {
  Bytes header;
  Put32Le(header, shape.headerSize);
  // The core header holds width and height as 16 bits, so negative or wide values are cut to their
  // low halves.
  if (shape.headerSize == 12) {
    Put16Le(header, static_cast<std::uint32_t>(shape.width));
    Put16Le(header, static_cast<std::uint32_t>(shape.height));
    Put16Le(header, shape.planes);
    Put16Le(header, shape.bitCount);
  } else {
    Put32Le(header, static_cast<std::uint32_t>(shape.width));
    Put32Le(header, static_cast<std::uint32_t>(shape.height));
    Put16Le(header, shape.planes);
    Put16Le(header, shape.bitCount);
    Put32Le(header, shape.compression);
    Put32Le(header, shape.imageSize);
    Put32Le(header, static_cast<std::uint32_t>(shape.perMetreX));
    Put32Le(header, static_cast<std::uint32_t>(shape.perMetreY));
    Put32Le(header, shape.coloursUsed);
    // Important colours are always written as 0.
    Put32Le(header, 0);
  }
  for (std::uint32_t mask : shape.masks) Put32Le(header, mask);
  // Pads up to headerSize; a header already longer stays as it is.
  if (header.size() < shape.headerSize) header.resize(shape.headerSize, '\0');
  Bytes out = "BM";
  // By default 14 + 40 = 54 bytes; an offsetChange of -20 gives 34, inside the info header.
  const std::uint32_t offset = static_cast<std::uint32_t>(14 + header.size() + shape.palette.size() + shape.offsetChange);
  // The file-size field is the true length, whatever offsetChange is.
  Put32Le(out, static_cast<std::uint32_t>(14 + header.size() + shape.palette.size() + shape.bits.size()));
  Put32Le(out, 0);
  Put32Le(out, offset);
  return out + header + shape.palette + shape.bits;
}

// 24-bit rows of 2 pixels, blue-green-red, padded to 8 bytes; the first row
// in the file is the bottom one.
const Bytes kBgrRows = Bytes("\x01\x02\x03\x04\x05\x06\0\0" "\x07\x08\x09\x0A\x0B\x0C\0\0", 16);
// The file's first row is the bottom one, and its bytes are blue-green-red: 07 08 09 becomes
// 0x090807 in the second output row.
const Bytes kBgrTopDown = Opaque({0x090807, 0x0C0B0A, 0x030201, 0x060504});

TEST_F(GdiplusImage, BmpConformance) {
  auto with = [](auto change) {
    BmpShape shape;
    shape.bits = kBgrRows;
    change(shape);
    return Bmp(shape);
  };
  // The untouched default: 24 bits, 2 by 2, with kBgrRows.
  const Bytes ok = with([](BmpShape&) {});
  // An 8-bit image with coloursUsed 0 implies 256 entries (1024 bytes) but only 8 bytes follow.
  // 16385 one-bit pixels need 2049 bytes, padded to 2052; with 4096 rows that is 2^26 + 4096
  // pixels. Unlike PNG, a BMP whose rows are missing is expected to fail.
  const std::vector<ConformanceCase> cases = {
      {"no resolution", ok, Ok, 2, 2, 96, 96},
      {"pixels per metre", with([](BmpShape& s) { s.perMetreX = 11811, s.perMetreY = 3780; }), Ok, 2, 2,
       PerMetre(11811), PerMetre(3780)},
      {"top-down", with([](BmpShape& s) { s.height = -2; }), Ok, 2, 2, 96, 96},
      {"pixel data after a gap", with([](BmpShape& s) { s.bits = Bytes(6, '\0') + kBgrRows, s.offsetChange = 6; }), Ok,
       2, 2, 96, 96},
      {"core header", with([](BmpShape& s) { s.headerSize = 12; }), Ok, 2, 2, 96, 96},
      {"V5 header", with([](BmpShape& s) { s.headerSize = 124, s.perMetreX = s.perMetreY = 2835; }), Ok, 2, 2,
       PerMetre(2835), PerMetre(2835)},
      {"truncated rows", with([](BmpShape& s) { s.bits.resize(15); }), OutOfMemory, 0, 0, 0, 0},
      {"header size 41", with([](BmpShape& s) { s.headerSize = 41; }), OutOfMemory, 0, 0, 0, 0},
      {"two planes", with([](BmpShape& s) { s.planes = 2; }), OutOfMemory, 0, 0, 0, 0},
      {"7 bits a pixel", with([](BmpShape& s) { s.bitCount = 7; }), OutOfMemory, 0, 0, 0, 0},
      {"embedded JPEG", with([](BmpShape& s) { s.compression = 4; }), OutOfMemory, 0, 0, 0, 0},
      {"bit fields at 24 bits", with([](BmpShape& s) { s.compression = 3, s.masks = {0xFF0000, 0xFF00, 0xFF}; }),
       OutOfMemory, 0, 0, 0, 0},
      {"zero width", with([](BmpShape& s) { s.width = 0; }), OutOfMemory, 0, 0, 0, 0},
      {"negative width", with([](BmpShape& s) { s.width = -2; }), OutOfMemory, 0, 0, 0, 0},
      {"zero height", with([](BmpShape& s) { s.height = 0; }), OutOfMemory, 0, 0, 0, 0},
      {"height of INT_MIN", with([](BmpShape& s) { s.height = INT32_MIN; }), OutOfMemory, 0, 0, 0, 0},
      {"pixel data offset past the end", with([](BmpShape& s) { s.offsetChange = 100; }), OutOfMemory, 0, 0, 0, 0},
      {"pixel data offset inside the header", with([](BmpShape& s) { s.offsetChange = -20; }), OutOfMemory, 0, 0, 0,
       0},
      {"header past the end", Bytes("BM\0\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x02\0", 20), OutOfMemory, 0, 0, 0, 0},
      {"more colours than 8 bits hold",
       with([](BmpShape& s) { s.bitCount = 8, s.coloursUsed = 257, s.palette = Bytes(257 * 4, '\0'); }), OutOfMemory,
       0, 0, 0, 0},
      {"palette past the end", with([](BmpShape& s) { s.bitCount = 8, s.bits = Bytes(8, '\0'); }), OutOfMemory, 0, 0,
       0, 0},
      {"65535 squared, 1 bit, no rows",
       with([](BmpShape& s) { s.width = s.height = 65535, s.bitCount = 1, s.palette = Bytes(8, '\0'), s.bits = ""; }),
       OutOfMemory, 0, 0, 0, 0},  // its rows are missing
      {"just past the pixel limit with every row present",
       with([](BmpShape& s) { s.width = 16385, s.height = 4096, s.bitCount = 1, s.palette = Bytes(8, '\0'),
                             s.bits = Bytes(2052 * 4096, '\0'); }),
       Ok, 16385, 4096, 96, 96},
  };
  CheckConformance(*this, cases, [this](const std::string& name, const Bytes& bytes) { return Write(name, bytes); });
}

// Palette entries: blue, green, red, reserved.
Bytes Palette(std::initializer_list<std::uint32_t> colours) {
  // Each entry is the colour's low 24 bits, little-endian: 0x112233 becomes 33 22 11 00.
  Bytes out;
  for (std::uint32_t c : colours) Put32Le(out, c & 0xFFFFFF);
  return out;
}

TEST_F(GdiplusImagePixels, BmpPixelLayouts) {
  struct Case {
    const char* name;
    BmpShape shape;
    Bytes rgba;
  };
  // Returns a default BmpShape after the lambda changes it.
  auto shape = [](auto change) {
    BmpShape s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"24 bits, bottom-up", shape([](BmpShape& s) { s.bits = kBgrRows; }), kBgrTopDown},
      {"24 bits, top-down", shape([](BmpShape& s) { s.height = -2, s.bits = kBgrRows; }),
       Opaque({0x030201, 0x060504, 0x090807, 0x0C0B0A})},
      {"core header with a 3-byte palette, 1 bit, 9 wide",
       shape([](BmpShape& s) {
         // Nine one-bit pixels take 2 bytes, padded to a 4-byte row.
         s.headerSize = 12, s.width = 9, s.height = 1, s.bitCount = 1;
         // Core palettes use 3-byte entries in blue-green-red order: index 0 is red and index 1 is
         // blue.
         s.palette = Bytes("\x00\x00\xFF" "\xFF\x00\x00", 6);
         // 0xA5 then 0x80 give the bits 1,0,1,0,0,1,0,1 and 1, so the colours are blue, red, blue,
         // red, red, blue, red, blue, blue.
         s.bits = Bytes("\xA5\x80\0\0", 4);
       }),
       Opaque({0x0000FF, 0xFF0000, 0x0000FF, 0xFF0000, 0xFF0000, 0x0000FF, 0xFF0000, 0x0000FF, 0x0000FF})},
      {"4 bits, an index past a short palette is black",
       shape([](BmpShape& s) {
         // 0x10 then 0xF0, high nibble first, give indexes 1, 0 and 15; 15 is past the two entries
         // and comes out black.
         s.width = 3, s.height = 1, s.bitCount = 4, s.coloursUsed = 2;
         s.palette = Palette({0x112233, 0x445566});
         s.bits = Bytes("\x10\xF0\0\0", 4);
       }),
       Opaque({0x445566, 0x112233, 0x000000})},
      {"8 bits",
       shape([](BmpShape& s) {
         s.width = 2, s.height = 1, s.bitCount = 8, s.coloursUsed = 3;
         s.palette = Palette({0x000000, 0x808080, 0xABCDEF});
         // Indexes 2 and 1 pick 0xABCDEF and 0x808080.
         s.bits = Bytes("\x02\x01\0\0", 4);
       }),
       Opaque({0xABCDEF, 0x808080})},
      {"16 bits, 5-5-5 by default", shape([](BmpShape& s) {
         // Little-endian 0x7C00 fills the five red bits and 0x001F the five blue ones.
         s.width = 2, s.height = 1, s.bitCount = 16, s.bits = Bytes("\x00\x7C\x1F\x00", 4);
       }),
       Opaque({0xFF0000, 0x0000FF})},
      {"16 bits, 5-6-5 bit fields", shape([](BmpShape& s) {
         s.width = 2, s.height = 1, s.bitCount = 16, s.compression = 3, s.masks = {0xF800, 0x07E0, 0x001F};
         // 0x07E0 is the green mask and 0xF800 the red one.
         s.bits = Bytes("\xE0\x07\x00\xF8", 4);
       }),
       Opaque({0x00FF00, 0xFF0000})},
      {"32 bits, the fourth byte is not alpha", shape([](BmpShape& s) {
         // Bytes blue 03, green 02, red 01; the zero fourth byte still gives an opaque pixel.
         s.width = 1, s.height = 1, s.bitCount = 32, s.bits = Bytes("\x03\x02\x01\x00", 4);
       }),
       Opaque({0x010203})},
      {"32 bits, V5 header with an alpha mask", shape([](BmpShape& s) {
         s.headerSize = 124, s.width = 2, s.height = 1, s.bitCount = 32, s.compression = 3;
         s.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
         // The first pixel keeps straight alpha 0x80 with its colour; the all-zero second is
         // clear.
         s.bits = Bytes("\x03\x02\x01\x80" "\x00\x00\x00\x00", 8);
       }),
       Bytes("\x01\x02\x03\x80", 4) + kClear},
      {"RLE8: run, absolute run, delta, end of line, end of bitmap",
       shape([](BmpShape& s) {
         s.width = 4, s.height = 3, s.bitCount = 8, s.compression = 1, s.coloursUsed = 3;
         // Bottom row: green, green, then absolute indexes 2 and 0 (blue, red). The delta from the
         // middle row's start leads to the top row's x 1, where the run paints blue twice. Pixels
         // no code reaches stay clear.
         s.palette = Palette({0xFF0000, 0x00FF00, 0x0000FF});
         // Bottom row: two of 1, then 2, 0 (absolute, padded); end of line.
         // Middle row: skipped by a delta of (1, 1) to the top row's second
         // pixel; there a run of 2. End of bitmap.
         s.bits = Bytes("\x02\x01" "\x00\x03\x02\x00\x00\x00" "\x00\x00" "\x00\x02\x01\x01" "\x02\x02" "\x00\x01", 18);
       }),
       kClear + Opaque({0x0000FF, 0x0000FF}) + kClear + kClear + kClear + kClear + kClear +
           Opaque({0x00FF00, 0x00FF00, 0x0000FF, 0xFF0000})},
      {"RLE4: a run alternating two indexes, an absolute run",
       shape([](BmpShape& s) {
         s.width = 6, s.height = 1, s.bitCount = 4, s.compression = 2, s.coloursUsed = 3;
         s.palette = Palette({0xFF0000, 0x00FF00, 0x0000FF});
         // 03 12 is a run of 3 alternating indexes 1 and 2 (green, blue, green). The absolute run
         // of 3 nibbles, 2, 0, 1, gives blue, red, green. 00 01 ends the bitmap.
         s.bits = Bytes("\x03\x12" "\x00\x03\x20\x10" "\x00\x01", 8);
       }),
       Opaque({0x00FF00, 0x0000FF, 0x00FF00, 0x0000FF, 0xFF0000, 0x00FF00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every layout goes through decode, PNG save and libpng, and is compared byte for byte.
    EXPECT_EQ(Rgba(Bmp(c.shape)), c.rgba);
  }
}

TEST_F(GdiplusImage, BmpRleFailures) {
  // Four pixels wide, one row by default, with a black and white palette.
  auto rle8 = [](Bytes bits, std::int32_t height = 1) {
    BmpShape s;
    s.width = 4, s.height = height, s.bitCount = 8, s.compression = 1, s.coloursUsed = 2;
    s.palette = Palette({0, 0xFFFFFF});
    s.bits = std::move(bits);
    return Bmp(s);
  };
  BmpShape rle4With8Bits;
  // RLE4 data in an 8-bit image.
  rle4With8Bits.bitCount = 8, rle4With8Bits.compression = 2, rle4With8Bits.bits = Bytes("\0\1", 2);
  BmpShape v3Alpha;  // alpha bit fields need a 56-byte header or more
  // Three masks make the header 40 + 12 = 52 bytes, matching headerSize.
  v3Alpha.headerSize = 52, v3Alpha.bitCount = 32, v3Alpha.compression = 6, v3Alpha.bits = Bytes(16, '\0');
  v3Alpha.masks = {0xFF0000, 0xFF00, 0xFF};
  BmpShape splitMask;
  splitMask.width = 1, splitMask.height = 1, splitMask.bitCount = 32, splitMask.compression = 3;
  // 0xF0F000 has zero bits between its set bits.
  splitMask.masks = {0xF0F000, 0xFF00, 0xFF}, splitMask.bits = Bytes(4, '\0');
  // A run followed only by end of line, an absolute count of 4 with 2 bytes, and a delta missing
  // its y byte are all expected to fail. So is top-down RLE. A run of 255 on a 4-wide row is cut
  // to the row and loads.
  const std::vector<ConformanceCase> cases = {
      {"no end of bitmap", rle8(Bytes("\x04\x01\x00\x00", 4)), OutOfMemory, 0, 0, 0, 0},
      {"absolute run past the data", rle8(Bytes("\x00\x04\x01\x01", 4)), OutOfMemory, 0, 0, 0, 0},
      {"delta cut short", rle8(Bytes("\x00\x02\x01", 3)), OutOfMemory, 0, 0, 0, 0},
      {"top-down RLE", rle8(Bytes("\x00\x01", 2), -1), OutOfMemory, 0, 0, 0, 0},
      {"RLE4 at 8 bits", Bmp(rle4With8Bits), OutOfMemory, 0, 0, 0, 0},
      {"alpha bit fields in a 52-byte header", Bmp(v3Alpha), OutOfMemory, 0, 0, 0, 0},
      {"a mask with a gap", Bmp(splitMask), OutOfMemory, 0, 0, 0, 0},
      {"runs wider than the row are cut", rle8(Bytes("\xFF\x01\x00\x01", 4)), Ok, 4, 1, 96, 96},
  };
  CheckConformance(*this, cases, [this](const std::string& name, const Bytes& bytes) { return Write(name, bytes); });
}

}  // namespace
