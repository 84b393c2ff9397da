// PNG through libpng. Pixel formats as the imaging component reports them:
// palette images stay indexed (tRNS in the palette's alpha), gray stays gray
// (1 bit is BlackWhite), 8-bit colour is BGR or BGRA, 16-bit colour is RGB or
// RGBA, and gray with alpha or a tRNS key becomes BGRA (RGBA at 16 bits).
// 16-bit samples are handed out little-endian. Resolution from pHYs in
// metres, 96 dpi otherwise; the ICC profile from iCCP.
#include <png.h>

#include <csetjmp>
#include <utility>

#include "windowscodecs/wic_internal.h"

namespace wic {
namespace {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t position;
};

void ReadBytes(png_structp png, png_bytep out, png_size_t count) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  if (count > reader->size - reader->position) png_error(png, "truncated");
  std::memcpy(out, reader->data + reader->position, count);
  reader->position += count;
}

void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnWarning(png_structp, png_const_charp) {}

struct PngHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngHandles() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

#if defined(__x86_64__)
// RGB to BGR 16 pixels (48 bytes) at a time with byte shuffles (the vector
// builtin both GCC and clang have): each output byte j takes source byte
// j - j % 3 + 2 - j % 3. About three times the speed of the plain loop, which
// matters for page-sized images. Indices 0-15 pick from the first vector,
// 16-31 from the second.
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
__attribute__((target("ssse3"))) std::size_t SwapRedBlue24Ssse3(std::uint8_t* row, std::size_t bytes) {
  std::size_t i = 0;
  for (; i + 48 <= bytes; i += 48) {
    Bytes16 v0, v1, v2;
    std::memcpy(&v0, row + i, 16);
    std::memcpy(&v1, row + i + 16, 16);
    std::memcpy(&v2, row + i + 32, 16);
    const Bytes16 o0 = __builtin_shufflevector(v0, v1, 2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 17);
    // The middle vector takes bytes of all three: v0 and v1 first, then v2's first byte.
    const Bytes16 m = __builtin_shufflevector(v0, v1, 16, 15, 20, 19, 18, 23, 22, 21, 26, 25, 24, 29, 28, 27, 0, 31);
    const Bytes16 o1 = __builtin_shufflevector(m, v2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 15);
    const Bytes16 o2 = __builtin_shufflevector(v1, v2, 14, 19, 18, 17, 22, 21, 20, 25, 24, 23, 28, 27, 26, 31, 30, 29);
    std::memcpy(row + i, &o0, 16);
    std::memcpy(row + i + 16, &o1, 16);
    std::memcpy(row + i + 32, &o2, 16);
  }
  return i;
}
#endif

// Turns RGB or RGBA rows of 8-bit samples into BGR or BGRA.
void SwapRedBlue(const FormatId& format, std::uint8_t* row, std::size_t width) {
  const GUID guid = ToGuid(format);
  const std::size_t step = IsEqualGUID(guid, GUID_WICPixelFormat24bppBGR) ? 3
                           : IsEqualGUID(guid, GUID_WICPixelFormat32bppBGRA) ? 4
                                                                            : 0;
  if (step == 0) return;
  std::size_t done = 0;
#if defined(__x86_64__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (step == 3 && ssse3) done = SwapRedBlue24Ssse3(row, width * 3);
#endif
  for (std::size_t i = done; i < width * step; i += step) std::swap(row[i], row[i + 2]);
}

// What the header and transforms give; plain data, as it crosses setjmp.
struct Layout {
  png_uint_32 width;
  png_uint_32 height;
  int bitDepth;
  int colorType;
  bool hasTrns;
  int unit;
  png_uint_32 ppuX;
  png_uint_32 ppuY;
  png_size_t rowBytes;
};

