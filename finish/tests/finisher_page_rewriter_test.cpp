// The finisher's page rewriter fed by the SAX reader: a realistic page keeps
// its element tree through a rewrite, a prefixed root is turned like any
// other, and short boxes start from zeros.
#include <pipeline/parts.h>
#include <pipeline/testing.h>

#include <fw/stream_adapters.h>

#include <string>
#include <vector>

#include "finisher_page_rewriter.h"
#include "finisher_page_settings.h"

namespace {

std::string Narrow(const WCHAR* text, int length) {
  std::string out;
  for (int i = 0; i < length; ++i) out += static_cast<char>(text[i]);
  return out;
}

// Parses markup, as a page part, with the SAX reader into the handler.
HRESULT Parse(const std::string& markup, ISAXContentHandler* handler) {
  // Wraps the markup as a fixed-page part named /page.fpage and parses it through its IFixedPage
  // interface. Returns E_FAIL when the part has no such interface, and otherwise whatever
  // ParseFixedPage returns.
  CComPtr<IUnknown> part = pipeline::MakePart(pipeline::PartKind::FixedPage, u"/page.fpage", markup);
  CComPtr<IFixedPage> page;
  if (FAILED(part.QueryInterface(&page))) return E_FAIL;
  return ParseFixedPage(page, handler);
}

// Records the element tree as the reader reports it: start tags with their
// attributes as delivered (unescaped), end tags, and any text that is not
// only whitespace.
class TreeRecorder : public CSaxMarkupWriter {
 public:
  // Built with no stream: the overridden callbacks only append to events and write nothing.
  TreeRecorder() : CSaxMarkupWriter(nullptr) {}
  std::vector<std::string> events;

  HRESULT startElement(const WCHAR*, int, const WCHAR*, int, const WCHAR* qName, int qLength,
                       ISAXAttributes* attributes) override {
    // A start event is "<" and the qualified name, then " name=value" for each attribute,
    // unquoted, as in "<Canvas RenderTransform=-1,0,0,-1,816.00,1056.00". The results of
    // getLength, getQName and getValue are not checked, so count stays 0 if getLength fails.
    std::string event = "<" + Narrow(qName, qLength);
    int count = 0;
    attributes->getLength(&count);
    for (int i = 0; i < count; ++i) {
      const WCHAR* name = nullptr;
      const WCHAR* value = nullptr;
      int nameLength = 0, valueLength = 0;
      attributes->getQName(i, &name, &nameLength);
      attributes->getValue(i, &value, &valueLength);
      event += " " + Narrow(name, nameLength) + "=" + Narrow(value, valueLength);
    }
    events.push_back(event);
    return S_OK;
  }
  HRESULT endElement(const WCHAR*, int, const WCHAR*, int, const WCHAR* qName, int qLength) override {
    events.push_back("</" + Narrow(qName, qLength));
    return S_OK;
  }
  // Whitespace-only runs are dropped, so the source's indentation and newlines do not make its
  // tree differ from the rewritten page's.
  HRESULT characters(const WCHAR* text, int length) override {
    const std::string chars = Narrow(text, length);
    if (chars.find_first_not_of(" \t\r\n") != std::string::npos) events.push_back("text " + chars);
    return S_OK;
  }
};

// A failed parse is reported through EXPECT, but the events recorded up to the failure are still
// returned.
std::vector<std::string> Tree(const std::string& markup) {
  TreeRecorder recorder;
  EXPECT_EQ(Parse(markup, &recorder), S_OK) << markup;
  return recorder.events;
}

// Both kinds default to none, so a row given {} neither turns nor mirrors its page.
struct Kinds {
  int rotation = CFinisherPageSettings::kNoRotation;
  int mirror = CFinisherPageSettings::kNoMirror;
};

// Rewrites markup with the given decisions and returns what was written.
std::string Rewrite(const std::string& markup, Kinds kinds, HRESULT* parsed = nullptr) {
  // Evaluate is never called: the kinds are set directly, and cutLine and imageableRead keep their
  // defaults, so no clip or cut marks are drawn. The output record is shared with the stream, so
  // its bytes can still be read after the stream is gone.
  CPrintTicketManager manager;
  CFinisherPageSettings settings(manager, u"urn:private");
  settings.rotationKind = kinds.rotation;
  settings.mirrorKind = kinds.mirror;
  auto output = std::make_shared<pipeline::OutputRecord>();
  CComPtr<IPrintWriteStream> stream = pipeline::CreateOutputStream(output);
  {
    // The inner scope makes Flush run before the rewriter is destroyed, and the bytes are read
    // only after that. Flush is expected to succeed even when the parse failed.
    CFinisherPageRewriter rewriter(stream, settings);
    const HRESULT hr = Parse(markup, &rewriter);
    if (parsed != nullptr) *parsed = hr;
    EXPECT_EQ(rewriter.Flush(), S_OK);
  }
  return output->Bytes();
}

using FinisherPageRewriterTest = pipeline::PipelineTest;

TEST_F(FinisherPageRewriterTest, RealisticPageKeepsItsTree) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  const std::string page =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\""
      " xmlns:x=\"http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key\""
      " Width=\"816\" Height=\"1056\" xml:lang=\"en-US\">\n"
      "  <FixedPage.Resources>\n"
      "    <ResourceDictionary><SolidColorBrush x:Key=\"red\" Color=\"#FFFF0000\"/></ResourceDictionary>\n"
      "  </FixedPage.Resources>\n"
      "  <Canvas RenderTransform=\"1,0,0,1,10,10\">\n"
      "    <Canvas Opacity=\"0.5\">\n"
      "      <Path Data=\"M 0,0 L 100,0 100,100 Z\" Fill=\"{StaticResource red}\"/>\n"
      "      <Glyphs OriginX=\"10\" OriginY=\"50\" FontRenderingEmSize=\"12\" FontUri=\"/Resources/f.odttf\""
      " UnicodeString=\"a&amp;b&lt;c\" Fill=\"#FF000000\"/>\n"
      "    </Canvas>\n"
      "    <Path FixedPage.NavigateUri=\"http://example.com/?a=1&amp;b=2\" Data=\"M 0,0 L 10,10\""
      " Stroke=\"#FF0000FF\"/>\n"
      "  </Canvas>\n"
      "</FixedPage>\n";
  // Mirroring both ways on an 816 by 1056 page maps (x, y) to (816 - x, 1056 - y), which gives the
  // matrix -1,0,0,-1,816.00,1056.00 checked below.
  const std::string rewritten = Rewrite(page, {.mirror = CFinisherPageSettings::kMirrorBoth});
  EXPECT_EQ(rewritten.find('\n'), std::string::npos) << "character data is not copied";
  // The reader delivers attribute values unescaped, so finding &amp; and &lt; here shows that the
  // rewriter escapes them again when it writes.
  EXPECT_NE(rewritten.find("UnicodeString=\"a&amp;b&lt;c\""), std::string::npos) << rewritten;
  EXPECT_NE(rewritten.find("NavigateUri=\"http://example.com/?a=1&amp;b=2\""), std::string::npos) << rewritten;

