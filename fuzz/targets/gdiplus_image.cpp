// The GDI+ stand-in's image loader and PNG encoder, as the preparation
// filter uses them: an image from a stream (and from a file), its size and
// resolution, and Save as PNG.
//
// Input: an encoded image (PNG, JPEG, GIF, TIFF or BMP by its first bytes).
//
// Oracle: a loaded image has a size and a positive finite resolution, the
// same from a stream and from a file; one larger than the decoders' limit is
// made from its header alone, and saving it fails with OutOfMemory; any other
// image's PNG, read by libpng directly, has that size, a pHYs chunk in metres whose
// values are in PNG's range and give the image's resolution, and it loads
// again with the same size and resolution and encodes to the same pixels.
// A PNG input's pixels, read by libpng directly, are the encoded PNG's.
#include <atlcomcli.h>
#include <gdiplus.h>
#include <objbase.h>
#include <png.h>
#include <standin/gdiplus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_support.h"
#include "png_memory.h"

namespace {

using Gdiplus::GpImage;
using Gdiplus::Status;
namespace Api = Gdiplus::DllExports;

// Images larger than this are loaded and measured but not encoded: the
// target stays fast.
constexpr std::uint64_t kMaxEncodedPixels = 1u << 20;

struct Measure {
  UINT width = 0;
  UINT height = 0;
  Gdiplus::REAL dpiX = 0;
  Gdiplus::REAL dpiY = 0;
};

Measure Measured(GpImage* image, const char* what) {
  Measure m;
  if (Api::GdipGetImageWidth(image, &m.width) != Gdiplus::Ok ||
      Api::GdipGetImageHeight(image, &m.height) != Gdiplus::Ok ||
      Api::GdipGetImageHorizontalResolution(image, &m.dpiX) != Gdiplus::Ok ||
      Api::GdipGetImageVerticalResolution(image, &m.dpiY) != Gdiplus::Ok) {
    fuzz::Fail(std::string(what) + ": a measure of a loaded image failed");
  }
  if (m.width == 0 || m.height == 0) {
    fuzz::Fail(std::string(what) + ": size " + std::to_string(m.width) + " x " + std::to_string(m.height));
  }
  if (!std::isfinite(m.dpiX) || !std::isfinite(m.dpiY) || m.dpiX <= 0 || m.dpiY <= 0) {
    fuzz::Fail(std::string(what) + ": resolution " + std::to_string(m.dpiX) + " x " + std::to_string(m.dpiY));
  }
  return m;
}

bool Same(const Measure& a, const Measure& b) {
  return a.width == b.width && a.height == b.height && a.dpiX == b.dpiX && a.dpiY == b.dpiY;
}

class Image {
 public:
  ~Image() {
    if (image_ != nullptr && Api::GdipDisposeImage(image_) != Gdiplus::Ok) fuzz::Fail("GdipDisposeImage failed");
  }
  GpImage** Out() { return &image_; }
  GpImage* get() const { return image_; }

 private:
  GpImage* image_ = nullptr;
};

Status LoadFromStream(const uint8_t* data, size_t size, Image* image) {
  CComPtr<IStream> stream;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) fuzz::Fail("no stream");
  if (size != 0 && FAILED(stream->Write(data, static_cast<ULONG>(size), nullptr))) fuzz::Fail("stream write");
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  Gdiplus::GpBitmap* bitmap = nullptr;
  const Status status = Api::GdipCreateBitmapFromStream(stream, &bitmap);
  *image->Out() = bitmap;
  if (status != Gdiplus::Ok && bitmap != nullptr) fuzz::Fail("a failed load handed out an image");
  if (status == Gdiplus::Ok && bitmap == nullptr) fuzz::Fail("a load succeeded without an image");
  return status;
}

void WriteFile(const std::filesystem::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) fuzz::Fail("cannot write " + path.string());
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What libpng itself reads of a PNG: the size, pHYs and BGRA pixels (the
// stand-in's own decoding format, so that both see the same conversions).
struct PngRead {
  bool ok = false;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  bool hasPhys = false;
  png_uint_32 ppmX = 0;
  png_uint_32 ppmY = 0;
  int unit = -1;
  std::vector<uint8_t> pixels;
};

// The header chunks, through the full reader (the simplified one hides pHYs).
bool ReadHeader(fuzz::PngMemory* reader, PngRead* out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, fuzz::PngErrorJumps, fuzz::PngWarningQuiet);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  bool ok = false;
  if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, reader, fuzz::ReadPngMemory);
    png_read_info(png, info);
    out->hasPhys = png_get_pHYs(png, info, &out->ppmX, &out->ppmY, &out->unit) != 0;
    ok = true;
  }
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  return ok;
}

PngRead ReadPng(const std::vector<uint8_t>& bytes) {
  PngRead out;
  fuzz::PngMemory reader{bytes.data(), bytes.size(), 0};
  if (!ReadHeader(&reader, &out)) return out;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    png_image_free(&image);
    return out;
  }
  out.width = image.width;
  out.height = image.height;
  image.format = PNG_FORMAT_BGRA;
  // As the PNG standard has it: 16-bit samples without gamma information
  // are sRGB-encoded, as 8-bit ones are.
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  if (std::uint64_t{image.width} * image.height > kMaxEncodedPixels) {
    png_image_free(&image);
    return out;
  }
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  out.ok = png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return out;
}

