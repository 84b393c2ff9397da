// The image callback over a test decoder registered with the imaging
// component: the record for every accepted pixel format, the header's
// numbers, the profile, and every failure.
#include <gtest/gtest.h>
#include <objbase.h>
#include <pipeline/testing.h>
#include <standin/runtime.h>

#include <cstring>
#include <string>
#include <vector>

#include "raster_record.h"
#include "resource_callbacks.h"
#include "support/converter_memory.h"
#include <testsupport/fake_parts.h>
#include <testsupport/test_decoder.h>
#include "support/png_bytes.h"
#include <testsupport/trace_capture.h>

using namespace testsupport;

namespace {

using pipeline::MakePart;
using pipeline::PartKind;
using Bytes = std::vector<BYTE>;

// Every format the record accepts, with its size as the format's name gives
// it, the channels C and the colour type of the record.
struct FormatRow {
  const GUID* format;
  // Size in bits of one pixel; BitsOf hands it to the test decoder, and the tests use it to lay
  // out packed source rows.
  UINT bits;
  // Channels the record stores per pixel, one byte each. Indexed formats get 4 because the palette
  // is expanded with its alpha.
  BYTE channels;
  // Value the record is expected to carry at offset 17 for this format.
  BYTE colourType;
};
// The size, 65 rows, is pinned by the static_assert below. A format added to the record must be
// added here too, or the assert and EveryFormatGivesItsChannelsAndColourType fail.
const FormatRow kFormatRows[] = {
    {&GUID_WICPixelFormat1bppIndexed, 1, 4, 9},           {&GUID_WICPixelFormat2bppIndexed, 2, 4, 9},
    {&GUID_WICPixelFormat4bppIndexed, 4, 4, 9},           {&GUID_WICPixelFormat8bppIndexed, 8, 4, 9},
    {&GUID_WICPixelFormatBlackWhite, 1, 1, 0},            {&GUID_WICPixelFormat2bppGray, 2, 1, 0},
    {&GUID_WICPixelFormat4bppGray, 4, 1, 0},              {&GUID_WICPixelFormat8bppGray, 8, 1, 0},
    {&GUID_WICPixelFormat16bppBGR555, 16, 3, 1},          {&GUID_WICPixelFormat16bppBGR565, 16, 3, 1},
    {&GUID_WICPixelFormat16bppGray, 16, 1, 0},            {&GUID_WICPixelFormat24bppBGR, 24, 3, 1},
    {&GUID_WICPixelFormat24bppRGB, 24, 3, 1},             {&GUID_WICPixelFormat32bppBGR, 32, 3, 1},
    {&GUID_WICPixelFormat32bppBGRA, 32, 4, 9},            {&GUID_WICPixelFormat32bppPBGRA, 32, 4, 9},
    {&GUID_WICPixelFormat32bppGrayFloat, 32, 1, 0},       {&GUID_WICPixelFormat48bppRGBFixedPoint, 48, 3, 1},
    {&GUID_WICPixelFormat16bppGrayFixedPoint, 16, 1, 0},  {&GUID_WICPixelFormat32bppBGR101010, 32, 3, 1},
    {&GUID_WICPixelFormat48bppRGB, 48, 3, 1},             {&GUID_WICPixelFormat64bppRGBA, 64, 4, 9},
    {&GUID_WICPixelFormat64bppPRGBA, 64, 4, 9},           {&GUID_WICPixelFormat96bppRGBFixedPoint, 96, 3, 1},
    {&GUID_WICPixelFormat128bppRGBAFloat, 128, 4, 9},     {&GUID_WICPixelFormat128bppPRGBAFloat, 128, 4, 9},
    {&GUID_WICPixelFormat128bppRGBFloat, 128, 3, 1},      {&GUID_WICPixelFormat32bppCMYK, 32, 4, 2},
    {&GUID_WICPixelFormat64bppRGBAFixedPoint, 64, 4, 9},  {&GUID_WICPixelFormat64bppRGBFixedPoint, 64, 3, 1},
    {&GUID_WICPixelFormat128bppRGBAFixedPoint, 128, 4, 9}, {&GUID_WICPixelFormat128bppRGBFixedPoint, 128, 3, 1},
    {&GUID_WICPixelFormat64bppRGBAHalf, 64, 4, 9},        {&GUID_WICPixelFormat64bppRGBHalf, 64, 3, 1},
    {&GUID_WICPixelFormat48bppRGBHalf, 48, 3, 1},         {&GUID_WICPixelFormat32bppRGBE, 32, 3, 1},
    {&GUID_WICPixelFormat16bppGrayHalf, 16, 1, 0},        {&GUID_WICPixelFormat32bppGrayFixedPoint, 32, 1, 0},
    {&GUID_WICPixelFormat64bppCMYK, 64, 4, 2},            {&GUID_WICPixelFormat24bpp3Channels, 24, 3, 5},
    {&GUID_WICPixelFormat32bpp4Channels, 32, 4, 5},       {&GUID_WICPixelFormat40bpp5Channels, 40, 5, 5},
    {&GUID_WICPixelFormat48bpp6Channels, 48, 6, 5},       {&GUID_WICPixelFormat56bpp7Channels, 56, 7, 5},
    {&GUID_WICPixelFormat64bpp8Channels, 64, 8, 5},       {&GUID_WICPixelFormat48bpp3Channels, 48, 3, 5},
    {&GUID_WICPixelFormat64bpp4Channels, 64, 4, 5},       {&GUID_WICPixelFormat80bpp5Channels, 80, 5, 5},
    {&GUID_WICPixelFormat96bpp6Channels, 96, 6, 5},       {&GUID_WICPixelFormat112bpp7Channels, 112, 7, 5},
    {&GUID_WICPixelFormat128bpp8Channels, 128, 8, 5},     {&GUID_WICPixelFormat40bppCMYKAlpha, 40, 5, 10},
    {&GUID_WICPixelFormat80bppCMYKAlpha, 80, 5, 10},      {&GUID_WICPixelFormat32bpp3ChannelsAlpha, 32, 4, 13},
    {&GUID_WICPixelFormat40bpp4ChannelsAlpha, 40, 5, 13}, {&GUID_WICPixelFormat48bpp5ChannelsAlpha, 48, 6, 13},
    {&GUID_WICPixelFormat56bpp6ChannelsAlpha, 56, 7, 13}, {&GUID_WICPixelFormat64bpp7ChannelsAlpha, 64, 8, 13},
    {&GUID_WICPixelFormat72bpp8ChannelsAlpha, 72, 9, 13}, {&GUID_WICPixelFormat64bpp3ChannelsAlpha, 64, 4, 13},
    {&GUID_WICPixelFormat80bpp4ChannelsAlpha, 80, 5, 13}, {&GUID_WICPixelFormat96bpp5ChannelsAlpha, 96, 6, 13},
    {&GUID_WICPixelFormat112bpp6ChannelsAlpha, 112, 7, 13}, {&GUID_WICPixelFormat128bpp7ChannelsAlpha, 128, 8, 13},
    {&GUID_WICPixelFormat144bpp8ChannelsAlpha, 144, 9, 13},
};
static_assert(sizeof(kFormatRows) / sizeof(kFormatRows[0]) == 65, "every accepted format");

// Gives the test decoder the bit depth of a format by a linear search of kFormatRows.
UINT BitsOf(const GUID& format) {
  for (const FormatRow& row : kFormatRows) {
    if (IsEqualGUID(*row.format, format)) return row.bits;
  }
  return 32;  // formats the record refuses: any size will do
}

// Reads a little-endian 16-bit value. The record stores width, height and resolution this way.
unsigned Le16(const BYTE* p) { return p[0] | (p[1] << 8); }
// Reads a big-endian 32-bit value. The record stores the profile's offset and length this way.
unsigned long Be32(const BYTE* p) { return (static_cast<unsigned long>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

class ImageCallbackTest : public pipeline::PipelineTest {
 protected:
  // Sleeps are made instant so that waits for a part still being written cost no time. The count
  // of live imaging objects is taken here so TearDown can detect leaks. The font part reuses the
  // test image signature, so Failures can show it is refused because it is not an image part, not
  // because of its content.
  void SetUp() override {
    PipelineTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    StandinSetInstantSleep(true);
    StandinResetSleepCounts();
    wicLiveAtStart_ = StandinWicLiveObjects();
    page_ = MakePart(PartKind::FixedPage, u"/Documents/1/Pages/1.fpage");
    ASSERT_EQ(AttachPart(page_, MakePart(PartKind::Image, u"/Resources/Test.img", kTestImageSignature)), S_OK);
    ASSERT_EQ(AttachPart(page_, MakePart(PartKind::Font, u"/Resources/Font.odttf", kTestImageSignature)), S_OK);
  }
  void TearDown() override {
    // Every injected failure is cleared (a count of 0) before the live-object check. Otherwise a
    // failure set in one test could leak into the next.
    StandinWicFailCalls(StandinWicCall::CreateDecoderFromStream, 0, 0, S_OK);
    StandinWicFailCalls(StandinWicCall::CreateColorContext, 0, 0, S_OK);
    StandinWicFailCalls(StandinWicCall::CreatePalette, 0, 0, S_OK);
    StandinWicFailCalls(StandinWicCall::CreateBitmapFromSource, 0, 0, S_OK);
    StandinWicFailCalls(StandinWicCall::BitmapCopyPixels, 0, 0, S_OK);
    StandinSetInstantSleep(false);
    // Any imaging object the callback failed to release shows up here as a difference from the
    // count taken in SetUp.
    EXPECT_EQ(StandinWicLiveObjects(), wicLiveAtStart_);
    // Every record the callback allocated must have been freed, either by Record or by the
    // callback on failure.
    EXPECT_TRUE(memory_.live.empty());
    page_.Release();
    CoUninitialize();
    PipelineTest::TearDown();
  }
  IFixedPage* Page() {
    CComPtr<IFixedPage> page;
    // page_ keeps the object alive, so the raw pointer returned stays valid after the local
    // CComPtr releases its reference.
    page_->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page));
    return page;
  }
  // The record for the URI; empty when the callback failed.
  Bytes Record(const char* uri = "/Resources/Test.img") {
    // Starts as a non-null value so a failing call can be seen to reset the out pointer to
    // nullptr.
    void* record = reinterpret_cast<void*>(1);
    const int result = XpsImageDataCallback(&ConverterMemory::Allocate, &ConverterMemory::Release, Page(), uri,
                                            nullptr, nullptr, &record);
    // The callback returns only 1 or 0. Any other value fails the EXPECT below, and the result is
    // treated as a failure.
    if (result != 1) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(record, nullptr);
      return {};
    }
    EXPECT_NE(record, nullptr);
    const BYTE* bytes = static_cast<const BYTE*>(record);
    // The size is taken from the last allocation request. This relies on the record being the
    // final thing the callback allocates.
    const size_t size = memory_.requests.back();
    Bytes copy(bytes, bytes + size);
    // Freed here so that TearDown's check of live allocations stays empty.
    memory_.Free(record);
    return copy;
  }

