// The raster record: pixel-format table, tone curve, header and conversion.
#include "raster_record.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace {

using R = RasterRule;

// Searched in this order. For the n-channel formats every one of the C
// channels is filled: 8-bit samples as they are, 16-bit ones by their high
// bytes.
const RasterFormat kFormats[] = {
    {&GUID_WICPixelFormat1bppIndexed, 1, 1, 4, 9, R::Palette, 1},
    {&GUID_WICPixelFormat2bppIndexed, 1, 1, 4, 9, R::Palette, 2},
    {&GUID_WICPixelFormat4bppIndexed, 1, 1, 4, 9, R::Palette, 4},
    {&GUID_WICPixelFormat8bppIndexed, 1, 1, 4, 9, R::Palette, 8},
    {&GUID_WICPixelFormatBlackWhite, 1, 1, 1, 0, R::Bits, 1},
    {&GUID_WICPixelFormat2bppGray, 1, 1, 1, 0, R::PackedGray, 2},
    {&GUID_WICPixelFormat4bppGray, 1, 1, 1, 0, R::PackedGray, 4},
    {&GUID_WICPixelFormat8bppGray, 1, 1, 1, 0, R::Copy, 0},
    {&GUID_WICPixelFormat16bppBGR555, 2, 1, 3, 1, R::Bgr555, 0},
    {&GUID_WICPixelFormat16bppBGR565, 2, 1, 3, 1, R::Bgr565, 0},
    {&GUID_WICPixelFormat16bppGray, 1, 2, 1, 0, R::HighBytes, 0},
    {&GUID_WICPixelFormat24bppBGR, 3, 1, 3, 1, R::Reorder, 0},
    {&GUID_WICPixelFormat24bppRGB, 3, 1, 3, 1, R::Copy, 0},
    {&GUID_WICPixelFormat32bppBGR, 4, 1, 3, 1, R::Reorder, 0},
    {&GUID_WICPixelFormat32bppBGRA, 4, 1, 4, 9, R::Reorder, 0},
    {&GUID_WICPixelFormat32bppPBGRA, 4, 1, 4, 9, R::Premultiplied, 0},
    {&GUID_WICPixelFormat32bppGrayFloat, 1, 4, 1, 0, R::Float, 0},
    {&GUID_WICPixelFormat48bppRGBFixedPoint, 3, 2, 3, 1, R::Fixed16, 0},
    {&GUID_WICPixelFormat16bppGrayFixedPoint, 1, 2, 1, 0, R::Fixed16, 0},
    {&GUID_WICPixelFormat32bppBGR101010, 4, 1, 3, 1, R::Bgr101010, 0},
    {&GUID_WICPixelFormat48bppRGB, 3, 2, 3, 1, R::HighBytes, 0},
    {&GUID_WICPixelFormat64bppRGBA, 4, 2, 4, 9, R::HighBytes, 0},
    {&GUID_WICPixelFormat64bppPRGBA, 4, 2, 4, 9, R::Premultiplied, 0},
    {&GUID_WICPixelFormat96bppRGBFixedPoint, 3, 4, 3, 1, R::Fixed32, 0},
    {&GUID_WICPixelFormat128bppRGBAFloat, 4, 4, 4, 9, R::Float, 0},
    {&GUID_WICPixelFormat128bppPRGBAFloat, 4, 4, 4, 9, R::PremultipliedFloat, 0},
    {&GUID_WICPixelFormat128bppRGBFloat, 4, 4, 3, 1, R::Float, 0},
    {&GUID_WICPixelFormat32bppCMYK, 4, 1, 4, 2, R::Copy, 0},
    {&GUID_WICPixelFormat64bppRGBAFixedPoint, 4, 2, 4, 9, R::Fixed16, 0},
    {&GUID_WICPixelFormat64bppRGBFixedPoint, 4, 2, 3, 1, R::Fixed16, 0},
    {&GUID_WICPixelFormat128bppRGBAFixedPoint, 4, 4, 4, 9, R::Fixed32, 0},
    {&GUID_WICPixelFormat128bppRGBFixedPoint, 4, 4, 3, 1, R::Fixed32, 0},
    {&GUID_WICPixelFormat64bppRGBAHalf, 4, 2, 4, 9, R::Half, 0},
    {&GUID_WICPixelFormat64bppRGBHalf, 4, 2, 3, 1, R::Half, 0},
    {&GUID_WICPixelFormat48bppRGBHalf, 3, 2, 3, 1, R::Half, 0},
    {&GUID_WICPixelFormat32bppRGBE, 4, 1, 3, 1, R::Rgbe, 0},
    {&GUID_WICPixelFormat16bppGrayHalf, 1, 2, 1, 0, R::Half, 0},
    {&GUID_WICPixelFormat32bppGrayFixedPoint, 1, 4, 1, 0, R::Fixed32, 0},
    {&GUID_WICPixelFormat64bppCMYK, 4, 2, 4, 2, R::HighBytes, 0},
    {&GUID_WICPixelFormat24bpp3Channels, 3, 1, 3, 5, R::Copy, 0},
    {&GUID_WICPixelFormat32bpp4Channels, 4, 1, 4, 5, R::Copy, 0},
    {&GUID_WICPixelFormat40bpp5Channels, 5, 1, 5, 5, R::Copy, 0},
    {&GUID_WICPixelFormat48bpp6Channels, 6, 1, 6, 5, R::Copy, 0},
    {&GUID_WICPixelFormat56bpp7Channels, 7, 1, 7, 5, R::Copy, 0},
    {&GUID_WICPixelFormat64bpp8Channels, 8, 1, 8, 5, R::Copy, 0},
    {&GUID_WICPixelFormat48bpp3Channels, 3, 2, 3, 5, R::HighBytes, 0},
    {&GUID_WICPixelFormat64bpp4Channels, 4, 2, 4, 5, R::HighBytes, 0},
    {&GUID_WICPixelFormat80bpp5Channels, 5, 2, 5, 5, R::HighBytes, 0},
    {&GUID_WICPixelFormat96bpp6Channels, 6, 2, 6, 5, R::HighBytes, 0},
    {&GUID_WICPixelFormat112bpp7Channels, 7, 2, 7, 5, R::HighBytes, 0},
    {&GUID_WICPixelFormat128bpp8Channels, 8, 2, 8, 5, R::HighBytes, 0},
    {&GUID_WICPixelFormat40bppCMYKAlpha, 5, 1, 5, 10, R::Copy, 0},
    {&GUID_WICPixelFormat80bppCMYKAlpha, 5, 2, 5, 10, R::HighBytes, 0},
    {&GUID_WICPixelFormat32bpp3ChannelsAlpha, 4, 1, 4, 13, R::Copy, 0},
    {&GUID_WICPixelFormat40bpp4ChannelsAlpha, 5, 1, 5, 13, R::Copy, 0},
    {&GUID_WICPixelFormat48bpp5ChannelsAlpha, 6, 1, 6, 13, R::Copy, 0},
    {&GUID_WICPixelFormat56bpp6ChannelsAlpha, 7, 1, 7, 13, R::Copy, 0},
    {&GUID_WICPixelFormat64bpp7ChannelsAlpha, 8, 1, 8, 13, R::Copy, 0},
    {&GUID_WICPixelFormat72bpp8ChannelsAlpha, 9, 1, 9, 13, R::Copy, 0},
    {&GUID_WICPixelFormat64bpp3ChannelsAlpha, 4, 2, 4, 13, R::HighBytes, 0},
    {&GUID_WICPixelFormat80bpp4ChannelsAlpha, 5, 2, 5, 13, R::HighBytes, 0},
    {&GUID_WICPixelFormat96bpp5ChannelsAlpha, 6, 2, 6, 13, R::HighBytes, 0},
    {&GUID_WICPixelFormat112bpp6ChannelsAlpha, 7, 2, 7, 13, R::HighBytes, 0},
    {&GUID_WICPixelFormat128bpp7ChannelsAlpha, 8, 2, 8, 13, R::HighBytes, 0},
    {&GUID_WICPixelFormat144bpp8ChannelsAlpha, 9, 2, 9, 13, R::HighBytes, 0},
};
// RasterFormats reports this same count, so adding or removing a row means changing this assertion
// with it.
static_assert(std::size(kFormats) == 65, "one row per accepted pixel format");

