#include "rip_resources.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include "png_memory.h"

namespace fuzz {

namespace {

// What every reference reads first: the image's size, once its header is read.
void TakeHeader(ReferenceImage* image, std::uint32_t width, std::uint32_t height) {
  image->header = true;
  image->width = width;
  image->height = height;
}

// An embedded ICC profile, when the image has one that is not empty.
void TakeProfile(ReferenceImage* image, const void* bytes, size_t size) {
  if (bytes == nullptr || size == 0) return;
  image->hasProfile = true;
  image->profile.assign(static_cast<const char*>(bytes), size);
}

// libpng ---------------------------------------------------------------------

// Everything that lives across setjmp is in here or plain.
struct PngRun {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<unsigned char> pixels;
  std::vector<png_bytep> rows;
  ~PngRun() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

void ReadPng(PngMemory* source, std::uint64_t maxDecodeBytes, ReferenceImage* image, PngRun* run) {
  run->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &PngErrorJumps, &PngWarningQuiet);
  if (run->png == nullptr) return;
  run->info = png_create_info_struct(run->png);
  if (run->info == nullptr) return;
  png_structp png = run->png;
  png_infop info = run->info;
  if (setjmp(png_jmpbuf(png)) != 0) return;
  png_set_read_fn(png, source, &ReadPngMemory);
  png_set_user_limits(png, 1000000, 1000000);
  png_set_chunk_malloc_max(png, 8000000);
  png_read_info(png, info);
  TakeHeader(image, png_get_image_width(png, info), png_get_image_height(png, info));
  const int type = png_get_color_type(png, info);
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  image->channels = type == PNG_COLOR_TYPE_GRAY ? (trns ? 4 : 1) : type == PNG_COLOR_TYPE_RGB ? (trns ? 4 : 3) : 4;
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profileSize = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profileSize) != 0) TakeProfile(image, profile, profileSize);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::uint64_t rowBytes = png_get_rowbytes(png, info);
  if (rowBytes * image->height > maxDecodeBytes) return;
  run->pixels.resize(static_cast<size_t>(rowBytes * image->height));
  run->rows.resize(image->height);
  for (png_uint_32 y = 0; y < image->height; ++y) run->rows[y] = run->pixels.data() + rowBytes * y;
  png_read_image(png, run->rows.data());
  png_read_end(png, nullptr);
  image->decoded = true;
}

// libjpeg --------------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};
void JpegExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
void JpegMessage(j_common_ptr, int) {}

struct JpegRun {
  jpeg_decompress_struct cinfo{};
  JpegError error{};
  bool created = false;
  std::vector<unsigned char> row;
  ~JpegRun() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

void ReadJpeg(std::string_view bytes, std::uint64_t maxDecodeBytes, ReferenceImage* image, JpegRun* run) {
  run->cinfo.err = jpeg_std_error(&run->error.base);
  run->error.base.error_exit = &JpegExit;
  run->error.base.emit_message = &JpegMessage;
  if (setjmp(run->error.jump) != 0) return;
  jpeg_create_decompress(&run->cinfo);
  run->created = true;
  jpeg_mem_src(&run->cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&run->cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&run->cinfo, TRUE);
  TakeHeader(image, run->cinfo.image_width, run->cinfo.image_height);
  const int components = run->cinfo.num_components;
  image->channels = components == 1 ? 1 : components == 3 ? 3 : components == 4 ? 4 : 0;
  JOCTET* profile = nullptr;
  unsigned int profileSize = 0;
  if (jpeg_read_icc_profile(&run->cinfo, &profile, &profileSize)) {
    TakeProfile(image, profile, profileSize);
    std::free(profile);
  }
  if (std::uint64_t{image->width} * image->height * (components > 0 ? components : 1) > maxDecodeBytes) return;
  jpeg_start_decompress(&run->cinfo);
  run->row.resize(static_cast<size_t>(run->cinfo.output_width) * run->cinfo.output_components);
  while (run->cinfo.output_scanline < run->cinfo.output_height) {
    JSAMPROW row = run->row.data();
    jpeg_read_scanlines(&run->cinfo, &row, 1);
  }
  jpeg_finish_decompress(&run->cinfo);
  image->decoded = true;
}

// libtiff --------------------------------------------------------------------

struct TiffSource {
  const char* data;
  toff_t size;
  toff_t offset;
};
tmsize_t TiffRead(thandle_t handle, void* out, tmsize_t count) {
  auto* source = static_cast<TiffSource*>(handle);
  const toff_t left = source->offset < source->size ? source->size - source->offset : 0;
  const toff_t n = static_cast<toff_t>(count) < left ? static_cast<toff_t>(count) : left;
  std::memcpy(out, source->data + source->offset, n);
  source->offset += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t TiffWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t TiffSeek(thandle_t handle, toff_t offset, int whence) {
  auto* source = static_cast<TiffSource*>(handle);
  const toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? source->offset : source->size;
  source->offset = base + offset;
  return source->offset;
}
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t handle) { return static_cast<TiffSource*>(handle)->size; }
int TiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

ReferenceImage ReferencePng(std::string_view bytes, std::uint64_t maxDecodeBytes) {
  ReferenceImage image;
  PngMemory source{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  PngRun run;
  ReadPng(&source, maxDecodeBytes, &image, &run);
  return image;
}

ReferenceImage ReferenceJpeg(std::string_view bytes, std::uint64_t maxDecodeBytes) {
  ReferenceImage image;
  JpegRun run;
  ReadJpeg(bytes, maxDecodeBytes, &image, &run);
  return image;
}

ReferenceImage ReferenceTiff(std::string_view bytes) {
  ReferenceImage image;
  TiffSource source{bytes.data(), bytes.size(), 0};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return image;
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t{1} << 30);
  TIFFOpenOptionsSetErrorHandlerExtR(options, &TiffQuiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, &TiffQuiet, nullptr);
  TIFF* tif = TIFFClientOpenExt("reference", "rm", &source, &TiffRead, &TiffWrite, &TiffSeek, &TiffClose, &TiffSize,
                                nullptr, nullptr, options);
  TIFFOpenOptionsFree(options);
  if (tif == nullptr) return image;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) && TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) {
    TakeHeader(&image, width, height);
  }
  TIFFClose(tif);
  return image;
}

std::string ObfuscatedFontName(const std::uint8_t key[16]) {
  char name[64];
  std::snprintf(name, sizeof(name),
                "/Resources/Fonts/%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X.odttf", key[0],
                key[1], key[2], key[3], key[4], key[5], key[6], key[7], key[8], key[9], key[10], key[11], key[12],
                key[13], key[14], key[15]);
  return name;
}

void XorFontKey(const std::uint8_t key[16], std::string& bytes) {
  for (size_t i = 0; i < 32 && i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ key[15 - i % 16]);
}

}  // namespace fuzz