  TestImage image_;
  // Declared after image_ so image_ exists when the decoder is registered. The test decoder serves
  // image_ and sizes it with BitsOf.
  TestDecoderRegistration registration_{&image_, &BitsOf};
  CComPtr<IUnknown> page_;
  ConverterMemory memory_;

 private:
  // Count of live imaging objects at SetUp, compared again in TearDown.
  long long wicLiveAtStart_ = 0;
};

TEST_F(ImageCallbackTest, EveryFormatGivesItsChannelsAndColourType) {
  // Each format gets a fresh 3 x 2 image, filled with the same byte pattern and the same
  // four-entry palette.
  for (const FormatRow& row : kFormatRows) {
    image_ = TestImage{};
    image_.format = *row.format;
    image_.width = 3;
    image_.height = 2;
    // Packed bytes per row. For example, 1 bit gives (3 + 7) / 8 = 1 and 144 bits gives (432 + 7)
    // / 8 = 54.
    const UINT rowBytes = (3 * row.bits + 7) / 8;
    for (UINT i = 0; i < rowBytes * 2; ++i) image_.pixels.push_back(static_cast<BYTE>(i * 37 + 11));
    image_.palette = {0xFF000000u, 0xFFFFFFFFu, 0x80102030u, 0x00405060u};
    const Bytes record = Record();
    // 512 header bytes plus 6 pixels at one byte per channel. For example, 3 channels give 530.
    ASSERT_EQ(record.size(), 512u + row.channels * 6u) << row.bits << " bits, colour type " << int(row.colourType);
    EXPECT_EQ(record[16], row.channels);
    EXPECT_EQ(record[17], row.colourType);

    // The rows reach the record as the conversion gives them.
    CImageRasterRecord expected;
    // The expected rows come from the record class itself, planned at 96 dpi. This checks the
    // callback's wiring of frame to record, not the pixel arithmetic.
    ASSERT_EQ(expected.Plan(*FindRasterFormat(*row.format), 3, 2, 0, 96, 96), S_OK);
    expected.SetPalette(image_.palette.data(), 4);
    Bytes pixels(expected.PixelBytes());
    for (UINT y = 0; y < 2; ++y) {
      // The converter may want a source row longer than the packed row. The tail is zero-filled
      // and only rowBytes are copied in.
      Bytes source(expected.SourceRowBytes(), 0);
      std::memcpy(source.data(), image_.pixels.data() + y * rowBytes, rowBytes);
      // Output row y starts at y * channels * 3, because each row is 3 pixels of one byte per
      // channel.
      expected.ConvertRow(source.data(), pixels.data() + y * row.channels * 3);
    }
    EXPECT_EQ(Bytes(record.begin() + 512, record.end()), pixels) << row.bits << " bits";
  }
}

