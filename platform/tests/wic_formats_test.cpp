// The imaging component's conformance table: files written by the format
// libraries (and the JPEG XR encoder tool) decoded through the factory; each
// row's expected pixel format, size, resolution, colour contexts and first
// pixel bytes follow from what the format stores and the pixel format's
// layout (little-endian multi-byte samples).
#include <gtest/gtest.h>
#include <unistd.h>
#include <sstream>
#include <fstream>
#include <filesystem>

#include <cmath>
#include <functional>

#include "support/image_writers.h"
#include "support/wic_harness.h"

namespace {

struct FormatCase {
  const char* name;
  std::function<Bytes()> make;
  GUID container;
  GUID format;
  UINT width;
  UINT height;
  double dpiX;
  double dpiY;
  Bytes profile;  // the colour context expected; empty: none
  Bytes first;    // the image's first bytes
  int tolerance = 0;  // per byte, for lossy codecs
  std::vector<WICColor> palette = {};
};

void CheckRows(const std::vector<FormatCase>& cases) {
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = c.make();
    ASSERT_FALSE(file.empty());
    const Decoded got = DecodeBytes(file);
    ASSERT_EQ(got.hr, S_OK) << "failed in " << got.step;
    EXPECT_EQ(got.container, c.container);
    EXPECT_EQ(got.format, c.format);
    EXPECT_EQ(got.width, c.width);
    EXPECT_EQ(got.height, c.height);
    EXPECT_NEAR(got.dpiX, c.dpiX, 1e-3);
    EXPECT_NEAR(got.dpiY, c.dpiY, 1e-3);
    EXPECT_EQ(got.contexts, c.profile.empty() ? 0u : 1u);
    EXPECT_EQ(got.profile, c.profile);
    ASSERT_GE(got.pixels.size(), c.first.size());
    for (size_t i = 0; i < c.first.size(); ++i) {
      EXPECT_NEAR(got.pixels[i], c.first[i], c.tolerance) << "byte " << i;
    }
    EXPECT_EQ(got.hasPalette, !c.palette.empty());
    EXPECT_EQ(got.palette, c.palette);
  }
}

PngImage Png(std::uint32_t width, std::uint32_t height, int depth, int colorType, Bytes rows) {
  PngImage image;
  image.width = width;
  image.height = height;
  image.depth = depth;
  image.colorType = colorType;
  image.rows = std::move(rows);
  return image;
}

