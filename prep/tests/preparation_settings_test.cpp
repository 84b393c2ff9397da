// The preparation settings over realistic tickets: LoadScaling with the
// ticket it leaves behind, LoadDecorations with recording stand-ins for the
// decorations, the decoration settings' kind test and attribute texts, and
// the decoration base.
#include <gtest/gtest.h>
#include <standin/runtime.h>
#include <standin/security.h>
#include <standin/spooler.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fw/media_size.h>

#include "preparation_settings.h"
#include "support/prep_rig.h"

namespace {

using namespace prep_test;
using testsupport::TraceCapture;

// A decoration that records what it was made from and answers as told.
class FakeDecoration : public CPageDecoration {
 public:
  // The label records which maker built this decoration. The settings go to the base, so
  // Settings() can show what the maker was handed.
  FakeDecoration(const char* what, const CDecorationSettings& settings) : CPageDecoration(settings), what(what) {}
  HRESULT Render(float, float, float, float, float, float) override { return S_OK; }
  // Answers whatever prepareResult holds, so a test can make one decoration's preparation fail on
  // purpose.
  HRESULT Prepare(IXpsDocumentConsumer*, IFixedPage*, CResourcePartCache*) override { return prepareResult; }
  // Exposes the base's settings so tests can read the chosen watermark text and the time stamp a
  // maker received.
  const CDecorationSettings& Settings() const { return settings; }
  HRESULT prepareResult = S_OK;
  std::string what;
};

// Collects, in call order, the kind of each maker called, plus the failure the text maker is told
// to raise.
struct Made {
  std::vector<std::string> log;
  // When this holds a failure code, MakeText throws it as a CXDException instead of building a
  // decoration.
  HRESULT failWatermark = S_OK;
};
Made* g_made = nullptr;  // the current test's log; makers are plain functions

// Logs before it can throw, so an attempt that fails still shows in the log. The "a failing
// watermark" row relies on this by expecting "text" although no watermark is kept.
CPageDecoration* MakeText(const CDecorationSettings& settings) {
  g_made->log.push_back("text");
  if (FAILED(g_made->failWatermark)) throw CXDException(g_made->failWatermark);
  return new FakeDecoration("text", settings);
}
CPageDecoration* MakeImage(const CDecorationSettings& settings) {
  g_made->log.push_back("image");
  return new FakeDecoration("image", settings);
}
CPageDecoration* MakeHeaderFooter(const CDecorationSettings& settings) {
  g_made->log.push_back("header/footer");
  return new FakeDecoration("header/footer", settings);
}

// These makers are handed to every settings object the fixture builds, so the tests see recording
// fakes in place of real decorations.
const CDecorationMakers kMakers{MakeText, MakeImage, MakeHeaderFooter};

class PreparationSettings : public testing::Test {
 protected:
  // Points the makers' log at this test's Made and starts from a fresh property bag.
  void SetUp() override {
    g_made = &made_;
    bag_ = pipeline::CreatePropertyBag();
  }
  // Clears the fixed system time, so a clock set by one test does not reach the next.
  void TearDown() override {
    g_made = nullptr;
    StandinSetSystemTime(nullptr);
  }
  // Builds settings over the fixture's bag. The raw bag pointer is passed with one reference added
  // for it, so bag_ keeps its own reference.
  std::unique_ptr<CPreparationSettings> Settings(CPrintTicketManager& manager) {
    IPrintPipelinePropertyBag* bag = bag_;
    bag->AddRef();
    return std::make_unique<CPreparationSettings>(&manager, SysAllocString(kPrivateKeywordsNamespace), bag, kMakers);
  }
  // Members are destroyed in reverse order, so bag_ is released before the apartment object ends.
  ComApartment apartment_;
  Made made_;
  CComPtr<IPrintPipelinePropertyBag> bag_;
};

// FitToPaper to ISO A4, with the fit size given in microns: 210000 wide and 297000 high.
std::u16string FitToPaperA4() {
  return Feature(u"K:PageScaling",
                 Option(u"P:FitToPaper") +
                     Feature(u"P:FitMediaSize", Option(u"K:ISOA4", Scored(u"K:FitMediaSizeWidth", Int(u"210000")) +
                                                                       Scored(u"K:FitMediaSizeHeight", Int(u"297000")))));
}

// A printer without an imageable area: the media, as the ticket turns it,
// stands in for it, and the scaling is done and reset as on any printer.
TEST_F(PreparationSettings, ScalingWithoutImageableSizeUsesTheMedia) {
  // Runs both orientations on one manager opened for a printer without an imageable area. Each
  // pass builds its own ticket and settings, so nothing carries over from one orientation to the
  // other except the captured warnings.
  CPrintTicketManager manager;
  OpenManager(manager, kPrinterWithoutArea);
  TraceCapture warnings;
  for (const WCHAR* orientation : {u"Portrait", u"Landscape"}) {
    SCOPED_TRACE(Narrow(orientation));
    CComPtr<IXMLDOMDocument2> ticket = LoadTicket(Ticket(Letter(orientation) + FitToPaperA4()));
    auto settings = Settings(manager);
    BOOL changed = FALSE;
    ASSERT_EQ(settings->Load(ticket, FALSE, 1, &changed), S_OK);
    EXPECT_TRUE(changed);
    ASSERT_NE(settings->scaler, nullptr);
    EXPECT_TRUE(settings->NeedsRewrite());
    // Letter is 215900 by 279400 microns and A4 is 210000 by 297000. In landscape both pairs swap,
    // so the expected extents are chosen by the orientation.
    const bool portrait = std::u16string(orientation) == u"Portrait";
    const CImageableSizeInfo& source = settings->scaler->params.sourceImageable;
    const CImageableSizeInfo& target = settings->scaler->params.targetImageable;
    // The media stands in for the missing area, so the source origin is 0 rather than a margin.
    EXPECT_EQ(source.originWidth, 0);
    EXPECT_EQ(source.extentWidth, portrait ? 215900 : 279400);
    EXPECT_EQ(source.extentHeight, portrait ? 279400 : 215900);
    EXPECT_EQ(target.extentWidth, portrait ? 210000 : 297000);
    EXPECT_EQ(target.extentHeight, portrait ? 297000 : 210000);
    const std::vector<int> numbers = warnings.Numbers();
    EXPECT_FALSE(numbers.empty());
    // The count of 209s must equal the number of warnings, so every warning taken over both passes
    // is that one number.
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 209), static_cast<std::ptrdiff_t>(numbers.size()));
    CPrintTicketDocument document(kPrivateKeywordsNamespace, ticket);
    CPageScalingInfo after;
    ASSERT_EQ(ReadPageScaling(document, &after), S_OK);
    // Once the scaler holds the request, the ticket left behind reads as no scaling.
    EXPECT_EQ(after.option, CPageScalingInfo::kNone);
  }
}