// The defaults of TestImage give height 1 here, as the 518-byte size and the height check at
// offset 10 show.
TEST_F(ImageCallbackTest, PartNumbers) {
  image_.format = GUID_WICPixelFormat24bppBGR;
  image_.width = 2;
  image_.pixels = {1, 2, 3, 4, 5, 6};
  Bytes record = Record();
  // 512 + 2 pixels x 3 channels = 518.
  ASSERT_EQ(record.size(), 518u);
  EXPECT_EQ(std::string(record.begin(), record.begin() + 4), "TITN");
  EXPECT_EQ(record[16], 3);
  EXPECT_EQ(record[17], 1);
  // The BGR input comes out in RGB order: 1,2,3 becomes 3,2,1.
  EXPECT_EQ(Bytes(record.begin() + 512, record.end()), (Bytes{3, 2, 1, 6, 5, 4}));
  EXPECT_EQ(Le16(&record[8]), 2u);
  EXPECT_EQ(Le16(&record[10]), 1u);

  // A zero X resolution makes both resolutions 96 (0x60), even though Y is 300, and the second
  // field stays zero.
  image_.dpiX = 0;
  image_.dpiY = 300;
  record = Record();
  EXPECT_EQ(Bytes(record.begin() + 12, record.begin() + 16), (Bytes{0x60, 0, 0x60, 0}));
  EXPECT_EQ(Bytes(record.begin() + 32, record.begin() + 36), (Bytes{0, 0, 0, 0}));
  // 300.5 dpi is split: the whole part 300 goes at offset 12 and 32768, half of 65536, goes at
  // offset 32.
  image_.dpiX = 300.5;
  image_.dpiY = 300.5;
  record = Record();
  EXPECT_EQ(Le16(&record[12]), 300u);
  EXPECT_EQ(Le16(&record[32]), 32768u);

  // A 1000-byte profile on a 10 x 10 RGB image.
  image_ = TestImage{};
  image_.width = 10;
  image_.height = 10;
  image_.pixels.assign(300, 7);
  for (int i = 0; i < 1000; ++i) image_.profile.push_back(static_cast<BYTE>(i));
  record = Record();
  // 512 header + 300 pixel bytes = 812, then the 1000-byte profile, for 1812 in all.
  ASSERT_EQ(record.size(), 1812u);
  EXPECT_EQ(record[23], 2);
  // The profile's offset and length are big-endian. The profile sits right after the pixels, at
  // 812.
  EXPECT_EQ(Be32(&record[24]), 812u);
  EXPECT_EQ(Be32(&record[28]), 1000u);
  EXPECT_EQ(Bytes(record.begin() + 812, record.end()), image_.profile);

  image_ = TestImage{};
  image_.format = GUID_WICPixelFormat32bppPBGRA;
  image_.width = 2;
  // Two premultiplied BGRA pixels. The first has zero alpha; the second is blue 64 at alpha 128.
  image_.pixels = {9, 9, 9, 0, 64, 0, 0, 128};
  record = Record();
  // Zero alpha comes out as white with alpha 0. Blue 64 at alpha 128 is unpremultiplied to 64 x
  // 255 / 128 = 127.5, kept as 127, and moved to RGBA order.
  EXPECT_EQ(Bytes(record.begin() + 512, record.end()), (Bytes{255, 255, 255, 0, 0, 0, 127, 128}));

  image_.format = GUID_WICPixelFormat128bppRGBAFloat;
  image_.width = 1;
  const float floats[] = {0.5f, 0.0f, 1.0f, 1.0f};
  image_.pixels.assign(reinterpret_cast<const BYTE*>(floats), reinterpret_cast<const BYTE*>(floats) + 16);
  record = Record();
  // The float 0.5 becomes 179, not 128, so the float conversion is not a plain linear scaling to
  // 0..255. Values of 1.0 give 255.
  EXPECT_EQ(Bytes(record.begin() + 512, record.end()), (Bytes{179, 0, 255, 255}));

  image_.format = GUID_WICPixelFormat16bppBGR565;
  image_.pixels = {0xFF, 0xFF};
  record = Record();
  // A 565 pixel with every bit set widens to 255 in each of the three channels.
  EXPECT_EQ(Bytes(record.begin() + 512, record.end()), (Bytes{255, 255, 255}));

  // An index beyond a 16-colour palette repeats the previous colour.
  image_.format = GUID_WICPixelFormat8bppIndexed;
  image_.width = 2;
  image_.pixels = {3, 16};
  image_.palette.assign(16, 0);
  image_.palette[3] = 0xFF112233u;
  record = Record();
  // The palette entry 0xFF112233 is stored as R, G, B, A bytes 0x11, 0x22, 0x33, 0xFF.
  EXPECT_EQ(Bytes(record.begin() + 512, record.end()), (Bytes{0x11, 0x22, 0x33, 0xFF, 0x11, 0x22, 0x33, 0xFF}));
}