TEST(WicFormats, Png) {
  const GUID png = GUID_ContainerFormatPng;
  const Bytes rgbProfile = MakeIccProfile("RGB ", 200);
  std::vector<FormatCase> cases = {
      {"rgb 8 bits with pHYs", [] {
         PngImage image = Png(2, 1, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3, 4, 5, 6});
         image.pixelsPerMetreX = 11811;  // 300 dpi as a whole number per metre
         image.pixelsPerMetreY = 5906;
         return WritePng(image);
       },
       png, GUID_WICPixelFormat24bppBGR, 2, 1, 11811 * 0.0254, 5906 * 0.0254, {}, {3, 2, 1, 6, 5, 4}},
      {"rgb 8 bits, 37 pixels wide", [] {
         Bytes rows(37 * 3);
         for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i);
         return WritePng(Png(37, 1, 8, PNG_COLOR_TYPE_RGB, rows));
       },
       png, GUID_WICPixelFormat24bppBGR, 37, 1, 96, 96, {},
       [] {
         Bytes bgr;
         for (std::uint8_t x = 0; x < 37; ++x) bgr.insert(bgr.end(), {std::uint8_t(3 * x + 2), std::uint8_t(3 * x + 1), std::uint8_t(3 * x)});
         return bgr;
       }()},
      {"rgba 8 bits", [] { return WritePng(Png(1, 1, 8, PNG_COLOR_TYPE_RGBA, {10, 20, 30, 40})); },
       png, GUID_WICPixelFormat32bppBGRA, 1, 1, 96, 96, {}, {30, 20, 10, 40}},
      {"rgb 16 bits", [] { return WritePng(Png(1, 1, 16, PNG_COLOR_TYPE_RGB, {1, 2, 3, 4, 5, 6})); },
       png, GUID_WICPixelFormat48bppRGB, 1, 1, 96, 96, {}, {2, 1, 4, 3, 6, 5}},
      {"rgba 16 bits", [] { return WritePng(Png(1, 1, 16, PNG_COLOR_TYPE_RGBA, {1, 2, 3, 4, 5, 6, 7, 8})); },
       png, GUID_WICPixelFormat64bppRGBA, 1, 1, 96, 96, {}, {2, 1, 4, 3, 6, 5, 8, 7}},
      {"gray 1 bit", [] { return WritePng(Png(8, 1, 1, PNG_COLOR_TYPE_GRAY, {0xB1})); },
       png, GUID_WICPixelFormatBlackWhite, 8, 1, 96, 96, {}, {0xB1}},
      {"gray 2 bits", [] { return WritePng(Png(4, 1, 2, PNG_COLOR_TYPE_GRAY, {0xC6})); },
       png, GUID_WICPixelFormat2bppGray, 4, 1, 96, 96, {}, {0xC6}},
      {"gray 4 bits", [] { return WritePng(Png(3, 1, 4, PNG_COLOR_TYPE_GRAY, {0x5A, 0xF0})); },
       png, GUID_WICPixelFormat4bppGray, 3, 1, 96, 96, {}, {0x5A, 0xF0}},
      {"gray 8 bits", [] { return WritePng(Png(2, 1, 8, PNG_COLOR_TYPE_GRAY, {7, 200})); },
       png, GUID_WICPixelFormat8bppGray, 2, 1, 96, 96, {}, {7, 200}},
      {"gray 16 bits", [] { return WritePng(Png(1, 1, 16, PNG_COLOR_TYPE_GRAY, {0x12, 0x34})); },
       png, GUID_WICPixelFormat16bppGray, 1, 1, 96, 96, {}, {0x34, 0x12}},
      {"gray and alpha 8 bits", [] { return WritePng(Png(1, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, {50, 60})); },
       png, GUID_WICPixelFormat32bppBGRA, 1, 1, 96, 96, {}, {50, 50, 50, 60}},
      {"gray and alpha 16 bits", [] { return WritePng(Png(1, 1, 16, PNG_COLOR_TYPE_GRAY_ALPHA, {1, 2, 3, 4})); },
       png, GUID_WICPixelFormat64bppRGBA, 1, 1, 96, 96, {}, {2, 1, 2, 1, 2, 1, 4, 3}},
      {"gray with a transparent key", [] {
         PngImage image = Png(2, 1, 8, PNG_COLOR_TYPE_GRAY, {7, 200});
         image.hasTrnsColor = true;
         image.trnsColor.gray = 7;
         return WritePng(image);
       },
       png, GUID_WICPixelFormat32bppBGRA, 2, 1, 96, 96, {}, {7, 7, 7, 0, 200, 200, 200, 255}},
      {"rgb with a transparent key", [] {
         PngImage image = Png(2, 1, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3, 4, 5, 6});
         image.hasTrnsColor = true;
         image.trnsColor.red = 1;
         image.trnsColor.green = 2;
         image.trnsColor.blue = 3;
         return WritePng(image);
       },
       png, GUID_WICPixelFormat32bppBGRA, 2, 1, 96, 96, {}, {3, 2, 1, 0, 6, 5, 4, 255}},
      {"palette 1 bit", [] {
         PngImage image = Png(8, 1, 1, PNG_COLOR_TYPE_PALETTE, {0x40});
         image.palette = {{255, 0, 0}, {0, 0, 255}};
         return WritePng(image);
       },
       png, GUID_WICPixelFormat1bppIndexed, 8, 1, 96, 96, {}, {0x40}, 0, {0xFFFF0000, 0xFF0000FF}},
      {"palette 2 bits", [] {
         PngImage image = Png(4, 1, 2, PNG_COLOR_TYPE_PALETTE, {0x1B});
         image.palette = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
         return WritePng(image);
       },
       png, GUID_WICPixelFormat2bppIndexed, 4, 1, 96, 96, {}, {0x1B}, 0,
       {0xFF010203, 0xFF040506, 0xFF070809, 0xFF0A0B0C}},
      {"palette 4 bits with alpha for the first colour", [] {
         PngImage image = Png(2, 1, 4, PNG_COLOR_TYPE_PALETTE, {0x10});
         image.palette = {{16, 32, 48}, {64, 80, 96}};
         image.paletteAlpha = {0x80};
         return WritePng(image);
       },
       png, GUID_WICPixelFormat4bppIndexed, 2, 1, 96, 96, {}, {0x10}, 0, {0x80102030, 0xFF405060}},
      {"palette 8 bits", [] {
         PngImage image = Png(3, 1, 8, PNG_COLOR_TYPE_PALETTE, {2, 0, 1});
         image.palette = {{0, 0, 0}, {128, 128, 128}, {255, 255, 255}};
         return WritePng(image);
       },
       png, GUID_WICPixelFormat8bppIndexed, 3, 1, 96, 96, {}, {2, 0, 1}, 0, {0xFF000000, 0xFF808080, 0xFFFFFFFF}},
      {"interlaced rgb", [] {
         Bytes rows;
         for (int i = 0; i < 3 * 3 * 3; ++i) rows.push_back(static_cast<std::uint8_t>(i));
         PngImage image = Png(3, 3, 8, PNG_COLOR_TYPE_RGB, rows);
         image.interlaced = true;
         return WritePng(image);
       },
       png, GUID_WICPixelFormat24bppBGR, 3, 3, 96, 96, {}, {2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9}},
      {"an ICC profile", [&] {
         PngImage image = Png(1, 1, 8, PNG_COLOR_TYPE_RGB, {9, 8, 7});
         image.icc = rgbProfile;
         return WritePng(image);
       },
       png, GUID_WICPixelFormat24bppBGR, 1, 1, 96, 96, rgbProfile, {7, 8, 9}},
  };
  CheckRows(cases);
}