// Uses a printer that reports an imageable area, so source and target come from the printer's
// margins rather than the media.
TEST_F(PreparationSettings, FitToPaperRewritesTheMediaAndResetsScaling) {
  CPrintTicketManager manager;
  OpenManager(manager);
  CComPtr<IXMLDOMDocument2> ticket = LoadTicket(Ticket(Letter() + FitToPaperA4()));
  auto settings = Settings(manager);
  BOOL changed = FALSE;
  ASSERT_EQ(settings->LoadScaling(ticket, &changed), S_OK);
  EXPECT_TRUE(changed);
  ASSERT_NE(settings->scaler, nullptr);
  EXPECT_TRUE(settings->NeedsRewrite());
  // The source area is Letter's, the target A4's.
  const CPageScalerParams& params = settings->scaler->params;
  // Letter's margin is 6350 microns (a quarter inch) on each side, so the imageable width is
  // 215900 − 12700 = 203200.
  EXPECT_EQ(params.sourceImageable.originWidth, 6350);
  EXPECT_EQ(params.sourceImageable.extentWidth, 215900 - 2 * 6350);
  // A4's margin is 4233 microns, so the imageable height is 297000 − 8466 = 288534.
  EXPECT_EQ(params.targetImageable.originWidth, 4233);
  EXPECT_EQ(params.targetImageable.extentHeight, 297000 - 2 * 4233);
  EXPECT_EQ(params.scaling.option, CPageScalingInfo::kFitToPaper);

  // Re-reads the ticket that LoadScaling rewrote, to check what it leaves for later stages.
  CPrintTicketDocument document(kPrivateKeywordsNamespace, ticket);
  CMediaSizeInfo media;
  ASSERT_TRUE(SUCCEEDED(ReadPageMediaSize(document, &media)));
  // The page's media is now the fit target, A4 at 210000 microns wide.
  EXPECT_EQ(Narrow(media.optionName), "ISOA4");
  EXPECT_EQ(media.width, 210000);
  CPageScalingInfo after;
  ASSERT_EQ(ReadPageScaling(document, &after), S_OK);
  EXPECT_EQ(after.option, CPageScalingInfo::kNone);
  // The scaling is reset to none, and its fit size now names the Letter media the page came from.
  EXPECT_EQ(Narrow(after.fitMediaSize.optionName), "NorthAmericaLetter");
}

TEST_F(PreparationSettings, NoScalingStillResetsTheTicket) {
  CPrintTicketManager manager;
  OpenManager(manager);
  CComPtr<IXMLDOMDocument2> ticket = LoadTicket(Ticket(Letter(u"Landscape")));
  auto settings = Settings(manager);
  BOOL changed = FALSE;
  // Even with no scaling asked for, Load makes a scaler and reports the ticket as changed.
  ASSERT_EQ(settings->Load(ticket, TRUE, 1, &changed), S_OK);
  EXPECT_TRUE(changed);
  ASSERT_NE(settings->scaler, nullptr);
  // With nothing to scale, the scaler is not expected to rewrite the page.
  EXPECT_FALSE(settings->NeedsRewrite());
  // The reset writes a PageScalingData element into the ticket under the ns0000 prefix.
  EXPECT_NE(Xml(ticket).find(u"ns0000:PageScalingData"), std::u16string::npos);
  // A null changed flag is refused with E_POINTER, here after a successful load of the same
  // ticket.
  EXPECT_EQ(settings->Load(ticket, TRUE, 1, nullptr), E_POINTER);
}

// Builds three watermark settings sets with texts ALL, FIRST and OTHER. Per DecorationsTable,
// custom Off uses ALL; custom On uses the Bitmap FIRST set on page 1 and the Text OTHER set on
// later pages.
std::u16string TextWatermark(const std::u16string& custom = u"P:Off") {
  // Each set carries the same fields, differing only in Type and Text.
  auto set = [](const std::u16string& name, const std::u16string& type, const std::u16string& text) {
    std::u16string body;
    for (const auto& [key, value] :
         std::vector<std::pair<std::u16string, std::u16string>>{{u"ID", Int(u"1")}, {u"Type", Str(type)},
                                                               {u"PostionX", Int(u"0")}, {u"PostionY", Int(u"0")},
                                                               {u"FontColor", Int(u"255")}, {u"FontSize", Int(u"48")},
                                                               {u"Text", Str(text)}}) {
      body += Property(u"P:" + key, value);
    }
    return Property(u"P:" + name, body);
  };
  return Feature(u"K:PageWatermark", Option(u"K:On") + Feature(u"P:CustomSettings", Option(custom))) +
         Property(u"P:PageWatermarkData", set(u"WatermarkSettings", u"Text", u"ALL") +
                                              set(u"CustomWatermarkSettingsFirst", u"Bitmap", u"FIRST") +
                                              set(u"CustomWatermarkSettingsOther", u"Text", u"OTHER"));
}

// Turns the header/footer on, with the given sub-features inside its option.
std::u16string HeaderFooterOn(const std::u16string& content) {
  return Feature(u"P:PageHeaderFooter", Option(u"P:On") + content);
}
// Builds a P: feature with one P: option, whose content may be empty.
std::u16string Sub(const std::u16string& feature, const std::u16string& option, const std::u16string& content = u"") {
  return Feature(u"P:" + feature, Option(u"P:" + option, content));
}
// A date-only header/footer: StringFormat "%d" applied to the year.
std::u16string DateOnly() {
  return Sub(u"DateFormat", u"Type1",
             Scored(u"P:StringFormat", Str(u"%d")) + Scored(u"P:DataFormat", Str(u"y")));
}

