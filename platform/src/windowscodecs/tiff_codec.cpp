// TIFF through libtiff, each directory a frame. The pixel format follows the
// file's photometric interpretation, bits and samples:
//   bilevel and gray (1, 2, 4, 8, 16 bits; 32-bit float): BlackWhite,
//     2/4/8/16bppGray, 32bppGrayFloat, white-is-zero turned to black-is-zero;
//   gray with alpha: 32bppBGRA or 64bppRGBA (the gray copied to the three);
//   palette (1, 2, 4, 8 bits): the indexed formats with the colour map;
//   RGB: 24bppBGR, 48bppRGB; with an alpha sample 32bppBGRA/64bppRGBA, or the
//     premultiplied forms for associated alpha;
//   CMYK: 32bppCMYK, 64bppCMYK; with alpha 40bppCMYKAlpha, 80bppCMYKAlpha.
// Anything else libtiff can render (YCbCr, separate planes, Lab, ...) comes
// through its RGBA interface as 24bppBGR, or 32bppBGRA with an alpha sample.
// 16-bit samples are in host order from libtiff, little-endian here.
// Resolution from XResolution/YResolution and ResolutionUnit, 96 dpi when
// absent; the ICC profile from its tag. libtiff runs with its allocations
// capped at our frame limit and its messages silenced.
#include <tiffio.h>

#include <cmath>
#include <limits>

#include "windowscodecs/wic_internal.h"

namespace wic {
namespace {

struct MemoryFile {
  const std::uint8_t* data;
  std::uint64_t size;
  std::uint64_t position;
};

tmsize_t ReadProc(thandle_t handle, void* out, tmsize_t count) {
  auto* file = static_cast<MemoryFile*>(handle);
  if (count <= 0 || file->position >= file->size) return 0;
  const std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), file->size - file->position);
  std::memcpy(out, file->data + file->position, static_cast<size_t>(take));
  file->position += take;
  return static_cast<tmsize_t>(take);
}
tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }
toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(handle);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = file->position;
  if (whence == SEEK_END) base = file->size;
  if (offset > std::numeric_limits<std::uint64_t>::max() - base) return static_cast<toff_t>(-1);
  file->position = base + offset;
  return file->position;
}
int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t handle) { return static_cast<MemoryFile*>(handle)->size; }
int MapProc(thandle_t handle, void** base, toff_t* size) {
  auto* file = static_cast<MemoryFile*>(handle);
  *base = const_cast<std::uint8_t*>(file->data);  // read-only use
  *size = file->size;
  return 1;
}
void UnmapProc(thandle_t, void*, toff_t) {}
int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// How a row of the file becomes a row of the reported format.
enum class Convert { Copy, Invert, SwapRedBlue, GrayAlpha8, GrayAlpha16, Rgba };

struct Plan {
  FormatId format{};
  std::uint32_t bits = 0;       // reported bits per pixel
  std::uint32_t fileBits = 0;   // bits per pixel in the file (contiguous samples)
  std::uint16_t samples = 1;
  Convert convert = Convert::Copy;
  bool rgbaHasAlpha = false;
};

void Pick(Plan* plan, const GUID& format, std::uint32_t bits, Convert convert) {
  plan->format = ToFormatId(format);
  plan->bits = bits;
  plan->convert = convert;
}

