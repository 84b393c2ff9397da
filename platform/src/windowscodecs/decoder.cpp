// The built-in decoders' IWICBitmapDecoder and IWICBitmapFrameDecode, over a
// codec that has read the stream's header. Frames decode when pixels are
// first asked for.
#include <cmath>
#include <mutex>

#include "windowscodecs/wic_internal.h"

namespace wic {
namespace {

// The encoded bytes and the codec, shared by the decoder and its frames;
// codec calls are serialised here.
struct Source {
  std::shared_ptr<const std::vector<BYTE>> bytes;
  std::unique_ptr<Codec> codec;
  std::mutex lock;
};

class Frame final : public Object<IWICBitmapFrameDecode> {
 public:
  Frame(std::shared_ptr<Source> source, UINT index, FrameInfo info)
      : source_(std::move(source)),
        index_(index),
        info_(std::move(info)),
        format_(ToGuid(info_.format)),
        stride_(RowBytes(info_.width, info_.bitsPerPixel)) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return Answer(riid, ppv, {&IID_IWICBitmapSource, &IID_IWICBitmapFrameDecode, &IID_IStandinDecoderFrame});
  }

  HRESULT GetSize(UINT* puiWidth, UINT* puiHeight) override {
    if (puiWidth == nullptr || puiHeight == nullptr) return E_INVALIDARG;
    *puiWidth = info_.width;
    *puiHeight = info_.height;
    return S_OK;
  }
  HRESULT GetPixelFormat(WICPixelFormatGUID* pPixelFormat) override {
    if (pPixelFormat == nullptr) return E_INVALIDARG;
    *pPixelFormat = format_;
    return S_OK;
  }
  HRESULT GetResolution(double* pDpiX, double* pDpiY) override {
    if (pDpiX == nullptr || pDpiY == nullptr) return E_INVALIDARG;
    *pDpiX = info_.dpiX;
    *pDpiY = info_.dpiY;
    return S_OK;
  }
  HRESULT CopyPalette(IWICPalette* pIPalette) override {
    if (pIPalette == nullptr) return E_INVALIDARG;
    if (!info_.hasPalette) return WINCODEC_ERR_PALETTEUNAVAILABLE;
    return pIPalette->InitializeCustom(info_.palette.data(), static_cast<UINT>(info_.palette.size()));
  }

  // Rectangles asked for top to bottom are decoded row by row without keeping
  // the image (the way a caller copies rows out); a rectangle above the rows
  // already passed has the whole image decoded and kept. A decoding failure
  // is kept and answered to every later call.
  HRESULT CopyPixels(const WICRect* prc, UINT cbStride, UINT cbBufferSize, BYTE* pbBuffer) override {
    WICRect rect;
    HRESULT hr = CheckCopy(info_.width, info_.height, info_.bitsPerPixel, prc, cbStride, cbBufferSize, pbBuffer, &rect);
    if (hr != S_OK) return SUCCEEDED(hr) ? S_OK : hr;
    std::lock_guard<std::mutex> guard(source_->lock);
    if (FAILED(failure_)) return failure_;
    try {
      if (pixels_ == nullptr && rows_ != RowsState::Unavailable && static_cast<UINT>(rect.Y) >= nextRow_) {
        hr = CopyFromRows(rect, cbStride, pbBuffer);
        if (hr != S_FALSE) return Remember(hr);
      }
      if (pixels_ == nullptr) {
        hr = DecodeAll();
        if (FAILED(hr)) return Remember(hr);
      }
    } catch (const std::bad_alloc&) {
      return Remember(E_OUTOFMEMORY);
    }
    CopyRect(pixels_.get(), stride_, info_.width, info_.bitsPerPixel, rect, cbStride, pbBuffer);
    return S_OK;
  }

