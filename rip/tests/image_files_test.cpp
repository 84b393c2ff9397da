// Real PNG, JPEG, TIFF and JPEG XR files through the whole image callback,
// compared with the pixels their own libraries decode from the same bytes.
#include <gtest/gtest.h>
#include <unistd.h>
#include <jpeglib.h>
#include <objbase.h>
#include <pipeline/testing.h>
#include <png.h>
#include <tiffio.h>
#include <tiffio.hxx>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "resource_callbacks.h"
#include "support/converter_memory.h"
#include <testsupport/fake_parts.h>

using namespace testsupport;

namespace {

using pipeline::MakePart;
using pipeline::PartKind;
using Bytes = std::vector<BYTE>;

// --- Writing the files -----------------------------------------------------

std::string WritePng(int width, int height, int colourType, int depth, const Bytes& rows,
                     const std::vector<png_color>& palette, const Bytes& icc) {
  // The PNG is collected in memory through the write callback below.
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // A libpng error jumps back here and yields an empty string, which the tests reject with
  // ASSERT_FALSE.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t size) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), size);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, depth, colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (!icc.empty()) {
    png_set_iCCP(png, info, "test", PNG_COMPRESSION_TYPE_BASE, icc.data(), static_cast<png_uint_32>(icc.size()));
  }
  // 11811 dots per metre is just under 300 dpi (11811 / 39.37 ≈ 299.99).
  png_set_pHYs(png, info, 11811, 11811, PNG_RESOLUTION_METER);  // 300 dpi
  png_write_info(png, info);
  // rows must be packed at libpng's own row size for the given depth and colour type, row after
  // row.
  const size_t rowBytes = png_get_rowbytes(png, info);
  for (int y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(&rows[y * rowBytes]));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string WriteJpeg(int width, int height, const Bytes& rgb) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the output buffer, which is freed with std::free once it is copied.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // Quality 85 is lossy, so the test compares against libjpeg's decode of the file, not against
  // the input pixels.
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[size_t{cinfo.next_scanline} * width * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// --- Decoding them with their own libraries -------------------------------

// RGBA, 8 bits per channel, as libpng gives it (16-bit samples by their high
// bytes, palettes and gray expanded, opaque alpha added).
Bytes DecodePng(const std::string& file, int* channelsWithoutAlpha) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // The simplified API is used only to learn whether the image has colour, then freed before the
  // full decode.
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return {};
  *channelsWithoutAlpha = (image.format & PNG_FORMAT_FLAG_COLOR) ? 3 : 1;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_image_free(&image);
  struct Source {
    const std::string* bytes;
    size_t at;
  } source{&file, 0};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return {};
  }
  png_set_read_fn(png, &source, [](png_structp p, png_bytep out, png_size_t size) {
    auto* s = static_cast<Source*>(png_get_io_ptr(p));
    std::memcpy(out, s->bytes->data() + s->at, size);
    s->at += size;
  });
  png_read_info(png, info);
  // These transforms give 8-bit RGBA for every input: 16-bit samples keep their high byte,
  // palettes and low depths expand, gray is copied to RGB, and alpha 0xFF is added where missing.
  png_set_strip_16(png);
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  Bytes pixels(size_t{width} * height * 4);
  for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, &pixels[size_t{y} * width * 4], nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return pixels;
}

Bytes DecodeJpeg(const std::string& file) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(file.data()), file.size());
  jpeg_read_header(&cinfo, TRUE);
  // Set after the header is read and before decompression starts, so that the output is always 3
  // channels.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  Bytes pixels(size_t{cinfo.output_width} * cinfo.output_height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = &pixels[size_t{cinfo.output_scanline} * cinfo.output_width * 3];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return pixels;
}

// --- The callback ------------------------------------------------------------

class ImageFilesTest : public pipeline::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  }
  void TearDown() override {
    EXPECT_TRUE(memory_.live.empty());
    CoUninitialize();
    PipelineTest::TearDown();
  }
  Bytes Record(const std::string& file) {
    // Each call builds a fresh page holding only this image.
    CComPtr<IUnknown> page = MakePart(PartKind::FixedPage, u"/Documents/1/Pages/1.fpage");
    EXPECT_EQ(AttachPart(page, MakePart(PartKind::Image, u"/Resources/image", file)), S_OK);
    CComPtr<IFixedPage> fixedPage;
    page->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&fixedPage));
    void* record = nullptr;
    // The relative URI resolves from /Documents/1/Pages/ up three folders to the root, giving
    // /Resources/image.
    if (!XpsImageDataCallback(&ConverterMemory::Allocate, &ConverterMemory::Release, fixedPage, "../../../Resources/image",
                              nullptr, nullptr, &record)) {
      return {};
    }
    // The last allocation request is taken as the record's size, as in the other callback test.
    Bytes copy(static_cast<BYTE*>(record), static_cast<BYTE*>(record) + memory_.requests.back());
    memory_.Free(record);
    return copy;
  }
  ConverterMemory memory_;
};

