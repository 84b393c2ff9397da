// CImageRasterRecord: the decoded image handed to the converter. One buffer,
// allocated with the converter's allocator, holds a 512-byte header that
// starts with "TITN", then the pixels (rows from the top, C 8-bit channels per
// pixel, no padding), then the image's ICC profile when it has one.
//
// Every WIC pixel format the record accepts is a row of a 65-row table that
// gives the source layout, the output channels C, the colour type and the
// rule that turns one source pixel into C bytes. Linear-light formats
// (floating and fixed point, half precision, RGBE) go through one tone curve,
// the BT.709 transfer characteristic.
#pragma once

#include <cstdint>

#include <fw/image_limits.h>
#include <windows.h>
#include <wincodec.h>

// How a source pixel becomes output channels.
enum class RasterRule : BYTE {
  Palette,             // indices (1, 2, 4 or 8 bits) into the bitmap's palette -> R, G, B, A
  Bits,                // one bit per pixel -> 0 or 255
  PackedGray,          // 2 or 4 bits per pixel, scaled to 0..255
  Copy,                // each 8-bit sample as it is
  HighBytes,           // the high byte of each 16-bit sample
  Bgr555,              // 5 bits each -> R, G, B
  Bgr565,              // 5, 6, 5 bits -> R, G, B
  Reorder,             // B, G, R (, A) -> R, G, B (, A)
  Premultiplied,       // B, G, R, A (8-bit) or R, G, B, A (16-bit) divided by alpha
  Bgr101010,           // the top 8 of each 10-bit field -> R, G, B
  Float,               // 32-bit floats through the tone curve
  Fixed16,             // signed 16-bit fixed point (13 fraction bits) through the tone curve
  Fixed32,             // signed 32-bit fixed point (24 fraction bits) through the tone curve
  Half,                // 16-bit half floats through the tone curve
  PremultipliedFloat,  // R, G, B, A floats, divided by the encoded alpha
  Rgbe,                // R, G, B mantissas with a shared exponent
};

struct RasterFormat {
  const GUID* format;
  BYTE sourceChannels;   // samples in one source pixel
  BYTE bytesPerSample;   // for the packed formats, the pixel's byte count
  BYTE channels;         // C
  BYTE colourType;       // header offset 17
  RasterRule rule;
  BYTE bitsPerIndex;     // Palette, Bits and PackedGray: bits per pixel

  // Bytes one source pixel occupies in a row buffer of width x this size.
  UINT SourcePixelBytes() const { return static_cast<UINT>(sourceChannels) * bytesPerSample; }
};

// The format's row, NULL for DontCare and any format not in the table.
const RasterFormat* FindRasterFormat(const GUID& format);
// The whole table in search order (65 rows).
const RasterFormat* RasterFormats(UINT* count);

// The tone curve, from a linear value (1.0 full intensity) to 0..255, in
// single precision: ToneValue untruncated, ToneCurve truncated toward zero.
// NaN and values not above 0 give 0.
float ToneValue(float linear);
BYTE ToneCurve(float linear);

class CImageRasterRecord {
 public:
  static constexpr UINT32 kHeaderSize = 512;
  // The side every filter holds images to, which the header keeps in 16 bits.
  static constexpr UINT kMaxDimension = kMaxImageSidePixels;
  static_assert(kMaxDimension <= 0xFFFF, "the header keeps the width and height in 16 bits");
  // The largest image a record is made for: 2^28 pixels, and a record of
  // 1 GiB. A larger one is refused before anything is allocated for it (a
  // few kilobytes of PNG can declare gigabytes of pixels).
  static constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;
  static constexpr std::uint64_t kMaxRecordBytes = std::uint64_t{1} << 30;

  // Plans a record of width x height pixels of `format` with a profile of
  // profileSize bytes (0 for none) at the given resolution. E_INVALIDARG when
  // the width or the height does not fit the header's 16 bits,
  // WINCODEC_ERR_IMAGESIZEOUTOFRANGE beyond the limits above; Refusal() then
  // says which.
  HRESULT Plan(const RasterFormat& format, UINT width, UINT height, UINT profileSize, double dpiX, double dpiY);
  // Why the last Plan refused the image; NULL after one that did not.
  const WCHAR* Refusal() const { return refusal_; }

  UINT32 Size() const { return size_; }
  UINT32 PixelBytes() const { return pixelBytes_; }
  UINT32 ProfileOffset() const { return kHeaderSize + pixelBytes_; }
  // Bytes of one source row (width x source pixel size).
  UINT SourceRowBytes() const { return width_ * format_->SourcePixelBytes(); }

  // Zeroes the header and fills it; the profile fields stay 0.
  void WriteHeader(BYTE* record) const;
  // Marks the profile, read into the record at ProfileOffset(), as present.
  void MarkProfile(BYTE* record) const;

  // The palette of an indexed format (ARGB colours); the record keeps the
  // pointer, which must outlive the conversion.
  void SetPalette(const WICColor* colours, UINT count) {
    palette_ = colours;
    paletteCount_ = count;
  }
  // Converts one source row (SourceRowBytes() bytes) into `output` (C x width
  // bytes). An indexed format without a palette gives transparent black.
  void ConvertRow(const BYTE* source, BYTE* output);

 private:
  const RasterFormat* format_ = nullptr;
  const WCHAR* refusal_ = nullptr;
  UINT width_ = 0;
  UINT height_ = 0;
  UINT32 pixelBytes_ = 0;
  UINT32 profileSize_ = 0;
  UINT32 size_ = 0;
  WORD dpiWhole_[2] = {};
  WORD dpiFraction_[2] = {};
  const WICColor* palette_ = nullptr;
  UINT paletteCount_ = 0;
  WICColor lastColour_ = 0;  // the colour of the last pixel with a valid index
};