// 8-bit RGB rows turn into BGR 16 pixels at a time where the processor has
// byte shuffles, the rest pixel by pixel: every width around the 16-pixel
// steps gives each pixel its own bytes swapped.
TEST(WicFormats, PngRgbRowsOfEveryWidthAroundTheVectorStep) {
  for (std::uint32_t width : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 49u, 63u, 64u, 65u}) {
    SCOPED_TRACE(width);
    Bytes rows(width * 3 * 2);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const Decoded got = DecodeBytes(WritePng(Png(width, 2, 8, PNG_COLOR_TYPE_RGB, rows)));
    ASSERT_EQ(got.hr, S_OK) << "failed in " << got.step;
    ASSERT_EQ(got.format, GUID_WICPixelFormat24bppBGR);
    Bytes bgr = rows;
    for (size_t i = 0; i < bgr.size(); i += 3) std::swap(bgr[i], bgr[i + 2]);
    EXPECT_EQ(got.pixels, bgr);
  }
}

JpegImage Jpeg(int components, J_COLOR_SPACE space, std::initializer_list<std::uint8_t> pixel) {
  JpegImage image;
  image.width = 16;
  image.height = 8;
  image.components = components;
  image.space = space;
  for (int i = 0; i < image.width * image.height; ++i) image.pixels.insert(image.pixels.end(), pixel);
  return image;
}

TEST(WicFormats, Jpeg) {
  const GUID jpeg = GUID_ContainerFormatJpeg;
  const Bytes cmykProfile = MakeIccProfile("CMYK", 300);
  const Bytes rgbProfile = MakeIccProfile("RGB ", 70000);  // spans two APP2 markers
  std::vector<FormatCase> cases = {
      {"gray", [] { return WriteJpeg(Jpeg(1, JCS_GRAYSCALE, {100})); },
       jpeg, GUID_WICPixelFormat8bppGray, 16, 8, 96, 96, {}, {100, 100, 100}, 1},
      {"colour at 300 by 150 dots per inch", [] {
         JpegImage image = Jpeg(3, JCS_RGB, {200, 100, 50});
         image.densityUnit = 1;
         image.densityX = 300;
         image.densityY = 150;
         return WriteJpeg(image);
       },
       jpeg, GUID_WICPixelFormat24bppBGR, 16, 8, 300, 150, {}, {50, 100, 200, 50, 100, 200}, 2},
      {"colour at 118 dots per centimetre", [] {
         JpegImage image = Jpeg(3, JCS_RGB, {0, 0, 0});
         image.densityUnit = 2;
         image.densityX = 118;
         image.densityY = 118;
         return WriteJpeg(image);
       },
       jpeg, GUID_WICPixelFormat24bppBGR, 16, 8, 118 * 2.54, 118 * 2.54, {}, {0, 0, 0}, 1},
      {"Adobe CMYK with a profile", [&] {
         // Adobe's CMYK files store inverted ink values.
         JpegImage image = Jpeg(4, JCS_CMYK, {255 - 10, 255 - 20, 255 - 30, 255 - 40});
         image.icc = cmykProfile;
         return WriteJpeg(image);
       },
       jpeg, GUID_WICPixelFormat32bppCMYK, 16, 8, 96, 96, cmykProfile, {10, 20, 30, 40}, 1},
      {"progressive with a large profile", [&] {
         JpegImage image = Jpeg(3, JCS_RGB, {10, 250, 10});
         image.progressive = true;
         image.icc = rgbProfile;
         return WriteJpeg(image);
       },
       jpeg, GUID_WICPixelFormat24bppBGR, 16, 8, 96, 96, rgbProfile, {10, 250, 10}, 2},
  };
  CheckRows(cases);
}


