// The preparation page rewriter fed by the SAX reader: the exact markup of
// small pages with the scaler's Canvas and stand-in decorations, and its
// failures.
#include <gtest/gtest.h>
#include <pipeline/parts.h>

#include <fw/stream_adapters.h>

#include <string>

#include "preparation_page_rewriter.h"
#include "support/prep_rig.h"

namespace {

using namespace prep_test;

// A decoration whose markup is fixed text, rendered into its document.
class TextDecoration : public CPageDecoration {
 public:
  // front and back are element names; a null back means the decoration has no background markup.
  // renderResult lets Render fail on demand.
  TextDecoration(const CDecorationSettings& settings, const char16_t* front, const char16_t* back,
                 HRESULT renderResult = S_OK)
      : CPageDecoration(settings), front_(front), back_(back), renderResult_(renderResult) {}
  // Only the width is kept, to check which page width reaches Render. The elements are made in the
  // decoration's own markup document.
  HRESULT Render(float width, float, float, float, float, float) override {
    if (FAILED(renderResult_)) return renderResult_;
    renderedWidth = width;
    Make(front_, frontElement);
    if (back_ != nullptr) Make(back_, backElement);
    return S_OK;
  }
  HRESULT Prepare(IXpsDocumentConsumer*, IFixedPage*, CResourcePartCache*) override { return S_OK; }
  BOOL HasBackgroundMarkup() override { return back_ != nullptr; }
  float renderedWidth = -1;