// A CustomSquare Scale of 0 or less cannot scale a page: one warning, and
// the page is loaded as if no scaling were asked for, its decorations kept.
TEST_F(PreparationSettings, ACustomScaleOfZeroOrLessIsNoScaling) {
  struct Row {
    const char16_t* scale;
    LONG option;
    std::vector<std::u16string> warnings;
  };
  // Scales of 50 and 1 are kept; 0 and −50 fall back to none, each with one 219 warning naming the
  // scale.
  const Row rows[] = {
      {u"50", CPageScalingInfo::kCustomSquare, {}},
      {u"1", CPageScalingInfo::kCustomSquare, {}},
      {u"0", CPageScalingInfo::kNone,
       {u"219 pages are not scaled: PageScaling CustomSquare's Scale of 0 percent cannot be used"}},
      {u"-50", CPageScalingInfo::kNone,
       {u"219 pages are not scaled: PageScaling CustomSquare's Scale of -50 percent cannot be used"}},
  };
  TraceCapture warnings;
  for (const Row& row : rows) {
    SCOPED_TRACE(Narrow(row.scale));
    // Resets the log so each row sees only its own makes.
    made_ = {};
    CPrintTicketManager manager;
    OpenManager(manager);
    CComPtr<IXMLDOMDocument2> ticket = LoadTicket(
        Ticket(Letter() + Feature(u"K:PageScaling", Option(u"K:CustomSquare", Scored(u"K:Scale", Int(row.scale)))) +
               TextWatermark()));
    auto settings = Settings(manager);
    BOOL changed = FALSE;
    ASSERT_EQ(settings->Load(ticket, FALSE, 1, &changed), S_OK);
    ASSERT_NE(settings->scaler, nullptr);
    EXPECT_EQ(settings->scaler->params.scaling.option, row.option);
    // The watermark is made in every row, whatever the scale.
    EXPECT_EQ(made_.log, std::vector<std::string>{"text"});
    EXPECT_TRUE(changed);
    CPrintTicketDocument document(kPrivateKeywordsNamespace, ticket);
    CPageScalingInfo after;
    ASSERT_EQ(ReadPageScaling(document, &after), S_OK);
    // In every row, kept or refused, the ticket left behind reads as no scaling.
    EXPECT_EQ(after.option, CPageScalingInfo::kNone);
    EXPECT_EQ(warnings.Texts(), row.warnings);
  }
}

TEST_F(PreparationSettings, DecorationsTable) {
  struct Row {
    const char* name;
    std::u16string body;
    LONG page;
    bool printerHandle;
    HRESULT failWatermark;
    std::vector<std::string> made;
    const char* watermarkText;  // of the watermark made, if any
  };
  // Supplies the name a Custom ID print needs. Without it, that header/footer is not made.
  const std::u16string customName = Property(u"P:PageHeaderFooterData", Property(u"P:IDPrintCustomName", Str(u"me")));
  // Page numbers pick which custom watermark set applies. The printer handle decides whether a
  // date header/footer can be made, while a custom ID with a name needs none.
  const Row rows[] = {
      {"nothing", u"", 1, true, S_OK, {}, nullptr},
      {"text watermark", TextWatermark(), 1, true, S_OK, {"text"}, "ALL"},
      {"first page of custom settings draws the image", TextWatermark(u"P:On"), 1, true, S_OK, {"image"}, "FIRST"},
      {"other pages of custom settings", TextWatermark(u"P:On"), 2, true, S_OK, {"text"}, "OTHER"},
      {"header/footer with a date", HeaderFooterOn(DateOnly()), 1, true, S_OK, {"header/footer"}, nullptr},
      {"a date without a printer handle makes none", HeaderFooterOn(DateOnly()), 1, false, S_OK, {}, nullptr},
      {"a custom ID without a name makes none", HeaderFooterOn(Sub(u"IDPrint", u"Custom")), 1, true, S_OK, {}, nullptr},
      {"a custom ID with a name", HeaderFooterOn(Sub(u"IDPrint", u"Custom")) + customName, 1, false, S_OK,
       {"header/footer"}, nullptr},
      {"both", TextWatermark() + HeaderFooterOn(DateOnly()), 5, true, S_OK, {"text", "header/footer"}, "ALL"},
      // The failure is returned, but it drops the watermark alone.
      {"a failing watermark leaves the header/footer", TextWatermark() + HeaderFooterOn(DateOnly()), 1, true,
       E_INVALIDARG, {"text", "header/footer"}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both fields are reset per row, so an earlier row's failure code cannot reach MakeText.
    made_ = {};
    made_.failWatermark = row.failWatermark;
    // A fresh bag per row, so a handle added for one row is absent from the next unless that row
    // adds it.
    bag_ = pipeline::CreatePropertyBag();
    if (row.printerHandle) {
      VARIANT handle;
      VariantInit(&handle);
      // A non-null handle in a VT_UI8 variant. The rows depend on whether one is present.
      handle.vt = VT_UI8;
      handle.ullVal = 0x1234;
      bag_->AddProperty(u"PrinterHandle", &handle);
    }
    CPrintTicketManager manager;
    OpenManager(manager);
    CComPtr<IXMLDOMDocument2> ticket = LoadTicket(Ticket(Letter() + row.body));
    auto settings = Settings(manager);
    // The watermark's failure code is what LoadDecorations returns, yet the header/footer is still
    // made.
    EXPECT_EQ(settings->LoadDecorations(ticket, row.page), row.failWatermark);
    EXPECT_EQ(made_.log, row.made);
    // The watermark's text is checked only when a watermark maker ran first. A row led by
    // "header/footer" had no watermark made.
    if (row.watermarkText != nullptr && !row.made.empty() && row.made[0] != "header/footer") {
      ASSERT_NE(settings->watermark, nullptr);
      // Every maker in kMakers returns a FakeDecoration, so the cast reaches the settings the
      // maker was given.
      const auto& fake = static_cast<FakeDecoration&>(*settings->watermark);
      EXPECT_EQ(Narrow(fake.Settings().chosen.Text), row.watermarkText);
    }
    if (settings->headerFooter != nullptr) {
      // The imageable area of Letter in page units: 6350 and 4233 microns.
      EXPECT_NEAR(settings->imageableX, 24.0, 1e-4);
      EXPECT_NEAR(settings->imageableY, 15.9987, 1e-4);
      // 203200 microns of imageable width is 768.0 page units.
      EXPECT_NEAR(settings->imageableWidth, (215900 - 2 * 6350) * 96 / 25.4 / 1000, 1e-3);
    }
  }
}

// A decoration whose values cannot be drawn is left out alone, with a
// warning that says why; the other decoration is still made.
TEST_F(PreparationSettings, UndrawableValuesDropOneDecoration) {
  // A full text or bitmap watermark whose font size, image scaling and text can be chosen per row.
  auto watermark = [](const std::u16string& type, const std::u16string& size, const std::u16string& scaling,
                      const std::u16string& text = u"W") {
    std::u16string body;
    for (const auto& [key, value] : std::vector<std::pair<std::u16string, std::u16string>>{
             {u"ID", Int(u"1")}, {u"Type", Str(type)}, {u"PostionX", Int(u"0")}, {u"PostionY", Int(u"0")},
             {u"FontColor", Int(u"255")}, {u"FontSize", Int(size)}, {u"Text", Str(text)}, {u"Angle", Int(u"0")},
             {u"FontName", Str(u"Arial")}, {u"FontItalicStyle", Int(u"0")}, {u"FontBoldStyle", Int(u"0")},
             {u"Filename", Str(u"/nowhere.png")}, {u"Scaling", Int(scaling)}}) {
      body += Property(u"P:" + key, value);
    }
    return Feature(u"K:PageWatermark", Option(u"K:On")) +
           Property(u"P:PageWatermarkData", Property(u"P:WatermarkSettings", body));
  };
  // A Custom ID header/footer with a name and a font whose size is chosen per row.
  auto footer = [](const std::u16string& size) {
    std::u16string font;
    for (const auto& [key, value] : std::vector<std::pair<std::u16string, std::u16string>>{
             {u"FontName", Str(u"Arial")}, {u"FontCharSet", Int(u"1")}, {u"FontItalicStyle", Int(u"0")},
             {u"FontBoldStyle", Int(u"0")}, {u"FontUnderLine", Int(u"0")}, {u"FontStruckOut", Int(u"0")},
             {u"FontSize", Int(size)}, {u"FontColor", Int(u"0")}}) {
      font += Property(u"P:" + key, value);
    }
    return HeaderFooterOn(Sub(u"IDPrint", u"Custom")) +
           Property(u"P:PageHeaderFooterData",
                    Property(u"P:FontSettings", font) + Property(u"P:IDPrintCustomName", Str(u"me")));
  };
  struct Row {
    const char* name;
    std::u16string body;
    std::vector<std::string> made;
    std::vector<int> warnings;
  };
  // 28346 points is about 9999.8 mm and can be drawn, while 28347 points is about 10000.1 mm. Each
  // refused decoration adds one warning number: 200 for the watermark, 201 for the footer, 206 for
  // an image scaling and 213 for empty text.
  const Row rows[] = {
      {"sizes that can be drawn", watermark(u"Text", u"1", u"100") + footer(u"28346"), {"text", "header/footer"}, {}},
      {"watermark of 0 points", watermark(u"Text", u"0", u"100") + footer(u"11"), {"header/footer"}, {200}},
      {"watermark beyond 10 m", watermark(u"Text", u"28347", u"100") + footer(u"11"), {"header/footer"}, {200}},
      {"watermark too large to convert", watermark(u"Text", u"2147483647", u"100") + footer(u"11"),
       {"header/footer"}, {200}},
      {"footer of -5 points", watermark(u"Text", u"48", u"100") + footer(u"-5"), {"text"}, {201}},
      {"both of 0 points", watermark(u"Text", u"0", u"100") + footer(u"0"), {}, {200, 201}},
      {"an image's size does not count", watermark(u"Bitmap", u"0", u"100") + footer(u"11"),
       {"image", "header/footer"}, {}},
      {"image scaled to 0", watermark(u"Bitmap", u"48", u"0") + footer(u"11"), {"header/footer"}, {206}},
      {"image scaled to -5", watermark(u"Bitmap", u"48", u"-5") + footer(u"11"), {"header/footer"}, {206}},
      {"an empty text", watermark(u"Text", u"48", u"100", u"") + footer(u"11"), {"header/footer"}, {213}},
      {"an image needs no text", watermark(u"Bitmap", u"48", u"100", u"") + footer(u"11"), {"image", "header/footer"},
       {}},
  };
  // One capture serves all rows. Each row compares the numbers it reads and prints Taken() when
  // they differ.
  TraceCapture warnings;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    made_ = {};
    CPrintTicketManager manager;
    OpenManager(manager);
    CComPtr<IXMLDOMDocument2> ticket = LoadTicket(Ticket(Letter() + row.body));
    auto settings = Settings(manager);
    EXPECT_EQ(settings->LoadDecorations(ticket, 1), S_OK);
    EXPECT_EQ(made_.log, row.made);
    EXPECT_EQ(warnings.Numbers(), row.warnings) << warnings.Taken();
  }
}

