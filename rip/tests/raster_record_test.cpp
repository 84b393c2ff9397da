// The raster record on plain pixel buffers: header, sizes, resolution and one
// row per conversion rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "raster_record.h"

namespace {

using Bytes = std::vector<BYTE>;

// Appends each float's four bytes in the machine's own byte order, as memcpy lays them out, so a
// source row holds floats exactly as a buffer of that format would.
Bytes FloatBytes(std::initializer_list<float> values) {
  Bytes bytes;
  for (float value : values) {
    BYTE raw[4];
    std::memcpy(raw, &value, 4);
    bytes.insert(bytes.end(), raw, raw + 4);
  }
  return bytes;
}

// Writes each value as two bytes, low byte first, keeping only its low 16 bits: Le16({0x12FF})
// gives FF 12.
Bytes Le16(std::initializer_list<unsigned> values) {
  Bytes bytes;
  for (unsigned value : values) {
    bytes.push_back(static_cast<BYTE>(value));
    bytes.push_back(static_cast<BYTE>(value >> 8));
  }
  return bytes;
}

// Writes each value as four bytes, low byte first, for the 32-bit packed and fixed-point rows.
Bytes Le32(std::initializer_list<std::uint32_t> values) {
  Bytes bytes;
  for (std::uint32_t value : values) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<BYTE>(value >> shift));
  }
  return bytes;
}

