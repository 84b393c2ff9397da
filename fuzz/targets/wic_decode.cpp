// The imaging component's built-in decoders (PNG, JPEG, TIFF, JPEG XR)
// through the factory, as the rip filter reads an image: decoder, frames,
// size, pixel format, resolution, palette and colour contexts, then
// CopyPixels of the whole frame and of rectangles, from the frame and from a
// bitmap made of it.
//
// Input: 8 control bytes, then the encoded image (its first bytes choose the
// decoder). The control bytes pick the padding of the rows, whether the
// rectangles are copied before the whole frame (the frame then reads rows
// as they come) or after it (from the decoded image), through the frame or
// the bitmap, and seed the rectangles, some of them outside the image.
//
// Oracle: failures are failed HRESULTs with no object handed out; the size,
// format and resolution are the same at every call and from the bitmap; the
// resolution is a positive finite number; the stride and buffer-size rules
// give E_INVALIDARG and WINCODEC_ERR_INSUFFICIENTBUFFER at exactly the
// boundary; every buffer is exactly as large as the copy needs (so a write
// past it is a sanitizer report); a rectangle's pixels equal the same rows
// and columns of the whole-frame copy, with the bits past its last pixel
// zero; a rectangle outside the image is E_INVALIDARG.
#include <atlcomcli.h>
#include <objbase.h>
#include <pthread.h>
#include <signal.h>
#include <wincodec.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "fuzz_support.h"

// The sanitizers' hook for a report's end; libFuzzer sets it to record the
// input as a crash.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

// The JPEG XR codec runs the library in a child process, which may die of a
// bad file by design (the parent then fails the decode). The child is not
// the fuzzed process: its death must not run libFuzzer's crash handlers,
// which would record the input as a crash of the target.
void PlainChild() {
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGALRM}) ::signal(signal, SIG_DFL);
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(nullptr);
}

// Frames larger than this are not copied: the target stays fast.
constexpr UINT kMaxSide = 4096;
constexpr std::uint64_t kMaxBytes = 16u << 20;

struct Rng {
  std::uint32_t state;
  std::uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  std::uint32_t Below(std::uint32_t n) { return n == 0 ? 0 : Next() % n; }
};

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// Bits per pixel of the formats the decoders are known to give; 0 for others
// (then the stride rules alone tell the row size).
UINT KnownBits(const GUID& format) {
  struct Entry {
    const GUID* format;
    UINT bits;
  };
  static const Entry kKnown[] = {
      {&GUID_WICPixelFormat1bppIndexed, 1}, {&GUID_WICPixelFormat2bppIndexed, 2}, {&GUID_WICPixelFormat4bppIndexed, 4},
      {&GUID_WICPixelFormat8bppIndexed, 8}, {&GUID_WICPixelFormatBlackWhite, 1},  {&GUID_WICPixelFormat2bppGray, 2},
      {&GUID_WICPixelFormat4bppGray, 4},    {&GUID_WICPixelFormat8bppGray, 8},    {&GUID_WICPixelFormat16bppGray, 16},
      {&GUID_WICPixelFormat24bppBGR, 24},   {&GUID_WICPixelFormat32bppBGRA, 32},  {&GUID_WICPixelFormat32bppPBGRA, 32},
      {&GUID_WICPixelFormat32bppCMYK, 32},  {&GUID_WICPixelFormat48bppRGB, 48},   {&GUID_WICPixelFormat64bppRGBA, 64},
      {&GUID_WICPixelFormat64bppCMYK, 64},
  };
  for (const Entry& entry : kKnown) {
    if (IsEqualGUID(*entry.format, format)) return entry.bits;
  }
  return 0;
}

