// The preparation filter's page rewriter on page markup. The first byte
// takes the page scaler's option and alignment; the second chooses the
// decorations: a text watermark (plain or outline, opaque or see-through, so
// with markup behind the content too), an image watermark and a
// header/footer, each made as the preparation tests make them (DejaVu Sans,
// a small BMP) and prepared once for the process through a resource cache.
// A page it reports written must be well-formed, keep the source root's
// other attributes, and hold every element of the source's content in
// order, with nothing added but Canvases (the scaler's and the one that
// carries the page's resources) and the decorations' Canvases, Glyphs and
// Paths. A page with more than one FixedPage.Resources is refused, and so is
// one whose root Width or Height, read as the rewriter reads a number, lies
// outside the filters' range (under one unit, over 10 m, not a number).
#include <algorithm>
#include <fstream>

#include <msvcrt.h>

#include <pipeline/host.h>
#include <pipeline/parts.h>
#include <pipeline/profile.h>
#include <standin/gdi.h>

#include <fw/exception.h>
#include <fw/filter_base.h>
#include <fw/media_size.h>
#include <fw/resource_part_cache.h>
#include <fw/stream_adapters.h>

#include <testsupport/bmp.h>
#include "fuzz_support.h"
#include "header_footer.h"
#include "image_watermark.h"
#include "page_scaler.h"
#include "preparation_page_rewriter.h"
#include "preparation_settings.h"
#include "text_watermark.h"

using namespace testsupport;

using fuzz::Element;

namespace {

void PreOrder(const Element& element, std::vector<const Element*>& out) {
  for (const Element& child : element.children) {
    out.push_back(&child);
    PreOrder(child, out);
  }
}

// The decorations, made and prepared once: four text watermarks (outline
// or not, see-through or not), an image watermark and a header/footer.
struct Decorations {
  std::vector<std::unique_ptr<CPageDecoration>> text;
  std::unique_ptr<CPageDecoration> image;
  std::unique_ptr<CPageDecoration> headerFooter;
  CComPtr<IXpsDocumentConsumer> consumer;
  std::shared_ptr<pipeline::ConsumerRecord> record = std::make_shared<pipeline::ConsumerRecord>();
  CResourcePartCache cache;
  pipeline::ProfileSpooler spooler;  // the header/footer's printer, for its language strings

  Decorations() {
    pipeline::PrinterProfile profile = pipeline::DefaultPrinterProfile();
    profile.driverDirectory = fuzz::ExampleDriverDirectory();
    if (FAILED(spooler.Start(profile, pipeline::CreatePropertyBag()))) fuzz::Fail("the spooler refused the printer");
    static const char* fonts[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
    if (!StandinGdiUseFontFiles(fonts, 1)) fuzz::Fail("the decorations' font cannot be used");
    consumer = pipeline::CreateConsumer({"consumer", nullptr, record});
    for (LONG outline : {0, 1}) {
      for (LONG overlay : {0, 1}) {
        CWatermarkInfo info;
        info.PageWatermark = 1;
        info.OutlineTxt = outline;
        info.OverlayMethod = overlay;
        info.WatermarkSettings.Text = u"Dr{af}t \u00e9";
        info.WatermarkSettings.FontName = u"DejaVu Sans";
        info.WatermarkSettings.Angle = 45;
        text.push_back(std::make_unique<CTextWatermark>(CDecorationSettings(info, 1, nullptr)));
      }
    }
    const std::filesystem::path bmp = fuzz::ScratchPath("watermark.bmp");
    std::ofstream(bmp, std::ios::binary) << Bmp(30, 15);
    CWatermarkInfo picture;
    picture.PageWatermark = 1;
    picture.WatermarkSettings.Type = CWatermarkSettings::kBitmap;
    picture.WatermarkSettings.Filename = fuzz::Widen(bmp.string());
    picture.WatermarkSettings.Scaling = 150;
    image = std::make_unique<CImageWatermark>(CDecorationSettings(picture, 1, nullptr));
    CHeaderFooterInfo stamp;
    stamp.on = 1;
    stamp.idKind = CHeaderFooterInfo::kCustom;
    stamp.customName = u"page {1} & <2>";
    stamp.fontName = u"DejaVu Sans";
    stamp.background = 1;
    stamp.underline = 1;
    stamp.strikeOut = 1;
    headerFooter = std::make_unique<CHeaderFooter>(
        CDecorationSettings(spooler.Printer(), nullptr, nullptr, stamp, CPageScalingInfo(), CJobInfo(), nullptr));
  }

  // Prepares the chosen ones for the page (the cache makes each resource
  // once) and hands them to the settings, which give them back in Take.
  void Use(uint8_t choice, IFixedPage* page, CPreparationSettings& settings) {
    CPageDecoration* watermark = (choice & 4) != 0 ? image.get() : text[choice & 3].get();
    if ((choice & 8) != 0) {
      if (FAILED(watermark->Prepare(consumer, page, &cache))) fuzz::Fail("the watermark cannot be prepared");
      settings.watermark.reset(watermark);
    }
    if ((choice & 16) != 0) {
      if (FAILED(headerFooter->Prepare(consumer, page, &cache))) fuzz::Fail("the header/footer cannot be prepared");
      settings.headerFooter.reset(headerFooter.get());
    }
  }
  static void Take(CPreparationSettings& settings) {
    (void)settings.watermark.release();
    (void)settings.headerFooter.release();
  }
};

bool IsDecorationElement(const std::string& name) {
  return name == "{xps}Canvas" || name == "{xps}Glyphs" || name == "{xps}Path" || name == "{xps}Path.Fill" ||
         name == "{xps}ImageBrush";
}

}  // namespace

// fontconfig keeps its font cache behind offsets rather than pointers, so
// what it holds for the process looks unreachable to LeakSanitizer.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  static Decorations* decorations = new Decorations();
  fuzz::InputReader input(data, size);
  const uint8_t choice = input.Byte();
  const uint8_t decorate = input.Byte();
  const std::string markup(input.Rest());