 private:
  // Creates an element with the given tag in markupDocument and stores it in the caller's slot,
  // front or back.
  void Make(const char16_t* name, CComPtr<IXMLDOMElement>& element) {
    BSTR tag = SysAllocString(name);
    markupDocument->createElement(tag, &element);
    SysFreeString(tag);
  }
  const char16_t* front_;
  const char16_t* back_;
  HRESULT renderResult_;
};

// The result of parsing and flushing, together with the bytes that reached the part.
struct Rewritten {
  HRESULT hr;
  std::string markup;
};

// Parses the page through the rewriter into a write stream over the same part, then reads the
// written markup back. The rewriter is scoped so that it is destroyed before the stream closes.
Rewritten Rewrite(const std::string& page, CPreparationSettings& settings) {
  CComPtr<IUnknown> part = pipeline::MakePart(pipeline::PartKind::FixedPage, u"/page.fpage", page);
  CComPtr<IFixedPage> fixedPage;
  EXPECT_EQ(part.QueryInterface(&fixedPage), S_OK);
  CComPtr<IPrintWriteStream> stream;
  EXPECT_EQ(pipeline::CreateWriteStream(part, &stream), S_OK);
  Rewritten result{S_OK, {}};
  {
    CPreparationPageRewriter rewriter(stream, &settings);
    result.hr = ParseFixedPage(fixedPage, &rewriter);
    // Flush runs even after a failed parse, but the parse's failure is the one kept.
    const HRESULT flushed = rewriter.Flush();
    if (SUCCEEDED(result.hr)) result.hr = flushed;
  }
  stream->Close();
  pipeline::ReadAllContent(*pipeline::AsPipelinePart(part)->Content(), &result.markup);
  return result;
}

// Default scaling and media, with the same area passed twice; the expected markup shows this as an
// identity RenderTransform.
CPageScalerParams NoScaling() {
  CImageableSizeInfo area{0, 0, 0, 0, 215900, 279400};
  return CPageScalerParams(CPageScalingInfo(), CMediaSizeInfo(), area, area);
}

class PageRewriter : public testing::Test {
 protected:
  // Each test starts with a scaler that does not scale; the Failures test shows that the rewriter
  // refuses settings without one.
  PageRewriter() : settings_(nullptr, SysAllocString(kPrivateKeywordsNamespace), nullptr) {
    settings_.scaler = std::make_unique<CPageScaler>(NoScaling());
  }
  // The apartment is declared first, so it is built before settings_ and destroyed after it.
  ComApartment apartment_;
  CPreparationSettings settings_;
};

const std::string kNs = "xmlns=\"http://schemas.microsoft.com/xps/2005/06\"";
// The start of the Canvas that the rewriter wraps the page content in, with an identity transform;
// the Clip value follows it.
const std::string kOpen = "<Canvas RenderTransform=\"1.000000,0.000000,0.000000,1.000000,0.00,0.00\" Clip=\"";

TEST_F(PageRewriter, ShapeTable) {
  struct Row {
    const char* name;
    std::string page;
    std::string expected;
  };
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  // A clip of the whole 816 by 1056 page.
  const std::string fullClip = "M 0.00,0.00 L 816.00,0.00 816.00,1056.00 0.00,1056.00 z\">";
  // The watermark's back element goes before the page content, its front after, then the stamp.
  // FixedPage.Resources becomes Canvas.Resources in an inner Canvas, and Width and Height come out
  // as 816.01 and 1056.01. ContentBox 10,20,100,200 is x, y, width, height, so its clip runs from
  // 10,20 to 110,220; both boxes are dropped from the output. Lower-case attributes pass through
  // untouched, and under a prefixed root the unprefixed decoration elements gain a default xmlns.
  const Row rows[] = {
      {"resources, empty elements, nested Canvas, whitespace",
       "<FixedPage " + kNs + " Width=\"816\" Height=\"1056\" xml:lang=\"en\">\n  <FixedPage.Resources>"
       "<ResourceDictionary/></FixedPage.Resources>\n  <Path Data=\"M 0,0 L 10,10\" Fill=\"#FF000000\"/>\n"
       "  <Canvas><Canvas/></Canvas>\n</FixedPage>",
       declaration + "<FixedPage " + kNs + " Width=\"816.01\" Height=\"1056.01\" xml:lang=\"en\">" + kOpen +
           fullClip + "<back/><Canvas><Canvas.Resources><ResourceDictionary/></Canvas.Resources>"
           "<Path Data=\"M 0,0 L 10,10\" Fill=\"#FF000000\"/><Canvas><Canvas/></Canvas></Canvas><front/><stamp/>"
           "</Canvas>\n</FixedPage>\n"},
      {"no resources, boxes taken out",
       "<FixedPage " + kNs + " Width=\"816\" Height=\"1056\" BleedBox=\"0,0,0,0\" ContentBox=\"10,20,100,200\">"
       "<Path Data=\"M 0,0\"/></FixedPage>",
       declaration + "<FixedPage " + kNs + " Width=\"816.01\" Height=\"1056.01\">" + kOpen +
           "M 10.00,20.00 L 110.00,20.00 110.00,220.00 10.00,220.00 z\"><back/><Path Data=\"M 0,0\"/><front/><stamp/>"
           "</Canvas>\n</FixedPage>\n"},
      {"attributes in another letter case go through",
       "<FixedPage " + kNs + " width=\"5\" Width=\"816\" Height=\"1056\" bleedbox=\"1,1,1,1\"/>",
       declaration + "<FixedPage " + kNs + " width=\"5\" Width=\"816.01\" Height=\"1056.01\" bleedbox=\"1,1,1,1\">" +
           kOpen + fullClip + "<back/><front/><stamp/></Canvas>\n</FixedPage>\n"},
      {"values with markup characters are escaped",
       "<FixedPage " + kNs + " Width=\"816\" Height=\"1056\"><Canvas Name=\"a&amp;b\">"
       "<Glyphs UnicodeString=\"&lt;&quot;x&quot;\" FontUri=\"/f&amp;.ttf\"/></Canvas></FixedPage>",
       declaration + "<FixedPage " + kNs + " Width=\"816.01\" Height=\"1056.01\">" + kOpen + fullClip +
           "<back/><Canvas Name=\"a&amp;b\"><Glyphs UnicodeString=\"&lt;&quot;x&quot;\" FontUri=\"/f&amp;.ttf\"/>"
           "</Canvas><front/><stamp/></Canvas>\n</FixedPage>\n"},
      {"a prefixed root",
       "<p:FixedPage xmlns:p=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\">"
       "<p:FixedPage.Resources/><p:Path/></p:FixedPage>",
       declaration + "<p:FixedPage xmlns:p=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816.01\" "
       "Height=\"1056.01\"><p:Canvas RenderTransform=\"1.000000,0.000000,0.000000,1.000000,0.00,0.00\" Clip=\"" +
           fullClip + "<back " + kNs + "/><p:Canvas><p:Canvas.Resources/><p:Path/></p:Canvas><front " + kNs +
           "/><stamp " + kNs + "/></p:Canvas>\n"
           "</p:FixedPage>\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CWatermarkInfo info;
    // The decorations are remade on every row, so rendered widths and elements do not carry over
    // from the previous row.
    settings_.watermark = std::make_unique<TextDecoration>(CDecorationSettings(info, 1, nullptr), u"front", u"back");
    settings_.headerFooter = std::make_unique<TextDecoration>(CDecorationSettings(info, 1, nullptr), u"stamp", nullptr);
    const Rewritten result = Rewrite(row.page, settings_);
    EXPECT_EQ(result.hr, S_OK);
    EXPECT_EQ(result.markup, row.expected);
    // Render receives 816 even though the markup writes 816.01.
    EXPECT_EQ(static_cast<TextDecoration&>(*settings_.watermark).renderedWidth, 816.0f);
  }
}

// A decoration whose markup is a Canvas holding a Glyphs and a Path, as the
// real decorations build it: unprefixed elements in a document of their own.
class NestedDecoration : public CPageDecoration {
 public:
  explicit NestedDecoration(const CDecorationSettings& settings) : CPageDecoration(settings) {}
  // Front and back are each a Canvas with a Glyphs and a Path child, all created unprefixed in
  // markupDocument.
  HRESULT Render(float, float, float, float, float, float) override {
    frontElement = MakeCanvas();
    backElement = MakeCanvas();
    return S_OK;
  }
  HRESULT Prepare(IXpsDocumentConsumer*, IFixedPage*, CResourcePartCache*) override { return S_OK; }
  BOOL HasBackgroundMarkup() override { return TRUE; }

 private:
  CComPtr<IXMLDOMElement> MakeCanvas() {
    CComPtr<IXMLDOMElement> canvas = Make(u"Canvas");
    for (const char16_t* name : {u"Glyphs", u"Path"}) {
      CComPtr<IXMLDOMNode> added;
      canvas->appendChild(Make(name), &added);
    }
    return canvas;
  }
  CComPtr<IXMLDOMElement> Make(const char16_t* name) {
    CComPtr<IXMLDOMElement> element;
    BSTR tag = SysAllocString(name);
    markupDocument->createElement(tag, &element);
    SysFreeString(tag);
    return element;
  }
};

// Counts the elements under a node, and those outside the given namespace.
void CountElements(IXMLDOMNode* node, const std::u16string& uri, int* all, int* outside) {
  // Walks the children depth first and counts only element nodes.
  CComPtr<IXMLDOMNode> child;
  node->get_firstChild(&child);
  while (child != nullptr) {
    DOMNodeType type = NODE_INVALID;
    child->get_nodeType(&type);
    if (type == NODE_ELEMENT) {
      BSTR found = nullptr;
      child->get_namespaceURI(&found);
      ++*all;
      // found is null for an element with no namespace, which counts as outside.
      if (found == nullptr || uri != found) ++*outside;
      SysFreeString(found);
      CountElements(child, uri, all, outside);
    }
    CComPtr<IXMLDOMNode> next;
    child->get_nextSibling(&next);
    child = next;
  }
}

// Under a prefixed root, whichever fixed-page namespace it names, the added
// Canvases and the decorations' elements re-parse in that namespace.
TEST_F(PageRewriter, PrefixedPagesKeepAddedElementsInTheirNamespace) {
  // Two different namespaces make sure the added elements take the root's namespace and not a
  // fixed one.
  for (const std::u16string uri : {u"http://schemas.microsoft.com/xps/2005/06", u"http://schemas.openxps.org/oxps/v1.0"}) {
    const std::string narrow(uri.begin(), uri.end());
    SCOPED_TRACE(narrow);
    CWatermarkInfo info;
    settings_.watermark = std::make_unique<NestedDecoration>(CDecorationSettings(info, 1, nullptr));
    settings_.headerFooter = std::make_unique<NestedDecoration>(CDecorationSettings(info, 1, nullptr));
    const Rewritten result = Rewrite("<x:FixedPage xmlns:x=\"" + narrow + "\" Width=\"816\" Height=\"1056\">"
                                     "<x:FixedPage.Resources/><x:Path/></x:FixedPage>",
                                     settings_);
    ASSERT_EQ(result.hr, S_OK);
    CComPtr<IXMLDOMDocument2> document;
    ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument2,
                               reinterpret_cast<void**>(&document)),
              S_OK);
    // Only the text after the XML declaration is widened and loaded; the markup is ASCII, so
    // widening byte by byte is exact.
    const size_t declarationEnd = result.markup.find("?>") + 2;
    const std::u16string text(result.markup.begin() + static_cast<std::ptrdiff_t>(declarationEnd),
                              result.markup.end());
    BSTR xml = SysAllocString(text.c_str());
    VARIANT_BOOL loaded = VARIANT_FALSE;
    EXPECT_EQ(document->loadXML(xml, &loaded), S_OK) << result.markup;
    SysFreeString(xml);
    int all = 0, outside = 0;
    CountElements(document, uri, &all, &outside);
    // FixedPage, the scaler's and the resources' Canvases, the resources, the
    // Path, and three decorations of three elements each.
    EXPECT_EQ(all, 14) << result.markup;
    EXPECT_EQ(outside, 0) << result.markup;
  }
}