// Sets the transforms that give the reported pixel format; answers its size.
// The 8-bit BGR and BGRA orders are made by SwapRedBlue after libpng: its own
// transform for that costs a tenth of the decoding time.
void SetTransforms(png_structp png, png_infop info, int colorType, int bitDepth, bool hasTrns, FormatId* format,
                   std::uint32_t* bits) {
  const bool deep = bitDepth == 16;
  if (deep) png_set_swap(png);
  auto pick = [&](const GUID& guid, std::uint32_t size) {
    *format = ToFormatId(guid);
    *bits = size;
  };
  switch (colorType) {
    case PNG_COLOR_TYPE_PALETTE: {
      static const GUID* const kIndexed[] = {nullptr, &GUID_WICPixelFormat1bppIndexed, &GUID_WICPixelFormat2bppIndexed,
                                             nullptr, &GUID_WICPixelFormat4bppIndexed, nullptr, nullptr, nullptr,
                                             &GUID_WICPixelFormat8bppIndexed};
      pick(*kIndexed[bitDepth], static_cast<std::uint32_t>(bitDepth));
      return;
    }
    case PNG_COLOR_TYPE_GRAY:
      if (!hasTrns) {
        static const GUID* const kGray[] = {nullptr, &GUID_WICPixelFormatBlackWhite, &GUID_WICPixelFormat2bppGray,
                                            nullptr, &GUID_WICPixelFormat4bppGray, nullptr, nullptr, nullptr,
                                            &GUID_WICPixelFormat8bppGray};
        if (deep) {
          pick(GUID_WICPixelFormat16bppGray, 16);
        } else {
          pick(*kGray[bitDepth], static_cast<std::uint32_t>(bitDepth));
        }
        return;
      }
      png_set_expand_gray_1_2_4_to_8(png);
      png_set_tRNS_to_alpha(png);
      png_set_gray_to_rgb(png);
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      png_set_gray_to_rgb(png);
      break;
    case PNG_COLOR_TYPE_RGB:
      if (!hasTrns) {
        if (deep) {
          pick(GUID_WICPixelFormat48bppRGB, 48);
        } else {
          pick(GUID_WICPixelFormat24bppBGR, 24);
        }
        return;
      }
      png_set_tRNS_to_alpha(png);
      break;
    default:  // RGB with alpha
      break;
  }
  if (deep) {
    pick(GUID_WICPixelFormat64bppRGBA, 64);
  } else {
    pick(GUID_WICPixelFormat32bppBGRA, 32);
  }
}

// Reads the header and, when `rows` is given, the image into them. Only plain
// data lives across setjmp here.
bool Run(Reader* reader, Layout* layout, FrameInfo* frame, png_bytepp rows) {
  PngHandles handles;
  handles.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &OnError, &OnWarning);
  if (handles.png == nullptr) return false;
  handles.info = png_create_info_struct(handles.png);
  if (handles.info == nullptr) return false;
  png_structp png = handles.png;
  png_infop info = handles.info;
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, reader, &ReadBytes);
  // libpng's own limits: 1,000,000 pixels a side and 8 MB per ancillary chunk.
  png_set_user_limits(png, 1000000, 1000000);
  png_set_chunk_malloc_max(png, 8000000);
  png_read_info(png, info);
  layout->width = png_get_image_width(png, info);
  layout->height = png_get_image_height(png, info);
  layout->bitDepth = png_get_bit_depth(png, info);
  layout->colorType = png_get_color_type(png, info);
  layout->hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  layout->unit = -1;
  png_get_pHYs(png, info, &layout->ppuX, &layout->ppuY, &layout->unit);
  if (frame != nullptr) {
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profileSize = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &profileSize) != 0 && profileSize != 0) {
      frame->profile.assign(profile, profile + profileSize);
    }
    png_colorp colors = nullptr;
    int colorCount = 0;
    if (layout->colorType == PNG_COLOR_TYPE_PALETTE && png_get_PLTE(png, info, &colors, &colorCount) != 0) {
      png_bytep alpha = nullptr;
      int alphaCount = 0;
      png_get_tRNS(png, info, &alpha, &alphaCount, nullptr);
      frame->hasPalette = true;
      frame->palette.resize(static_cast<size_t>(colorCount));
      for (int i = 0; i < colorCount; ++i) {
        const std::uint32_t a = i < alphaCount && alpha != nullptr ? alpha[i] : 0xFFu;
        frame->palette[i] = a << 24 | std::uint32_t{colors[i].red} << 16 | std::uint32_t{colors[i].green} << 8 |
                            colors[i].blue;
      }
    }
  }
  FormatId format{};
  std::uint32_t bits = 0;
  SetTransforms(png, info, layout->colorType, layout->bitDepth, layout->hasTrns, &format, &bits);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  layout->rowBytes = png_get_rowbytes(png, info);
  if (frame != nullptr) {
    frame->format = format;
    frame->bitsPerPixel = bits;
  }
  if (rows != nullptr) {
    png_read_image(png, rows);
    for (png_uint_32 y = 0; y < layout->height; ++y) SwapRedBlue(format, rows[y], layout->width);
  }
  return true;
}