TiffImage Tiff(std::uint32_t width, std::uint32_t height, std::uint16_t bits, std::uint16_t samples,
               std::uint16_t photometric, Bytes rows) {
  TiffImage image;
  image.width = width;
  image.height = height;
  image.bitsPerSample = bits;
  image.samplesPerPixel = samples;
  image.photometric = photometric;
  image.rows = std::move(rows);
  return image;
}

Bytes Ramp(size_t count, std::uint8_t step = 1) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * step);
  return bytes;
}

TEST(WicFormats, Tiff) {
  const GUID tiff = GUID_ContainerFormatTiff;
  const Bytes cmykProfile = MakeIccProfile("CMYK", 180);
  Bytes half(4);
  const float value = 0.5f;
  std::memcpy(half.data(), &value, 4);
  // A 20 x 3 image in 16 x 16 tiles: the first row spans two tiles.
  Bytes tiledRow;
  for (int x = 0; x < 20; ++x) tiledRow.insert(tiledRow.end(), {std::uint8_t(x), std::uint8_t(100 + x), 7});
  std::vector<FormatCase> cases = {
      {"rgb 8 bits at 300 dots per inch", [] {
         TiffImage image = Tiff(2, 1, 8, 3, PHOTOMETRIC_RGB, {1, 2, 3, 4, 5, 6});
         image.xResolution = 300;
         image.yResolution = 150;
         return WriteTiff(image);
       },
       tiff, GUID_WICPixelFormat24bppBGR, 2, 1, 300, 150, {}, {3, 2, 1, 6, 5, 4}},
      {"rgb 8 bits, LZW, 118 dots per centimetre", [] {
         TiffImage image = Tiff(2, 3, 8, 3, PHOTOMETRIC_RGB, Ramp(18));
         image.compression = COMPRESSION_LZW;
         image.xResolution = 118;
         image.yResolution = 118;
         image.resolutionUnit = RESUNIT_CENTIMETER;
         return WriteTiff(image);
       },
       tiff, GUID_WICPixelFormat24bppBGR, 2, 3, 118 * 2.54, 118 * 2.54, {}, {2, 1, 0, 5, 4, 3, 8, 7, 6}},
      {"rgb 16 bits", [] { return WriteTiff(Tiff(1, 1, 16, 3, PHOTOMETRIC_RGB, {2, 1, 4, 3, 6, 5})); },
       tiff, GUID_WICPixelFormat48bppRGB, 1, 1, 96, 96, {}, {2, 1, 4, 3, 6, 5}},
      {"rgb and unassociated alpha", [] {
         TiffImage image = Tiff(1, 1, 8, 4, PHOTOMETRIC_RGB, {10, 20, 30, 40});
         image.extraSample = EXTRASAMPLE_UNASSALPHA;
         return WriteTiff(image);
       },
       tiff, GUID_WICPixelFormat32bppBGRA, 1, 1, 96, 96, {}, {30, 20, 10, 40}},
      {"rgb and associated alpha", [] {
         TiffImage image = Tiff(1, 1, 8, 4, PHOTOMETRIC_RGB, {10, 20, 30, 40});
         image.extraSample = EXTRASAMPLE_ASSOCALPHA;
         return WriteTiff(image);
       },
       tiff, GUID_WICPixelFormat32bppPBGRA, 1, 1, 96, 96, {}, {30, 20, 10, 40}},
      {"rgba 16 bits", [] {
         TiffImage image = Tiff(1, 1, 16, 4, PHOTOMETRIC_RGB, {1, 2, 3, 4, 5, 6, 7, 8});
         image.extraSample = EXTRASAMPLE_UNASSALPHA;
         return WriteTiff(image);
       },
       tiff, GUID_WICPixelFormat64bppRGBA, 1, 1, 96, 96, {}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"bilevel, black is zero", [] { return WriteTiff(Tiff(8, 1, 1, 1, PHOTOMETRIC_MINISBLACK, {0xB1})); },
       tiff, GUID_WICPixelFormatBlackWhite, 8, 1, 96, 96, {}, {0xB1}},
      {"bilevel, white is zero, CCITT G4", [] {
         TiffImage image = Tiff(8, 2, 1, 1, PHOTOMETRIC_MINISWHITE, {0xB1, 0x0F});
         image.compression = COMPRESSION_CCITTFAX4;
         return WriteTiff(image);
       },
       tiff, GUID_WICPixelFormatBlackWhite, 8, 2, 96, 96, {}, {0x4E, 0xF0}},
      {"gray 4 bits", [] { return WriteTiff(Tiff(3, 1, 4, 1, PHOTOMETRIC_MINISBLACK, {0x5A, 0xF0})); },
       tiff, GUID_WICPixelFormat4bppGray, 3, 1, 96, 96, {}, {0x5A, 0xF0}},
      {"gray 8 bits, white is zero", [] { return WriteTiff(Tiff(2, 1, 8, 1, PHOTOMETRIC_MINISWHITE, {10, 255})); },
       tiff, GUID_WICPixelFormat8bppGray, 2, 1, 96, 96, {}, {245, 0}},
      {"gray 16 bits", [] { return WriteTiff(Tiff(1, 1, 16, 1, PHOTOMETRIC_MINISBLACK, {0x34, 0x12})); },
       tiff, GUID_WICPixelFormat16bppGray, 1, 1, 96, 96, {}, {0x34, 0x12}},
      {"gray float", [&] {
         TiffImage image = Tiff(1, 1, 32, 1, PHOTOMETRIC_MINISBLACK, half);
         image.sampleFormat = SAMPLEFORMAT_IEEEFP;
         return WriteTiff(image);
       },
       tiff, GUID_WICPixelFormat32bppGrayFloat, 1, 1, 96, 96, {}, half},
      {"gray and alpha", [] {
         TiffImage image = Tiff(1, 1, 8, 2, PHOTOMETRIC_MINISBLACK, {50, 60});
         image.extraSample = EXTRASAMPLE_UNASSALPHA;
         return WriteTiff(image);
       },
       tiff, GUID_WICPixelFormat32bppBGRA, 1, 1, 96, 96, {}, {50, 50, 50, 60}},
      {"palette 4 bits", [] {
         TiffImage image = Tiff(2, 1, 4, 1, PHOTOMETRIC_PALETTE, {0x10});
         image.colormap.assign(48, 0);
         image.colormap[0] = 0xFFFF;       // colour 0: red
         image.colormap[16 + 1] = 0x8080;  // colour 1: green 0x80
         return WriteTiff(image);
       },
       tiff, GUID_WICPixelFormat4bppIndexed, 2, 1, 96, 96, {}, {0x10}, 0,
       [] {
         std::vector<WICColor> colors(16, 0xFF000000);
         colors[0] = 0xFFFF0000;
         colors[1] = 0xFF008000;
         return colors;
       }()},
      {"cmyk with a profile", [&] {
         TiffImage image = Tiff(1, 1, 8, 4, PHOTOMETRIC_SEPARATED, {10, 20, 30, 40});
         image.icc = cmykProfile;
         return WriteTiff(image);
       },
       tiff, GUID_WICPixelFormat32bppCMYK, 1, 1, 96, 96, cmykProfile, {10, 20, 30, 40}},
      {"cmyk 16 bits", [] { return WriteTiff(Tiff(1, 1, 16, 4, PHOTOMETRIC_SEPARATED, Ramp(8))); },
       tiff, GUID_WICPixelFormat64bppCMYK, 1, 1, 96, 96, {}, Ramp(8)},
      {"cmyk and alpha", [] {
         TiffImage image = Tiff(1, 1, 8, 5, PHOTOMETRIC_SEPARATED, {1, 2, 3, 4, 5});
         image.extraSample = EXTRASAMPLE_UNASSALPHA;
         return WriteTiff(image);
       },
       tiff, GUID_WICPixelFormat40bppCMYKAlpha, 1, 1, 96, 96, {}, {1, 2, 3, 4, 5}},
      {"rgb in tiles", [&] {
         Bytes rows;
         for (int y = 0; y < 3; ++y) rows.insert(rows.end(), tiledRow.begin(), tiledRow.end());
         TiffImage image = Tiff(20, 3, 8, 3, PHOTOMETRIC_RGB, rows);
         image.tileSize = 16;
         return WriteTiff(image);
       },
       tiff, GUID_WICPixelFormat24bppBGR, 20, 3, 96, 96, {},
       [&] {
         Bytes bgr;
         for (int x = 0; x < 20; ++x) bgr.insert(bgr.end(), {7, std::uint8_t(100 + x), std::uint8_t(x)});
         return bgr;
       }()},
      {"rgb in separate planes, through libtiff's RGBA interface", [] {
         TiffImage image = Tiff(2, 1, 8, 3, PHOTOMETRIC_RGB, {1, 2, 3, 4, 5, 6});
         image.separatePlanes = true;
         return WriteTiff(image);
       },
       tiff, GUID_WICPixelFormat24bppBGR, 2, 1, 96, 96, {}, {3, 2, 1, 6, 5, 4}},
  };
  CheckRows(cases);
}