// An image part still being written is waited for and then decoded once; a
// whole one that cannot be decoded fails at the first try.
TEST_F(ImageCallbackTest, DecodedOnceThePartIsWhole) {
  CComPtr<IUnknown> writing;
  // writingReads = 3 makes the part report that it is still being written for its first three
  // reads.
  writing.Attach(static_cast<IPartImage*>(
      new FakeImagePart(u"/Resources/Late.img", {.content = kTestImageSignature, .writingReads = 3})));
  ASSERT_EQ(AttachPart(page_, writing), S_OK);
  // Decoder creations are counted from here so the checks below see only this test's calls.
  const long long decoders = StandinWicCallCount(StandinWicCall::CreateDecoderFromStream);
  EXPECT_FALSE(Record("/Resources/Late.img").empty());
  // One sleep per read that found the part still being written.
  EXPECT_EQ(StandinGetSleepCounts().calls, 3);
  EXPECT_EQ(StandinWicCallCount(StandinWicCall::CreateDecoderFromStream), decoders + 1);

  StandinResetSleepCounts();
  // Only the next decoder creation fails. The whole Test.img part must fail at once, with no
  // waiting.
  StandinWicFailCalls(StandinWicCall::CreateDecoderFromStream, 0, 1, WINCODEC_ERR_BADHEADER);
  EXPECT_TRUE(Record().empty());
  EXPECT_EQ(StandinGetSleepCounts().calls, 0);
  EXPECT_EQ(StandinWicCallCount(StandinWicCall::CreateDecoderFromStream), decoders + 2);
  EXPECT_TRUE(memory_.requests.size() == 1);  // only the first call got as far
}