// Samples are read little-endian, one byte at a time, so the result depends neither on the host's
// byte order nor on p's alignment; bytes 0x34, 0x12 give 0x1234.
WORD Read16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
UINT32 Read32(const BYTE* p) {
  return static_cast<UINT32>(p[0]) | (static_cast<UINT32>(p[1]) << 8) | (static_cast<UINT32>(p[2]) << 16) |
         (static_cast<UINT32>(p[3]) << 24);
}
// The four bytes are assembled little-endian, then memcpy moves the bit pattern into a float, so
// no misaligned or type-punned pointer is read through.
float ReadFloat(const BYTE* p) {
  const UINT32 bits = Read32(p);
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}
void Write16(BYTE* p, WORD value) {
  p[0] = static_cast<BYTE>(value);
  p[1] = static_cast<BYTE>(value >> 8);
}
// The profile offset and size fields are written most significant byte first, unlike Write16's
// fields; 0x00000200 becomes 00 00 02 00.
void Write32BigEndian(BYTE* p, UINT32 value) {
  p[0] = static_cast<BYTE>(value >> 24);
  p[1] = static_cast<BYTE>(value >> 16);
  p[2] = static_cast<BYTE>(value >> 8);
  p[3] = static_cast<BYTE>(value);
}

BYTE Fixed16(const BYTE* p) {
  const auto value = static_cast<std::int16_t>(Read16(p));
  return value < 0 ? 0 : ToneCurve(static_cast<float>(value / 8191.0));
}