// With the filter's own decorations, a header/footer whose text cannot be
// made is left out with a warning that says why: a date format that does
// not fit its values or prints a character a page cannot hold, or a driver
// without its language library, named with the key that names none. A user
// name a page cannot hold keeps the header/footer, with a warning that says
// how it is printed.
TEST_F(PreparationSettings, HeaderFooterTextFailuresAreSaid) {
  // The test driver's directory, under the build directory named by XPS_BUILD_DIR.
  const std::string driver = (std::string(std::getenv("XPS_BUILD_DIR")) + "/tests/prepdriver");
  // Midsummer 2031, the same year in every time zone.
  const SYSTEMTIME now{2031, 7, 2, 1, 12, 0, 0, 0};
  StandinSetSystemTime(&now);
  // A Type1 date with the given StringFormat and DataFormat, plus any extra header/footer content.
  auto date = [](const std::u16string& format, const std::u16string& data, const std::u16string& more = u"") {
    return HeaderFooterOn(
        Sub(u"DateFormat", u"Type1", Scored(u"P:StringFormat", Str(format)) + Scored(u"P:DataFormat", Str(data))) +
        more);
  };
  // Shared by the two rows whose format cannot be printed.
  const std::u16string formatFault =
      u"207 the header/footer is left out: its date or time format does not fit the values it asks for, or prints "
      u"a character a page cannot hold";
  struct Row {
    const char* name;
    const char16_t* configFile;
    const char16_t* languageLibrary;  // NULL: none named
    const char16_t* user;             // the job's user
    std::u16string body;
    bool made;
    std::vector<std::u16string> warnings;
  };
  // Only the "no language library" row omits LangDllName64, and only the user-name row prints the
  // user name. That row's name contains U+0001.
  const Row rows[] = {
      {"a date that can be made", u"prepui64.dll", u"preplang64.dll", u"alice", date(u"%d-%02d", u"ym"), true, {}},
      {"a name where a number goes", u"prepui64.dll", u"preplang64.dll", u"alice", date(u"%d", u"M"), false,
       {formatFault}},
      // The year less 2030 is 1, printed as a %c: a control character.
      {"a control character", u"prepui64.dll", u"preplang64.dll", u"alice", date(u"%c", u"y-2030"), false,
       {formatFault}},
      {"no language library", u"missingui64.dll", nullptr, u"alice", date(u"%d", u"y"), false,
       {u"208 the header/footer is left out: the driver's configuration file \"" +
        std::u16string(driver.begin(), driver.end()) +
        u"/3/missingui64.dll\", the language library when LangDllName64 names none, cannot be loaded (it is not "
        u"there, 0x8007007E)"}},
      {"a user name a page cannot hold", u"prepui64.dll", u"preplang64.dll", u"al\x01ice",
       date(u"%d", u"y", Sub(u"IDPrint", u"UserName")), true,
       {u"218 the header/footer prints the user name as \"al\uFFFDice\": U+FFFD stands for U+0001, which a page "
        u"cannot hold"}},
  };
  TraceCapture warnings;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row registers its own spooler printer with the row's configuration file, and removes it
    // at the end of the row.
    StandinSpoolerPrinter printer;
    printer.name = u"Stamp Failure Printer";
    printer.driverDirectory = std::u16string(driver.begin(), driver.end());
    printer.configFile = row.configFile;
    ASSERT_EQ(StandinRegisterSpoolerPrinter(printer), S_OK);
    std::u16string name = printer.name;
    HANDLE handle = nullptr;
    ASSERT_TRUE(OpenPrinterW(name.data(), &handle, nullptr));
    // The token carries the row's user, which a UserName ID print takes as the name to print.
    HANDLE token = StandinCreateUserToken(row.user);
    bag_ = pipeline::CreatePropertyBag();
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_UI8;
    // Handle and token are passed as 64-bit integers in VT_UI8 variants, with one variant reused
    // for both.
    value.ullVal = reinterpret_cast<ULONGLONG>(handle);
    bag_->AddProperty(u"PrinterHandle", &value);
    value.ullVal = reinterpret_cast<ULONGLONG>(token);
    bag_->AddProperty(u"UserSecurityToken", &value);
    pipeline::AddStringProperty(bag_, u"DataTimeID", u"100,200,300,400,500");
    if (row.languageLibrary != nullptr) pipeline::AddStringProperty(bag_, u"LangDllName64", row.languageLibrary);
    CPrintTicketManager manager;
    OpenManager(manager);
    CComPtr<IXMLDOMDocument2> ticket = LoadTicket(Ticket(Letter() + row.body));
    IPrintPipelinePropertyBag* bag = bag_;
    bag->AddRef();
    // The real decoration makers are used here, so the text of the header/footer is really built.
    CPreparationSettings settings(&manager, SysAllocString(kPrivateKeywordsNamespace), bag, DefaultDecorationMakers());
    const HRESULT hr = settings.LoadDecorations(ticket, 1);
    // A row either makes the header/footer and succeeds, or leaves it out and the load fails.
    EXPECT_EQ(SUCCEEDED(hr), row.made) << std::hex << hr;
    EXPECT_EQ(settings.headerFooter != nullptr, row.made);
    // The face's lack of a glyph for U+FFFD is the font's affair.
    std::vector<std::u16string> said = warnings.Texts();
    // Drops the 215 warnings before comparing, since those concern the font face.
    said.erase(std::remove_if(said.begin(), said.end(), [](const std::u16string& text) { return text.rfind(u"215 ", 0) == 0; }),
               said.end());
    EXPECT_EQ(said, row.warnings) << warnings.Taken();
    // Closes the printer, deletes the token and unregisters the printer, so the next row can
    // register the same name.
    ClosePrinter(handle);
    StandinDeleteUserToken(token);
    StandinUnregisterSpoolerPrinter(name.c_str());
  }
}

