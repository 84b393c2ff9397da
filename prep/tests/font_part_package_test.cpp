// A font part made by the font resource through the cache, written into a
// package by the pipeline's package writer: stored obfuscated with the GUID of
// its name, restored to the bytes written, and drawn by mutool. The face is
// cut out of a collection, the case whose layout the filter makes itself.
#include <gtest/gtest.h>

#include <windows.h>
#include <standin/gdi.h>

#include <cstdio>
#include <string>

#include <fw/resource_part_cache.h>
#include <pipeline/package.h>
#include <pipeline/parts.h>

#include <testsupport/package_test_util.h>
#include "font_resource.h"
#include "support/font_builder.h"

namespace {

using namespace testsupport;

template <class Interface>
CComPtr<Interface> As(IUnknown* part) {
  CComPtr<Interface> typed;
  part->QueryInterface(InterfaceId<Interface>::value, reinterpret_cast<void**>(&typed));
  return typed;
}

// Dark pixels of a binary greyscale PGM ("P5").
int DarkPixels(const std::string& pgm) {
  int width = 0, height = 0, maxValue = 0, consumed = 0;
  if (std::sscanf(pgm.c_str(), "P5 %d %d %d%n", &width, &height, &maxValue, &consumed) != 3) return -1;
  const size_t start = static_cast<size_t>(consumed) + 1;
  if (pgm.size() < start + static_cast<size_t>(width) * height) return -1;
  int dark = 0;
  for (size_t i = start; i < start + static_cast<size_t>(width) * height; ++i) {
    if (static_cast<unsigned char>(pgm[i]) < 128) ++dark;
  }
  return dark;
}

TEST(FontPartPackage, ObfuscatedInThePackageAndDrawnByMutool) {
  if (!HaveTool("mutool")) GTEST_SKIP() << "mutool is not installed";
  TempDir dir;
  const std::string collection =
      preptest::Collection({preptest::ReadFile("/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf"),
                            preptest::ReadFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")});
  const std::string ttc = (dir / "pair.ttc").string();
  std::ofstream(ttc, std::ios::binary) << collection;
  const char* files[] = {ttc.c_str()};
  ASSERT_TRUE(StandinGdiUseFontFiles(files, 1));

  std::shared_ptr<pipeline::PackageWriter> writer;
  std::string error;
  ASSERT_EQ(pipeline::PackageWriter::Create({}, &writer, &error), S_OK) << error;
  CComPtr<IXpsDocumentConsumer> consumer = writer->Consumer();

  prep::FontRequest request;
  request.faceName = u"DejaVu Sans";
  request.pointSize = 48;
  request.text = u"Hello";
  CFontResource font(request);
  ASSERT_FALSE(font.FontData().empty());
  BSTR partName = nullptr;
  CResourcePartCache cache;
  ASSERT_EQ(font.GetPartName(cache, &partName), S_OK);
  const std::u16string fontUri(partName);
  SysFreeString(partName);
  const std::string fontUri8(fontUri.begin(), fontUri.end());

  // Every part name comes from the same identifier, so the page can name it.
  const std::string markup =
      "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"400\" Height=\"200\" xml:lang=\"en\">"
      "<Glyphs FontUri=\"" + fontUri8 + "\" FontRenderingEmSize=\"64\" OriginX=\"20\" OriginY=\"120\" "
      "Fill=\"#000000\" UnicodeString=\"Hello\"/></FixedPage>";
  CComPtr<IUnknown> page = pipeline::MakePart(pipeline::PartKind::FixedPage, u"/Documents/1/Pages/1.fpage", markup);
  CComPtr<IUnknown> sequence = pipeline::MakePart(pipeline::PartKind::FixedDocumentSequence, u"/FixedDocumentSequence.fdseq");
  CComPtr<IUnknown> document = pipeline::MakePart(pipeline::PartKind::FixedDocument, u"/Documents/1/FixedDocument.fdoc");
  // The cache writes the part under the resource's own part name.
  ASSERT_EQ(cache.AddFontPart(consumer, As<IFixedPage>(page), &font), S_OK);
  ASSERT_EQ(consumer->SendFixedDocumentSequence(As<IFixedDocumentSequence>(sequence)), S_OK);
  ASSERT_EQ(consumer->SendFixedDocument(As<IFixedDocument>(document)), S_OK);
  ASSERT_EQ(consumer->SendFixedPage(As<IFixedPage>(page)), S_OK);
  ASSERT_EQ(consumer->CloseSender(), S_OK);
  ASSERT_EQ(writer->Commit(dir / "out.xps", &error), S_OK) << error;
  cache.Clear();
  StandinGdiUseFontFiles(nullptr, 0);

  std::string stored;
  ASSERT_EQ(pipeline::ReadPackagePart(dir / "out.xps", fontUri8, &stored, &error), S_OK) << error;
  const std::string written(font.FontData().begin(), font.FontData().end());
  ASSERT_EQ(stored.size(), written.size());
  EXPECT_NE(stored.substr(0, 32), written.substr(0, 32));
  EXPECT_EQ(stored.substr(32), written.substr(32));
  ASSERT_EQ(pipeline::ObfuscateFont(fontUri, stored), S_OK);
  EXPECT_EQ(stored, written);

  const int status = QuietExitStatus("mutool draw -r 72 -c gray -o " + Quote(dir / "page.pgm") + " " +
                                     Quote(dir / "out.xps") + " 2>" + Quote(dir / "errors.txt"));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(dir / "errors.txt"), "");
  EXPECT_GT(DarkPixels(ReadFile(dir / "page.pgm")), 500);  // "Hello" at 64 units is well over that
  if (HaveTool("xpstopng")) {
    EXPECT_EQ(QuietExitStatus("xpstopng " + Quote(dir / "out.xps") + " " + Quote(dir / "xpstopng")), 0);
  }
}

}  // namespace