// A frame wider than INT_MAX (1 bit a pixel, within the size limit) has no
// rectangle CopyPixels could take: refused when the frame is asked for.
TEST(WicFormats, TiffWiderThanARectangleIsRefused) {
  Bytes file = {'I', 'I', 42, 0, 8, 0, 0, 0, 9, 0};
  auto entry = [&file](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    for (std::uint32_t v : {std::uint32_t{tag} | std::uint32_t{type} << 16, 1u, value}) {
      file.insert(file.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
    }
  };
  entry(256, 4, 0x80000000u);  // width
  entry(257, 4, 1);            // height
  entry(258, 3, 1);            // bits per sample
  entry(259, 3, 1);            // no compression
  entry(262, 3, 1);            // black is zero
  entry(273, 4, 122);          // the strip after the directory
  entry(277, 3, 1);
  entry(278, 4, 1);
  entry(279, 4, 0x10000000u);
  file.insert(file.end(), {0, 0, 0, 0, 0xFF, 0xFF});
  const Decoded got = DecodeBytes(file);
  EXPECT_EQ(got.hr, WINCODEC_ERR_IMAGESIZEOUTOFRANGE);
  EXPECT_STREQ(got.step, "GetFrame");
}

// Tiles are read whole, at the sizes the file gives: an 8 x 8 image in tiles
// of 65520 x 65520 (4 GiB each) is refused before any tile buffer is made.
TEST(WicFormats, TiffTileLargerThanAFrameIsRefused) {
  Bytes file = {'I', 'I', 42, 0, 8, 0, 0, 0, 10, 0};
  auto entry = [&file](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    for (std::uint32_t v : {std::uint32_t{tag} | std::uint32_t{type} << 16, 1u, value}) {
      file.insert(file.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
    }
  };
  entry(256, 4, 8);       // width
  entry(257, 4, 8);       // height
  entry(258, 3, 8);       // bits per sample
  entry(259, 3, 1);       // no compression
  entry(262, 3, 1);       // black is zero
  entry(277, 3, 1);       // samples per pixel
  entry(322, 4, 65520);   // tile width
  entry(323, 4, 65520);   // tile length
  entry(324, 4, 134);     // the tile after the directory
  entry(325, 4, 64);      // its bytes
  file.insert(file.end(), {0, 0, 0, 0});
  file.resize(file.size() + 64, 0x80);
  const Decoded got = DecodeBytes(file);
  EXPECT_EQ(got.hr, WINCODEC_ERR_IMAGESIZEOUTOFRANGE) << got.step;
}

TEST(WicFormats, TiffPagesAreFrames) {
  TiffImage image = Tiff(2, 1, 8, 1, PHOTOMETRIC_MINISBLACK, {1, 2});
  image.pages = 3;
  CComPtr<IStream> stream = StreamOf(WriteTiff(image));
  CComPtr<IWICImagingFactory> factory = MakeFactory();
  CComPtr<IWICBitmapDecoder> decoder;
  ASSERT_EQ(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder), S_OK);
  UINT count = 0;
  EXPECT_EQ(decoder->GetFrameCount(&count), S_OK);
  EXPECT_EQ(count, 3u);
  CComPtr<IWICBitmapFrameDecode> last;
  ASSERT_EQ(decoder->GetFrame(2, &last), S_OK);
  BYTE pixels[2] = {};
  EXPECT_EQ(last->CopyPixels(nullptr, 2, 2, pixels), S_OK);
  EXPECT_EQ(pixels[1], 2);
}


Bytes Le16(std::initializer_list<std::uint16_t> values) {
  Bytes bytes;
  for (std::uint16_t v : values) bytes.insert(bytes.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
  return bytes;
}

Bytes Floats(std::initializer_list<float> values) {
  Bytes bytes;
  for (float v : values) {
    std::uint8_t raw[4];
    std::memcpy(raw, &v, 4);
    bytes.insert(bytes.end(), raw, raw + 4);
  }
  return bytes;
}

TEST(WicFormats, JpegXr) {
  const GUID wmp = GUID_ContainerFormatWmp;
  auto repeat = [](const Bytes& pixel, int count) {
    Bytes rows;
    for (int i = 0; i < count; ++i) rows.insert(rows.end(), pixel.begin(), pixel.end());
    return rows;
  };
  std::vector<FormatCase> cases = {
      {"24bppRGB", [&] { return JpegXrFromTiff(Tiff(4, 2, 8, 3, PHOTOMETRIC_RGB, repeat({10, 20, 30}, 8)), 9); },
       wmp, GUID_WICPixelFormat24bppRGB, 4, 2, 96, 96, {}, {10, 20, 30, 10, 20, 30}},
      {"24bppBGR", [&] { return JpegXrFromTiff(Tiff(4, 2, 8, 3, PHOTOMETRIC_RGB, repeat({10, 20, 30}, 8)), 0); },
       wmp, GUID_WICPixelFormat24bppBGR, 4, 2, 96, 96, {}, {30, 20, 10, 30, 20, 10}},
      {"8bppGray", [&] { return JpegXrFromTiff(Tiff(4, 2, 8, 1, PHOTOMETRIC_MINISBLACK, repeat({77}, 8)), 2); },
       wmp, GUID_WICPixelFormat8bppGray, 4, 2, 96, 96, {}, {77, 77}},
      {"16bppGray", [&] {
         return JpegXrFromTiff(Tiff(4, 2, 16, 1, PHOTOMETRIC_MINISBLACK, repeat(Le16({0x1234}), 8)), 3);
       },
       wmp, GUID_WICPixelFormat16bppGray, 4, 2, 96, 96, {}, Le16({0x1234, 0x1234})},
      {"48bppRGB", [&] {
         return JpegXrFromTiff(Tiff(4, 2, 16, 3, PHOTOMETRIC_RGB, repeat(Le16({0x0100, 0x2000, 0x3000}), 8)), 10);
       },
       wmp, GUID_WICPixelFormat48bppRGB, 4, 2, 96, 96, {}, Le16({0x0100, 0x2000, 0x3000})},
      {"32bppGrayFloat", [&] {
         TiffImage image = Tiff(4, 2, 32, 1, PHOTOMETRIC_MINISBLACK, repeat(Floats({0.5f}), 8));
         image.sampleFormat = SAMPLEFORMAT_IEEEFP;
         return JpegXrFromTiff(image, 8);
       },
       wmp, GUID_WICPixelFormat32bppGrayFloat, 4, 2, 96, 96, {}, Floats({0.5f})},
      {"128bppRGBAFloat", [&] {
         TiffImage image = Tiff(4, 2, 32, 4, PHOTOMETRIC_RGB, repeat(Floats({0.5f, 0.0f, 1.0f, 1.0f}), 8));
         image.sampleFormat = SAMPLEFORMAT_IEEEFP;
         image.extraSample = EXTRASAMPLE_UNASSALPHA;
         return JpegXrFromTiff(image, 28);
       },
       wmp, GUID_WICPixelFormat128bppRGBAFloat, 4, 2, 96, 96, {}, Floats({0.5f, 0.0f, 1.0f, 1.0f})},
      {"BlackWhite", [&] { return JpegXrFromTiff(Tiff(8, 2, 1, 1, PHOTOMETRIC_MINISBLACK, {0xB1, 0x0F}), 1); },
       wmp, GUID_WICPixelFormatBlackWhite, 8, 2, 96, 96, {}, {0xB1, 0x0F}},
      {"16bppGrayHalf", [&] {
         TiffImage image = Tiff(4, 2, 16, 1, PHOTOMETRIC_MINISBLACK, repeat(Le16({0x3800}), 8));  // 0.5
         image.sampleFormat = SAMPLEFORMAT_IEEEFP;
         return JpegXrFromTiff(image, 5);
       },
       wmp, GUID_WICPixelFormat16bppGrayHalf, 4, 2, 96, 96, {}, Le16({0x3800, 0x3800})},
      {"48bppRGBFixedPoint", [&] {
         TiffImage image = Tiff(4, 2, 16, 3, PHOTOMETRIC_RGB, repeat(Le16({0x1000, 0x0800, 0x2000}), 8));
         image.sampleFormat = SAMPLEFORMAT_INT;
         return JpegXrFromTiff(image, 11);
       },
       wmp, GUID_WICPixelFormat48bppRGBFixedPoint, 4, 2, 96, 96, {}, Le16({0x1000, 0x0800, 0x2000})},
      {"32bppBGRA", [&] {
         TiffImage image = Tiff(4, 2, 8, 4, PHOTOMETRIC_RGB, repeat({10, 20, 30, 40}, 8));
         image.extraSample = EXTRASAMPLE_UNASSALPHA;
         return JpegXrFromTiff(image, 22);
       },
       wmp, GUID_WICPixelFormat32bppBGRA, 4, 2, 96, 96, {}, {30, 20, 10, 40}},
      {"32bppBGRA, alpha interleaved", [&] {
         TiffImage image = Tiff(4, 2, 8, 4, PHOTOMETRIC_RGB, repeat({10, 20, 30, 40}, 8));
         image.extraSample = EXTRASAMPLE_UNASSALPHA;
         return JpegXrFromTiff(image, 22, "-a 3");
       },
       wmp, GUID_WICPixelFormat32bppBGRA, 4, 2, 96, 96, {}, {30, 20, 10, 40}},
  };
  CheckRows(cases);
}

// The child processes of this process, by their ids.
std::vector<int> ChildProcesses() {
  std::vector<int> children;
  const std::string self = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...; the name may hold blanks and parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == self) children.push_back(std::stoi(name));
  }
  return children;
}