// Loads through the filter's read cache give what reading gives: tickets met
// again (in any order, on other page numbers) take their kept reads and the
// same writes, and nothing of one ticket reaches another.
TEST_F(PreparationSettings, KeptReadsGiveWhatReadingGives) {
  // One printer handle in the fixture's bag serves every load in this test.
  VARIANT handle;
  VariantInit(&handle);
  handle.vt = VT_UI8;
  handle.ullVal = 0x1234;
  bag_->AddProperty(u"PrinterHandle", &handle);
  const std::u16string fit = Letter() + FitToPaperA4();
  const std::u16string custom = Letter() + TextWatermark(u"P:On");
  const std::u16string both = Letter(u"Landscape") + TextWatermark() + HeaderFooterOn(DateOnly());
  const std::u16string nothing = Letter();
  // Four different tickets cycle through a cache of two, on changing page numbers, so kept reads
  // are both evicted and found again.
  const std::pair<const std::u16string*, LONG> steps[] = {{&fit, 1},    {&custom, 1}, {&custom, 2},
                                                          {&fit, 2},    {&both, 3},   {&custom, 3},
                                                          {&nothing, 4}, {&fit, 5},   {&both, 6}};
  // What one Load leaves: result, ticket, scaler, area and decorations.
  auto load = [&](CPrintTicketManager& manager, CPreparationReadCache* cache, const std::u16string& body, LONG page,
                  bool defer = false) {
    made_ = {};
    CComPtr<IXMLDOMDocument2> ticket = LoadTicket(Ticket(body));
    auto settings = Settings(manager);
    // A null cache gives the uncached reference run. The defer flag holds the ticket writes back
    // for ApplyTicketWrites.
    settings->UseReadCache(cache, defer);
    BOOL changed = FALSE;
    const HRESULT hr = settings->Load(ticket, FALSE, page, &changed);
    // Writes are applied in every run, and the XML is read after them, so deferred and immediate
    // writes are compared alike.
    EXPECT_EQ(settings->ApplyTicketWrites(ticket), S_OK);
    std::string summary = std::to_string(hr) + " changed " + std::to_string(changed) + " " + Narrow(Xml(ticket));
    if (settings->scaler != nullptr) {
      const CPageScalerParams& params = settings->scaler->params;
      for (LONG value : {params.scaling.option, params.sourceImageable.originWidth, params.sourceImageable.extentHeight,
                         params.targetImageable.originHeight, params.targetImageable.extentWidth}) {
        summary += " " + std::to_string(value);
      }
    }
    for (float value : {settings->imageableX, settings->imageableY, settings->imageableWidth}) {
      summary += " " + std::to_string(value);
    }
    for (const std::string& made : made_.log) summary += " " + made;
    if (settings->watermark != nullptr) {
      summary += " " + Narrow(static_cast<FakeDecoration&>(*settings->watermark).Settings().chosen.Text);
    }
    return summary;
  };
  CPrintTicketManager manager;
  OpenManager(manager);
  CPreparationReadCache cache(2);  // small enough to let tickets go and come back
  for (const auto& [body, page] : steps) {
    SCOPED_TRACE(testing::Message() << "page " << page);
    // The uncached load is the expected answer for the cached loads that follow.
    const std::string expected = load(manager, nullptr, *body, page);
    // The first cached load may read or reuse, and the second repeats it. Both must match the
    // uncached result.
    EXPECT_EQ(load(manager, &cache, *body, page), expected);
    EXPECT_EQ(load(manager, &cache, *body, page), expected);
    EXPECT_EQ(load(manager, &cache, *body, page, true), expected);  // the writes given afterwards
  }
}