  CPageScalingInfo scaling;
  scaling.option = (choice & 7) % CPageScalingInfo::kOptionCount;
  scaling.alignment = (choice >> 3) % CPageScalingInfo::kAlignmentCount;
  scaling.scale = (choice & 0x80) ? 50 : 100;
  CMediaSizeInfo media;
  const CImageableSizeInfo source{203200, 270933, 6350, 4233, 203200, 270933};
  const CImageableSizeInfo target{0, 0, 0, 0, 215900, 279400};
  CPreparationSettings settings(nullptr, SysAllocString(kPrivateKeywordsNamespace), nullptr);
  settings.scaler = std::make_unique<CPageScaler>(CPageScalerParams(scaling, media, source, target));
  settings.imageableX = 24;
  settings.imageableY = 16;
  settings.imageableWidth = 768;
  settings.imageableHeight = 1024;

  CComPtr<IUnknown> part = pipeline::MakePart(pipeline::PartKind::FixedPage, u"/Documents/1/Pages/1.fpage", markup);
  CComPtr<IFixedPage> page;
  part.QueryInterface(&page);
  decorations->Use(decorate, page, settings);
  const bool decorated = settings.watermark != nullptr || settings.headerFooter != nullptr;
  auto output = std::make_shared<pipeline::OutputRecord>();
  CComPtr<IPrintWriteStream> stream = pipeline::CreateOutputStream(output);
  HRESULT hr = E_FAIL;
  try {
    CPreparationPageRewriter rewriter(stream, &settings);
    hr = ParseFixedPage(page, &rewriter);
    const HRESULT flushed = rewriter.Flush();
    if (SUCCEEDED(hr)) hr = flushed;
  } catch (const CXDException& e) {
    Decorations::Take(settings);
    fuzz::Fail("the rewriter threw " + std::to_string(e.GetHResult()));
  }
  Decorations::Take(settings);

  std::string error;
  std::optional<Element> parsed = fuzz::ParseTree(markup, &error);
  if (parsed && fuzz::HasTwoPageResources(*parsed) && SUCCEEDED(hr)) fuzz::Fail("a page with more than one FixedPage.Resources was written");
  if (parsed && fuzz::IsFixedPage(*parsed) && SUCCEEDED(hr)) {
    for (const auto& [name, value] : parsed->attributes) {
      if ((name == "Width" || name == "Height") && !IsSideInRange(static_cast<float>(_wtof(fuzz::Widen(value).c_str())))) {
        fuzz::Fail("a page whose " + name + " is \"" + value + "\" was written");
      }
    }
  }
  if (FAILED(hr)) return 0;

  Element written = fuzz::ParseWritten(output->Bytes(), markup, "the preparation rewriter");
  if (!parsed || !fuzz::IsFixedPage(*parsed)) return 0;
  Element expected = *parsed;
  fuzz::RenamePageResources(expected, /*rootOnly=*/true);
  for (Element* root : {&expected, &written}) fuzz::DropAttributes(*root, {"Width", "Height", "BleedBox", "ContentBox"});
  if (expected.attributes != written.attributes) fuzz::Fail("the preparation rewriter changed the root's attributes");

  // The source's elements must be a subsequence of the written ones (in
  // document order); whatever else was written is the rewriter's own.
  std::vector<const Element*> want, got;
  PreOrder(expected, want);
  PreOrder(written, got);
  size_t next = 0;
  for (const Element* element : got) {
    if (next < want.size() && element->name == want[next]->name && element->attributes == want[next]->attributes) {
      ++next;
    } else if (element->name != "{xps}Canvas" && !(decorated && IsDecorationElement(element->name))) {
      fuzz::Fail("the preparation rewriter added or moved <" + element->name + ">\nexpected:\n" +
                 fuzz::Describe(expected).substr(0, 3000) + "written:\n" + fuzz::Describe(written).substr(0, 3000));
    }
  }
  // The decorations are drawn: a text adds Glyphs, an image an ImageBrush.
  auto count = [](const std::vector<const Element*>& elements, const char* name) {
    return std::count_if(elements.begin(), elements.end(), [&](const Element* e) { return e->name == name; });
  };
  const bool image = (decorate & 8) != 0 && (decorate & 4) != 0;
  const bool glyphs = ((decorate & 8) != 0 && (decorate & 4) == 0) || (decorate & 16) != 0;
  if ((image && count(got, "{xps}ImageBrush") <= count(want, "{xps}ImageBrush")) ||
      (glyphs && count(got, "{xps}Glyphs") <= count(want, "{xps}Glyphs"))) {
    fuzz::Fail("the preparation rewriter left out a decoration\nwritten:\n" + fuzz::Describe(written).substr(0, 3000));
  }
  if (next != want.size()) {
    fuzz::Fail("the preparation rewriter lost <" + want[next]->name + ">\nexpected:\n" +
               fuzz::Describe(expected).substr(0, 3000) + "written:\n" + fuzz::Describe(written).substr(0, 3000));
  }
  return 0;
}