// The record's pixels as RGBA (an opaque alpha added where it has none).
Bytes RecordAsRgba(const Bytes& record) {
  // Width and height are little-endian 16-bit values at offsets 8 and 10; the channel count is at
  // offset 16.
  const unsigned width = record[8] | (record[9] << 8);
  const unsigned height = record[10] | (record[11] << 8);
  const unsigned channels = record[16];
  Bytes rgba;
  for (size_t i = 0; i < size_t{width} * height; ++i) {
    const BYTE* p = &record[512 + i * channels];
    // Only 1, 3 and 4 channels are handled: gray is repeated into R, G and B, and alpha 255 is
    // added when there are 3 channels.
    if (channels == 1) {
      rgba.insert(rgba.end(), {p[0], p[0], p[0], 255});
    } else {
      rgba.insert(rgba.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : BYTE{255}});
    }
  }
  return rgba;
}

TEST_F(ImageFilesTest, PngFiles) {
  // A minimal RGB display profile (a header and no tags) that libpng accepts,
  // with 68 bytes of padding after it.
  Bytes icc(200, 0);
  // The profile's size, 200, is in its first four bytes, big-endian, matching icc's length.
  const BYTE header[] = {0, 0, 0, 200, 0, 0, 0, 0, 0x02, 0x10, 0, 0, 'm', 'n', 't', 'r', 'R', 'G', 'B', ' ',
                         'X', 'Y', 'Z', ' '};
  std::memcpy(icc.data(), header, sizeof(header));
  std::memcpy(&icc[36], "acsp", 4);
  const BYTE d50[] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
  std::memcpy(&icc[68], d50, sizeof(d50));
  for (size_t i = 132; i < icc.size(); ++i) icc[i] = static_cast<BYTE>(i);
  const int w = 7, h = 5;
  Bytes rgb, rgba16, gray, indexed;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      rgb.insert(rgb.end(), {BYTE(x * 30), BYTE(y * 50), BYTE(x * y * 7)});
      // Each 16-bit sample is written high byte first, as PNG stores it. DecodePng keeps those
      // high bytes.
      rgba16.insert(rgba16.end(), {BYTE(x * 30), BYTE(x), BYTE(y * 40), BYTE(y), BYTE(200), 0, BYTE(x * 20 + y), 1});
      gray.push_back(BYTE(x * 36 + y));
      // Indices 0 to 2 select the three palette colours defined below.
      indexed.push_back(BYTE((x + y) % 3));
    }
  }
  const std::vector<png_color> palette = {{255, 0, 0}, {0, 128, 0}, {10, 20, 30}};
  struct Row {
    const char* name;
    std::string file;
    bool profile;
  } const rows[] = {
      {"RGB with a profile", WritePng(w, h, PNG_COLOR_TYPE_RGB, 8, rgb, {}, icc), true},
      {"16-bit RGBA", WritePng(w, h, PNG_COLOR_TYPE_RGB_ALPHA, 16, rgba16, {}, {}), false},
      {"gray", WritePng(w, h, PNG_COLOR_TYPE_GRAY, 8, gray, {}, {}), false},
      {"palette", WritePng(w, h, PNG_COLOR_TYPE_PALETTE, 8, indexed, palette, {}), false},
  };
  for (const Row& row : rows) {
    ASSERT_FALSE(row.file.empty()) << row.name;
    const Bytes record = Record(row.file);
    ASSERT_GT(record.size(), 512u) << row.name;
    EXPECT_EQ(record[8] | (record[9] << 8), w) << row.name;
    EXPECT_EQ(record[10] | (record[11] << 8), h) << row.name;
    // The record truncates the resolution: 299.99 dpi gives 299.
    EXPECT_EQ(record[12] | (record[13] << 8), 299) << row.name;  // 11811 dots per metre
    int colourChannels = 0;
    // libpng's decode is the reference. Every variant must match it after both are widened to
    // RGBA.
    EXPECT_EQ(RecordAsRgba(record), DecodePng(row.file, &colourChannels)) << row.name;
    EXPECT_EQ(record[23], row.profile ? 2 : 0) << row.name;
    if (row.profile) {
      // The offset is big-endian at 24. The record must end exactly where the profile ends.
      const size_t offset = (size_t{record[24]} << 24) | (record[25] << 16) | (record[26] << 8) | record[27];
      ASSERT_EQ(record.size(), offset + icc.size());
      EXPECT_EQ(Bytes(record.begin() + offset, record.end()), icc);
    }
  }
}