// A part that delivers fewer bytes than its size is broken, whatever the
// decoder made of what came: a PNG cut inside its last chunk, and an image
// whose decoder stops before the bytes that are missing.
TEST_F(ImageCallbackTest, APartThatEndsBeforeItsSizeIsNotHandedOver) {
  // A 2 x 2, 8-bit PNG built by png_bytes. Its image data is 14 zero bytes.
  const std::string png = png_bytes::Png(2, 2, 8, 2, std::string(14, '\0'));
  // The test image signature followed by 1000 bytes the test decoder never reads. A cut inside
  // this tail is invisible to the decoder.
  const std::string padded = std::string(kTestImageSignature) + std::string(1000, 'x');
  struct Row {
    const char* name;
    std::string content;
    // Byte count after which the short part stops delivering. The whole copy is given ~0 so that
    // it never stops early.
    size_t endsAt;
  } const rows[] = {
      {"a PNG cut in its last chunk", png, png.size() - 6},
      {"the test image without its tail", padded, padded.size() - 10},
  };
  image_.width = 1;
  image_.height = 1;
  image_.pixels = {1};
  for (const Row& row : rows) {
    // Each content is attached twice, whole and cut short. The second pass of the outer loop
    // attaches parts with the same names again.
    for (const bool whole : {true, false}) {
      const std::u16string name = whole ? u"/Resources/Whole.img" : u"/Resources/Short.img";
      CComPtr<IUnknown> part;
      part.Attach(static_cast<IPartImage*>(
          new FakeImagePart(name, {.content = row.content, .endsAt = whole ? ~size_t{0} : row.endsAt})));
      ASSERT_EQ(AttachPart(page_, part), S_OK);
    }
    EXPECT_FALSE(Record("/Resources/Whole.img").empty()) << row.name;
    TraceCapture trace;
    // The trace is captured only around the short part, so exactly one message is expected.
    EXPECT_TRUE(Record("/Resources/Short.img").empty()) << row.name;
    EXPECT_EQ(trace.Texts(), (std::vector<std::u16string>{u"253 the image \"/Resources/Short.img\" could not be given "
                                                          u"to the converter: its data ends before its size says"}))
        << row.name;
  }
}