  // The source tree, with the page's resources moved into a Canvas, sits
  // inside the transform Canvas of the rewritten page.
  std::vector<std::string> source = Tree(page);
  std::vector<std::string> result = Tree(rewritten);
  ASSERT_GE(source.size(), 2u);
  // The two extra events are the start and the end of the transform Canvas.
  ASSERT_EQ(result.size(), source.size() + 2);
  // In the rewritten root, xml:lang comes before Width and Height, and the sizes are written with
  // two decimals.
  EXPECT_EQ(result.front(),
            "<FixedPage xmlns=http://schemas.microsoft.com/xps/2005/06"
            " xmlns:x=http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key xml:lang=en-US"
            " Width=816.00 Height=1056.00");
  EXPECT_EQ(result[1], "<Canvas RenderTransform=-1,0,0,-1,816.00,1056.00");
  // The root's FixedPage.Resources comes out as Canvas.Resources, so the source events are renamed
  // before the two trees are compared.
  for (std::string& event : source) {
    if (event == "<FixedPage.Resources") event = "<Canvas.Resources";
    if (event == "</FixedPage.Resources") event = "</Canvas.Resources";
  }
  // The source without its root tags must equal the result without its root tags and without the
  // transform Canvas tags.
  EXPECT_EQ(std::vector<std::string>(result.begin() + 2, result.end() - 2),
            std::vector<std::string>(source.begin() + 1, source.end() - 1));
  EXPECT_EQ(result[result.size() - 2], "</Canvas");
  EXPECT_EQ(result.back(), "</FixedPage");
  CoUninitialize();
}