// Chooses the reported format for the current directory.
CodecStatus MakePlan(TIFF* tif, Plan* plan) {
  std::uint16_t bps = 1, spp = 1, photometric = 0, sampleFormat = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  std::uint16_t extraCount = 0;
  std::uint16_t* extras = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extras);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return CodecStatus::BadHeader;
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
    // libtiff's JPEG codec hands out RGB when asked.
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    photometric = PHOTOMETRIC_RGB;
  }
  plan->samples = spp;
  plan->fileBits = std::uint32_t{bps} * spp;
  const bool integer = sampleFormat == SAMPLEFORMAT_UINT;
  const bool contiguous = planar == PLANARCONFIG_CONTIG || spp == 1;
  const std::uint16_t extra = extraCount == 1 && extras != nullptr ? extras[0] : EXTRASAMPLE_UNSPECIFIED;
  const bool associated = extra == EXTRASAMPLE_ASSOCALPHA;
  const bool gray = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  if (contiguous && gray && spp == 1 && extraCount == 0) {
    const Convert convert = photometric == PHOTOMETRIC_MINISWHITE ? Convert::Invert : Convert::Copy;
    if (integer) {
      switch (bps) {
        case 1: Pick(plan, GUID_WICPixelFormatBlackWhite, 1, convert); return CodecStatus::Ok;
        case 2: Pick(plan, GUID_WICPixelFormat2bppGray, 2, convert); return CodecStatus::Ok;
        case 4: Pick(plan, GUID_WICPixelFormat4bppGray, 4, convert); return CodecStatus::Ok;
        case 8: Pick(plan, GUID_WICPixelFormat8bppGray, 8, convert); return CodecStatus::Ok;
        case 16: Pick(plan, GUID_WICPixelFormat16bppGray, 16, convert); return CodecStatus::Ok;
        default: break;
      }
    } else if (sampleFormat == SAMPLEFORMAT_IEEEFP && bps == 32 && convert == Convert::Copy) {
      Pick(plan, GUID_WICPixelFormat32bppGrayFloat, 32, Convert::Copy);
      return CodecStatus::Ok;
    }
  }
  if (contiguous && integer && gray && photometric == PHOTOMETRIC_MINISBLACK && spp == 2 && extraCount == 1) {
    if (bps == 8) {
      Pick(plan, associated ? GUID_WICPixelFormat32bppPBGRA : GUID_WICPixelFormat32bppBGRA, 32, Convert::GrayAlpha8);
      return CodecStatus::Ok;
    }
    if (bps == 16) {
      Pick(plan, associated ? GUID_WICPixelFormat64bppPRGBA : GUID_WICPixelFormat64bppRGBA, 64, Convert::GrayAlpha16);
      return CodecStatus::Ok;
    }
  }
  if (contiguous && integer && photometric == PHOTOMETRIC_PALETTE && spp == 1 &&
      (bps == 1 || bps == 2 || bps == 4 || bps == 8)) {
    static const GUID* const kIndexed[] = {nullptr, &GUID_WICPixelFormat1bppIndexed, &GUID_WICPixelFormat2bppIndexed,
                                           nullptr, &GUID_WICPixelFormat4bppIndexed, nullptr, nullptr, nullptr,
                                           &GUID_WICPixelFormat8bppIndexed};
    Pick(plan, *kIndexed[bps], bps, Convert::Copy);
    return CodecStatus::Ok;
  }
  if (contiguous && integer && photometric == PHOTOMETRIC_RGB && (bps == 8 || bps == 16) &&
      (spp == 3 || (spp == 4 && extraCount == 1))) {
    const bool alpha = spp == 4;
    if (bps == 8) {
      const GUID& format = !alpha ? GUID_WICPixelFormat24bppBGR
                                  : associated ? GUID_WICPixelFormat32bppPBGRA : GUID_WICPixelFormat32bppBGRA;
      Pick(plan, format, alpha ? 32 : 24, Convert::SwapRedBlue);
    } else {
      const GUID& format = !alpha ? GUID_WICPixelFormat48bppRGB
                                  : associated ? GUID_WICPixelFormat64bppPRGBA : GUID_WICPixelFormat64bppRGBA;
      Pick(plan, format, alpha ? 64 : 48, Convert::Copy);
    }
    return CodecStatus::Ok;
  }
  std::uint16_t inkSet = INKSET_CMYK;
  TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkSet);
  if (contiguous && integer && photometric == PHOTOMETRIC_SEPARATED && inkSet == INKSET_CMYK && (bps == 8 || bps == 16) &&
      (spp == 4 || (spp == 5 && extraCount == 1))) {
    static const GUID* const kCmyk[2][2] = {{&GUID_WICPixelFormat32bppCMYK, &GUID_WICPixelFormat40bppCMYKAlpha},
                                            {&GUID_WICPixelFormat64bppCMYK, &GUID_WICPixelFormat80bppCMYKAlpha}};
    Pick(plan, *kCmyk[bps == 16][spp == 5], plan->fileBits, Convert::Copy);
    return CodecStatus::Ok;
  }
  char message[1024];
  if (!TIFFRGBAImageOK(tif, message)) return CodecStatus::Unsupported;
  plan->rgbaHasAlpha = extraCount > 0;
  Pick(plan, plan->rgbaHasAlpha ? GUID_WICPixelFormat32bppBGRA : GUID_WICPixelFormat24bppBGR,
       plan->rgbaHasAlpha ? 32 : 24, Convert::Rgba);
  return CodecStatus::Ok;
}

