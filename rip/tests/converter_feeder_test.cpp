// The converter feed over realistic page markup: element and attribute
// calls, text encodings, remote resource dictionaries (with self-references
// and cycles), long texts, and a converter that is missing.
#include <standin/runtime.h>

#include "support/png_bytes.h"
#include "support/rip_rig.h"

namespace rip_test {
namespace {

constexpr char kXps[] = "xmlns=\"http://schemas.microsoft.com/xps/2005/06\"";

std::string Page(const std::string& body) {
  return std::string("<FixedPage ") + kXps + " Width=\"816\" Height=\"1056\" xml:lang=\"en-US\">" + body +
         "</FixedPage>";
}

// The reader reports namespace declarations as attributes; they go on too.
const std::vector<std::string> kPageStart = {"XPSStartElem(FixedPage)", "XPSReadAtt(xml:lang,en-US)",
                                             "XPSReadAtt(Height,1056)", "XPSReadAtt(Width,816)",
                                             "XPSReadAtt(xmlns,http://schemas.microsoft.com/xps/2005/06)"};
const std::string kXpsAttribute = "XPSReadAtt(xmlns,http://schemas.microsoft.com/xps/2005/06)";

std::vector<std::string> Expect(std::vector<std::string> body) {
  std::vector<std::string> calls = kPageStart;
  calls.insert(calls.end(), body.begin(), body.end());
  calls.push_back("XPSEndElem(FixedPage)");
  return calls;
}

class FeederTest : public RipTest {
 protected:
  // Runs one page (with the resources given) and answers StartOperation's result.
  HRESULT RunPage(const std::string& markup,
                  const std::vector<std::pair<std::u16string, std::string>>& dictionaries = {}) {
    RipRig rig;
    pipeline::JobBuilder job;
    job.Sequence().Document().Page(markup);
    for (const auto& [uri, bytes] : dictionaries) job.Resource(pipeline::PartKind::ResourceDictionary, uri, bytes);
    return rig.Run(job);
  }
};

TEST_F(FeederTest, ElementsWithAttributesInReverseOrderAndTheirEnds) {
  ASSERT_EQ(S_OK, RunPage(Page("\n  <Canvas RenderTransform=\"1,0,0,1,10,20\" Opacity=\"0.5\">text never fed"
                               "<Path Data=\"M 0,0 L 96,96\" Fill=\"#FF000000\"/>"
                               "<Path Data=\"M 1,1\"></Path></Canvas>\n")));
  EXPECT_EQ(Expect({"XPSStartElem(Canvas)", "XPSReadAtt(Opacity,0.5)", "XPSReadAtt(RenderTransform,1,0,0,1,10,20)",
                    "XPSStartElem(Path)", "XPSReadAtt(Fill,#FF000000)", "XPSReadAtt(Data,M 0,0 L 96,96)",
                    "XPSEndCurElem()", "XPSStartElem(Path)", "XPSReadAtt(Data,M 1,1)", "XPSEndCurElem()",
                    "XPSEndElem(Canvas)"}),
            ElementCalls());
}

TEST_F(FeederTest, UnicodeStringGoesAsUtf16AndEveryOtherValueAsUtf8) {
  ASSERT_EQ(S_OK, RunPage(Page("<Glyphs UnicodeString=\"Grüße € 𝄞 &amp; &lt;\" Indices=\"1;2\" "
                               "FontUri=\"/Résumé/日本.odttf\" OriginX=\"1\" OriginY=\"2\" "
                               "FontRenderingEmSize=\"12\" Fill=\"#FF000000\"/>")));
  EXPECT_EQ(Expect({"XPSStartElem(Glyphs)", "XPSReadAtt(Fill,#FF000000)", "XPSReadAtt(FontRenderingEmSize,12)",
                    "XPSReadAtt(OriginY,2)", "XPSReadAtt(OriginX,1)", "XPSReadAtt(FontUri,/Résumé/日本.odttf)",
                    "XPSReadAtt(Indices,1;2)", "XPSReadAtt(UnicodeString,Grüße € 𝄞 & <)", "XPSEndCurElem()"}),
            ElementCalls());
}

// Names the feeder hands the converter come back to the resource callbacks
// and find their parts, non-ASCII ones included, whatever the ANSI code page:
// both sides speak UTF-8. The parts are named in their percent-encoded form.
TEST_F(FeederTest, NonAsciiResourceNamesComeBackToTheCallbacks) {
  const std::string page = Page(
      "<Glyphs FontUri=\"/Resources/Caf\u00e9 \u65e5\u672c.odttf\" UnicodeString=\"x\" OriginX=\"1\" OriginY=\"2\" "
      "FontRenderingEmSize=\"12\" Fill=\"ContextColor /Resources/\u00c9t\u00e9.icc 1.0,0,0,0\"/>"
      "<Path Data=\"M 0,0 L 9,0 9,9 Z\"><Path.Fill><ImageBrush ImageSource=\"/Resources/\u00fcber.png\" "
      "Viewbox=\"0,0,1,1\" ViewboxUnits=\"Absolute\" Viewport=\"0,0,9,9\" ViewportUnits=\"Absolute\"/>"
      "</Path.Fill></Path>");
  // A grey pixel at 11811 dots per metre: 299.99940 dots per inch, whose
  // fraction the record keeps as 65496 / 65536.
  const std::string png = png_bytes::Png(1, 1, 8, 0, std::string("\0\x80", 2), 11811);
  for (UINT codePage : {1252u, 65001u}) {
    SCOPED_TRACE(codePage);
    ASSERT_TRUE(StandinSetAcp(codePage));
    testdriver::Reset();
    RipRig rig;
    pipeline::JobBuilder job;
    job.Sequence().Document().Page(page);
    job.Resource(pipeline::PartKind::Font, u"/Resources/Caf%C3%A9%20%E6%97%A5%E6%9C%AC.odttf", "font bytes");
    job.Resource(pipeline::PartKind::ColorProfile, u"/Resources/%C3%89t%C3%A9.icc", "profile bytes");
    job.Resource(pipeline::PartKind::Image, u"/Resources/%C3%BCber.png", png);
    ASSERT_EQ(S_OK, rig.Run(job));
    const std::string data = rig.Output();
    EXPECT_NE(std::string::npos,
              data.find("resource font /Resources/Caf\u00e9 \u65e5\u672c.odttf: 10 bytes, sha256 "
                        "ee2e88308610019dce3856035fb572b7675dc9d4c990091374349476b5beecb1"))
        << data;
    EXPECT_NE(std::string::npos, data.find("resource profile /Resources/\u00c9t\u00e9.icc: 13 bytes, sha256 ")) << data;
    EXPECT_NE(std::string::npos, data.find("resource image /Resources/\u00fcber.png: TITN 1x1, 1 channels, colour type 0, "
                                           "299.99938x299.99938 dpi, profile 0 bytes, sha256 "))
        << data;
    EXPECT_EQ(std::string::npos, data.find("failed")) << data;
  }
  StandinSetAcp(0);
}

TEST_F(FeederTest, LongNamesAndValuesArriveWhole) {
  const std::string data = "M 0,0" + std::string(3000, 'L').replace(0, 1, " ");
  const std::string text(700, 'x');
  ASSERT_EQ(S_OK, RunPage(Page("<Path Data=\"" + data + "\"/><Glyphs UnicodeString=\"" + text + "\"/>")));
  EXPECT_EQ(Expect({"XPSStartElem(Path)", "XPSReadAtt(Data," + data + ")", "XPSEndCurElem()",
                    "XPSStartElem(Glyphs)", "XPSReadAtt(UnicodeString," + text + ")", "XPSEndCurElem()"}),
            ElementCalls());
}

TEST_F(FeederTest, ARemoteDictionaryIsFedRightAfterItsElement) {
  const std::string dictionary = std::string("<ResourceDictionary ") + kXps +
                                 " xmlns:x=\"http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key\">"
                                 "<SolidColorBrush x:Key=\"blue\" Color=\"#FF0000FF\"/></ResourceDictionary>";
  ASSERT_EQ(S_OK, RunPage(Page("<Canvas><Canvas.Resources><ResourceDictionary Source=\"/Resources/brushes.dict\"/>"
                               "</Canvas.Resources><Path Fill=\"{StaticResource blue}\" Data=\"M 0,0\"/></Canvas>"),
                          {{u"/Resources/brushes.dict", dictionary}}));
  EXPECT_EQ(Expect({"XPSStartElem(Canvas)", "XPSStartElem(Canvas.Resources)", "XPSStartElem(ResourceDictionary)",
                    "XPSReadAtt(Source,/Resources/brushes.dict)", "XPSEndCurElem()",
                    // the dictionary's own elements, from its root
                    "XPSStartElem(ResourceDictionary)",
                    "XPSReadAtt(xmlns:x,http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key)",
                    kXpsAttribute, "XPSStartElem(SolidColorBrush)",
                    "XPSReadAtt(Color,#FF0000FF)", "XPSReadAtt(x:Key,blue)", "XPSEndCurElem()",
                    "XPSEndElem(ResourceDictionary)",
                    // and the page goes on
                    "XPSEndElem(Canvas.Resources)", "XPSStartElem(Path)", "XPSReadAtt(Data,M 0,0)",
                    "XPSReadAtt(Fill,{StaticResource blue})", "XPSEndCurElem()", "XPSEndElem(Canvas)"}),
            ElementCalls());
  // The dictionary's feeder makes no set-up calls of its own.
  EXPECT_EQ(1, CountCalls("XpsSetPageDevice"));
}

TEST_F(FeederTest, SelfReferencingAndCyclicDictionariesAreFedOnce) {
  const std::string page =
      Page("<Canvas><Canvas.Resources><ResourceDictionary Source=\"/Resources/a.dict\"/></Canvas.Resources></Canvas>");
  auto dictionary = [](const std::string& source) {
    return std::string("<ResourceDictionary ") + kXps + "><ResourceDictionary Source=\"" + source +
           "\"/></ResourceDictionary>";
  };
  struct Row {
    const char* name;
    std::vector<std::pair<std::u16string, std::string>> parts;
    std::vector<std::string> fed;  // what follows the page's own reference
  } rows[] = {
      {"a dictionary naming itself",
       {{u"/Resources/a.dict", dictionary("/Resources/a.dict")}},
       {"XPSStartElem(ResourceDictionary)", kXpsAttribute, "XPSStartElem(ResourceDictionary)",
        "XPSReadAtt(Source,/Resources/a.dict)", "XPSEndCurElem()", "XPSEndElem(ResourceDictionary)"}},
      {"a dictionary naming itself by a relative name",
       {{u"/Resources/a.dict", dictionary("../../../Resources/a.dict")}},
       {"XPSStartElem(ResourceDictionary)", kXpsAttribute, "XPSStartElem(ResourceDictionary)",
        "XPSReadAtt(Source,../../../Resources/a.dict)", "XPSEndCurElem()", "XPSEndElem(ResourceDictionary)"}},
      {"a cycle of two",
       {{u"/Resources/a.dict", dictionary("/Resources/b.dict")}, {u"/Resources/b.dict", dictionary("/Resources/a.dict")}},
       {"XPSStartElem(ResourceDictionary)", kXpsAttribute, "XPSStartElem(ResourceDictionary)",
        "XPSReadAtt(Source,/Resources/b.dict)", "XPSEndCurElem()",
        // b, whose reference back to a is not followed
        "XPSStartElem(ResourceDictionary)", kXpsAttribute, "XPSStartElem(ResourceDictionary)",
        "XPSReadAtt(Source,/Resources/a.dict)", "XPSEndCurElem()", "XPSEndElem(ResourceDictionary)",
        "XPSEndElem(ResourceDictionary)"}},
      {"a dictionary that is not there", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testdriver::Reset();
    ASSERT_EQ(S_OK, RunPage(page, row.parts));
    std::vector<std::string> expected = {"XPSStartElem(Canvas)", "XPSStartElem(Canvas.Resources)",
                                         "XPSStartElem(ResourceDictionary)",
                                         "XPSReadAtt(Source,/Resources/a.dict)", "XPSEndCurElem()"};
    expected.insert(expected.end(), row.fed.begin(), row.fed.end());
    expected.push_back("XPSEndElem(Canvas.Resources)");
    expected.push_back("XPSEndElem(Canvas)");
    EXPECT_EQ(Expect(expected), ElementCalls());
  }
}

TEST_F(FeederTest, ADictionaryThatBreaksOffPartWayIsEndedAndThePageGoesOn) {
  const std::string page = Page("<Canvas><Canvas.Resources><ResourceDictionary Source=\"/Resources/a.dict\"/>"
                                "</Canvas.Resources><Path Data=\"M 0,0\"/></Canvas>");
  const std::string open = std::string("<ResourceDictionary ") + kXps + "><Canvas.Resources>";
  struct Row {
    const char* name;
    std::string dictionary;
    std::vector<std::string> fed;  // what follows the page's own reference
  } rows[] = {
      {"a mismatched end tag", open + "<SolidColorBrush Color=\"#FF0000FF\"/></ResourceGictionary>",
       {"XPSStartElem(ResourceDictionary)", kXpsAttribute, "XPSStartElem(Canvas.Resources)",
        "XPSStartElem(SolidColorBrush)", "XPSReadAtt(Color,#FF0000FF)", "XPSEndCurElem()",
        "XPSEndElem(Canvas.Resources)", "XPSEndElem(ResourceDictionary)"}},
      {"cut short inside an element's start", open + "<SolidColorBrush Color=\"#FF0",
       {"XPSStartElem(ResourceDictionary)", kXpsAttribute, "XPSStartElem(Canvas.Resources)", "XPSEndCurElem()",
        "XPSEndElem(ResourceDictionary)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testdriver::Reset();
    ASSERT_EQ(S_OK, RunPage(page, {{u"/Resources/a.dict", row.dictionary}}));
    std::vector<std::string> expected = {"XPSStartElem(Canvas)", "XPSStartElem(Canvas.Resources)",
                                         "XPSStartElem(ResourceDictionary)",
                                         "XPSReadAtt(Source,/Resources/a.dict)", "XPSEndCurElem()"};
    expected.insert(expected.end(), row.fed.begin(), row.fed.end());
    for (const char* call : {"XPSEndElem(Canvas.Resources)", "XPSStartElem(Path)", "XPSReadAtt(Data,M 0,0)",
                             "XPSEndCurElem()", "XPSEndElem(Canvas)"}) {
      expected.push_back(call);
    }
    EXPECT_EQ(Expect(expected), ElementCalls());
  }
}

TEST_F(FeederTest, AMissingConverterFailsThePageBeforeAnyCall) {
  TempDir driver;
  fs::create_directories(driver.path() / "3");
  fs::copy_file(DriverDirectory() / "3/jobctl64.so", driver.path() / "3/jobctl64.so");
  UseDriverDirectory(driver.path());
  RipRig rig;
  pipeline::JobBuilder job;
  job.Sequence().Document().Page();
  EXPECT_EQ(E_FAIL, rig.Run(job));
  EXPECT_EQ(0, CountCalls("XpsSetConvResAPI"));
  EXPECT_TRUE(ElementCalls().empty());
  EXPECT_EQ((std::vector<std::string>{"RequestShutdown(0x80004005)", "FilterFinished"}), rig.rig.controls->Texts());
  EXPECT_EQ(1, CountCalls("PrnCtrlClose"));
}

}  // namespace
}  // namespace rip_test