// The container's resolution is a float per axis: one that is not a positive
// finite number reads as 96 dpi on both axes, as a missing one does.
TEST(WicFormats, JpegXrUnusableResolutionReadsAs96) {
  const Bytes file = JpegXrFromTiff(Tiff(4, 2, 8, 1, PHOTOMETRIC_MINISBLACK, Bytes(8, 77)), 2);
  // The width-resolution entry: tag 0xBC82, type FLOAT, count 1, the value in the entry.
  const Bytes entry = {0x82, 0xBC, 0x0B, 0x00, 0x01, 0x00, 0x00, 0x00};
  const auto at = std::search(file.begin(), file.end(), entry.begin(), entry.end());
  ASSERT_NE(at, file.end()) << "no width resolution in the encoder's file";
  const size_t value = static_cast<size_t>(at - file.begin()) + entry.size();
  for (float dpi : {0.0f, -300.0f, std::nanf(""), INFINITY}) {
    SCOPED_TRACE(dpi);
    Bytes patched = file;
    std::memcpy(&patched[value], &dpi, sizeof dpi);
    const Decoded got = DecodeBytes(patched);
    ASSERT_EQ(got.hr, S_OK) << "failed in " << got.step;
    EXPECT_EQ(got.dpiX, 96.0);
    EXPECT_EQ(got.dpiY, 96.0);
  }
}