// A Width or Height under one unit, over 10 m or not a number, or a box
// longer than 10 m or not a number, is refused with a reason that says
// which, left as the thread's error information; one unit and 10 m
// themselves are taken.
TEST_F(PageRewriter, PagesOutOfRangeAreRefused) {
  const std::string open = "<FixedPage " + kNs + " ";
  struct Row {
    const char* attributes;
    const char16_t* reason;
  };
  // One unit is 1/96 inch, so 10 m is 10 / 0.0254 × 96 ≈ 37795.3 units. That means 37796 is
  // refused while 37795, checked below, is taken; 0.99 and 0.5 fall under one unit.
  const Row rows[] = {
      {"Width=\"3.4e38\" Height=\"1056\"", kPageSizeOutOfRangeReason},
      {"Width=\"816\" Height=\"37796\"", kPageSizeOutOfRangeReason},
      {"Width=\"1e39\" Height=\"1056\"", kPageSizeOutOfRangeReason},
      {"Width=\"nan\" Height=\"1056\"", kPageSizeOutOfRangeReason},
      {"Width=\"0.5\" Height=\"1056\"", kPageSizeOutOfRangeReason},
      {"Width=\"816\" Height=\"0.99\"", kPageSizeOutOfRangeReason},
      {"Width=\"0\" Height=\"1056\"", kPageSizeOutOfRangeReason},
      {"Width=\"-816\" Height=\"1056\"", kPageSizeOutOfRangeReason},
      {"Width=\"wide\" Height=\"1056\"", kPageSizeOutOfRangeReason},
      {"Width=\"816\" Height=\"1056\" ContentBox=\"0,0,1e30,100\"",
       u"the page's BleedBox or ContentBox is longer than 10 m"},
      {"Width=\"816\" Height=\"1056\" BleedBox=\"-1e30,0,816,1056\"",
       u"the page's BleedBox or ContentBox is longer than 10 m"},
      {"Width=\"816\" Height=\"1056\" ContentBox=\"0,NaN,816,1056\"",
       u"the page's BleedBox or ContentBox is not a number"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.attributes);
    // The error information is cleared first, so the description read back must come from this
    // page.
    SetErrorInfo(0, nullptr);
    const Rewritten result = Rewrite(open + row.attributes + "><Path/></FixedPage>", settings_);
    EXPECT_EQ(result.hr, E_INVALIDARG);
    // Having no Canvas in the output shows the refusal came before the scaler's Canvas was
    // written.
    EXPECT_EQ(result.markup.find("Canvas"), std::string::npos) << result.markup;
    CComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    BSTR description = nullptr;
    info->GetDescription(&description);
    EXPECT_EQ(std::u16string(description != nullptr ? description : u""), row.reason);
    SysFreeString(description);
  }
  EXPECT_EQ(Rewrite(open + "Width=\"37795\" Height=\"1056\"/>", settings_).hr, S_OK);
  EXPECT_EQ(Rewrite(open + "Width=\"1\" Height=\"1\"/>", settings_).hr, S_OK);

  // The media the page becomes: the ticket's, or FitToPaper's paper. Under
  // one unit or over 10 m it cannot be a page, whatever the page's own size.
  struct Media {
    const char* name;
    LONG option;
    LONG width, height;  // microns, of the ticket's media or of FitMediaSize
    HRESULT hr;
  };
  // Sizes are in microns: 10 m is 10,000,000 and is taken, while one micron more is refused. 7
  // microns is under one unit of 25400 / 96 ≈ 264.6 microns.
  const Media media[] = {
      {"10 m", CPageScalingInfo::kNone, 10000000, 279400, S_OK},
      {"a micron more", CPageScalingInfo::kNone, 215900, 10000001, E_INVALIDARG},
      {"20 m to fit to", CPageScalingInfo::kFitToPaper, 20000000, 297000, E_INVALIDARG},
      {"7 microns", CPageScalingInfo::kNone, 7, 279400, E_INVALIDARG},
      {"no paper to fit to: the page keeps its size", CPageScalingInfo::kFitToPaper, 0, 0, S_OK},
  };
  for (const Media& row : media) {
    SCOPED_TRACE(row.name);
    CPageScalingInfo scaling;
    scaling.option = row.option;
    CMediaSizeInfo pageMedia;
    // FitToPaper takes its paper from fitMediaSize; the other options take the ticket's media.
    if (row.option == CPageScalingInfo::kFitToPaper) {
      scaling.fitMediaSize.width = row.width;
      scaling.fitMediaSize.height = row.height;
    } else {
      pageMedia.width = row.width;
      pageMedia.height = row.height;
    }
    const CImageableSizeInfo area{0, 0, 0, 0, 215900, 279400};
    // Fresh settings on every row give each scaler its own parameters and leave settings_
    // untouched.
    CPreparationSettings settings(nullptr, SysAllocString(kPrivateKeywordsNamespace), nullptr);
    settings.scaler = std::make_unique<CPageScaler>(CPageScalerParams(scaling, pageMedia, area, area));
    SetErrorInfo(0, nullptr);
    const Rewritten result = Rewrite(open + "Width=\"816\" Height=\"1056\"><Path/></FixedPage>", settings);
    EXPECT_EQ(result.hr, row.hr);
    if (FAILED(row.hr)) {
      // A refused media size means not even the FixedPage start is written.
      EXPECT_EQ(result.markup.find("FixedPage"), std::string::npos) << result.markup;
      CComPtr<IErrorInfo> info;
      ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
      BSTR description = nullptr;
      info->GetDescription(&description);
      EXPECT_EQ(std::u16string(description != nullptr ? description : u""),
                u"the media size cannot be a page: a side is shorter than one unit (1/96 inch) or longer than 10 m");
      SysFreeString(description);
    }
  }
}