void ConvertRow(const Plan& plan, const std::uint8_t* from, std::uint8_t* to, std::uint32_t width, size_t rowBytes) {
  switch (plan.convert) {
    case Convert::Copy:
      std::memcpy(to, from, rowBytes);
      break;
    case Convert::Invert:
      for (size_t i = 0; i < rowBytes; ++i) to[i] = static_cast<std::uint8_t>(~from[i]);
      break;
    case Convert::SwapRedBlue:
      for (std::uint32_t x = 0; x < width; ++x) {
        const size_t at = size_t{x} * plan.samples;
        to[at] = from[at + 2];
        to[at + 1] = from[at + 1];
        to[at + 2] = from[at];
        if (plan.samples == 4) to[at + 3] = from[at + 3];
      }
      break;
    case Convert::GrayAlpha8:
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint8_t g = from[2 * x];
        to[4 * x] = g;
        to[4 * x + 1] = g;
        to[4 * x + 2] = g;
        to[4 * x + 3] = from[2 * x + 1];
      }
      break;
    case Convert::GrayAlpha16:
      for (std::uint32_t x = 0; x < width; ++x) {
        for (int c = 0; c < 3; ++c) std::memcpy(to + 8 * x + 2 * c, from + 4 * x, 2);
        std::memcpy(to + 8 * x + 6, from + 4 * x + 2, 2);
      }
      break;
    case Convert::Rgba:
      break;
  }
}

class TiffCodec final : public Codec {
 public:
  TiffCodec(const std::uint8_t* data, std::size_t size) : file_{data, size, 0} {}
  ~TiffCodec() override {
    if (tif_ != nullptr) TIFFClose(tif_);
  }