// Where the media stands in for a missing imageable area, one warning says
// what that changes, of what the ticket asked for: the scaling and the
// header/footer's place; a watermark or no scaling is not changed by it.
TEST_F(PreparationSettings, TheMediaStandInIsSaidOfWhatTheTicketAskedFor) {
  // A Custom ID footer with a name, so it is made without a printer handle.
  const std::u16string footer =
      HeaderFooterOn(Sub(u"IDPrint", u"Custom")) +
      Property(u"P:PageHeaderFooterData", Property(u"P:IDPrintCustomName", Str(u"me")));
  // A text watermark; it does not depend on the imageable area.
  const std::u16string watermark =
      Feature(u"K:PageWatermark", Option(u"K:On")) +
      Property(u"P:PageWatermarkData",
               Property(u"P:WatermarkSettings", Property(u"P:ID", Int(u"1")) + Property(u"P:Type", Str(u"Text")) +
                                                         Property(u"P:PostionX", Int(u"0")) + Property(u"P:PostionY", Int(u"0")) +
                                                         Property(u"P:FontColor", Int(u"0")) + Property(u"P:FontSize", Int(u"48")) +
                                                         Property(u"P:Text", Str(u"W"))));
  const std::string prefix = "the printer reports no imageable area: ";
  struct Row {
    const char* name;
    std::u16string body;
    std::string said;  // empty: nothing
  };
  // No warning is expected when nothing or only a watermark is asked. A fit and a footer each add
  // a clause, and both together share one warning.
  const Row rows[] = {
      {"nothing asked", u"", ""},
      {"a watermark", watermark, ""},
      {"a header/footer", footer, prefix + "the header/footer is placed at the media's edges"},
      {"a fit", FitToPaperA4(), prefix + "pages are scaled to the whole media"},
      {"all of them", watermark + footer + FitToPaperA4(),
       prefix + "pages are scaled to the whole media and the header/footer is placed at the media's edges"},
  };
  // One manager on a printer without an imageable area serves all rows.
  CPrintTicketManager manager;
  OpenManager(manager, kPrinterWithoutArea);
  TraceCapture warnings;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CComPtr<IXMLDOMDocument2> ticket = LoadTicket(Ticket(Letter() + row.body));
    auto settings = Settings(manager);
    BOOL changed = FALSE;
    ASSERT_EQ(settings->Load(ticket, FALSE, 1, &changed), S_OK);
    // The warnings are taken once per row, and the row expects at most one of them, numbered 209.
    const std::vector<StandinTraceMessage> said = warnings.Take();
    ASSERT_EQ(said.size(), row.said.empty() ? 0u : 1u) << warnings.Taken();
    if (!said.empty()) {
      EXPECT_EQ(said[0].number, 209);
      EXPECT_EQ(Narrow(said[0].text), row.said);
    }
  }
}

TEST_F(PreparationSettings, HeaderFooterWithoutImageableAreaUsesTheMedia) {
  CPrintTicketManager manager;
  OpenManager(manager, kPrinterWithoutArea);
  CComPtr<IXMLDOMDocument2> ticket = LoadTicket(
      Ticket(Letter() + HeaderFooterOn(Sub(u"IDPrint", u"Custom")) +
             Property(u"P:PageHeaderFooterData", Property(u"P:IDPrintCustomName", Str(u"me")))));
  auto settings = Settings(manager);
  EXPECT_EQ(settings->LoadDecorations(ticket, 1), S_OK);
  EXPECT_EQ(made_.log, std::vector<std::string>{"header/footer"});
  // The media stands in for the area, with origin 0. 215900 microns is 816 page units and 279400
  // is 1056.
  EXPECT_EQ(settings->imageableX, 0);
  EXPECT_NEAR(settings->imageableWidth, 215900 * 96 / 25.4 / 1000, 1e-3);
  EXPECT_NEAR(settings->imageableHeight, 279400 * 96 / 25.4 / 1000, 1e-3);
}

// The header/footer's time is the job's submission time in local time when
// the spooler knows the job, else the local time now.
TEST_F(PreparationSettings, TimeStampFromTheJobInTheLocalZone) {
  // The TZ value is copied now, because setenv may replace the string getenv returned.
  const char* oldTz = std::getenv("TZ");
  const std::string savedTz = oldTz != nullptr ? oldTz : "";
  // JST-9 puts local time nine hours ahead of UTC.
  setenv("TZ", "JST-9", 1);
  tzset();
  // 12:00 UTC on 1 July 2026 is 21:00 in this zone. The day-of-week field is 0, yet the stamps
  // expect 3, so the day of week is worked out from the date.
  const SYSTEMTIME now{2026, 7, 0, 1, 12, 0, 0, 0};
  StandinSetSystemTime(&now);
  StandinSpoolerPrinter printer;
  printer.name = u"Time Stamp Printer";
  StandinSpoolerJob job;
  job.id = 9;
  job.documentName = u"doc";
  // 20:30 UTC on 5 March 2024 becomes 05:30 on 6 March in UTC+9.
  job.submitted = {2024, 3, 0, 5, 20, 30, 0, 0};  // UTC
  printer.jobs.push_back(job);
  // The second job keeps the same submission time but has no document name.
  job.id = 10;
  job.documentName.clear();  // a job without a document name keeps the time now
  printer.jobs.push_back(job);
  ASSERT_EQ(StandinRegisterSpoolerPrinter(printer), S_OK);
  std::u16string name = printer.name;
  HANDLE handle = nullptr;
  ASSERT_TRUE(OpenPrinterW(name.data(), &handle, nullptr));

  struct Row {
    const char* name;
    bool jobId;
    LONG id;
    const char* stamp;
  };
  const Row rows[] = {
      {"the job's time", true, 9, "2024-03-06 05:30 dow 3"},
      {"without a job id, now", false, 9, "2026-07-01 21:00 dow 3"},
      {"a job the spooler does not know, now", true, 77, "2026-07-01 21:00 dow 3"},
      {"a job without a document name, now", true, 10, "2026-07-01 21:00 dow 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    made_ = {};
    // A fresh bag per row, so a job id from one row is absent from the next.
    bag_ = pipeline::CreatePropertyBag();
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_UI8;
    value.ullVal = reinterpret_cast<ULONGLONG>(handle);
    bag_->AddProperty(u"PrinterHandle", &value);
    // The job id is added only for rows that name one. Id 77 is not registered with the spooler.
    if (row.jobId) pipeline::AddIntProperty(bag_, u"PrintJobId", row.id);
    CPrintTicketManager manager;
    OpenManager(manager);
    CComPtr<IXMLDOMDocument2> ticket = LoadTicket(Ticket(Letter() + HeaderFooterOn(DateOnly())));
    auto settings = Settings(manager);
    ASSERT_EQ(settings->LoadDecorations(ticket, 1), S_OK);
    ASSERT_NE(settings->headerFooter, nullptr);
    // The time a maker received is read from the fake's settings.
    const SYSTEMTIME& t = static_cast<FakeDecoration&>(*settings->headerFooter).Settings().time;
    char text[40];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u dow %u", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wDayOfWeek);
    EXPECT_EQ(std::string(text), row.stamp);
  }
  // Releases the spooler state and restores TZ, unsetting it if it was unset before.
  ClosePrinter(handle);
  StandinUnregisterSpoolerPrinter(u"Time Stamp Printer");
  if (oldTz != nullptr) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(PreparationSettings, FailedPreparationDropsOnlyThatDecoration) {
  CPrintTicketManager manager;
  OpenManager(manager);
  auto settings = Settings(manager);
  CWatermarkInfo info;
  // Both fakes share empty watermark settings. Only their Prepare results differ.
  auto watermark = std::make_unique<FakeDecoration>("text", CDecorationSettings(info, 1, nullptr));
  watermark->prepareResult = E_FAIL;
  auto headerFooter = std::make_unique<FakeDecoration>("header/footer", CDecorationSettings(info, 1, nullptr));
  settings->watermark = std::move(watermark);
  settings->headerFooter = std::move(headerFooter);
  CComPtr<IUnknown> page = pipeline::MakePart(pipeline::PartKind::FixedPage, u"/p.fpage");
  CComPtr<IFixedPage> fixedPage;
  ASSERT_EQ(page->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&fixedPage)), S_OK);
  CResourcePartCache cache;
  // The failing watermark is dropped while the call still succeeds and the header/footer is kept.
  EXPECT_EQ(settings->PrepareResources(nullptr, fixedPage, &cache), S_OK);
  EXPECT_EQ(settings->watermark, nullptr);
  EXPECT_NE(settings->headerFooter, nullptr);
  // A null fixed page or a null cache is refused with E_POINTER. A null consumer was accepted
  // above.
  EXPECT_EQ(settings->PrepareResources(nullptr, nullptr, &cache), E_POINTER);
  EXPECT_EQ(settings->PrepareResources(nullptr, fixedPage, nullptr), E_POINTER);
}