// The library decodes a stream once; a second frame object of the same
// decoder still gets the pixels. One child process serves the image from its
// header to its last decode, and goes with the decoder; a file the library
// cannot read leaves no child behind.
TEST(WicFormats, JpegXrFrameTakenTwiceByOneChild) {
  TiffImage image;
  image.width = 3;
  image.height = 2;
  image.rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  const Bytes jxr = JpegXrFromTiff(image, 9);
  CComPtr<IWICImagingFactory> factory = MakeFactory();
  const std::vector<int> before = ChildProcesses();
  {
    CComPtr<IWICBitmapDecoder> decoder;
    ASSERT_EQ(factory->CreateDecoderFromStream(StreamOf(jxr), nullptr, WICDecodeMetadataCacheOnDemand, &decoder), S_OK);
    const std::vector<int> serving = ChildProcesses();
    ASSERT_EQ(serving.size(), before.size() + 1);
    for (int round = 0; round < 2; ++round) {
      CComPtr<IWICBitmapFrameDecode> frame;
      ASSERT_EQ(decoder->GetFrame(0, &frame), S_OK);
      Bytes pixels(18);
      ASSERT_EQ(frame->CopyPixels(nullptr, 9, 18, pixels.data()), S_OK);
      EXPECT_EQ(pixels, image.rows) << "round " << round;
      EXPECT_EQ(ChildProcesses(), serving) << "round " << round;
    }
  }
  EXPECT_EQ(ChildProcesses(), before);
  Bytes corrupt = jxr;
  for (size_t i = 8; i < corrupt.size(); ++i) corrupt[i] ^= 0x5A;
  CComPtr<IWICBitmapDecoder> decoder;
  EXPECT_NE(factory->CreateDecoderFromStream(StreamOf(corrupt), nullptr, WICDecodeMetadataCacheOnDemand, &decoder),
            S_OK);
  EXPECT_EQ(ChildProcesses(), before);
}

}  // namespace