// A PNG of a few dozen bytes that declares 65535 x 65000 pixels is refused
// from its header: no row is decoded and the converter is asked for no memory.
TEST_F(ImageCallbackTest, AnImageBombIsRefusedBeforeAnythingIsAllocated) {
  // 1-bit grey, 65535 x 65000; the image data is a few bytes of a stream
  // that would inflate to half a gigabyte.
  std::string png = png_bytes::Png(65535, 65000, 1, 0, std::string(1, '\0'));
  ASSERT_EQ(AttachPart(page_, MakePart(PartKind::Image, u"/Resources/Bomb.png", png)), S_OK);
  TraceCapture trace;
  // Counted so the check below proves that no pixels were copied for the refused image.
  const long long copies = StandinWicCallCount(StandinWicCall::BitmapCopyPixels);
  EXPECT_TRUE(Record("/Resources/Bomb.png").empty());
  // No allocation request shows that the refusal comes before the record is allocated.
  EXPECT_TRUE(memory_.requests.empty());
  EXPECT_EQ(StandinWicCallCount(StandinWicCall::BitmapCopyPixels), copies);
  EXPECT_EQ(trace.Texts(), (std::vector<std::u16string>{u"253 the image \"/Resources/Bomb.png\" could not be given to "
                                                        u"the converter: it has more than 2^28 pixels"}));
}

// The frame of a decoder outside the imaging component is copied whole when
// its bitmap is made: an image the record refuses is refused from the frame's
// numbers first, so not a pixel of it is copied.
TEST_F(ImageCallbackTest, AnImageOverTheLimitIsNeverCopied) {
  struct Row {
    UINT width;
    UINT height;
    const GUID* format;
    const char16_t* reason;
  } const rows[] = {
      {16385, 16385, &GUID_WICPixelFormat8bppGray, u"it has more than 2^28 pixels"},
      {16384, 16384, &GUID_WICPixelFormat32bppBGRA, u"its raster record would be larger than 1 GiB"},
      {65536, 1, &GUID_WICPixelFormat8bppGray, u"it is wider or higher than 65535 pixels"},
  };
  for (const Row& row : rows) {
    image_ = TestImage{};
    image_.width = row.width;
    image_.height = row.height;
    image_.format = *row.format;
    TraceCapture trace;
    // Cleared per row so that each row's check sees only its own requests.
    memory_.requests.clear();
    EXPECT_TRUE(Record().empty()) << row.width;
    // The test decoder counts pixel copies, so 0 proves the frame was refused from its size alone.
    EXPECT_EQ(image_.pixelCopies, 0) << row.width;
    EXPECT_TRUE(memory_.requests.empty()) << row.width;
    EXPECT_EQ(trace.Texts(), (std::vector<std::u16string>{u"253 the image \"/Resources/Test.img\" could not be given "
                                                          u"to the converter: " + std::u16string(row.reason)}));
  }
}

