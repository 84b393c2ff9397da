// The image callback: the image part decoded with the imaging component and
// converted, one row at a time, into a raster record.
#include <atlcomcli.h>
#include <objbase.h>
#include <wincodec.h>

#include <vector>

#include <fw/module.h>
#include <fw/stream_adapters.h>

#include "raster_record.h"
#include "resource_callbacks.h"
#include "resource_part.h"
#include "rip_warnings.h"

namespace {

// The bitmap's palette colours; a palette that cannot be read or has no
// colours is a failure.
HRESULT ReadPalette(IWICImagingFactory* factory, IWICBitmapSource* bitmap, std::vector<WICColor>* colours) {
  CComPtr<IWICPalette> palette;
  HRESULT hr = factory->CreatePalette(&palette);
  if (SUCCEEDED(hr) && palette == nullptr) hr = E_FAIL;
  if (SUCCEEDED(hr)) hr = bitmap->CopyPalette(palette);
  UINT count = 0;
  if (SUCCEEDED(hr)) hr = palette->GetColorCount(&count);
  if (SUCCEEDED(hr) && count == 0) hr = E_FAIL;
  if (FAILED(hr)) return hr;
  colours->assign(count, 0);
  UINT actual = 0;
  hr = palette->GetColors(count, colours->data(), &actual);
  if (FAILED(hr)) return hr;
  if (actual == 0) return E_FAIL;
  colours->resize(actual < count ? actual : count);
  return S_OK;
}

// The record buffer until it is handed out; given back otherwise.
class RecordBuffer {
 public:
  explicit RecordBuffer(ConverterFreeFn release) : release_(release) {}
  ~RecordBuffer() {
    if (buffer_ != nullptr) release_(buffer_);
  }
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;

  void Set(void* buffer) { buffer_ = buffer; }
  BYTE* Bytes() const { return static_cast<BYTE*>(buffer_); }
  void* Take() {
    void* buffer = buffer_;
    buffer_ = nullptr;
    return buffer;
  }

 private:
  ConverterFreeFn release_;
  void* buffer_ = nullptr;
};

// Decodes the image the stream holds into a record in *buffer.
HRESULT DecodeInto(IStream* stream, ConverterAllocFn allocate, RecordBuffer* buffer, std::u16string* why) {
  *why = u"it cannot be decoded";
  CComPtr<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_ALL, IID_IWICImagingFactory,
                        reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  if (factory == nullptr) return E_FAIL;
  CComPtr<IWICBitmapDecoder> decoder;
  hr = factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder);
  if (FAILED(hr)) return hr;
  if (decoder == nullptr) return E_FAIL;
  CComPtr<IWICBitmapFrameDecode> frame;
  hr = decoder->GetFrame(0, &frame);
  if (hr == WINCODEC_ERR_IMAGESIZEOUTOFRANGE) *why = u"it is larger than the imaging component decodes";
  if (FAILED(hr)) return hr;
  if (frame == nullptr) return E_FAIL;
  double dpiX = 0;
  double dpiY = 0;
  hr = frame->GetResolution(&dpiX, &dpiY);
  if (FAILED(hr)) return hr;
  UINT width = 0;
  UINT height = 0;
  hr = frame->GetSize(&width, &height);
  if (FAILED(hr)) return hr;

  // The frame's colour profile, if it has one.
  CComPtr<IWICColorContext> context;
  hr = factory->CreateColorContext(&context);
  if (FAILED(hr)) return hr;
  if (context == nullptr) return E_FAIL;
  UINT contexts = 0;
  IWICColorContext* slot = context;
  hr = frame->GetColorContexts(1, &slot, &contexts);
  if (FAILED(hr)) return hr;
  UINT profileSize = 0;
  if (contexts == 0 || FAILED(context->GetProfileBytes(0, nullptr, &profileSize))) profileSize = 0;

