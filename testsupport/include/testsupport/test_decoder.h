// A test decoder for the imaging component: registered for streams that
// start with kTestImageSignature, it decodes to the TestImage the test set,
// in any pixel format, so the image callback meets every format and every
// failure a real codec could give.
#pragma once

#include <windows.h>
#include <standin/wic.h>
#include <wincodec.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

// The registered prefix is these characters without the terminating null, since Size subtracts one
// from sizeof.
inline constexpr char kTestImageSignature[] = "RIPTESTIMAGE";

// Decoders and frames keep a reference to the image, so it must outlive every decoder and frame
// made from it.
struct TestImage {
  GUID format = GUID_WICPixelFormat24bppRGB;
  UINT width = 1;
  UINT height = 1;
  // Rows are packed with no padding: 3 pixels at 1 bit give (3 + 7) / 8 = 1 byte a row, and 2
  // pixels at 24 bits give 6.
  std::vector<BYTE> pixels;  // rows of (width x bits + 7) / 8 bytes, top first
  double dpiX = 96;
  double dpiY = 96;
  std::vector<WICColor> palette;  // offered by CopyPalette when not empty
  std::vector<BYTE> profile;      // one colour context when not empty
  bool failColorContexts = false;
  bool failFrame = false;
  bool failResolution = false;
  // Mutable so that a frame holding only a const reference can still count its calls.
  mutable int pixelCopies = 0;  // CopyPixels calls of its frames
};

inline UINT TestRowBytes(const TestImage& image, UINT bitsPerPixel) { return (image.width * bitsPerPixel + 7) / 8; }

// Reference counting shared by the decoder and the frame: the count starts at 1, so the object
// returned by new already holds the caller's reference, and the object deletes itself when Release
// brings the count to zero. Answers names the interfaces beyond IUnknown that QueryInterface hands
// out.
template <class Interface>
class TestWicObject : public Interface {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (IsEqualIID(riid, IID_IUnknown) || Answers(riid)) {
      *object = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG count = --references_;
    if (count == 0) delete this;
    return count;
  }

 protected:
  // Protected, so that the only way these objects are deleted is through Release.
  virtual ~TestWicObject() = default;
  virtual bool Answers(REFIID riid) const = 0;

 private:
  std::atomic<ULONG> references_{1};
};

class TestFrame final : public TestWicObject<IWICBitmapFrameDecode> {
 public:
  // bits comes from the registration's bitsOf and is not derived from image.format, so a test
  // chooses which bit count goes with which format GUID.
  TestFrame(const TestImage& image, UINT bits) : image_(image), bits_(bits) {}
  HRESULT GetSize(UINT* width, UINT* height) override {
    *width = image_.width;
    *height = image_.height;
    return S_OK;
  }
  HRESULT GetPixelFormat(WICPixelFormatGUID* format) override {
    *format = image_.format;
    return S_OK;
  }
  HRESULT GetResolution(double* x, double* y) override {
    if (image_.failResolution) return E_FAIL;
    *x = image_.dpiX;
    *y = image_.dpiY;
    return S_OK;
  }
  HRESULT CopyPalette(IWICPalette* palette) override {
    if (image_.palette.empty()) return WINCODEC_ERR_PALETTEUNAVAILABLE;
    std::vector<WICColor> colours = image_.palette;
    return palette->InitializeCustom(colours.data(), static_cast<UINT>(colours.size()));
  }
  // Whole rows only, which is what a bitmap made from the frame asks for.
  HRESULT CopyPixels(const WICRect* rect, UINT stride, UINT size, BYTE* buffer) override {
    // The count is raised before the arguments are checked, so rejected calls are counted too.
    ++image_.pixelCopies;
    const UINT rowBytes = TestRowBytes(image_, bits_);
    // A null rect means all rows; the rect's X and Width are ignored, because only whole rows are
    // copied.
    const UINT first = rect == nullptr ? 0 : static_cast<UINT>(rect->Y);
    const UINT rows = rect == nullptr ? image_.height : static_cast<UINT>(rect->Height);
    // The buffer must reach only to the end of the last row, not a whole stride past it: for 2
    // rows, stride 8 and 6-byte rows, size must be at least 14.
    if (stride < rowBytes || (rows > 0 && size < stride * (rows - 1) + rowBytes)) return E_INVALIDARG;
    for (UINT y = 0; y < rows; ++y) {
      const size_t from = size_t{first + y} * rowBytes;
      const size_t available = image_.pixels.size() > from ? image_.pixels.size() - from : 0;
      // Each row is cleared first, so rows beyond the pixel data come out as zeros and a short
      // final row is padded with zeros; bytes between rowBytes and stride are left untouched.
      std::memset(buffer + size_t{y} * stride, 0, rowBytes);
      if (available > 0) {
        std::memcpy(buffer + size_t{y} * stride, image_.pixels.data() + from, std::min<size_t>(rowBytes, available));
      }
    }
    return S_OK;
  }
  // actual is set even when contexts is null, so a caller can first ask for the count and then
  // pass one context to receive the profile.
  HRESULT GetColorContexts(UINT count, IWICColorContext** contexts, UINT* actual) override {
    if (image_.failColorContexts) return E_FAIL;
    *actual = image_.profile.empty() ? 0 : 1;
    if (contexts != nullptr && count >= 1 && !image_.profile.empty()) {
      return contexts[0]->InitializeFromMemory(image_.profile.data(), static_cast<UINT>(image_.profile.size()));
    }
    return S_OK;
  }
  HRESULT GetThumbnail(IWICBitmapSource** thumbnail) override {
    *thumbnail = nullptr;
    return E_NOTIMPL;
  }