// Reads four bytes high byte first, the order of the header's profile offset and length: 00 00 03
// 2C reads as 812.
std::uint32_t BigEndian32(const BYTE* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
// Reads a little-endian 16-bit header field at a byte offset.
unsigned Le16At(const Bytes& b, size_t offset) { return b[offset] | (b[offset + 1] << 8); }

// One case: a pixel format, a row width in pixels, the packed source bytes and the exact bytes the
// row must convert to.
struct ConversionRow {
  const char* name;
  const GUID* format;
  UINT width;
  Bytes source;
  Bytes expected;
};

// Converts one row of `width` pixels; the source is padded to the row
// buffer's size as the image callback allocates it.
Bytes Convert(const GUID& format, UINT width, Bytes source, const std::vector<WICColor>& palette = {}) {
  const RasterFormat* row = FindRasterFormat(format);
  EXPECT_NE(row, nullptr);
  if (row == nullptr) return {};
  CImageRasterRecord record;
  // Plans a one-row image with no profile at 96 by 96. A refused plan is recorded as a failure,
  // but the row is still converted.
  EXPECT_EQ(record.Plan(*row, width, 1, 0, 96, 96), S_OK);
  // Bytes past the given pixels hold 0xEE rather than zero.
  source.resize(record.SourceRowBytes(), 0xEE);
  record.SetPalette(palette.data(), static_cast<UINT>(palette.size()));
  // The output starts as 0xCD, so any byte ConvertRow leaves unwritten shows up as 0xCD in the
  // comparison.
  Bytes output(record.PixelBytes(), 0xCD);
  record.ConvertRow(source.data(), output.data());
  return output;
}

// Sub-byte and 16-bit inputs come first. 2bppGray 0x1B splits high bits first into 0, 1, 2, 3,
// which scale by 85. The 4bppGray bytes 0x0F, 0x70 give nibbles 0, 15, 7, scaled by 17 to 0, 255,
// 119. BlackWhite reads bits high first, and a set bit gives 255. The 16-bit formats keep each
// value's high byte, so 0x12FF gives 0x12.
TEST(RasterRecord, ConversionRules) {
  // NaN must come out like a negative: float gray NaN gives 0, and a NaN premultiplied alpha gives
  // transparent white.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Packed fields scale with truncation. 565's 0x0841 holds 1, 2 and 1, each giving 8. 555's
  // 0x4210 holds 16 per field, and 16*255/31 = 131.6 is kept as 131. In 101010, 1023 gives 255 and
  // 512 gives 128. Premultiplied 8-bit divides by alpha and clamps: 200*255/128 = 398 becomes 255,
  // and 32*255/128 = 63.75 becomes 63. 64bppPRGBA works on high bytes, so 0x40 over 0x80 gives
  // 127. Float, fixed and half values pass through ToneCurve, so 0.5 gives 179. Premultiplied
  // float alpha goes through it too, with 0.5 giving 179.
  const ConversionRow rows[] = {
      {"reorder 24bppBGR", &GUID_WICPixelFormat24bppBGR, 2, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}},
      {"reorder 32bppBGR drops the fourth byte", &GUID_WICPixelFormat32bppBGR, 1, {1, 2, 3, 9}, {3, 2, 1}},
      {"reorder 32bppBGRA", &GUID_WICPixelFormat32bppBGRA, 1, {1, 2, 3, 4}, {3, 2, 1, 4}},
      {"copy 24bppRGB", &GUID_WICPixelFormat24bppRGB, 1, {1, 2, 3}, {1, 2, 3}},
      {"copy 8bppGray", &GUID_WICPixelFormat8bppGray, 3, {0, 128, 255}, {0, 128, 255}},
      {"copy 32bppCMYK", &GUID_WICPixelFormat32bppCMYK, 1, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"copy 40bppCMYKAlpha", &GUID_WICPixelFormat40bppCMYKAlpha, 1, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
      {"bits BlackWhite", &GUID_WICPixelFormatBlackWhite, 10, {0xA0, 0x40}, {255, 0, 255, 0, 0, 0, 0, 0, 0, 255}},
      {"2bppGray scaled", &GUID_WICPixelFormat2bppGray, 4, {0x1B}, {0, 85, 170, 255}},
      {"4bppGray scaled", &GUID_WICPixelFormat4bppGray, 3, {0x0F, 0x70}, {0, 255, 119}},
      {"high bytes 16bppGray", &GUID_WICPixelFormat16bppGray, 1, Le16({0x12FF}), {0x12}},
      {"high bytes 48bppRGB", &GUID_WICPixelFormat48bppRGB, 1, Le16({0x0100, 0x02FF, 0xFF00}), {1, 2, 255}},
      {"high bytes 64bppRGBA", &GUID_WICPixelFormat64bppRGBA, 1, Le16({0x0100, 0x0200, 0x0300, 0x0400}),
       {1, 2, 3, 4}},
      {"high bytes 64bppCMYK", &GUID_WICPixelFormat64bppCMYK, 1, Le16({0x0A00, 0x0B00, 0x0C00, 0x0D00}),
       {10, 11, 12, 13}},
      {"high bytes 80bppCMYKAlpha", &GUID_WICPixelFormat80bppCMYKAlpha, 1,
       Le16({0x0100, 0x0200, 0x0300, 0x0400, 0x0500}), {1, 2, 3, 4, 5}},
      {"565 white", &GUID_WICPixelFormat16bppBGR565, 1, Le16({0xFFFF}), {255, 255, 255}},
      {"565 low bits", &GUID_WICPixelFormat16bppBGR565, 1, Le16({0x0841}), {8, 8, 8}},
      {"555", &GUID_WICPixelFormat16bppBGR555, 2, Le16({0x7FFF, 0x4210}), {255, 255, 255, 131, 131, 131}},
      {"101010", &GUID_WICPixelFormat32bppBGR101010, 1, Le32({(0x3FFu << 20) | 0x200u}), {255, 0, 128}},
      {"premultiplied alpha 0", &GUID_WICPixelFormat32bppPBGRA, 1, {10, 20, 30, 0}, {255, 255, 255, 0}},
      {"premultiplied alpha 128", &GUID_WICPixelFormat32bppPBGRA, 1, {64, 32, 200, 128}, {255, 63, 127, 128}},
      {"premultiplied 16-bit", &GUID_WICPixelFormat64bppPRGBA, 1, Le16({0x4000, 0x2000, 0x8000, 0x80FF}),
       {127, 63, 255, 128}},
      {"float RGBA", &GUID_WICPixelFormat128bppRGBAFloat, 1, FloatBytes({0.5f, 0.0f, 1.0f, 1.0f}),
       {179, 0, 255, 255}},
      {"float RGB skips the fourth value", &GUID_WICPixelFormat128bppRGBFloat, 1,
       FloatBytes({0.01f, 2.0f, -1.0f, 0.5f}), {11, 255, 0}},
      {"float gray NaN", &GUID_WICPixelFormat32bppGrayFloat, 2, FloatBytes({nan, 0.25f}), {0, 124}},
      {"fixed 16", &GUID_WICPixelFormat48bppRGBFixedPoint, 1, Le16({8191, 0x8000, 4096}), {255, 0, 179}},
      {"fixed 16 RGB skips the fourth value", &GUID_WICPixelFormat64bppRGBFixedPoint, 1,
       Le16({4096, 0, 0xFFFF, 8191}), {179, 0, 0}},
      {"fixed 16 gray above 1", &GUID_WICPixelFormat16bppGrayFixedPoint, 1, Le16({0x7FFF}), {255}},
      {"fixed 32", &GUID_WICPixelFormat96bppRGBFixedPoint, 1, Le32({16777215u, 0x80000000u, 8388608u}),
       {255, 0, 179}},
      {"fixed 32 RGBA", &GUID_WICPixelFormat128bppRGBAFixedPoint, 1, Le32({0, 8388608u, 0xFFFFFFFFu, 16777215u}),
       {0, 179, 0, 255}},
      // 0x3BFF is 0.99951 as a true half; the mantissa over 1023 makes it 1.
      {"half", &GUID_WICPixelFormat64bppRGBAHalf, 1, Le16({0x3800, 0x8000, 0x7C00, 0x3BFF}), {179, 0, 255, 255}},
      {"half RGB skips the fourth value", &GUID_WICPixelFormat64bppRGBHalf, 1, Le16({0x3555, 0x03FF, 0, 0x3C00}),
       {145, 0, 0}},
      {"half gray", &GUID_WICPixelFormat16bppGrayHalf, 1, Le16({0x3C00}), {255}},
      {"RGBE", &GUID_WICPixelFormat32bppRGBE, 3, {128, 1, 128, 128, 9, 9, 9, 0, 128, 0, 0, 129}, {180, 4, 180, 0, 0, 0, 255, 0, 0}},
      {"premultiplied float", &GUID_WICPixelFormat128bppPRGBAFloat, 1, FloatBytes({0.25f, 0.0f, 0.5f, 0.5f}),
       {177, 0, 255, 179}},
      {"premultiplied float alpha 0", &GUID_WICPixelFormat128bppPRGBAFloat, 1, FloatBytes({0.5f, 0.5f, 0.5f, 0.0f}),
       {255, 255, 255, 0}},
      {"premultiplied float alpha below 0", &GUID_WICPixelFormat128bppPRGBAFloat, 1,
       FloatBytes({0.5f, 0.5f, 0.5f, -0.5f}), {255, 255, 255, 0}},
      {"premultiplied float alpha NaN", &GUID_WICPixelFormat128bppPRGBAFloat, 1, FloatBytes({0.5f, nan, 0.5f, nan}),
       {255, 255, 255, 0}},
      {"premultiplied float colour NaN", &GUID_WICPixelFormat128bppPRGBAFloat, 1,
       FloatBytes({nan, 1.0f, 0.0f, 1.0f}), {0, 255, 0, 255}},
      {"3 channels", &GUID_WICPixelFormat24bpp3Channels, 1, {7, 8, 9}, {7, 8, 9}},
      {"8 channels, all filled", &GUID_WICPixelFormat64bpp8Channels, 1, {1, 2, 3, 4, 5, 6, 7, 8},
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"16-bit channels by high bytes", &GUID_WICPixelFormat48bpp3Channels, 1, Le16({0x0100, 0x0200, 0x0300}),
       {1, 2, 3}},
      {"channels with alpha, all filled", &GUID_WICPixelFormat32bpp3ChannelsAlpha, 1, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"16-bit channels with alpha, all filled", &GUID_WICPixelFormat144bpp8ChannelsAlpha, 1,
       Le16({0x0100, 0x0200, 0x0300, 0x0400, 0x0500, 0x0600, 0x0700, 0x0800, 0x0900}), {1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  // Each case gets a fresh record, and its name goes into the failure message.
  for (const ConversionRow& row : rows) {
    EXPECT_EQ(Convert(*row.format, row.width, row.source), row.expected) << row.name;
  }
}

// 0xC6 splits high bits first into indices 3, 0, 1, 2, and the top pair of 0xC0 is 3 again. That
// makes the first and fifth pixels the two out-of-range cases.
TEST(RasterRecord, PaletteIndices) {
  // Each ARGB entry comes out as R, G, B, A: 0xFF102030 becomes 10 20 30 FF.
  const std::vector<WICColor> palette = {0xFF102030, 0x80405060, 0x00708090};  // ARGB
  // Index 3 is beyond the palette: the first pixel gets transparent black,
  // later ones repeat the last valid colour.
  EXPECT_EQ(Convert(GUID_WICPixelFormat2bppIndexed, 5, {0xC6, 0xC0}, palette),
            (Bytes{0, 0, 0, 0, 0x10, 0x20, 0x30, 0xFF, 0x40, 0x50, 0x60, 0x80, 0x70, 0x80, 0x90, 0x00, 0x70, 0x80,
                   0x90, 0x00}));
  // Sixteen opaque entries whose blue byte is their own index, so the output shows which entry was
  // used.
  std::vector<WICColor> sixteen(16);
  for (UINT i = 0; i < 16; ++i) sixteen[i] = 0xFF000000u | i;
  // Index 5 is in range. Indices 200 and 16 are not, so both repeat entry 5's colour.
  EXPECT_EQ(Convert(GUID_WICPixelFormat8bppIndexed, 3, {5, 200, 16}, sixteen),
            (Bytes{0, 0, 5, 255, 0, 0, 5, 255, 0, 0, 5, 255}));
  // The ninth pixel comes from the top bit of the second byte, giving white, seven blacks, then
  // white.
  EXPECT_EQ(Convert(GUID_WICPixelFormat1bppIndexed, 9, {0x80, 0x80}, {0xFF000000u, 0xFFFFFFFFu}),
            (Bytes{255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0,
                   255, 0, 0, 0, 255, 255, 255, 255, 255}));
  // 0x21 gives index 2 and then 1, so the high nibble is the first pixel.
  EXPECT_EQ(Convert(GUID_WICPixelFormat4bppIndexed, 2, {0x21}, sixteen), (Bytes{0, 0, 2, 255, 0, 0, 1, 255}));
}

TEST(RasterRecord, FormatLookup) {
  UINT count = 0;
  const RasterFormat* rows = RasterFormats(&count);
  // The table holds 65 formats. DontCare and 32bppRGBA are not among them, so lookup returns null.
  // For 32bppCMYK the result is the table's own entry at index 27.
  ASSERT_EQ(count, 65u);
  EXPECT_EQ(FindRasterFormat(GUID_WICPixelFormatDontCare), nullptr);
  EXPECT_EQ(FindRasterFormat(GUID_WICPixelFormat32bppRGBA), nullptr);
  EXPECT_EQ(FindRasterFormat(GUID_WICPixelFormat32bppCMYK), &rows[27]);
}

TEST(RasterRecord, HeaderWithProfile) {
  CImageRasterRecord record;
  // A 10 by 10 24bppRGB image with a 1000-byte profile, at 300.5 by 72.25.
  ASSERT_EQ(record.Plan(*FindRasterFormat(GUID_WICPixelFormat24bppRGB), 10, 10, 1000, 300.5, 72.25), S_OK);
  // The 512-byte header comes first, then 10*10*3 = 300 pixel bytes, then the profile, which
  // therefore starts at 512 + 300 = 812.
  EXPECT_EQ(record.Size(), 512u + 300u + 1000u);
  EXPECT_EQ(record.ProfileOffset(), 812u);
  Bytes buffer(record.Size(), 0xAA);
  record.WriteHeader(buffer.data());
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "TITN");
  EXPECT_EQ(Le16At(buffer, 4), 6u);
  EXPECT_EQ(Le16At(buffer, 6), 28u);
  // The 10 by 10 size fills the 16-bit fields at 8 and 10.
  EXPECT_EQ(Le16At(buffer, 8), 10u);
  EXPECT_EQ(Le16At(buffer, 10), 10u);
  // The whole parts of 300.5 and 72.25 sit at 12 and 14. The fractions sit at 32 and 34 in
  // 65536ths: 0.5 gives 32768 and 0.25 gives 16384.
  EXPECT_EQ(Le16At(buffer, 12), 300u);
  EXPECT_EQ(Le16At(buffer, 14), 72u);
  EXPECT_EQ(buffer[16], 3);
  EXPECT_EQ(buffer[17], 1);
  EXPECT_EQ(Le16At(buffer, 18), 0u);
  EXPECT_EQ(buffer[20], 1);
  EXPECT_EQ(buffer[21], 0x31);
  EXPECT_EQ(buffer[22], 0);
  EXPECT_EQ(buffer[23], 0);  // no profile until it has been read
  // The profile offset stays zero until MarkProfile.
  EXPECT_EQ(BigEndian32(&buffer[24]), 0u);
  EXPECT_EQ(Le16At(buffer, 32), 32768u);
  EXPECT_EQ(Le16At(buffer, 34), 16384u);
  // Every byte from 36 to the end of the 512-byte header is zero.
  for (size_t i = 36; i < 512; ++i) ASSERT_EQ(buffer[i], 0) << "offset " << i;
  EXPECT_EQ(buffer[512], 0xAA);  // the header only

  // MarkProfile sets byte 23 to 2 and writes the offset 812 and length 1000 high byte first at 24
  // and 28, unlike the little-endian fields before them.
  record.MarkProfile(buffer.data());
  EXPECT_EQ(buffer[23], 2);
  EXPECT_EQ(BigEndian32(&buffer[24]), 812u);
  EXPECT_EQ(BigEndian32(&buffer[28]), 1000u);
}

TEST(RasterRecord, Resolution) {
  struct Row {
    double x, y;
    unsigned wholeX, wholeY, fractionX, fractionY;
  } const rows[] = {
      {0, 0, 96, 96, 0, 0},
      {0, 600, 96, 96, 0, 0},  // a horizontal 0 replaces both
      {300.5, 300.5, 300, 300, 32768, 32768},
      {72, 0, 72, 0, 0, 0},
      {-5, std::nan(""), 0, 0, 0, 0},
      {70000, 65535.999999999, 65535, 65535, 65535, 65535},
  };
  // A 1 by 1 8bppGray image keeps the size trivial, so only the resolution fields vary.
  const RasterFormat& gray = *FindRasterFormat(GUID_WICPixelFormat8bppGray);
  for (const Row& row : rows) {
    CImageRasterRecord record;
    ASSERT_EQ(record.Plan(gray, 1, 1, 0, row.x, row.y), S_OK);
    Bytes buffer(record.Size());
    record.WriteHeader(buffer.data());
    EXPECT_EQ(Le16At(buffer, 12), row.wholeX) << row.x;
    EXPECT_EQ(Le16At(buffer, 14), row.wholeY) << row.y;
    EXPECT_EQ(Le16At(buffer, 32), row.fractionX) << row.x;
    EXPECT_EQ(Le16At(buffer, 34), row.fractionY) << row.y;
  }
}

// A record holds at most 2^28 pixels and 1 GiB, and widths and heights the
// header's 16 bits hold; a larger image is refused with the reason.
TEST(RasterRecord, RefusesImagesBeyondItsLimits) {
  // 16384 by 16384 gray is 2^28 pixels at one byte each and is accepted; one more column is
  // refused. CMYK at 16384*16383*4 = 2^30 - 65536 bytes, plus the 512-byte header, fits. A profile
  // of 65024 = 65536 - 512 brings it to exactly 1 GiB, and one byte more is refused. Eight 8-bit
  // channels at 16384 by 8192 is only 2^27 pixels, but that is 2^30 pixel bytes plus the header.
  const RasterFormat& gray = *FindRasterFormat(GUID_WICPixelFormat8bppGray);
  const RasterFormat& cmyk = *FindRasterFormat(GUID_WICPixelFormat32bppCMYK);
  const RasterFormat& channels8 = *FindRasterFormat(GUID_WICPixelFormat64bpp8Channels);
  constexpr HRESULT kTooLarge = WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
  struct Row {
    const RasterFormat* format;
    UINT width, height, profile;
    HRESULT expected;
    const char16_t* refusal;
  } const rows[] = {
      {&gray, 16384, 16384, 0, S_OK, nullptr},                      // 2^28 pixels, 256 MiB
      {&gray, 16385, 16384, 0, kTooLarge, u"it has more than 2^28 pixels"},
      {&gray, 65535, 65000, 0, kTooLarge, u"it has more than 2^28 pixels"},
      {&cmyk, 16384, 16383, 0, S_OK, nullptr},                      // 1 GiB - 64 KiB + 512
      {&cmyk, 16384, 16384, 0, kTooLarge, u"its raster record would be larger than 1 GiB"},
      {&cmyk, 16384, 16383, 65024, S_OK, nullptr},                  // exactly 1 GiB with its profile
      {&cmyk, 16384, 16383, 65025, kTooLarge, u"its raster record would be larger than 1 GiB"},
      {&channels8, 16384, 8192, 0, kTooLarge, u"its raster record would be larger than 1 GiB"},
      {&gray, 65536, 1, 0, E_INVALIDARG, u"it is wider or higher than 65535 pixels"},
      {&gray, 1, 65536, 0, E_INVALIDARG, u"it is wider or higher than 65535 pixels"},
      {&gray, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, E_INVALIDARG, u"it is wider or higher than 65535 pixels"},
  };
  // The rows at 65536 and at 0xFFFFFFFF on every axis give E_INVALIDARG with the width-or-height
  // reason, not the pixel or size reason. So that bound takes precedence.
  for (const Row& row : rows) {
    CImageRasterRecord record;
    EXPECT_EQ(record.Plan(*row.format, row.width, row.height, row.profile, 96, 96), row.expected)
        << row.width << " x " << row.height << " + " << row.profile;
    // A null Refusal and a null expected text both compare as the empty string, so accepted rows
    // need no text.
    EXPECT_EQ(std::u16string(record.Refusal() != nullptr ? record.Refusal() : u""),
              std::u16string(row.refusal != nullptr ? row.refusal : u""))
        << row.width << " x " << row.height;
  }
}

TEST(RasterRecord, ToneCurve) {
  struct Row {
    float linear;
    BYTE expected;
  } const rows[] = {
      {0.0f, 0}, {-1.0f, 0}, {std::numeric_limits<float>::quiet_NaN(), 0}, {0.01f, 11}, {0.0179f, 20},
      {0.018f, 20}, {0.5f, 179}, {0.999f, 254}, {1.0f, 255}, {std::numeric_limits<float>::infinity(), 255},
  };
  // NaN and values below 0 give 0, while 1 and infinity give 255. 0.01 gives 11, 0.0179 and 0.018
  // both give 20, 0.5 gives 179, and 0.999 stops at 254.
  for (const Row& row : rows) EXPECT_EQ(ToneCurve(row.linear), row.expected) << row.linear;
}

}  // namespace