TEST_F(ImageCallbackTest, Failures) {
  struct Row {
    const char* name;
    void (*arrange)(TestImage&);
    StandinWicCall call;
    // Number of successful calls let through before the injected failure. For example, 1 makes the
    // second row copy fail.
    int after;
    bool allocated;  // the record was allocated, then given back
  } const rows[] = {
      {"colour contexts cannot be read", [](TestImage& i) { i.failColorContexts = true; },
       StandinWicCall::GetFrame, 0, false},
      {"no frame", [](TestImage& i) { i.failFrame = true; }, StandinWicCall::GetFrame, 0, false},
      {"no resolution", [](TestImage& i) { i.failResolution = true; }, StandinWicCall::GetFrame, 0, false},
      {"unknown pixel format", [](TestImage& i) { i.format = GUID_WICPixelFormat32bppRGBA; }, StandinWicCall::GetFrame,
       0, false},
      {"wider than the header holds", [](TestImage& i) {
         i.format = GUID_WICPixelFormat8bppGray;
         i.width = 65536;
       }, StandinWicCall::GetFrame, 0, false},
      {"indexed without a palette", [](TestImage& i) {
         i.format = GUID_WICPixelFormat8bppIndexed;
         i.palette.clear();
       }, StandinWicCall::GetFrame, 0, false},
      {"no colour context", [](TestImage&) {}, StandinWicCall::CreateColorContext, 0, false},
      {"no bitmap", [](TestImage&) {}, StandinWicCall::CreateBitmapFromSource, 0, false},
      {"no palette object", [](TestImage& i) {
         i.format = GUID_WICPixelFormat8bppIndexed;
         i.palette = {0xFF000000u};
       }, StandinWicCall::CreatePalette, 0, false},
      {"second row cannot be copied", [](TestImage& i) { i.height = 3; }, StandinWicCall::BitmapCopyPixels, 1, true},
  };
  for (const Row& row : rows) {
    image_ = TestImage{};
    image_.pixels.assign(30, 1);
    row.arrange(image_);
    // Rows naming GetFrame inject nothing; their failure comes from arrange alone.
    if (row.call != StandinWicCall::GetFrame) StandinWicFailCalls(row.call, row.after, 1, E_FAIL);
    memory_.requests.clear();
    const int releases = memory_.releases;
    // Every row must fail. Only the row copy failure happens after the record was allocated, and
    // the record must then be released.
    EXPECT_TRUE(Record().empty()) << row.name;
    EXPECT_EQ(memory_.requests.size(), row.allocated ? 1u : 0u) << row.name;
    EXPECT_EQ(memory_.releases - releases, row.allocated ? 1 : 0) << row.name;
    // Cleared per row so that a failure cannot carry into the next row.
    StandinWicFailCalls(row.call, 0, 0, S_OK);
  }
  // Not an image part, or no part at all.
  EXPECT_TRUE(Record("/Resources/Font.odttf").empty());
  EXPECT_TRUE(Record("/Resources/Missing.png").empty());
  // Neither a non-image part nor a missing part makes the callback wait.
  EXPECT_EQ(StandinGetSleepCounts().calls, 0);

  void* record = reinterpret_cast<void*>(1);
  const char* uri = "/Resources/Test.img";
  // With no allocator the call fails and still resets the out pointer.
  EXPECT_EQ(XpsImageDataCallback(nullptr, &ConverterMemory::Release, Page(), uri, nullptr, nullptr, &record), 0);
  EXPECT_EQ(record, nullptr);
  // Each remaining call lacks one required argument: the release function, the page, the URI, or
  // the out pointer itself.
  EXPECT_EQ(XpsImageDataCallback(&ConverterMemory::Allocate, nullptr, Page(), uri, nullptr, nullptr, &record), 0);
  EXPECT_EQ(XpsImageDataCallback(&ConverterMemory::Allocate, &ConverterMemory::Release, nullptr, uri, nullptr, nullptr,
                                 &record),
            0);
  EXPECT_EQ(XpsImageDataCallback(&ConverterMemory::Allocate, &ConverterMemory::Release, Page(), nullptr, nullptr,
                                 nullptr, &record),
            0);
  EXPECT_EQ(XpsImageDataCallback(&ConverterMemory::Allocate, &ConverterMemory::Release, Page(), uri, nullptr, nullptr,
                                 nullptr),
            0);
  // The allocator refusing the record.
  image_ = TestImage{};
  image_.pixels = {1, 2, 3};
  // The allocator refuses, so the callback must fail even though the image itself is valid.
  memory_.refuse = true;
  EXPECT_TRUE(Record().empty());
}

}  // namespace