// The out string starts non-null. On success, Take receives the getter's text. On failure, the
// string is freed here and "failed" is returned for the row to expect.
std::u16string Text(HRESULT (CDecorationSettings::*get)(BSTR*) const, const CDecorationSettings& settings) {
  BSTR text = SysAllocString(u"old");
  const HRESULT hr = (settings.*get)(&text);
  return SUCCEEDED(hr) ? Take(text) : (SysFreeString(text), u"failed");
}

TEST(DecorationSettings, AttributeTexts) {
  struct Row {
    const char* name;
    LONG overlay, outline, type, color, size, italic, bold;
    const char* opacity;
    const char* fill;
    const char* style;
    const char* em;
  };
  // The em size is the points × 96 / 72, rounded: 72→96, 11→14.67→15, 1→1.33→1, 12→16. Transparent
  // overlay gives 0.50 except for outline text. The colour keeps its low 24 bits, so 0x1FF0000
  // gives #FF0000. Any non-zero italic or bold value counts.
  const Row rows[] = {
      {"defaults", 1, 0, 0, 0xC0C0C0, 72, 0, 0, "1.00", "#C0C0C0", "None", "96"},
      {"transparent text", 0, 0, 0, 0, 11, 1, 0, "0.50", "#000000", "ItalicSimulation", "15"},
      {"transparent outline text", 0, 1, 0, 0xFF, 1, 0, 1, "1.00", "#0000FF", "BoldSimulation", "1"},
      {"transparent outline image", 0, 1, 1, 0x1FF0000, 12, 2, 3, "0.50", "#FF0000", "BoldItalicSimulation", "16"},
      {"a colour outside 24 bits", 1, 0, 0, -1, 0, 0, 0, "1.00", "#FFFFFF", "None", "failed"},
      {"a negative size", 1, 0, 0, 0, -12, 0, 0, "1.00", "#000000", "None", "failed"},
      {"a size too large to convert", 1, 0, 0, 0, 0x7FFFFFFF, 0, 0, "1.00", "#000000", "None", "failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CWatermarkInfo info;
    info.PageWatermark = 1;
    info.OverlayMethod = row.overlay;
    info.OutlineTxt = row.outline;
    info.WatermarkSettings.Type = row.type;
    info.WatermarkSettings.FontColor = row.color;
    info.WatermarkSettings.FontSize = row.size;
    info.WatermarkSettings.FontItalicStyle = row.italic;
    info.WatermarkSettings.FontBoldStyle = row.bold;
    const CDecorationSettings settings(info, 1, nullptr);
    EXPECT_EQ(Narrow(Text(&CDecorationSettings::GetOpacityText, settings)), row.opacity);
    EXPECT_EQ(Narrow(Text(&CDecorationSettings::GetFillColorText, settings)), row.fill);
    EXPECT_EQ(Narrow(Text(&CDecorationSettings::GetStyleSimulationsText, settings)), row.style);
    EXPECT_EQ(Narrow(Text(&CDecorationSettings::GetFontRenderingEmSizeText, settings)), row.em);
  }
  CHeaderFooterInfo headerFooter;
  // The background keeps its low 24 bits: 0x12345678 becomes #345678.
  headerFooter.backgroundColor = 0x12345678;
  const CDecorationSettings settings(nullptr, nullptr, nullptr, headerFooter, CPageScalingInfo(), CJobInfo(), nullptr);
  EXPECT_EQ(Narrow(Text(&CDecorationSettings::GetBackgroundColorText, settings)), "#345678");
  EXPECT_EQ(Narrow(Text(&CDecorationSettings::GetOpacityText, settings)), "1.00");
  // With no watermark settings, the header/footer's opacity and em size are 1.00 and 15.
  EXPECT_EQ(Narrow(Text(&CDecorationSettings::GetFontRenderingEmSizeText, settings)), "15");
  EXPECT_EQ(settings.GetFillColorText(nullptr), E_POINTER);
}

TEST(DecorationSettings, HeaderFooterKind) {
  struct Row {
    const char* name;
    bool printer;
    LONG on, date, time, id;
    const char16_t* custom;
    LONG kind;
  };
  // A date or time needs a printer handle unless a user name is available. A Custom ID needs a
  // non-empty custom name, and an off header/footer is never a kind-1 decoration.
  const Row rows[] = {
      {"date with a printer", true, 1, 0, 8, 2, u"", 1},
      {"date without a printer", false, 1, 0, 8, 2, u"", 0},
      {"time without a printer but a user name", false, 1, 8, 3, 0, u"", 1},
      {"custom without a name", true, 1, 8, 8, 1, u"", 0},
      {"custom with a name", false, 1, 8, 8, 1, u"x", 1},
      {"off", true, 0, 0, 0, 0, u"x", 0},
  };
  for (const Row& row : rows) {
    CHeaderFooterInfo info;
    info.on = row.on;
    info.dateKind = row.date;
    info.timeKind = row.time;
    info.idKind = row.id;
    info.customName = row.custom;
    // The handle value 1 is used only so that one is present.
    const CDecorationSettings settings(row.printer ? reinterpret_cast<HANDLE>(1) : nullptr, nullptr, nullptr, info,
                                       CPageScalingInfo(), CJobInfo(), nullptr);
    // Starts at −1, so a getter that returned S_OK without writing would fail the row.
    LONG kind = -1;
    EXPECT_EQ(settings.GetDecorationKind(&kind), S_OK);
    EXPECT_EQ(kind, row.kind) << row.name;
  }
}

TEST(DecorationSettings, CopiesShareNothingButTheBag) {
  CComPtr<IPrintPipelinePropertyBag> bag = pipeline::CreatePropertyBag();
  CJobInfo job;
  // Frees the default name before replacing it, so the job owns only "carol".
  SysFreeString(job.defaultUserName);
  job.defaultUserName = SysAllocString(u"carol");
  auto original = std::make_unique<CDecorationSettings>(nullptr, nullptr, nullptr, CHeaderFooterInfo(),
                                                        CPageScalingInfo(), job, bag);
  CDecorationSettings copy(*original);
  CDecorationSettings assigned(CWatermarkInfo(), 1, nullptr);
  assigned = *original;
  // Destroys the original, so the copy and the assigned settings must still hold their own "carol"
  // strings.
  original.reset();
  EXPECT_EQ(Narrow(copy.job.defaultUserName), "carol");
  EXPECT_EQ(Narrow(assigned.job.defaultUserName), "carol");
  EXPECT_EQ(copy.kindFlag, CDecorationSettings::kHeaderFooter);
  // The original's reference went when it was destroyed, so four remain counting this AddRef. The
  // Release below undoes that AddRef.
  EXPECT_EQ(static_cast<IPrintPipelinePropertyBag*>(bag)->AddRef(), 4u);  // ours, the copy's, the assigned one's, this call's
  static_cast<IPrintPipelinePropertyBag*>(bag)->Release();
}

TEST(PageDecoration, MarkupPlacementAndRotation) {
  ComApartment apartment;
  CWatermarkInfo info;
  info.PageWatermark = 1;
  info.OverlayMethod = 0;
  info.OutlineTxt = 1;
  struct Row {
    LONG type;
    USHORT angle;
    BOOL back;
    const char* rotation;
  };
  // 65491 as a USHORT is 65536 − 45, read here as −45 degrees. The matrix is cos, −sin, sin, cos,
  // followed by the x and y given, so 90 gives 0, −1, 1, 0. With overlay 0 and outline on, text
  // has background markup and an image has none.
  const Row rows[] = {
      {CWatermarkSettings::kText, 0, TRUE, "1.000000,0.000000,0.000000,1.000000,10.00,20.00"},
      {CWatermarkSettings::kText, 90, TRUE, "0.000000,-1.000000,1.000000,0.000000,10.00,20.00"},
      {CWatermarkSettings::kText, 65491, TRUE, "0.707107,0.707107,-0.707107,0.707107,10.00,20.00"},
      {CWatermarkSettings::kBitmap, 45, FALSE, "0.707107,-0.707107,0.707107,0.707107,10.00,20.00"},
  };
  for (const Row& row : rows) {
    info.WatermarkSettings.Type = row.type;
    info.WatermarkSettings.Angle = row.angle;
    // The label is "text" even for the bitmap row; only the settings matter to these calls.
    FakeDecoration decoration("text", CDecorationSettings(info, 1, nullptr));
    EXPECT_EQ(decoration.HasBackgroundMarkup(), row.back) << row.angle;
    EXPECT_TRUE(decoration.HasForegroundMarkup());
    BSTR text = nullptr;
    EXPECT_EQ(decoration.GetRotationMatrixText(10, 20, &text), S_OK);
    EXPECT_EQ(Narrow(Take(text)), row.rotation) << row.angle;
    BSTR markup = nullptr;
    // With nothing prepared, GetMarkup answers E_PENDING for either side. A null out pointer gets
    // E_POINTER.
    EXPECT_EQ(decoration.GetMarkup(&markup, CPageDecoration::kFront), E_PENDING);
    EXPECT_EQ(decoration.GetMarkup(&markup, CPageDecoration::kBack), E_PENDING);
    EXPECT_EQ(decoration.GetMarkup(nullptr, CPageDecoration::kFront), E_POINTER);
  }
  info.OverlayMethod = 1;  // opaque outline text has nothing behind the page
  info.WatermarkSettings.Type = CWatermarkSettings::kText;
  FakeDecoration opaque("text", CDecorationSettings(info, 1, nullptr));
  EXPECT_FALSE(opaque.HasBackgroundMarkup());
}

}  // namespace