 private:
  bool Answers(REFIID riid) const override {
    return IsEqualIID(riid, IID_IWICBitmapSource) || IsEqualIID(riid, IID_IWICBitmapFrameDecode);
  }
  const TestImage& image_;
  UINT bits_;
};

class TestDecoder final : public TestWicObject<IWICBitmapDecoder> {
 public:
  TestDecoder(const TestImage& image, UINT bits) : image_(image), bits_(bits) {}
  HRESULT Initialize(IStream*, WICDecodeOptions) override { return S_OK; }
  HRESULT GetContainerFormat(GUID* format) override {
    *format = GUID{};
    return S_OK;
  }
  HRESULT CopyPalette(IWICPalette*) override { return WINCODEC_ERR_PALETTEUNAVAILABLE; }
  HRESULT GetColorContexts(UINT, IWICColorContext**, UINT* actual) override {
    *actual = 0;
    return S_OK;
  }
  HRESULT GetThumbnail(IWICBitmapSource** thumbnail) override {
    *thumbnail = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetFrameCount(UINT* count) override {
    *count = 1;
    return S_OK;
  }
  HRESULT GetFrame(UINT index, IWICBitmapFrameDecode** frame) override {
    *frame = nullptr;
    // Only frame 0 exists; failFrame makes even that one missing.
    if (index != 0 || image_.failFrame) return WINCODEC_ERR_FRAMEMISSING;
    *frame = new TestFrame(image_, bits_);
    return S_OK;
  }

 private:
  bool Answers(REFIID riid) const override { return IsEqualIID(riid, IID_IWICBitmapDecoder); }
  const TestImage& image_;
  UINT bits_;
};

// Registers the decoder for as long as it lives; the image is read when a
// decoder is made, so a test may change it between calls.
class TestDecoderRegistration {
 public:
  // Registers Create with this object as its context. Create reads *image_ on every call, so
  // changes a test makes between decodes are picked up.
  TestDecoderRegistration(const TestImage* image, UINT (*bitsOf)(const GUID&)) : image_(image), bitsOf_(bitsOf) {
    StandinWicRegisterDecoder(Signature(), Size(), &Create, this);
  }
  // Unregisters by registering a null factory for the same signature; copying is deleted because
  // the registration keeps this object's address.
  ~TestDecoderRegistration() { StandinWicRegisterDecoder(Signature(), Size(), nullptr, nullptr); }
  TestDecoderRegistration(const TestDecoderRegistration&) = delete;
  TestDecoderRegistration& operator=(const TestDecoderRegistration&) = delete;

 private:
  static const BYTE* Signature() { return reinterpret_cast<const BYTE*>(kTestImageSignature); }
  static UINT Size() { return sizeof(kTestImageSignature) - 1; }
  static HRESULT Create(void* context, IWICBitmapDecoder** decoder) {
    auto* self = static_cast<TestDecoderRegistration*>(context);
    *decoder = new TestDecoder(*self->image_, self->bitsOf_(self->image_->format));
    return S_OK;
  }
  const TestImage* image_;
  UINT (*bitsOf_)(const GUID&);
};

}  // namespace testsupport