  CodecStatus Open() {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return CodecStatus::OutOfMemory;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(kMaxFrameBytes));
    TIFFOpenOptionsSetErrorHandlerExtR(options, &Quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, &Quiet, nullptr);
    tif_ = TIFFClientOpenExt("stream", "r", &file_, &ReadProc, &WriteProc, &SeekProc, &CloseProc, &SizeProc,
                             &MapProc, &UnmapProc, options);
    TIFFOpenOptionsFree(options);
    if (tif_ == nullptr) return CodecStatus::BadHeader;
    const tdir_t count = TIFFNumberOfDirectories(tif_);
    frames_ = count == 0 ? 1 : count;
    return CodecStatus::Ok;
  }

  std::uint32_t FrameCount() override { return frames_; }

  CodecStatus ReadFrame(std::uint32_t index, FrameInfo* info) override {
    Plan plan;
    const CodecStatus status = Select(index, &plan);
    if (status != CodecStatus::Ok) return status;
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &height);
    info->width = width;
    info->height = height;
    info->format = plan.format;
    info->bitsPerPixel = plan.bits;
    float x = 0, y = 0;
    std::uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (TIFFGetField(tif_, TIFFTAG_XRESOLUTION, &x) && TIFFGetField(tif_, TIFFTAG_YRESOLUTION, &y) &&
        std::isfinite(x) && std::isfinite(y) && x > 0 && y > 0 && unit != RESUNIT_NONE) {
      const double scale = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
      info->dpiX = x * scale;
      info->dpiY = y * scale;
    }
    std::uint32_t profileSize = 0;
    void* profile = nullptr;
    if (TIFFGetField(tif_, TIFFTAG_ICCPROFILE, &profileSize, &profile) && profile != nullptr) {
      const auto* bytes = static_cast<const std::uint8_t*>(profile);
      info->profile.assign(bytes, bytes + profileSize);
    }
    std::uint16_t photometric = 0, bps = 1;
    TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bps);
    if (photometric == PHOTOMETRIC_PALETTE && plan.convert == Convert::Copy) {
      std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
      if (!TIFFGetField(tif_, TIFFTAG_COLORMAP, &red, &green, &blue)) return CodecStatus::BadHeader;
      const size_t count = size_t{1} << bps;
      // Some writers put 8-bit values in the 16-bit map.
      bool eightBit = true;
      for (size_t i = 0; i < count; ++i) eightBit = eightBit && red[i] < 256 && green[i] < 256 && blue[i] < 256;
      const int shift = eightBit ? 0 : 8;
      info->hasPalette = true;
      info->palette.resize(count);
      for (size_t i = 0; i < count; ++i) {
        info->palette[i] = 0xFF000000u | std::uint32_t(red[i] >> shift) << 16 | std::uint32_t(green[i] >> shift) << 8 |
                           std::uint32_t(blue[i] >> shift);
      }
    }
    return CodecStatus::Ok;
  }

  CodecStatus Decode(std::uint32_t index, std::uint8_t* pixels, std::size_t stride) override {
    Plan plan;
    CodecStatus status = Select(index, &plan);
    if (status != CodecStatus::Ok) return status;
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &height);
    try {
      if (plan.convert == Convert::Rgba) return DecodeRgba(plan, width, height, pixels, stride);
      return TIFFIsTiled(tif_) ? DecodeTiles(plan, width, height, pixels, stride)
                               : DecodeStrips(plan, width, height, pixels, stride);
    } catch (const std::bad_alloc&) {
      return CodecStatus::OutOfMemory;
    }
  }

 private:
  CodecStatus Select(std::uint32_t index, Plan* plan) {
    if (!TIFFSetDirectory(tif_, static_cast<tdir_t>(index))) return CodecStatus::BadHeader;
    return MakePlan(tif_, plan);
  }

  static std::uint64_t FileRowBytes(const Plan& plan, std::uint32_t width) {
    return (std::uint64_t{width} * plan.fileBits + 7) / 8;
  }

  CodecStatus DecodeStrips(const Plan& plan, std::uint32_t width, std::uint32_t height, std::uint8_t* pixels,
                           std::size_t stride) {
    const std::uint64_t rowBytes = FileRowBytes(plan, width);
    if (rowBytes != static_cast<std::uint64_t>(TIFFScanlineSize64(tif_))) return CodecStatus::BadImage;
    std::uint32_t rowsPerStrip = height;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    rowsPerStrip = std::max<std::uint32_t>(1, std::min(rowsPerStrip, height));
    // A strip is read whole: one larger than a frame may be is refused
    // before its buffer is made.
    if (rowBytes * rowsPerStrip > kMaxFrameBytes) return CodecStatus::TooLarge;
    std::vector<std::uint8_t> strip(static_cast<size_t>(rowBytes * rowsPerStrip));
    const size_t outRow = RowBytes(width, plan.bits);
    for (std::uint32_t y = 0, s = 0; y < height; y += rowsPerStrip, ++s) {
      const std::uint32_t rows = std::min(rowsPerStrip, height - y);
      const tmsize_t want = static_cast<tmsize_t>(rowBytes * rows);
      if (TIFFReadEncodedStrip(tif_, s, strip.data(), want) < want) return CodecStatus::BadImage;
      for (std::uint32_t r = 0; r < rows; ++r) {
        ConvertRow(plan, strip.data() + r * rowBytes, pixels + size_t{y + r} * stride, width, outRow);
      }
    }
    return CodecStatus::Ok;
  }

  CodecStatus DecodeTiles(const Plan& plan, std::uint32_t width, std::uint32_t height, std::uint8_t* pixels,
                          std::size_t stride) {
    std::uint32_t tileWidth = 0, tileHeight = 0;
    TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif_, TIFFTAG_TILELENGTH, &tileHeight);
    const std::uint64_t tileRow = (std::uint64_t{tileWidth} * plan.fileBits + 7) / 8;
    if (tileWidth == 0 || tileHeight == 0 || tileRow * 8 != std::uint64_t{tileWidth} * plan.fileBits ||
        tileRow != static_cast<std::uint64_t>(TIFFTileRowSize64(tif_))) {
      return CodecStatus::BadImage;
    }
    const std::uint64_t rowBytes = FileRowBytes(plan, width);
    // The tile sizes are the file's own, whatever the image's: a tile, or a
    // band of tile rows, larger than a frame may be is refused before its
    // buffer is made.
    if (tileRow * tileHeight > kMaxFrameBytes || rowBytes * std::min(tileHeight, height) > kMaxFrameBytes) {
      return CodecStatus::TooLarge;
    }
    std::vector<std::uint8_t> tile(static_cast<size_t>(tileRow * tileHeight));
    std::vector<std::uint8_t> band(static_cast<size_t>(rowBytes * std::min(tileHeight, height)));
    const size_t outRow = RowBytes(width, plan.bits);
    for (std::uint32_t y = 0; y < height; y += tileHeight) {
      const std::uint32_t rows = std::min(tileHeight, height - y);
      for (std::uint32_t x = 0; x < width; x += tileWidth) {
        const tmsize_t want = static_cast<tmsize_t>(tile.size());
        if (TIFFReadEncodedTile(tif_, TIFFComputeTile(tif_, x, y, 0, 0), tile.data(), want) < want) {
          return CodecStatus::BadImage;
        }
        const std::uint64_t offset = std::uint64_t{x} * plan.fileBits / 8;
        const std::uint64_t take = std::min(tileRow, rowBytes - offset);
        for (std::uint32_t r = 0; r < rows; ++r) {
          std::memcpy(band.data() + r * rowBytes + offset, tile.data() + r * tileRow, static_cast<size_t>(take));
        }
      }
      for (std::uint32_t r = 0; r < rows; ++r) {
        ConvertRow(plan, band.data() + r * rowBytes, pixels + size_t{y + r} * stride, width, outRow);
      }
    }
    return CodecStatus::Ok;
  }

  CodecStatus DecodeRgba(const Plan& plan, std::uint32_t width, std::uint32_t height, std::uint8_t* pixels,
                         std::size_t stride) {
    if (std::uint64_t{width} * height * 4 > kMaxFrameBytes) return CodecStatus::TooLarge;
    std::vector<std::uint32_t> raster(size_t{width} * height);
    if (!TIFFReadRGBAImageOriented(tif_, width, height, raster.data(), ORIENTATION_TOPLEFT, 1)) {
      return CodecStatus::BadImage;
    }
    for (std::uint32_t y = 0; y < height; ++y) {
      std::uint8_t* to = pixels + size_t{y} * stride;
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t abgr = raster[size_t{y} * width + x];
        *to++ = static_cast<std::uint8_t>(TIFFGetB(abgr));
        *to++ = static_cast<std::uint8_t>(TIFFGetG(abgr));
        *to++ = static_cast<std::uint8_t>(TIFFGetR(abgr));
        if (plan.rgbaHasAlpha) *to++ = static_cast<std::uint8_t>(TIFFGetA(abgr));
      }
    }
    return CodecStatus::Ok;
  }

  MemoryFile file_;
  TIFF* tif_ = nullptr;
  std::uint32_t frames_ = 1;
};

}  // namespace

std::unique_ptr<Codec> OpenTiffCodec(const std::uint8_t* data, std::size_t size, CodecStatus* status) {
  auto codec = std::make_unique<TiffCodec>(data, size);
  *status = codec->Open();
  if (*status != CodecStatus::Ok) return nullptr;
  return codec;
}

}  // namespace wic