namespace {

// Every allocation of a load fails in turn: the load ends with a failure or
// succeeds, and never crashes or leaks (the sanitizer build checks the
// leaks).
TEST_F(PreparationSettings, FailedAllocationsAnywhereEndCleanly) {
  // Asks for every feature at once (fit, custom watermark, date and custom ID header/footer), so
  // allocations across the whole load are hit.
  const std::u16string body = Letter() + FitToPaperA4() + TextWatermark(u"P:On") +
                              HeaderFooterOn(DateOnly() + Sub(u"IDPrint", u"Custom")) +
                              Property(u"P:PageHeaderFooterData", Property(u"P:IDPrintCustomName", Str(u"me")));
  // Heap allocations and BSTR allocations are failed in separate passes.
  for (void (*failAfter)(long long) : {StandinFailHeapAllocAfter, StandinFailSysAllocAfter}) {
    // n runs from 0 to 597 in steps of 3, which is 200 loads per hook.
    for (long long n = 0; n < 600; n += 3) {
      made_ = {};
      CPrintTicketManager manager;
      OpenManager(manager);
      // The ticket and settings are built before failures are armed, so only Load's own
      // allocations fail.
      CComPtr<IXMLDOMDocument2> ticket = LoadTicket(Ticket(body));
      auto settings = Settings(manager);
      BOOL changed = FALSE;
      failAfter(n);
      const HRESULT hr = settings->Load(ticket, FALSE, 1, &changed);
      // −1 disarms the hook before the checks and the teardown, so their allocations succeed.
      failAfter(-1);
      // Success, out of memory, E_FAIL and not-found are the only results accepted from a load
      // that met a failed allocation.
      EXPECT_TRUE(SUCCEEDED(hr) || hr == E_OUTOFMEMORY || hr == E_FAIL || hr == HRESULT_ERROR_NOT_FOUND)
          << n << ": " << std::hex << hr;
      if (SUCCEEDED(hr)) {
        // A load that succeeds has made its scaler even when an allocation failed along the way.
        EXPECT_NE(settings->scaler, nullptr) << n;
      }
    }
  }
}

}  // namespace