TEST_F(ImageFilesTest, JpegFile) {
  const int w = 19, h = 11;
  Bytes rgb;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) rgb.insert(rgb.end(), {BYTE(x * 13), BYTE(255 - y * 20), BYTE((x ^ y) * 9)});
  }
  const std::string file = WriteJpeg(w, h, rgb);
  const Bytes record = Record(file);
  ASSERT_EQ(record.size(), 512u + 3u * w * h);
  EXPECT_EQ(record[16], 3);
  EXPECT_EQ(record[17], 1);
  // The callback's JPEG pixels must equal libjpeg's decode byte for byte.
  EXPECT_EQ(Bytes(record.begin() + 512, record.end()), DecodeJpeg(file));
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// An RGB TIFF at 150 dpi written and read back with libtiff.
std::string WriteTiff(int width, int height, const Bytes& rgb) {
  std::ostringstream out;
  // The TIFF is written into a string stream through libtiff's C++ stream interface.
  TIFF* tiff = TIFFStreamOpen("image.tif", static_cast<std::ostream*>(&out));
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 150.0f);
  TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 150.0f);
  // Two rows per strip means the 5 rows span three strips, the last holding a single row.
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 2);
  for (int y = 0; y < height; ++y) TIFFWriteScanline(tiff, const_cast<BYTE*>(&rgb[size_t(y) * width * 3]), y, 0);
  TIFFClose(tiff);
  return out.str();
}

Bytes DecodeTiff(const std::string& file, int width, int height) {
  std::istringstream in(file);
  TIFF* tiff = TIFFStreamOpen("image.tif", static_cast<std::istream*>(&in));
  Bytes pixels(size_t(width) * height * 3);
  // Reads back contiguous 8-bit RGB rows; the result is the reference for the callback's output.
  for (int y = 0; y < height; ++y) TIFFReadScanline(tiff, &pixels[size_t(y) * width * 3], y, 0);
  TIFFClose(tiff);
  return pixels;
}

TEST_F(ImageFilesTest, TiffFile) {
  const int w = 9, h = 5;
  Bytes rgb;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) rgb.insert(rgb.end(), {BYTE(x * 28), BYTE(y * 60), BYTE(x * y * 5 + 3)});
  }
  const std::string file = WriteTiff(w, h, rgb);
  const Bytes record = Record(file);
  ASSERT_EQ(record.size(), 512u + 3u * w * h);
  EXPECT_EQ(record[12] | (record[13] << 8), 150);
  EXPECT_EQ(Bytes(record.begin() + 512, record.end()), DecodeTiff(file, w, h));
}

// A JPEG XR file made and read back by the library's own tools (lossless).
TEST_F(ImageFilesTest, JpegXrFile) {
  // The process id keeps parallel runs from sharing the folder.
  const std::string folder = std::filesystem::temp_directory_path() / ("rip_jxr_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const int w = 6, h = 4;
  // A binary PNM (P6) header for 6 x 4 pixels with a maximum value of 255.
  std::string pnm = "P6\n6 4\n255\n";
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) pnm += {char(x * 40), char(y * 50 + 10), char((x + y) * 20)};
  }
  std::ofstream(folder + "/in.pnm", std::ios::binary) << pnm;
  const std::string quiet = " >/dev/null 2>&1";
  ASSERT_EQ(0, std::system(("JxrEncApp -i " + folder + "/in.pnm -o " + folder + "/image.jxr -c 9 -q 1" + quiet).c_str()));
  ASSERT_EQ(0, std::system(("JxrDecApp -i " + folder + "/image.jxr -o " + folder + "/out.pnm" + quiet).c_str()));
  // The decoded file is read before the folder is removed below.
  const std::string decoded = ReadWholeFile(folder + "/out.pnm");
  const Bytes record = Record(ReadWholeFile(folder + "/image.jxr"));
  std::filesystem::remove_all(folder);
  ASSERT_EQ(record.size(), 512u + 3u * w * h);
  ASSERT_GE(decoded.size(), size_t(3 * w * h));
  // Only the last 3 x w x h bytes are compared, which skips the decoded PNM's header whatever its
  // length.
  EXPECT_EQ(Bytes(record.begin() + 512, record.end()), Bytes(decoded.end() - 3 * w * h, decoded.end()));
}

}  // namespace