// The row size of a `width`-pixel rectangle as the stride rule sees it: the
// least stride not answered E_INVALIDARG for a one-row copy into a buffer too
// small (so nothing is decoded). 0 when no stride passes.
UINT ProbeRowBytes(IWICBitmapSource* source, UINT width) {
  const WICRect rect{0, 0, static_cast<INT>(width), 1};
  BYTE byte = 0;
  std::uint64_t low = 0, high = 0xFFFFFFFFu;  // invalid at low - 1 ... the answer is in (low-1, high]
  if (source->CopyPixels(&rect, static_cast<UINT>(high), 0, &byte) == E_INVALIDARG) return 0;
  while (low < high) {
    const std::uint64_t mid = low + (high - low) / 2;
    if (source->CopyPixels(&rect, static_cast<UINT>(mid), 0, &byte) == E_INVALIDARG) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return static_cast<UINT>(low);
}

bool BitAt(const std::vector<BYTE>& bytes, std::uint64_t bit) { return (bytes[bit / 8] >> (7 - bit % 8)) & 1; }

struct Shape {
  UINT width = 0;
  UINT height = 0;
  GUID format{};
  double dpiX = 0;
  double dpiY = 0;
};

Shape ReadShape(IWICBitmapSource* source, const char* what) {
  Shape shape;
  HRESULT hr = source->GetSize(&shape.width, &shape.height);
  if (hr != S_OK) fuzz::Fail(std::string(what) + ": GetSize failed " + Hex(hr));
  hr = source->GetPixelFormat(&shape.format);
  if (hr != S_OK) fuzz::Fail(std::string(what) + ": GetPixelFormat failed " + Hex(hr));
  hr = source->GetResolution(&shape.dpiX, &shape.dpiY);
  if (hr != S_OK) fuzz::Fail(std::string(what) + ": GetResolution failed " + Hex(hr));
  if (!std::isfinite(shape.dpiX) || !std::isfinite(shape.dpiY) || shape.dpiX <= 0 || shape.dpiY <= 0) {
    fuzz::Fail(std::string(what) + ": resolution " + std::to_string(shape.dpiX) + " x " + std::to_string(shape.dpiY) +
               " dpi (a missing or unusable one reads as 96)");
  }
  if (shape.width == 0 || shape.height == 0) fuzz::Fail(std::string(what) + ": an empty size");
  return shape;
}

void ExpectSameShape(const Shape& a, const Shape& b, const char* what) {
  if (a.width != b.width || a.height != b.height || !IsEqualGUID(a.format, b.format) || a.dpiX != b.dpiX ||
      a.dpiY != b.dpiY) {
    fuzz::Fail(std::string(what) + ": size, format or resolution changed between calls");
  }
}

struct Plan {
  UINT bits = 0;  // per pixel
  UINT rowBytes = 0;
  UINT pad = 0;
};

// Copies a rectangle into a buffer of exactly the size the copy needs (the
// last row without its padding).
HRESULT CopyRectangle(IWICBitmapSource* source, const WICRect& rect, UINT rowBytes, UINT stride,
                      std::vector<BYTE>* out) {
  out->assign(rect.Height == 0 ? 0 : static_cast<size_t>(std::uint64_t{stride} * (rect.Height - 1) + rowBytes), 0xA5);
  return source->CopyPixels(&rect, stride, static_cast<UINT>(out->size()), out->empty() ? nullptr : out->data());
}

// Checks a rectangle's pixels against the whole-frame copy.
void ExpectRectangle(const std::vector<BYTE>& whole, UINT wholeStride, const Plan& plan, const WICRect& rect,
                     const std::vector<BYTE>& got, UINT stride, const char* via) {
  if (rect.Width == 0 || rect.Height == 0) return;
  for (INT y = 0; y < rect.Height; ++y) {
    const std::uint64_t from = std::uint64_t(rect.Y + y) * wholeStride;
    const std::uint64_t to = std::uint64_t(y) * stride;
    if (plan.bits % 8 == 0) {
      const std::uint64_t bytesPerPixel = plan.bits / 8;
      const std::uint64_t offset = std::uint64_t(rect.X) * bytesPerPixel;
      const std::uint64_t count = std::uint64_t(rect.Width) * bytesPerPixel;
      if (std::memcmp(whole.data() + from + offset, got.data() + to, count) != 0) {
        fuzz::Fail(std::string("a rectangle's pixels through the ") + via + " differ from the whole frame's, row " +
                   std::to_string(rect.Y + y));
      }
      continue;
    }
    const std::uint64_t bits = std::uint64_t(rect.Width) * plan.bits;
    const std::uint64_t first = std::uint64_t(rect.X) * plan.bits;
    for (std::uint64_t i = 0; i < (bits + 7) / 8 * 8; ++i) {
      const bool want = i < bits && BitAt(whole, from * 8 + first + i);
      if (BitAt(got, to * 8 + i) != want) {
        fuzz::Fail(std::string("a rectangle's bits through the ") + via + " differ from the whole frame's, row " +
                   std::to_string(rect.Y + y) + (i >= bits ? " (bits past its last pixel are not zero)" : ""));
      }
    }
  }
}

// The stride and buffer rules at their boundary, for one rectangle: nothing
// is decoded by a refused copy.
void ExpectCopyRules(IWICBitmapSource* source, const WICRect& rect, UINT rowBytes, const char* via) {
  if (rect.Width == 0 || rect.Height == 0) return;
  std::vector<BYTE> buffer(static_cast<size_t>(rowBytes) * rect.Height);
  HRESULT hr = source->CopyPixels(&rect, rowBytes - 1, static_cast<UINT>(buffer.size()), buffer.data());
  if (hr != E_INVALIDARG) fuzz::Fail(std::string(via) + ": a stride one byte short gave " + Hex(hr));
  hr = source->CopyPixels(&rect, rowBytes, static_cast<UINT>(buffer.size() - 1), buffer.data());
  if (hr != WINCODEC_ERR_INSUFFICIENTBUFFER) fuzz::Fail(std::string(via) + ": a buffer one byte short gave " + Hex(hr));
  hr = source->CopyPixels(&rect, rowBytes, static_cast<UINT>(buffer.size()), nullptr);
  if (hr != E_INVALIDARG) fuzz::Fail(std::string(via) + ": no buffer gave " + Hex(hr));
}

// A rectangle drawn from the generator: mostly inside the image, sometimes
// one pixel over an edge or empty.
WICRect DrawRectangle(Rng& rng, const Shape& shape) {
  const std::uint32_t kind = rng.Below(8);
  if (kind == 0) {  // over an edge
    WICRect rect{static_cast<INT>(rng.Below(shape.width + 1)), static_cast<INT>(rng.Below(shape.height + 1)), 0, 0};
    rect.Width = static_cast<INT>(shape.width - rect.X + 1);
    rect.Height = static_cast<INT>(shape.height - rect.Y + rng.Below(2));
    if (rng.Below(4) == 0) rect.X = -1;
    return rect;
  }
  WICRect rect{static_cast<INT>(rng.Below(shape.width)), static_cast<INT>(rng.Below(shape.height)), 0, 0};
  rect.Width = static_cast<INT>(rng.Below(shape.width - rect.X) + (kind == 1 ? 0 : 1));
  rect.Height = static_cast<INT>(rng.Below(shape.height - rect.Y) + (kind == 1 ? 0 : 1));
  return rect;
}

bool Inside(const WICRect& rect, const Shape& shape) {
  return rect.X >= 0 && rect.Y >= 0 && rect.Width >= 0 && rect.Height >= 0 &&
         std::int64_t{rect.X} + rect.Width <= shape.width && std::int64_t{rect.Y} + rect.Height <= shape.height;
}

UINT RectRowBytes(const Plan& plan, const WICRect& rect) {
  return static_cast<UINT>((std::uint64_t(rect.Width) * plan.bits + 7) / 8);
}

void CheckFrame(IWICImagingFactory* factory, IWICBitmapDecoder* decoder, UINT index, const uint8_t* control) {
  CComPtr<IWICBitmapFrameDecode> frame;
  HRESULT hr = decoder->GetFrame(index, &frame);
  if (FAILED(hr)) {
    if (frame != nullptr) fuzz::Fail("a failed GetFrame handed out a frame");
    return;
  }
  if (hr != S_OK || frame == nullptr) fuzz::Fail("GetFrame succeeded without a frame: " + Hex(hr));
  const Shape shape = ReadShape(frame, "frame");
  ExpectSameShape(shape, ReadShape(frame, "frame"), "frame");

  UINT contexts = 0;
  hr = frame->GetColorContexts(0, nullptr, &contexts);
  if (hr != S_OK || contexts > 1) fuzz::Fail("GetColorContexts: " + Hex(hr));
  if (contexts == 1) {
    CComPtr<IWICColorContext> context;
    if (SUCCEEDED(factory->CreateColorContext(&context))) {
      IWICColorContext* list[1] = {context};
      UINT actual = 0;
      frame->GetColorContexts(1, list, &actual);
    }
  }
  CComPtr<IWICPalette> palette;
  if (SUCCEEDED(factory->CreatePalette(&palette))) {
    hr = frame->CopyPalette(palette);
    if (FAILED(hr) && hr != WINCODEC_ERR_PALETTEUNAVAILABLE) fuzz::Fail("CopyPalette: " + Hex(hr));
  }

  Plan plan;
  plan.bits = KnownBits(shape.format);
  const UINT probed = ProbeRowBytes(frame, shape.width);
  if (plan.bits != 0 && probed != (std::uint64_t(shape.width) * plan.bits + 7) / 8) {
    fuzz::Fail("the stride rule's row size " + std::to_string(probed) + " does not match the pixel format's");
  }
  if (plan.bits == 0 && (probed == 0 || probed % shape.width != 0)) {
    fuzz::Fail("the stride rule's row size " + std::to_string(probed) + " is not whole bytes per pixel");
  }
  plan.rowBytes = probed;
  if (plan.bits == 0) plan.bits = probed / shape.width * 8;
  plan.pad = control[0] >> 5;
  if (shape.width > kMaxSide || shape.height > kMaxSide ||
      std::uint64_t{plan.rowBytes + plan.pad} * shape.height > kMaxBytes) {
    return;  // too large to copy quickly
  }

  const bool rectanglesFirst = (control[0] & 1) != 0;
  const bool throughBitmap = (control[0] & 2) != 0;
  CComPtr<IWICBitmap> bitmap;
  if (throughBitmap) {
    hr = factory->CreateBitmapFromSource(frame, WICBitmapCacheOnDemand, &bitmap);
    if (FAILED(hr)) {
      if (bitmap != nullptr) fuzz::Fail("a failed CreateBitmapFromSource handed out a bitmap");
      return;
    }
    ExpectSameShape(shape, ReadShape(bitmap, "bitmap"), "the bitmap against its frame");
  }
  IWICBitmapSource* rectangles = throughBitmap ? static_cast<IWICBitmapSource*>(bitmap) : frame;
  const char* via = throughBitmap ? "bitmap" : "frame";

  Rng rng{(std::uint32_t{control[1]} << 24 | std::uint32_t{control[2]} << 16 | std::uint32_t{control[3]} << 8 |
           control[4]) |
          1};
  struct Copied {
    WICRect rect;
    UINT stride;
    HRESULT hr;
    std::vector<BYTE> pixels;
  };
  std::vector<Copied> copies;
  auto copyRectangles = [&] {
    const int count = 1 + (control[5] & 3);
    WICRect last{-2, -2, 0, 0};
    for (int i = 0; i < count; ++i) {
      WICRect rect = DrawRectangle(rng, shape);
      // Top to bottom now and then, the order a reader of rows takes.
      if ((control[6] & 1) != 0 && last.X != -2 && Inside(last, shape) && Inside(rect, shape) && rect.Y < last.Y) {
        std::swap(rect.Y, last.Y);
      }
      last = rect;
      if (!Inside(rect, shape)) {
        BYTE byte = 0;
        hr = rectangles->CopyPixels(&rect, 0xFFFFFFu, 0xFFFFFFu, &byte);
        if (hr != E_INVALIDARG) fuzz::Fail(std::string(via) + ": a rectangle outside the image gave " + Hex(hr));
        continue;
      }
      const UINT rowBytes = RectRowBytes(plan, rect);
      ExpectCopyRules(rectangles, rect, rowBytes, via);
      Copied copy{rect, rowBytes + (control[7] & 7), S_OK, {}};
      copy.hr = CopyRectangle(rectangles, rect, rowBytes, copy.stride, &copy.pixels);
      if (copy.hr != S_OK && SUCCEEDED(copy.hr)) fuzz::Fail(std::string(via) + ": CopyPixels answered " + Hex(copy.hr));
      copies.push_back(std::move(copy));
    }
  };

  if (rectanglesFirst) copyRectangles();
  // The whole frame, from a frame of its own when the rectangles came first
  // (so that it reads the rows in order too), with padded rows.
  CComPtr<IWICBitmapFrameDecode> wholeFrame = frame;
  if (rectanglesFirst) {
    wholeFrame.Release();
    hr = decoder->GetFrame(index, &wholeFrame);
    if (hr != S_OK) fuzz::Fail("GetFrame failed the second time: " + Hex(hr));
  }
  const UINT wholeStride = plan.rowBytes + plan.pad;
  std::vector<BYTE> whole(static_cast<size_t>(wholeStride) * (shape.height - 1) + plan.rowBytes, 0x5A);
  hr = wholeFrame->CopyPixels(nullptr, wholeStride, static_cast<UINT>(whole.size()), whole.data());
  if (hr != S_OK && SUCCEEDED(hr)) fuzz::Fail("CopyPixels of the whole frame answered " + Hex(hr));
  // Copied again (from the decoded image now): the same answer and pixels.
  std::vector<BYTE> second(whole.size(), 0x5A);
  const HRESULT again = wholeFrame->CopyPixels(nullptr, wholeStride, static_cast<UINT>(second.size()), second.data());
  if (FAILED(hr) != FAILED(again))
    fuzz::Fail("a second copy of the whole frame gave " + Hex(again) + " after " + Hex(hr));
  if (SUCCEEDED(hr))
    ExpectRectangle(whole, wholeStride, plan, {0, 0, INT(shape.width), INT(shape.height)}, second, wholeStride,
                    "second copy of the frame");
  if (!rectanglesFirst) copyRectangles();
  if (FAILED(hr)) return;  // a corrupt image: the rectangles have nothing to be judged against

  for (const Copied& copy : copies) {
    if (copy.hr == E_OUTOFMEMORY) continue;
    if (FAILED(copy.hr)) {
      // Rows above the first bad one decode; the whole frame did, so every row is good.
      fuzz::Fail(std::string(via) + ": a rectangle failed with " + Hex(copy.hr) + " where the whole frame decodes");
    }
    ExpectRectangle(whole, wholeStride, plan, copy.rect, copy.pixels, copy.stride, via);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  static const bool plainChildren = pthread_atfork(nullptr, nullptr, &PlainChild) == 0;
  (void)plainChildren;
  if (size < 8) return 0;
  static IWICImagingFactory* const factory = [] {
    IWICImagingFactory* made = nullptr;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(&made)))) {
      fuzz::Fail("no imaging factory");
    }
    return made;
  }();
  const uint8_t* control = data;
  CComPtr<IStream> stream;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) fuzz::Fail("no stream");
  if (size > 8 && FAILED(stream->Write(data + 8, static_cast<ULONG>(size - 8), nullptr))) fuzz::Fail("stream write");
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);

  CComPtr<IWICBitmapDecoder> decoder;
  HRESULT hr = factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder);
  if (FAILED(hr)) {
    if (decoder != nullptr) fuzz::Fail("a failed CreateDecoderFromStream handed out a decoder");
    return 0;
  }
  if (hr != S_OK || decoder == nullptr) fuzz::Fail("CreateDecoderFromStream succeeded without a decoder: " + Hex(hr));
  GUID container{};
  if (decoder->GetContainerFormat(&container) != S_OK) fuzz::Fail("GetContainerFormat failed");
  UINT frames = 0;
  hr = decoder->GetFrameCount(&frames);
  if (hr != S_OK) fuzz::Fail("GetFrameCount failed: " + Hex(hr));
  IWICBitmapFrameDecode* beyond = nullptr;
  hr = decoder->GetFrame(frames, &beyond);
  if (hr != E_INVALIDARG || beyond != nullptr) fuzz::Fail("GetFrame past the last frame gave " + Hex(hr));
  for (UINT i = 0; i < std::min(frames, 3u); ++i) CheckFrame(factory, decoder, i, control);
  return 0;
}