// The same scheme with a 16777215 divisor: 0x00FFFFFF gives 1.0 and then 255, and any negative
// sample gives 0.
BYTE Fixed32(const BYTE* p) {
  const auto value = static_cast<std::int32_t>(Read32(p));
  return value < 0 ? 0 : ToneCurve(static_cast<float>(value / 16777215.0));
}

// Half precision as the record defines it: the mantissa over 1023 and no
// special case for the subnormal exponent.
BYTE Half(const BYTE* p) {
  // A set sign bit gives 0 whatever the magnitude, and the all-ones exponent gives 255. Otherwise
  // 0x3C00 has exponent 15 and mantissa 0, so ldexp(1.0, 0) = 1.0, which the curve maps to 255.
  const WORD half = Read16(p);
  if ((half & 0x8000) != 0) return 0;
  const int exponent = (half >> 10) & 0x1F;
  if (exponent == 31) return 255;
  const double mantissa = (half & 0x3FF) / 1023.0 + (exponent != 0 ? 1.0 : 0.0);
  return ToneCurve(static_cast<float>(std::ldexp(mantissa, exponent - 15)));
}

// One RGBE mantissa scaled by the exponent, on the 0..255 scale.
BYTE Rgbe(BYTE mantissa, int exponent) {
  // The value is mantissa × 2^(exponent−128), already on the 0..255 scale. The linear-segment
  // threshold is therefore 0.018 × 255 ≈ 4.59, and the slope 4.5 equals ToneValue's 1147.5 / 255.
  // Mantissa 128 with exponent 128 gives 128, about 0.502 linear, and encodes to 180.
  const float value = std::ldexp(static_cast<float>(mantissa), exponent - 128);
  if (!(value > 0.0f)) return 0;
  if (value < 4.59f) return static_cast<BYTE>(value * 4.5f);
  if (value >= 255.0f) return 255;
  const float encoded = (1.099f * std::pow(value / 255.0f, 0.45f) - 0.099f) * 255.0f;
  return static_cast<BYTE>(std::clamp(encoded, 0.0f, 255.0f));
}

// Callers pass only a nonzero alpha. The cap keeps a colour larger than its alpha from wrapping in
// the BYTE cast; colour 64 with alpha 128 gives 127.
BYTE Divide(unsigned colour, unsigned alpha) { return static_cast<BYTE>(std::min(colour * 255u / alpha, 255u)); }