TEST_F(FinisherPageRewriterTest, RootAndBoxesAcrossSpellings) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  const Kinds turn{.rotation = CFinisherPageSettings::kTurnPage};
  struct Row {
    const char* name;
    std::string source;
    Kinds kinds;
    std::string expected;
  };
  // Turning maps (x, y) to (1056 - y, x) and swaps width and height. The short box "10,20" is read
  // as 10,20,0,0, so it becomes 1036,10 with extents 0,0. Even with no kinds, only the root's own
  // resources element in the page namespace is renamed; a FixedPage below the root is copied with
  // its numbers unformatted, and an empty element pair is written self-closed.
  const Row rows[] = {
      {"prefixed root is turned in its own namespace",
       "<p:FixedPage xmlns:p=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\">"
       "<p:FixedPage.Resources/><p:Path Data=\"M 0,0\"/></p:FixedPage>",
       turn,
       declaration +
           "<p:FixedPage xmlns:p=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"1056.00\" Height=\"816.00\">"
           "<p:Canvas RenderTransform=\"0,1,-1,0,1056.00,0\"><p:Canvas.Resources/><p:Path Data=\"M 0,0\"/>"
           "</p:Canvas></p:FixedPage>"},
      {"a box of two items starts from zeros",
       "<FixedPage Width=\"816\" Height=\"1056\" ContentBox=\"10,20\"/>", turn,
       declaration +
           "<FixedPage Width=\"1056.00\" Height=\"816.00\" ContentBox=\"1036.00,10.00,0.00,0.00\">"
           "<Canvas RenderTransform=\"0,1,-1,0,1056.00,0\"></Canvas></FixedPage>"},
      {"only the root's own resources element moves into the Canvas",
       "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" xmlns:o=\"urn:other\" Width=\"816\" "
       "Height=\"1056\"><FixedPage.Resources/><o:FixedPage.Resources/><Canvas><FixedPage.Resources/></Canvas>"
       "</FixedPage>",
       {},
       declaration +
           "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" xmlns:o=\"urn:other\" Width=\"816.00\" "
           "Height=\"1056.00\"><Canvas.Resources/><o:FixedPage.Resources/><Canvas><FixedPage.Resources/></Canvas>"
           "</FixedPage>"},
      {"a FixedPage below the root is copied",
       "<Canvas><FixedPage Width=\"5\"/></Canvas>", turn,
       declaration + "<Canvas><FixedPage Width=\"5\"/></Canvas>"},
      {"an element with children gets its end tag",
       "<FixedPage Width=\"816\" Height=\"1056\"><Canvas><Path/></Canvas><Path Name=\"x\"></Path></FixedPage>", {},
       declaration +
           "<FixedPage Width=\"816.00\" Height=\"1056.00\"><Canvas><Path/></Canvas><Path Name=\"x\"/></FixedPage>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Parsed starts as E_UNEXPECTED, so a Rewrite that never stores the parse result fails the
    // check.
    HRESULT parsed = E_UNEXPECTED;
    EXPECT_EQ(Rewrite(row.source, row.kinds, &parsed), row.expected);
    EXPECT_EQ(parsed, S_OK);
  }
  CoUninitialize();
}

TEST_F(FinisherPageRewriterTest, SizeOutOfRangeOrBoxBeyondFloatFailsThePage) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  const Kinds turn{.rotation = CFinisherPageSettings::kTurnPage};
  const Kinds mirror{.mirror = CFinisherPageSettings::kMirrorAcrossWidth};
  struct Row {
    const char* name;
    const char* attributes;
    Kinds kinds;
  };
  // Every row must fail the parse with E_INVALIDARG. 1e39 is beyond the float maximum of about
  // 3.4e38. 37796 units of 1/96 inch is about 393.71 inches, just over 10 m. In the last row,
  // mirroring across the width places the box at 816 - (x + width), and 3e38 + 3e38 is beyond the
  // float range.
  const Row rows[] = {
      {"width overflows a float", "Width=\"1e39\" Height=\"1056\"", mirror},
      {"height is not a number", "Width=\"816\" Height=\"nan\"", turn},
      // Finite, but far beyond any paper: it would be written back as a
      // 39-digit number.
      {"width of 3.4e38", "Width=\"3.4e38\" Height=\"1056\"", {}},
      {"height just beyond 10 m", "Width=\"816\" Height=\"37796\"", mirror},
      {"height under one unit", "Width=\"816\" Height=\"1e-320\"", mirror},
      {"width under one unit", "Width=\"0.5\" Height=\"1056\"", turn},
      {"no width", "Height=\"1056\"", mirror},
      {"infinite box item", "Width=\"816\" Height=\"1056\" BleedBox=\"0,0,inf,1\"", {}},
      // Each item fits, the mirrored box does not.
      {"box overflows once mapped", "Width=\"816\" Height=\"1056\" ContentBox=\"3e38,0,3e38,1\"", mirror},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the thread's error object, so that the check below sees only the reason set during
    // this row's parse.
    SetErrorInfo(0, nullptr);
    HRESULT parsed = S_OK;
    const std::string written =
        Rewrite(std::string("<FixedPage ") + row.attributes + "><Path Data=\"M 0,0\"/></FixedPage>", row.kinds,
                &parsed);
    EXPECT_EQ(parsed, E_INVALIDARG);
    // No text containing FixedPage is written, not even the root start tag, once the size or a box
    // is refused.
    EXPECT_EQ(written.find("FixedPage"), std::string::npos) << written;
    // The page fails with a reason, never a bare code.
    IErrorInfo* info = nullptr;
    BSTR reason = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->GetDescription(&reason), S_OK);
    // The first 11 characters are exactly "the page's ".
    EXPECT_EQ(std::u16string(reason, SysStringLen(reason)).substr(0, 11), u"the page's ");
    SysFreeString(reason);
    info->Release();
  }
  CoUninitialize();
}

TEST_F(FinisherPageRewriterTest, NullStreamIsRefused) {
  CPrintTicketManager manager;
  CFinisherPageSettings settings(manager, u"urn:private");
  HRESULT hr = S_OK;
  // If the constructor does not throw, hr keeps S_OK and the check fails, so accepting a null
  // stream also fails the test.
  try {
    CFinisherPageRewriter rewriter(nullptr, settings);
  } catch (const CXDException& e) {
    hr = e.GetHResult();
  }
  EXPECT_EQ(hr, E_POINTER);
}

}  // namespace
