// The two rewriters of page markup, fed by the SAX reader: an embedded page
// becomes a placed Canvas of a sheet, a wrapped page keeps its FixedPage and
// gets a Canvas around its content.
#include <gtest/gtest.h>

#include <objbase.h>

#include <pipeline/parts.h>
#include <pipeline/testing.h>
#include <standin/gdiplus.h>

#include <fw/exception.h>
#include <fw/stream_adapters.h>

#include "page_markup.h"
#include "placement.h"
#include "sheet_composer.h"
#include "support/layout_rig.h"

namespace {

using PageMarkupTest = pipeline::PipelineTest;

const char* const kPageUri = "/Documents/1/Pages/3.fpage";

struct Apartment {
  Apartment() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  ~Apartment() { CoUninitialize(); }
};

// Runs markup through a rewriter into a fresh part and returns what it
// wrote, and the parse's result.
template <class Make>
std::string Rewrite(const std::string& markup, Make make, HRESULT* result) {
  Apartment apartment;
  CComPtr<IUnknown> source = pipeline::MakePart(pipeline::PartKind::FixedPage, u"/Documents/1/Pages/3.fpage", markup);
  CComPtr<IFixedPage> page;
  source.QueryInterface(&page);
  CComPtr<IUnknown> target = pipeline::MakePart(pipeline::PartKind::FixedPage, u"/out.fpage");
  CComPtr<IPrintWriteStream> stream;
  EXPECT_EQ(pipeline::CreateWriteStream(target, &stream), S_OK);
  {
    auto handler = make(stream.Get());
    *result = ParseFixedPage(page, handler.get());
    const HRESULT flushed = handler->Flush();
    if (SUCCEEDED(*result)) *result = flushed;
  }
  stream->Close();
  return layout_test::ContentOf(target);
}

std::string Embed(const std::string& markup, CPagePlacement& placement, HRESULT* result) {
  return Rewrite(
      markup,
      [&](IPrintWriteStream* stream) {
        return std::make_unique<CPageEmbedderHandler>(stream, &placement, std::u16string(u"/Documents/1/Pages/3.fpage"));
      },
      result);
}

std::string Wrap(const std::string& markup, CPagePlacement& placement, HRESULT* result) {
  return Rewrite(
      markup, [&](IPrintWriteStream* stream) { return std::make_unique<CPageWrapperHandler>(stream, &placement); },
      result);
}

const std::string kPage =
    "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" xmlns:x=\"http://example.invalid/x\" "
    "Width=\"816\" Height=\"1056\" xml:lang=\"en-US\" Name=\"Page3\">"
    "<FixedPage.Resources><ResourceDictionary Source=\"../Resources/dict.dict\"/></FixedPage.Resources>"
    "text between tags"
    "<Path Data=\"M 0,0 L 10,10\" Fill=\"ContextColor ../Resources/p.icc 1,0.5,0.5,0.5\"/>"
    "<Canvas><Glyphs FontUri=\"../Resources/f.odttf\" UnicodeString=\"a&amp;b&lt;c\" OriginX=\"1\" OriginY=\"2\" "
    "FontRenderingEmSize=\"12\"/>"
    "<Path><Path.Fill><ImageBrush ImageSource=\"/Resources/abs.png\" Viewbox=\"0,0,1,1\" Viewport=\"0,0,1,1\" "
    "ViewboxUnits=\"Absolute\" ViewportUnits=\"Absolute\"/></Path.Fill></Path></Canvas></FixedPage>";

TEST_F(PageMarkupTest, EmbeddedPageBecomesAPlacedCanvas) {
  CPagePlacement placement;
  CLayoutMatrix matrix;
  matrix.Scale(0.5f, 0.5f);
  matrix.Translate(408.005f, 0.0f);
  placement.SetMatrix(matrix);
  placement.topLeft = CClipPoint{10, 20};
  placement.bottomRight = CClipPoint{110, 220};
  HRESULT hr = E_UNEXPECTED;
  const std::string out = Embed(kPage, placement, &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(out,
            "<Canvas RenderTransform=\"0.500000,0.000000,0.000000,0.500000,408.005,0.000\" "
            "Clip=\"M 10.00,20.00 L 110.00,20.00 L 110.00,220.00 L 10.00,220.00 Z\" "
            "xmlns:x=\"http://example.invalid/x\">"
            "<Canvas.Resources><ResourceDictionary Source=\"/Documents/1/Resources/dict.dict\"/></Canvas.Resources>"
            "<Path Data=\"M 0,0 L 10,10\" Fill=\"ContextColor /Documents/1/Resources/p.icc 1,0.5,0.5,0.5\"/>"
            "<Canvas><Glyphs FontUri=\"/Documents/1/Resources/f.odttf\" UnicodeString=\"a&amp;b&lt;c\" "
            "OriginX=\"1\" OriginY=\"2\" FontRenderingEmSize=\"12\"/>"
            "<Path><Path.Fill><ImageBrush ImageSource=\"/Resources/abs.png\" Viewbox=\"0,0,1,1\" "
            "Viewport=\"0,0,1,1\" ViewboxUnits=\"Absolute\" ViewportUnits=\"Absolute\"/></Path.Fill></Path>"
            "</Canvas></Canvas>");
}

TEST_F(PageMarkupTest, EmbeddedClipFallsBackToTheWholePage) {
  struct Row {
    const char* name;
    const char* size;  // Width and Height attributes of the page
    const char* clip;  // "" when the Canvas has no Clip
  };
  const Row rows[] = {
      {"unknown imageable area", "Width=\"816\" Height=\"1056\"", "M 0,0 L 816.00,0 L 816.00,1056.00 L 0,1056.00 Z"},
      {"unknown page size too", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CPagePlacement placement;  // corners left at zero
    HRESULT hr = E_UNEXPECTED;
    const std::string out =
        Embed(std::string("<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" ") + row.size +
                  "><Path Data=\"M 0,0 L 1,1\"/></FixedPage>",
              placement, &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(layout_test::AttributeOf(out, "Clip"), row.clip) << out;
  }
}

TEST_F(PageMarkupTest, FailedMatrixFailsTheEmbeddedPage) {
  CPagePlacement placement;
  StandinGdiplusFailMatrixReads(1, Gdiplus::GenericError);
  HRESULT hr = S_OK;
  const std::string out = Embed(kPage, placement, &hr);
  StandinGdiplusFailMatrixReads(0, Gdiplus::GenericError);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(out.find("<Canvas RenderTransform"), std::string::npos) << out;
}

TEST_F(PageMarkupTest, WrappedPageKeepsItsFixedPage) {
  CPagePlacement placement;
  CLayoutMatrix matrix;
  matrix.Translate(37.796f, 0.0f);
  placement.SetMatrix(matrix);
  HRESULT hr = E_UNEXPECTED;
  const std::string out = Wrap(kPage, placement, &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(out,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
            "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" xmlns:x=\"http://example.invalid/x\" "
            "Width=\"816\" Height=\"1056\" xml:lang=\"en-US\" Name=\"Page3\">"
            "<Canvas RenderTransform=\"1.000000,0.000000,0.000000,1.000000,37.796,0.000\" "
            "Clip=\"M 0,0 L 816.00,0 L 816.00,1056.00 L 0, 1056.00 Z\">"
            "<Canvas.Resources><ResourceDictionary Source=\"../Resources/dict.dict\"/></Canvas.Resources>"
            "<Path Data=\"M 0,0 L 10,10\" Fill=\"ContextColor ../Resources/p.icc 1,0.5,0.5,0.5\"/>"
            "<Canvas><Glyphs FontUri=\"../Resources/f.odttf\" UnicodeString=\"a&amp;b&lt;c\" OriginX=\"1\" "
            "OriginY=\"2\" FontRenderingEmSize=\"12\"/>"
            "<Path><Path.Fill><ImageBrush ImageSource=\"/Resources/abs.png\" Viewbox=\"0,0,1,1\" "
            "Viewport=\"0,0,1,1\" ViewboxUnits=\"Absolute\" ViewportUnits=\"Absolute\"/></Path.Fill></Path>"
            "</Canvas></Canvas></FixedPage>");

  // Without a page size the wrapping Canvas clips nothing.
  const std::string unsized =
      Wrap("<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\"><Path Data=\"M 0,0 L 1,1\"/></FixedPage>",
           placement, &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_NE(unsized.find("<Canvas RenderTransform=\"1.000000,0.000000,0.000000,1.000000,37.796,0.000\">"),
            std::string::npos)
      << unsized;
}

// Only the document element is the page root, whatever its prefix: a
// FixedPage nested in a page is an ordinary element, and a prefixed root gets
// its placement, and its resources element is renamed under its prefix.
TEST_F(PageMarkupTest, OnlyTheDocumentElementIsThePageRootWhateverItsPrefix) {
  CPagePlacement placement;
  CLayoutMatrix matrix;
  matrix.Translate(10.0f, 0.0f);
  placement.SetMatrix(matrix);
  const std::string canvas = "Canvas RenderTransform=\"1.000000,0.000000,0.000000,1.000000,10.000,0.000\"";
  const std::string clip = " Clip=\"M 0,0 L 96.00,0 L 96.00,96.00 L 0, 96.00 Z\"";
  const std::string embedClip = " Clip=\"M 0,0 L 96.00,0 L 96.00,96.00 L 0,96.00 Z\"";
  const std::string xps = "http://schemas.microsoft.com/xps/2005/06";
  const std::string nested = "<FixedPage xmlns=\"" + xps + "\" Width=\"96\" Height=\"96\"><FixedPage/></FixedPage>";
  const std::string nestedResources = "<FixedPage xmlns=\"" + xps +
                                      "\" Width=\"96\" Height=\"96\"><Canvas><FixedPage.Resources/></Canvas>"
                                      "</FixedPage>";
  const std::string prefixed = "<p:FixedPage xmlns:p=\"" + xps +
                               "\" Width=\"96\" Height=\"96\"><p:FixedPage.Resources><p:ResourceDictionary/>"
                               "</p:FixedPage.Resources><p:Path Data=\"M 0,0 L 1,1\"/></p:FixedPage>";
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  struct Row {
    const char* name;
    bool embed;
    const std::string& markup;
    std::string expected;
  };
  const Row rows[] = {
      {"nested FixedPage, wrapped", false, nested,
       declaration + "<FixedPage xmlns=\"" + xps + "\" Width=\"96\" Height=\"96\"><" + canvas + clip +
           "><FixedPage/></Canvas></FixedPage>"},
      {"nested FixedPage, embedded", true, nested, "<" + canvas + embedClip + "><FixedPage/></Canvas>"},
      {"resources element below the root, wrapped", false, nestedResources,
       declaration + "<FixedPage xmlns=\"" + xps + "\" Width=\"96\" Height=\"96\"><" + canvas + clip +
           "><Canvas><FixedPage.Resources/></Canvas></Canvas></FixedPage>"},
      {"prefixed root, wrapped", false, prefixed,
       declaration + "<p:FixedPage xmlns:p=\"" + xps + "\" Width=\"96\" Height=\"96\"><p:" + canvas + clip +
           "><p:Canvas.Resources><p:ResourceDictionary/></p:Canvas.Resources><p:Path Data=\"M 0,0 L 1,1\"/>"
           "</p:Canvas></p:FixedPage>"},
      {"prefixed root, embedded", true, prefixed,
       "<" + canvas + embedClip + " xmlns:p=\"" + xps +
           "\"><p:Canvas.Resources><p:ResourceDictionary/></p:Canvas.Resources><p:Path Data=\"M 0,0 L 1,1\"/>"
           "</Canvas>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HRESULT hr = E_UNEXPECTED;
    const std::string out = row.embed ? Embed(row.markup, placement, &hr) : Wrap(row.markup, placement, &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(out, row.expected);
  }
}

// A page whose Width or Height is under one unit or beyond 10 m (or not a
// number) is refused by both rewriters, with the reason left for the caller.
TEST_F(PageMarkupTest, PagesUnderOneUnitOrLongerThanTenMetresAreRefused) {
  CPagePlacement placement;
  for (const char* size : {"Width=\"3.4e38\" Height=\"96\"", "Width=\"96\" Height=\"37796\"",
                           "Width=\"1e39\" Height=\"96\"", "Width=\"0.03\" Height=\"96\"",
                           "Width=\"96\" Height=\"1e-320\"", "Width=\"-96\" Height=\"96\""}) {
    const std::string markup =
        std::string("<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" ") + size + "><Path/></FixedPage>";
    for (bool embed : {true, false}) {
      SCOPED_TRACE(std::string(size) + (embed ? ", embedded" : ", wrapped"));
      SetErrorInfo(0, nullptr);
      HRESULT hr = S_OK;
      const std::string out = embed ? Embed(markup, placement, &hr) : Wrap(markup, placement, &hr);
      EXPECT_EQ(hr, E_INVALIDARG);
      EXPECT_EQ(out.find("Canvas"), std::string::npos) << out;
      CComPtr<IErrorInfo> info;
      EXPECT_EQ(GetErrorInfo(0, &info), S_OK);
    }
  }
  // 10 m and one unit themselves are accepted, and so is a page without a
  // size, which its sheet places.
  for (const char* size : {"Width=\"37795\" Height=\"1\"", ""}) {
    HRESULT hr = E_UNEXPECTED;
    Wrap(std::string("<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" ") + size + "/>", placement, &hr);
    EXPECT_EQ(hr, S_OK) << size;
  }
}

TEST_F(PageMarkupTest, RewritersNeedAStreamAndAPlacement) {
  CPagePlacement placement;
  CComPtr<IUnknown> target = pipeline::MakePart(pipeline::PartKind::FixedPage, u"/out.fpage");
  CComPtr<IPrintWriteStream> stream;
  ASSERT_EQ(pipeline::CreateWriteStream(target, &stream), S_OK);
  const auto thrown = [](auto build) -> HRESULT {
    try {
      build();
    } catch (const CXDException& e) {
      return e.GetHResult();
    }
    return S_OK;
  };
  EXPECT_EQ(thrown([&] { CPageEmbedderHandler handler(nullptr, &placement, u""); }), E_PENDING);
  EXPECT_EQ(thrown([&] { CPageEmbedderHandler handler(stream, nullptr, u""); }), E_PENDING);
  EXPECT_EQ(thrown([&] { CPageWrapperHandler handler(nullptr, &placement); }), E_POINTER);
  EXPECT_EQ(thrown([&] { CPageWrapperHandler handler(stream, nullptr); }), E_POINTER);
}

}  // namespace