// The whole dots per inch and the fraction times 65536, clamped to what the
// header's 16-bit fields hold.
void SplitResolution(double dpi, WORD* whole, WORD* fraction) {
  // The negated test sends zero, negative and NaN resolutions to 0 and 0, and 65536 or more
  // saturates both fields.
  if (!(dpi > 0.0)) {
    *whole = 0;
    *fraction = 0;
  } else if (dpi >= 65536.0) {
    *whole = 65535;
    *fraction = 65535;
  } else {
    // For example 300.5 dpi gives whole 300 and fraction 0.5 × 65536 = 32768.
    const double integral = std::floor(dpi);
    *whole = static_cast<WORD>(integral);
    *fraction = static_cast<WORD>(std::min((dpi - integral) * 65536.0, 65535.0));
  }
}

}  // namespace

// The scan runs in table order and returns the first matching row. The pointer is into the static
// table, so it stays valid for the whole program.
const RasterFormat* FindRasterFormat(const GUID& format) {
  if (IsEqualGUID(format, GUID_WICPixelFormatDontCare)) return nullptr;
  for (const RasterFormat& row : kFormats) {
    if (IsEqualGUID(*row.format, format)) return &row;
  }
  return nullptr;
}

// count may be null when only the table pointer is wanted.
const RasterFormat* RasterFormats(UINT* count) {
  if (count != nullptr) *count = static_cast<UINT>(std::size(kFormats));
  return kFormats;
}

// Three pieces: below 0.018 a straight line with slope 4.5 × 255 = 1147.5 (0.01 gives 11.475), at
// 1.0 and above a flat 255, and between them the power segment.
float ToneValue(float linear) {
  if (!(linear > 0.0f)) return 0.0f;
  if (linear < 0.018f) return linear * 1147.5f;
  if (linear >= 1.0f) return 255.0f;
  return (1.099f * std::pow(linear, 0.45f) - 0.099f) * 255.0f;
}

// The clamp keeps the float inside BYTE range before the truncating cast.
BYTE ToneCurve(float linear) { return static_cast<BYTE>(std::clamp(ToneValue(linear), 0.0f, 255.0f)); }

HRESULT CImageRasterRecord::Plan(const RasterFormat& format, UINT width, UINT height, UINT profileSize, double dpiX,
                                 double dpiY) {
  // refusal_ is cleared first, so after a successful Plan Refusal() returns null.
  refusal_ = nullptr;
  if (width > kMaxDimension || height > kMaxDimension) {
    refusal_ = u"it is wider or higher than 65535 pixels";
    return E_INVALIDARG;
  }
  // The product is taken in 64 bits, so 65535 × 65535 cannot wrap as it would in UINT.
  if (std::uint64_t{width} * height > kMaxPixels) {
    refusal_ = u"it has more than 2^28 pixels";
    return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
  }
  // The output has C bytes per pixel and no row padding: 1000 × 1000 RGB is 3,000,000 bytes, plus
  // 512 for the header and the profile's size.
  const std::uint64_t pixels = static_cast<std::uint64_t>(format.channels) * width * height;
  const std::uint64_t size = kHeaderSize + pixels + profileSize;
  // Passing this check keeps size within 2^30, so the UINT32 narrowings below lose nothing.
  if (size > kMaxRecordBytes) {
    refusal_ = u"its raster record would be larger than 1 GiB";
    return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
  }
  // Members change only after every check has passed, so a refused Plan leaves the previous plan's
  // values in place.
  format_ = &format;
  width_ = width;
  height_ = height;
  pixelBytes_ = static_cast<UINT32>(pixels);
  profileSize_ = profileSize;
  size_ = static_cast<UINT32>(size);
  // Only a dpiX of exactly 0 switches both axes to 96. A zero dpiY with a nonzero dpiX is kept,
  // and SplitResolution stores it as 0.
  if (dpiX == 0.0) {
    dpiX = 96.0;
    dpiY = 96.0;
  }
  SplitResolution(dpiX, &dpiWhole_[0], &dpiFraction_[0]);
  SplitResolution(dpiY, &dpiWhole_[1], &dpiFraction_[1]);
  // The reset makes a palette image without a valid index start from ARGB 0, which is transparent
  // black, and keeps colour from carrying over from an earlier image.
  lastColour_ = 0;
  return S_OK;
}