  // A frame has at most one context, its embedded ICC profile.
  HRESULT GetColorContexts(UINT cCount, IWICColorContext** ppIColorContexts, UINT* pcActualCount) override {
    if (pcActualCount == nullptr) return E_INVALIDARG;
    const UINT available = info_.profile.empty() ? 0 : 1;
    *pcActualCount = available;
    if (ppIColorContexts == nullptr) return S_OK;
    for (UINT i = 0; i < std::min(cCount, available); ++i) {
      if (ppIColorContexts[i] == nullptr) return E_INVALIDARG;
      const HRESULT hr =
          ppIColorContexts[i]->InitializeFromMemory(info_.profile.data(), static_cast<UINT>(info_.profile.size()));
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  HRESULT GetThumbnail(IWICBitmapSource** ppIThumbnail) override {
    if (ppIThumbnail == nullptr) return E_INVALIDARG;
    *ppIThumbnail = nullptr;
    return WINCODEC_ERR_CODECNOTHUMBNAIL;
  }

 private:
  enum class RowsState { NotStarted, Reading, Unavailable };

  HRESULT Remember(HRESULT hr) {
    if (FAILED(hr)) {
      failure_ = hr;
      reader_.reset();
    }
    return hr;
  }

  // Copies the rectangle from rows decoded as they come; S_FALSE when the
  // codec cannot hand out rows for this frame.
  HRESULT CopyFromRows(const WICRect& rect, UINT cbStride, BYTE* pbBuffer) {
    if (rows_ == RowsState::NotStarted) {
      CodecStatus status = CodecStatus::Ok;
      reader_ = source_->codec->OpenRows(index_, &status);
      if (status != CodecStatus::Ok) return StatusToHresult(status);
      if (reader_ == nullptr) {
        rows_ = RowsState::Unavailable;
        return S_FALSE;
      }
      rows_ = RowsState::Reading;
      row_.resize(stride_);
    }
    const UINT last = static_cast<UINT>(rect.Y + rect.Height);
    while (nextRow_ < last) {
      const CodecStatus status = reader_->Next(row_.data());
      if (status != CodecStatus::Ok) return StatusToHresult(status);
      if (nextRow_ >= static_cast<UINT>(rect.Y)) {
        const WICRect one{rect.X, 0, rect.Width, 1};
        CopyRect(row_.data(), stride_, info_.width, info_.bitsPerPixel, one, cbStride,
                 pbBuffer + std::uint64_t{nextRow_ - static_cast<UINT>(rect.Y)} * cbStride);
      }
      ++nextRow_;
    }
    if (nextRow_ == info_.height) reader_.reset();  // the library's state is not needed any more
    return S_OK;
  }

  HRESULT DecodeAll() {
    std::unique_ptr<BYTE[]> pixels(new (std::nothrow) BYTE[std::uint64_t{stride_} * info_.height]);
    if (pixels == nullptr) return E_OUTOFMEMORY;
    const CodecStatus status = source_->codec->Decode(index_, pixels.get(), stride_);
    if (status != CodecStatus::Ok) return StatusToHresult(status);
    pixels_ = std::move(pixels);
    reader_.reset();
    return S_OK;
  }

  std::shared_ptr<Source> source_;
  UINT index_;
  FrameInfo info_;
  GUID format_;
  UINT stride_;
  // Guarded by source_->lock:
  HRESULT failure_ = S_OK;
  RowsState rows_ = RowsState::NotStarted;
  std::unique_ptr<RowReader> reader_;
  UINT nextRow_ = 0;
  std::vector<BYTE> row_;
  std::unique_ptr<BYTE[]> pixels_;
};

class Decoder final : public Object<IWICBitmapDecoder> {
 public:
  Decoder(std::shared_ptr<Source> source, const GUID& container) : source_(std::move(source)), container_(container) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, ppv, {&IID_IWICBitmapDecoder}); }