  WICPixelFormatGUID format{};
  hr = frame->GetPixelFormat(&format);
  if (FAILED(hr)) return hr;
  const RasterFormat* row = FindRasterFormat(format);
  if (row == nullptr) {
    *why = u"its pixel format has no raster record";
    return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
  }
  // Bounded from the frame's own numbers before anything is allocated for
  // the pixels: the bitmap made from a frame may copy all of it at once.
  CImageRasterRecord layout;
  hr = layout.Plan(*row, width, height, profileSize, dpiX, dpiY);
  if (FAILED(hr)) {
    *why = layout.Refusal();
    return hr;
  }
  CComPtr<IWICBitmap> bitmap;
  hr = factory->CreateBitmapFromSource(frame, WICBitmapCacheOnDemand, &bitmap);
  if (FAILED(hr)) return hr;
  if (bitmap == nullptr) return E_FAIL;
  // The bitmap must be the frame the record was planned for.
  UINT bitmapWidth = 0;
  UINT bitmapHeight = 0;
  WICPixelFormatGUID bitmapFormat{};
  hr = bitmap->GetSize(&bitmapWidth, &bitmapHeight);
  if (SUCCEEDED(hr)) hr = bitmap->GetPixelFormat(&bitmapFormat);
  if (FAILED(hr)) return hr;
  if (bitmapWidth != width || bitmapHeight != height || !IsEqualGUID(bitmapFormat, format)) {
    *why = u"its bitmap differs from its frame";
    return E_FAIL;
  }
  std::vector<WICColor> palette;
  if (row->rule == RasterRule::Palette) {
    hr = ReadPalette(factory, bitmap, &palette);
    if (FAILED(hr)) {
      *why = u"its palette cannot be read";
      return hr;
    }
    layout.SetPalette(palette.data(), static_cast<UINT>(palette.size()));
  }

  buffer->Set(allocate(layout.Size()));
  if (buffer->Bytes() == nullptr) {
    *why = u"the converter's allocator refused its size";
    return E_OUTOFMEMORY;
  }
  layout.WriteHeader(buffer->Bytes());
  if (profileSize != 0) {
    UINT actual = 0;
    if (SUCCEEDED(context->GetProfileBytes(profileSize, buffer->Bytes() + layout.ProfileOffset(), &actual)) &&
        actual == profileSize) {
      layout.MarkProfile(buffer->Bytes());
    }
  }

  // One reusable source row, converted straight into the record.
  const UINT rowBytes = layout.SourceRowBytes();
  std::vector<BYTE> source(rowBytes);
  BYTE* output = buffer->Bytes() + CImageRasterRecord::kHeaderSize;
  const size_t outputRow = static_cast<size_t>(row->channels) * width;
  for (UINT y = 0; y < height && width != 0; ++y) {
    const WICRect rect{0, static_cast<INT>(y), static_cast<INT>(width), 1};
    hr = bitmap->CopyPixels(&rect, rowBytes, rowBytes, source.data());
    if (FAILED(hr)) return hr;
    layout.ConvertRow(source.data(), output + outputRow * y);
  }
  return S_OK;
}

HRESULT DecodeImage(ConverterAllocFn allocate, ConverterFreeFn release, IFixedPage* page, const char* uri,
                    void** record, std::u16string* why) {
  CResourcePart resource;
  HRESULT hr = OpenResourcePart(page, uri, IID_IPartImage, &resource, why);
  if (FAILED(hr)) return hr;
  // Decoded once the part is whole: an image that cannot be decoded then
  // never will be.
  ULONGLONG partSize = 0;
  hr = WaitUntilWhole(resource.stream, &partSize, why);
  if (FAILED(hr)) return hr;
  CComPtr<CPartReadCheck> check;
  check.Attach(new CPartReadCheck(resource.stream, partSize));
  CComPtr<IStream> stream;
  hr = CReadStreamAdapter::Create(check, &stream);
  if (FAILED(hr)) return hr;

  RecordBuffer buffer(release);
  hr = DecodeInto(stream, allocate, &buffer, why);
  // A part that ends before its size, or cannot be read, is broken whatever
  // the decoder made of what it gave.
  const HRESULT whole = SUCCEEDED(hr) ? check->ConfirmWhole(why) : check->Noted(why);
  if (FAILED(whole)) return whole;
  if (FAILED(hr)) return hr;
  *record = buffer.Take();
  return S_OK;
}

}  // namespace

int XpsImageDataCallback(ConverterAllocFn allocate, ConverterFreeFn release, IFixedPage* page, const char* uri, void*,
                         void*, void** record) {
  if (record == nullptr) return 0;
  *record = nullptr;
  if (allocate == nullptr || release == nullptr || page == nullptr || uri == nullptr) return 0;
  try {
    std::u16string why;
    if (SUCCEEDED(DecodeImage(allocate, release, page, uri, record, &why))) return 1;
    TraceWarning(rip::kWarnImage, u"the image \"%s\" could not be given to the converter: %s", PrintableUri(uri).c_str(),
                 why.c_str());
    return 0;
  } catch (...) {
    *record = nullptr;
    return 0;
  }
}