TEST_F(PageRewriter, Failures) {
  CWatermarkInfo info;
  const std::string page = "<FixedPage " + kNs + " Width=\"816\" Height=\"1056\"><Path/></FixedPage>";
  // A decoration whose Render fails fails the page.
  settings_.headerFooter =
      std::make_unique<TextDecoration>(CDecorationSettings(info, 1, nullptr), u"stamp", nullptr, E_PENDING);
  // Render's own failure code comes back unchanged as the page's result.
  Rewritten result = Rewrite(page, settings_);
  EXPECT_EQ(result.hr, E_PENDING);
  // Nothing of the page reaches the part.
  EXPECT_EQ(result.markup.find("<FixedPage"), std::string::npos) << result.markup;
  // Settings without a scaler are refused.
  settings_.scaler.reset();
  CComPtr<IUnknown> part = pipeline::MakePart(pipeline::PartKind::FixedPage, u"/page.fpage", page);
  CComPtr<IPrintWriteStream> stream;
  ASSERT_EQ(pipeline::CreateWriteStream(part, &stream), S_OK);
  // Constructing the rewriter without a scaler, or without a stream, is refused, and
  // HResultFromBody reports that refusal as E_POINTER.
  EXPECT_EQ(HResultFromBody([&] {
              CPreparationPageRewriter rewriter(stream, &settings_);
              return S_OK;
            }),
            E_POINTER);
  EXPECT_EQ(HResultFromBody([&] {
              CPreparationPageRewriter rewriter(nullptr, &settings_);
              return S_OK;
            }),
            E_POINTER);
}

}  // namespace