  // The factory has initialised the decoder with its stream already.
  HRESULT Initialize(IStream* pIStream, WICDecodeOptions cacheOptions) override {
    return pIStream == nullptr ? E_INVALIDARG : WINCODEC_ERR_WRONGSTATE;
  }
  HRESULT GetContainerFormat(GUID* pguidContainerFormat) override {
    if (pguidContainerFormat == nullptr) return E_INVALIDARG;
    *pguidContainerFormat = container_;
    return S_OK;
  }
  // None of the built-in containers has a palette or profiles of its own.
  HRESULT CopyPalette(IWICPalette* pIPalette) override {
    return pIPalette == nullptr ? E_INVALIDARG : WINCODEC_ERR_PALETTEUNAVAILABLE;
  }
  HRESULT GetColorContexts(UINT cCount, IWICColorContext** ppIColorContexts, UINT* pcActualCount) override {
    if (pcActualCount == nullptr) return E_INVALIDARG;
    *pcActualCount = 0;
    return WINCODEC_ERR_UNSUPPORTEDOPERATION;
  }
  HRESULT GetThumbnail(IWICBitmapSource** ppIThumbnail) override {
    if (ppIThumbnail == nullptr) return E_INVALIDARG;
    *ppIThumbnail = nullptr;
    return WINCODEC_ERR_CODECNOTHUMBNAIL;
  }
  HRESULT GetFrameCount(UINT* pCount) override {
    if (pCount == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(source_->lock);
    *pCount = source_->codec->FrameCount();
    return S_OK;
  }

  // Reads the frame's header; a frame whose pixels would pass the size limit
  // is refused here, before anything is allocated for it.
  HRESULT GetFrame(UINT index, IWICBitmapFrameDecode** ppIBitmapFrame) override {
    if (ppIBitmapFrame == nullptr) return E_INVALIDARG;
    *ppIBitmapFrame = nullptr;
    HRESULT hr = TakeFault(StandinWicCall::GetFrame);
    if (FAILED(hr)) return hr;
    try {
      FrameInfo info;
      {
        std::lock_guard<std::mutex> guard(source_->lock);
        if (index >= source_->codec->FrameCount()) return E_INVALIDARG;
        hr = StatusToHresult(source_->codec->ReadFrame(index, &info));
      }
      if (FAILED(hr)) return hr;
      // A resolution that is not a positive finite number on either axis (a
      // JPEG XR container may store 0, a negative number or NaN) reads as
      // 96 dpi, as a missing one does.
      if (!(std::isfinite(info.dpiX) && std::isfinite(info.dpiY) && info.dpiX > 0 && info.dpiY > 0)) {
        info.dpiX = 96.0;
        info.dpiY = 96.0;
      }
      // Codecs may name formats the imaging component does not have.
      const UINT bits = BitsPerPixel(ToGuid(info.format));
      if (bits == 0 || (info.bitsPerPixel != 0 && info.bitsPerPixel != bits)) {
        return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
      }
      info.bitsPerPixel = bits;
      if (info.width == 0 || info.height == 0) return WINCODEC_ERR_BADHEADER;
      // CopyPixels takes rectangles of INT: a side past INT_MAX could never
      // be copied (not even whole, which is the rectangle of its size).
      if (info.width > 0x7FFFFFFFu || info.height > 0x7FFFFFFFu) return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
      const std::uint64_t bytes = (std::uint64_t{info.width} * info.bitsPerPixel + 7) / 8 * info.height;
      if (bytes > kMaxFrameBytes) return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
      auto* frame = new Frame(source_, index, std::move(info));
      *ppIBitmapFrame = frame;
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

 private:
  std::shared_ptr<Source> source_;
  GUID container_;
};

}  // namespace

HRESULT CreateDecoderObject(std::shared_ptr<const std::vector<BYTE>> bytes, std::unique_ptr<Codec> codec,
                            REFGUID container, IWICBitmapDecoder** decoder) {
  auto source = std::make_shared<Source>();
  source->bytes = std::move(bytes);
  source->codec = std::move(codec);
  *decoder = new Decoder(std::move(source), container);
  return S_OK;
}

}  // namespace wic