// Call this after a successful Plan, because it reads format_. record needs at least kHeaderSize
// bytes. Plan's dimension check makes the 16-bit width and height writes exact. Bytes not written
// here stay 0.
void CImageRasterRecord::WriteHeader(BYTE* record) const {
  std::memset(record, 0, kHeaderSize);
  std::memcpy(record, "TITN", 4);
  Write16(record + 4, 6);
  Write16(record + 6, 28);
  Write16(record + 8, static_cast<WORD>(width_));
  Write16(record + 10, static_cast<WORD>(height_));
  Write16(record + 12, dpiWhole_[0]);
  Write16(record + 14, dpiWhole_[1]);
  record[16] = format_->channels;
  record[17] = format_->colourType;
  record[20] = 1;
  record[21] = 0x31;
  Write16(record + 32, dpiFraction_[0]);
  Write16(record + 34, dpiFraction_[1]);
}

// Call this after WriteHeader, which zeroes these fields. The offset points just past the pixel
// bytes.
void CImageRasterRecord::MarkProfile(BYTE* record) const {
  record[23] = 2;
  Write32BigEndian(record + 24, ProfileOffset());
  Write32BigEndian(record + 28, profileSize_);
}

// format_ must come from a successful Plan. Pixel x goes to output + x × C. The sub-byte rules
// ignore `in` and find their pixel by bit position instead.
void CImageRasterRecord::ConvertRow(const BYTE* source, BYTE* output) {
  const RasterFormat& f = *format_;
  const UINT pixelSize = f.SourcePixelBytes();
  const UINT channels = f.channels;
  for (UINT x = 0; x < width_; ++x) {
    BYTE* out = output + static_cast<size_t>(x) * channels;
    const BYTE* in = source + static_cast<size_t>(x) * pixelSize;
    switch (f.rule) {
      case R::Palette:
      case R::Bits:
      case R::PackedGray: {
        // Sub-byte pixels, the most significant first.
        const UINT bits = f.bitsPerIndex;
        // Worked example with 2 bits at x = 5: bit 10 lies in byte 1, the shift is 8 − 2 − 2 = 4,
        // and the mask is 3.
        const size_t bit = static_cast<size_t>(x) * bits;
        const UINT shift = 8 - bits - static_cast<UINT>(bit % 8);
        const UINT value = (source[bit / 8] >> shift) & ((1u << bits) - 1);
        if (f.rule == R::Bits) {
          out[0] = value != 0 ? 255 : 0;
        } else if (f.rule == R::PackedGray) {
          // A 2-bit value of 2 gives 2 × 255 / 3 = 170, and a 4-bit value of 15 gives 255.
          out[0] = static_cast<BYTE>(value * 255 / ((1u << bits) - 1));
        } else {
          // An index at or above paletteCount_, or any index when there is no palette, repeats the
          // previous valid pixel's colour. The WICColor is ARGB, so alpha comes from the top byte
          // and is written last.
          if (value < paletteCount_ && palette_ != nullptr) lastColour_ = palette_[value];
          out[0] = static_cast<BYTE>(lastColour_ >> 16);
          out[1] = static_cast<BYTE>(lastColour_ >> 8);
          out[2] = static_cast<BYTE>(lastColour_);
          out[3] = static_cast<BYTE>(lastColour_ >> 24);
        }
        break;
      }
      case R::Copy:
        std::memcpy(out, in, channels);
        break;
      case R::HighBytes:
        // Samples are little-endian, so the high byte sits at the odd offset; a gray sample stored
        // as 34 12 gives 0x12.
        for (UINT c = 0; c < channels; ++c) out[c] = in[2 * c + 1];
        break;
      case R::Bgr555: {
        const WORD v = Read16(in);
        // Each 5-bit field is scaled by 255/31, so 31 gives 255 and 16 gives 131.
        out[0] = static_cast<BYTE>(((v >> 10) & 31) * 255 / 31);
        out[1] = static_cast<BYTE>(((v >> 5) & 31) * 255 / 31);
        out[2] = static_cast<BYTE>((v & 31) * 255 / 31);
        break;
      }
      case R::Bgr565: {
        const WORD v = Read16(in);
        out[0] = static_cast<BYTE>(((v >> 11) & 31) * 255 / 31);
        // Green has 6 bits here and is scaled over 63.
        out[1] = static_cast<BYTE>(((v >> 5) & 63) * 255 / 63);
        out[2] = static_cast<BYTE>((v & 31) * 255 / 31);
        break;
      }
      case R::Reorder:
        // The B, G, R byte order is reversed. For 32bppBGR C is 3, so the fourth byte is dropped.
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        if (channels == 4) out[3] = in[3];
        break;
      case R::Premultiplied: {
        unsigned red, green, blue, alpha;
        // The 8-bit layout is B, G, R, A. For 16-bit samples only the high bytes, at odd offsets,
        // are used.
        if (f.bytesPerSample == 1) {
          blue = in[0], green = in[1], red = in[2], alpha = in[3];
        } else {
          red = in[1], green = in[3], blue = in[5], alpha = in[7];
        }
        // Zero alpha gives transparent white and keeps Divide from dividing by zero.
        if (alpha == 0) {
          out[0] = out[1] = out[2] = 255;
          out[3] = 0;
        } else {
          out[0] = Divide(red, alpha);
          out[1] = Divide(green, alpha);
          out[2] = Divide(blue, alpha);
          out[3] = static_cast<BYTE>(alpha);
        }
        break;
      }
      case R::Bgr101010: {
        const UINT32 v = Read32(in);
        // Each shift puts the top 8 bits of one 10-bit field (bits 20–29, 10–19, 0–9) into the low
        // byte, and the BYTE cast drops everything above it.
        out[0] = static_cast<BYTE>(v >> 22);
        out[1] = static_cast<BYTE>(v >> 12);
        out[2] = static_cast<BYTE>(v >> 2);
        break;
      }
      case R::Float:
        // The floats sit at a 4-byte stride. For 128bppRGBFloat C is 3, so the fourth float is
        // skipped while the pixel stride stays 16 bytes.
        for (UINT c = 0; c < channels; ++c) out[c] = ToneCurve(ReadFloat(in + 4 * c));
        break;
      case R::Fixed16:
        for (UINT c = 0; c < channels; ++c) out[c] = Fixed16(in + 2 * c);
        break;
      case R::Fixed32:
        for (UINT c = 0; c < channels; ++c) out[c] = Fixed32(in + 4 * c);
        break;
      case R::Half:
        for (UINT c = 0; c < channels; ++c) out[c] = Half(in + 2 * c);
        break;
      case R::PremultipliedFloat: {
        // The encoded alpha, unrounded; one not above 0 counts as none.
        const float alpha = ReadFloat(in + 12);
        // Alpha goes through the tone curve, and each colour is curved and then divided by that
        // value. An alpha of 1.0 encodes to 255, which leaves the curved colours unchanged.
        const float encodedAlpha = ToneValue(alpha);
        if (alpha == 0.0f || !(encodedAlpha > 0.0f)) {
          out[0] = out[1] = out[2] = 255;
          out[3] = 0;
        } else {
          for (UINT c = 0; c < 3; ++c) {
            const float divided = ToneValue(ReadFloat(in + 4 * c)) * 255.0f / encodedAlpha;
            out[c] = static_cast<BYTE>(std::min(divided, 255.0f));
          }
          // The encoded alpha is truncated to a byte here, while the divisions above used its
          // unrounded value.
          out[3] = static_cast<BYTE>(encodedAlpha);
        }
        break;
      }
      case R::Rgbe:
        // A zero exponent byte means black, whatever the mantissas hold.
        if (in[3] == 0) {
          out[0] = out[1] = out[2] = 0;
        } else {
          for (UINT c = 0; c < 3; ++c) out[c] = Rgbe(in[c], in[3]);
        }
        break;
    }
  }
}