// Sequential rows of a non-interlaced file.
class PngRows final : public RowReader {
 public:
  PngRows(const std::uint8_t* data, std::size_t size) : reader_{data, size, 0} {}

  // Null with Ok for an interlaced file, whose rows come only all together.
  CodecStatus Open(std::size_t rowBytes, bool* interlaced) {
    *interlaced = false;
    handles_.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &OnError, &OnWarning);
    if (handles_.png == nullptr) return CodecStatus::OutOfMemory;
    handles_.info = png_create_info_struct(handles_.png);
    if (handles_.info == nullptr) return CodecStatus::OutOfMemory;
    return Start(rowBytes, interlaced) ? CodecStatus::Ok : CodecStatus::BadImage;
  }

  CodecStatus Next(std::uint8_t* row) override {
    png_structp png = handles_.png;
    if (setjmp(png_jmpbuf(png))) return CodecStatus::BadImage;
    png_read_row(png, row, nullptr);
    SwapRedBlue(format_, row, width_);
    return CodecStatus::Ok;
  }

 private:
  bool Start(std::size_t rowBytes, bool* interlaced) {
    png_structp png = handles_.png;
    png_infop info = handles_.info;
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &reader_, &ReadBytes);
    png_set_user_limits(png, 1000000, 1000000);
    png_set_chunk_malloc_max(png, 8000000);
    png_read_info(png, info);
    *interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    if (*interlaced) return true;
    std::uint32_t bits = 0;
    SetTransforms(png, info, png_get_color_type(png, info), png_get_bit_depth(png, info),
                  png_get_valid(png, info, PNG_INFO_tRNS) != 0, &format_, &bits);
    width_ = png_get_image_width(png, info);
    png_read_update_info(png, info);
    return png_get_rowbytes(png, info) == rowBytes;
  }

  Reader reader_;
  PngHandles handles_;
  FormatId format_{};
  std::size_t width_ = 0;
};

class PngCodec final : public Codec {
 public:
  PngCodec(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  CodecStatus Open() {
    Reader reader{data_, size_, 0};
    Layout layout{};
    return Run(&reader, &layout, nullptr, nullptr) ? CodecStatus::Ok : CodecStatus::BadHeader;
  }

  CodecStatus ReadFrame(std::uint32_t, FrameInfo* info) override {
    Reader reader{data_, size_, 0};
    Layout layout{};
    if (!Run(&reader, &layout, info, nullptr)) return CodecStatus::BadHeader;
    info->width = layout.width;
    info->height = layout.height;
    if (layout.unit == PNG_RESOLUTION_METER && layout.ppuX != 0 && layout.ppuY != 0) {
      info->dpiX = layout.ppuX * 0.0254;
      info->dpiY = layout.ppuY * 0.0254;
    }
    return CodecStatus::Ok;
  }

  std::unique_ptr<RowReader> OpenRows(std::uint32_t, CodecStatus* status) override {
    Reader reader{data_, size_, 0};
    Layout layout{};
    FrameInfo info;
    if (!Run(&reader, &layout, &info, nullptr)) {
      *status = CodecStatus::BadHeader;
      return nullptr;
    }
    auto rows = std::make_unique<PngRows>(data_, size_);
    bool interlaced = false;
    *status = rows->Open(layout.rowBytes, &interlaced);
    if (*status != CodecStatus::Ok || interlaced) return nullptr;
    return rows;
  }

  CodecStatus Decode(std::uint32_t, std::uint8_t* pixels, std::size_t stride) override {
    Reader reader{data_, size_, 0};
    Layout layout{};
    FrameInfo info;
    if (!Run(&reader, &layout, &info, nullptr)) return CodecStatus::BadHeader;
    if (layout.rowBytes > stride) return CodecStatus::BadImage;
    std::vector<png_bytep> rows(layout.height);
    for (png_uint_32 y = 0; y < layout.height; ++y) rows[y] = pixels + y * stride;
    reader.position = 0;
    return Run(&reader, &layout, nullptr, rows.data()) ? CodecStatus::Ok : CodecStatus::BadImage;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace

std::unique_ptr<Codec> OpenPngCodec(const std::uint8_t* data, std::size_t size, CodecStatus* status) {
  auto codec = std::make_unique<PngCodec>(data, size);
  *status = codec->Open();
  if (*status != CodecStatus::Ok) return nullptr;
  return codec;
}

}  // namespace wic