CLSID PngEncoder() {
  UINT count = 0, size = 0;
  if (Api::GdipGetImageEncodersSize(&count, &size) != Gdiplus::Ok || count == 0) fuzz::Fail("no encoders");
  std::vector<std::uint64_t> buffer((size + 7) / 8);
  auto* encoders = reinterpret_cast<Gdiplus::ImageCodecInfo*>(buffer.data());
  if (Api::GdipGetImageEncoders(count, size, encoders) != Gdiplus::Ok) fuzz::Fail("GdipGetImageEncoders failed");
  for (UINT i = 0; i < count; ++i) {
    if (encoders[i].MimeType != nullptr && std::u16string_view(encoders[i].MimeType) == u"image/png") {
      return encoders[i].Clsid;
    }
  }
  fuzz::Fail("no PNG encoder");
}

Status SaveAsPng(GpImage* image, const std::filesystem::path& path) {
  static const CLSID encoder = PngEncoder();
  const std::u16string name = fuzz::Widen(path.string());
  return Api::GdipSaveImageToFile(image, reinterpret_cast<const WCHAR*>(name.c_str()), &encoder, nullptr);
}

// Saves the image as PNG and reads the file with libpng: its size, and a
// pHYs chunk of the image's resolution in PNG's range.
PngRead SaveAndRead(GpImage* image, const Measure& measure, const std::filesystem::path& path, const char* what) {
  const Status status = SaveAsPng(image, path);
  if (status != Gdiplus::Ok)
    fuzz::Fail(std::string(what) + ": saving as PNG failed with status " + std::to_string(status));
  const std::vector<uint8_t> bytes = ReadFile(path);
  PngRead read = ReadPng(bytes);
  if (!read.ok) fuzz::Fail(std::string(what) + ": libpng cannot read the PNG written");
  if (read.width != measure.width || read.height != measure.height) {
    fuzz::Fail(std::string(what) + ": the PNG is " + std::to_string(read.width) + " x " + std::to_string(read.height) +
               ", the image " + std::to_string(measure.width) + " x " + std::to_string(measure.height));
  }
  if (!read.hasPhys || read.unit != PNG_RESOLUTION_METER) fuzz::Fail(std::string(what) + ": no pHYs in metres");
  for (const auto& [ppm, dpi] : {std::pair{read.ppmX, measure.dpiX}, std::pair{read.ppmY, measure.dpiY}}) {
    if (ppm == 0 || ppm > PNG_UINT_31_MAX) {
      fuzz::Fail(std::string(what) + ": pHYs " + std::to_string(ppm) + " per metre for " + std::to_string(dpi) +
                 " dpi");
    }
    // The nearest whole number per metre, or the end of the range it is beyond.
    const double want = std::clamp(std::round(double{dpi} / 0.0254), 1.0, double{PNG_UINT_31_MAX});
    if (std::fabs(ppm - want) > 1.0) {
      fuzz::Fail(std::string(what) + ": pHYs " + std::to_string(ppm) + " per metre for " + std::to_string(dpi) +
                 " dpi");
    }
  }
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  Image loaded;
  if (LoadFromStream(data, size, &loaded) != Gdiplus::Ok) return 0;
  const Measure measure = Measured(loaded.get(), "the image from a stream");

  // The same bytes from a file: the same image.
  static const std::filesystem::path source = fuzz::ScratchPath("gdiplus-image-in");
  static const std::filesystem::path saved = fuzz::ScratchPath("gdiplus-image-out.png");
  WriteFile(source, data, size);
  {
    Image fromFile;
    const std::u16string name = fuzz::Widen(source.string());
    const Status status = Api::GdipLoadImageFromFile(reinterpret_cast<const WCHAR*>(name.c_str()), fromFile.Out());
    if (status != Gdiplus::Ok)
      fuzz::Fail("the image loads from a stream but not from a file: " + std::to_string(status));
    if (!Same(measure, Measured(fromFile.get(), "the image from a file"))) {
      fuzz::Fail("the image from a file differs from the image from a stream");
    }
  }

  if (std::uint64_t{measure.width} * measure.height > kStandinGdiplusMaxImagePixels) {
    // Its pixels were never decoded: there is nothing to save.
    const Status status = SaveAsPng(loaded.get(), saved);
    if (status != Gdiplus::OutOfMemory) {
      fuzz::Fail("an image over the pixel limit was saved with status " + std::to_string(status));
    }
    return 0;
  }
  if (std::uint64_t{measure.width} * measure.height > kMaxEncodedPixels) return 0;
  const PngRead first = SaveAndRead(loaded.get(), measure, saved, "the image");

  // A PNG input: libpng's own reading of it is what was encoded.
  if (size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) {
    const PngRead original = ReadPng(std::vector<uint8_t>(data, data + size));
    if (original.ok && original.pixels != first.pixels)
      fuzz::Fail("the PNG written has other pixels than the PNG read");
  }

  // The PNG written loads again with the same size and resolution (to the
  // rounding of pixels per metre) and encodes to the same pixels.
  const std::vector<uint8_t> png = ReadFile(saved);
  Image reloaded;
  if (LoadFromStream(png.data(), png.size(), &reloaded) != Gdiplus::Ok) fuzz::Fail("the PNG written does not load");
  const Measure again = Measured(reloaded.get(), "the PNG written");
  if (again.width != measure.width || again.height != measure.height) fuzz::Fail("the PNG written has another size");
  for (const auto& [ppm, dpi] : {std::pair{first.ppmX, again.dpiX}, std::pair{first.ppmY, again.dpiY}}) {
    if (std::fabs(dpi - ppm * 0.0254) > 1e-3 * std::max(1.0, ppm * 0.0254)) {
      fuzz::Fail("the PNG written reads as " + std::to_string(dpi) + " dpi for pHYs " + std::to_string(ppm));
    }
  }
  const PngRead second = SaveAndRead(reloaded.get(), again, saved, "the PNG written");
  if (second.pixels != first.pixels) fuzz::Fail("the PNG written, loaded and written again, has other pixels");
  return 0;
}
