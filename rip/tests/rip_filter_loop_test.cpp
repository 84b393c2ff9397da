// CRipFilter's own part loop over the recording printer-control library and
// converter: the calls and their arguments, the job record, the device
// values per page, progress reports, start-up failures, failed and cancelled
// jobs.
#include <algorithm>
#include <cstring>
#include <map>

#include <fw/media_size.h>
#include <wingdi.h>
#include <winspool.h>

#include <standin/async_notify.h>

#include "support/rip_rig.h"

namespace rip_test {
namespace {

using testdriver::DriverCall;
using testsupport::TraceCapture;

std::string Little(uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

std::string WideBytes(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += Little(c, 2);
  return out;
}

// The log's texts with the handles replaced by names: the filter, the job
// handle and the conversion handle, and each page.
std::vector<std::string> NamedCalls(CRipFilter* filter, const std::vector<CComPtr<IFixedPage>>& pages,
                                    const std::vector<std::string>& only = {}) {
  std::map<std::string, std::string> names;
  names[testdriver::Pointer(filter)] = "filter";
  for (size_t i = 0; i < pages.size(); ++i) names[testdriver::Pointer(static_cast<IFixedPage*>(pages[i]))] = "page" + std::to_string(i + 1);
  for (const DriverCall& call : testdriver::Calls()) {
    if (call.call == "PrnCtrlXPS2SPDLOpen") names[call.args[1]] = "job";
    if (call.call == "GetConvCntFromSPDLCnt") names[call.args[0]] = "conversion";
  }
  std::vector<std::string> texts;
  for (DriverCall call : testdriver::Calls()) {
    bool wanted = only.empty();
    for (const std::string& name : only) wanted = wanted || name == call.call;
    if (!wanted) continue;
    for (std::string& arg : call.args) {
      auto found = names.find(arg);
      if (found != names.end()) arg = found->second;
    }
    texts.push_back(call.Text());
  }
  return texts;
}

std::vector<CComPtr<IFixedPage>> PagesOf(const pipeline::JobBuilder& job) {
  std::vector<CComPtr<IFixedPage>> pages;
  for (const CComPtr<IUnknown>& part : job.Parts()) {
    CComPtr<IFixedPage> page;
    if (SUCCEEDED(part->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page)))) pages.push_back(page);
  }
  return pages;
}

const std::string kLetterDevice = "1,1,215900,279400,0,0,215900,279400,600,600,2,0,4,100,279400,279400,3,3,8";

class RipLoopTest : public RipTest {};

TEST_F(RipLoopTest, WholeJobCallsThePrinterControlLibraryAndConverterInOrder) {
  RipRig rig;
  ASSERT_EQ(S_OK, pipeline::AddStringProperty(rig.rig.bag, u"EncDllName64", u"enc64.so"));
  pipeline::JobBuilder job;
  job.XpsDocument().Sequence().Document().Page().Page();
  ASSERT_EQ(S_OK, rig.Run(job));

  const std::vector<std::string> devModes = testdriver::DevModeBytes();
  ASSERT_EQ(2u, devModes.size());
  const std::string devModeSize = std::to_string(devModes[0].size());
  EXPECT_GE(devModes[0].size(), 220u);
  const std::string encoder = (BuildDir() / "tests/enc64.so").string();
  const std::vector<std::string> page = {
      "XPSStartElem(FixedPage,conversion)", "XPSReadAtt(xml:lang,und,conversion)",
      "XPSReadAtt(Height,1056,conversion)", "XPSReadAtt(Width,816,conversion)", "XPSEndCurElem(conversion)"};
  std::vector<std::string> expected = {
      "PrnCtrlOpen(driverout,0," + encoder + ",sink,filter,jobinfo,clearflag)",
      "ClearFlag(0,1)",
      "PrnCtrlXPS2SPDLOpen(clearflag,job)",
      "GetConvCntFromSPDLCnt(conversion)",
      "DevModeSet(devmode," + devModeSize + ",job)",
      "XpsSetConvResAPI(conversion,page1,font,icc,image,null,null)",
      "XpsSetPageDevice(conversion," + kLetterDevice + ")"};
  expected.insert(expected.end(), page.begin(), page.end());
  expected.push_back("DevModeSet(devmode," + std::to_string(devModes[1].size()) + ",job)");
  expected.push_back("XpsSetConvResAPI(conversion,page2,font,icc,image,null,null)");
  expected.push_back("XpsSetPageDevice(conversion," + kLetterDevice + ")");
  expected.insert(expected.end(), page.begin(), page.end());
  expected.push_back("PrnCtrlXPS2SPDLClose(conversion)");
  expected.push_back("PrnCtrlClose(job)");
  std::vector<std::string> calls = NamedCalls(rig.filter(), PagesOf(job));
  // The sink calls come between: each page's text as one record.
  std::vector<std::string> sinks;
  for (auto it = calls.begin(); it != calls.end();) {
    if (it->rfind("Sink(", 0) == 0) {
      sinks.push_back(*it);
      it = calls.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(expected, calls);

  const std::string pageText =
      "page device " + std::string("1 1 215900 279400 0 0 215900 279400 600 600 2 0 4 100 279400 279400 3 3 8") +
      "\n<FixedPage xml:lang=\"und\" Height=\"1056\" Width=\"816\"/>\n";
  EXPECT_EQ(pageText + pageText, rig.Output());
  EXPECT_EQ((std::vector<std::string>{"Sink(" + std::to_string(pageText.size() + 8) + ",0)",
                                      "Sink(" + std::to_string(pageText.size() + 8) + ",0)"}),
            sinks);

  // The job record, byte for byte.
  std::string record(1548, '\0');
  record.replace(0, 4, Little(1548, 4));
  const std::string printer = WideBytes(kPrinterName);
  record.replace(0x004, printer.size(), printer);
  const std::string document = WideBytes(u"Quarterly report");
  record.replace(0x204, document.size(), document);
  record.replace(0x404, 4, Little(kJobId, 4));
  record.replace(0x408, 4, Little(1, 4));
  EXPECT_EQ(record, testdriver::JobRecordBytes());

  // Progress before each hook, none for the XPS document; the key is gone.
  EXPECT_EQ((std::vector<EXpsJobConsumption>{XpsJob_DocumentSequenceAdded, XpsJob_FixedDocumentAdded,
                                             XpsJob_FixedPageAdded, XpsJob_FixedPageAdded}),
            rig.progress->Updates());
  VARIANT value;
  EXPECT_EQ(HRESULT_ERROR_NOT_FOUND, rig.rig.bag->GetProperty(u"ProgressReport", &value));
  EXPECT_EQ(1, rig.output->CloseCount());
  EXPECT_EQ((std::vector<std::string>{"FilterFinished"}), rig.rig.controls->Texts());
}

TEST_F(RipLoopTest, WithoutProgressReportNothingIsReportedAndTheKeyIsStillDeleted) {
  RipRig rig(false);
  pipeline::observe::StartRecording();
  pipeline::JobBuilder job;
  job.Sequence().Document().Page();
  ASSERT_EQ(S_OK, rig.Run(job));
  EXPECT_EQ((std::vector<std::string>{"bag.DeleteProperty(ProgressReport)"}),
            pipeline::observe::EventTexts({"DeleteProperty"}));
}

TEST(RipCodesTest, RotationAndPlanesCodes) {
  constexpr int L = CMediaSizeInfo::kLandscape, RL = CMediaSizeInfo::kReverseLandscape;
  constexpr int P = CMediaSizeInfo::kPortrait, RP = CMediaSizeInfo::kReversePortrait;
  struct Row {
    int orientation;
    LONG portrait;
    LONG landscape;
    int code;
  } rows[] = {
      {L, 0, 0, 2},   {L, 0, 90, 3},  {L, 0, 180, 4},  {L, 0, 270, 5},  {L, 0, 45, 5},   {RL, 90, 180, 4},
      {L, 90, 0, 2},  // a landscape page never consults PortraitRotation
      {P, 0, 270, 2}, {P, 90, 270, 3}, {P, 180, 0, 4}, {P, 270, 0, 5},  {P, 45, 270, 2}, {RP, 270, 90, 5},
      {RP, -90, 0, 2},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.code, CRipFilter::RotationCode(row.orientation, row.portrait, row.landscape))
        << "orientation " << row.orientation << " portrait " << row.portrait << " landscape " << row.landscape;
  }
  const std::pair<LONG, int> planes[] = {{1, 1}, {4, 4}, {3, 3}, {2, 3}, {0, 3}, {-1, 3}};
  for (const auto& [outputPlanes, code] : planes) EXPECT_EQ(code, CRipFilter::PlanesCode(outputPlanes)) << outputPlanes;
}

// The device values a page reaches the converter with, from its ticket and
// the bag.
TEST_F(RipLoopTest, DeviceValuesComeFromThePageTicketAndTheBag) {
  struct Row {
    const char* name;
    std::string pageTicket;  // empty: the page has none
    std::vector<std::pair<std::u16string, LONG>> integers;
    std::vector<std::pair<std::u16string, std::u16string>> strings;
    std::string device;
    int devModeOrientation;  // DMORIENT_PORTRAIT 1, DMORIENT_LANDSCAPE 2, 0 when the ticket names none
    std::vector<std::u16string> warnings;
  } rows[] = {
      {"no ticket, no bag values", "", {}, {}, kLetterDevice, 0, {}},
      {"landscape, 300 dpi, rotation 45, two planes",
       PageTicket("Landscape", 300, 300),
       {{u"LandscapeRotation", 45}, {u"OutputPlanes", 2}, {u"PortraitRotation", 90}},
       {},
       "1,1,215900,279400,0,0,215900,279400,300,300,5,0,4,100,279400,279400,3,2,8", 2, {}},
      {"portrait 180, four planes, one bit; 1200 by 600 refused",
       PageTicket("Portrait", 1200, 600),
       {{u"PortraitRotation", 180}, {u"OutputPlanes", 4}, {u"OutputBitsPixel", 1}},
       {},
       "1,1,215900,279400,0,0,215900,279400,600,600,4,0,4,100,279400,279400,4,4,1", 1, {}},
      {"values that are not integers keep the defaults",
       PageTicket("ReversePortrait"),
       {},
       {{u"PortraitRotation", u"90"}, {u"OutputPlanes", u"1"}, {u"OutputBitsPixel", u"24"}},
       kLetterDevice, 1,
       {u"251 the property-bag value OutputBitsPixel \"24\" is not a whole number: the default is kept",
        u"251 the property-bag value OutputPlanes \"1\" is not a whole number: the default is kept",
        u"251 the property-bag value PortraitRotation \"90\" is not a whole number: the default is kept"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testdriver::Reset();
    TraceCapture trace;
    RipRig rig;
    for (const auto& [name, value] : row.integers) ASSERT_EQ(S_OK, pipeline::AddIntProperty(rig.rig.bag, name.c_str(), value));
    for (const auto& [name, value] : row.strings) {
      ASSERT_EQ(S_OK, pipeline::AddStringProperty(rig.rig.bag, name.c_str(), value.c_str()));
    }
    pipeline::JobBuilder job;
    job.Sequence().Document().Page();
    if (!row.pageTicket.empty()) job.Ticket(row.pageTicket);
    ASSERT_EQ(S_OK, rig.Run(job));
    EXPECT_EQ((std::vector<std::string>{"XpsSetPageDevice(conversion," + row.device + ")"}),
              NamedCalls(rig.filter(), {}, {"XpsSetPageDevice"}));
    // The device mode handed over is the page's own.
    const std::vector<std::string> devModes = testdriver::DevModeBytes();
    ASSERT_EQ(1u, devModes.size());
    ASSERT_GE(devModes[0].size(), sizeof(DEVMODEW));
    DEVMODEW devMode;
    std::memcpy(&devMode, devModes[0].data(), sizeof(devMode));
    EXPECT_EQ(row.devModeOrientation, devMode.dmOrientation);
    // A value that is not the number the filter needs is said to be left aside.
    EXPECT_EQ(row.warnings, trace.Texts());
  }
}

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Pages that share a ticket are converted and read once; each page still
// gets the device values and device mode of its own ticket.
TEST_F(RipLoopTest, PagesKeepTheirOwnTicketsDeviceValues) {
  RipRig rig;
  pipeline::JobBuilder job;
  job.Sequence().Document();
  const std::string landscape = PageTicket("Landscape", 300, 300);
  for (int n = 0; n < 4; ++n) {
    job.Page();
    if (n % 2 == 1) job.Ticket(landscape);
  }
  ASSERT_EQ(S_OK, rig.Run(job));
  const std::string landscapeDevice = "1,1,215900,279400,0,0,215900,279400,300,300,5,0,4,100,279400,279400,3,3,8";
  EXPECT_EQ((std::vector<std::string>{"XpsSetPageDevice(conversion," + kLetterDevice + ")",
                                      "XpsSetPageDevice(conversion," + landscapeDevice + ")",
                                      "XpsSetPageDevice(conversion," + kLetterDevice + ")",
                                      "XpsSetPageDevice(conversion," + landscapeDevice + ")"}),
            NamedCalls(rig.filter(), {}, {"XpsSetPageDevice"}));
  const std::vector<std::string> devModes = testdriver::DevModeBytes();
  ASSERT_EQ(4u, devModes.size());
  EXPECT_NE(devModes[0], devModes[1]);
  EXPECT_EQ(devModes[0], devModes[2]);
  EXPECT_EQ(devModes[1], devModes[3]);
}

// Start-up failures: what StartOperation returns, what the pipeline is told,
// why (logged and left as the thread's error information), and that
// whatever was opened is closed once.
TEST_F(RipLoopTest, StartUpFailuresCloseWhatWasOpenedAndSayWhy) {
  TempDir empty;
  TempDir lacking;
  TempDir broken;
  fs::create_directories(lacking.path() / "3");
  fs::create_directories(broken.path() / "3");
  // A library of the right name without the printer-control entry points,
  // and a file of the right name that is no library.
  fs::copy_file(DriverDirectory() / "3/xpsconv64.so", lacking.path() / "3/jobctl64.so");
  std::ofstream(broken.path() / "3/jobctl64.so") << "not a library";
  const auto folder = [](const TempDir& dir) { return dir.path().string() + "/3"; };
  struct Row {
    const char* name;
    fs::path driverDirectory;
    std::string failCall;            // a recording library's call answering null
    std::string hostCall;            // a host call failing with E_ACCESSDENIED
    bool withoutUserTicket = false;  // the ticket manager cannot open
    HRESULT result;
    std::vector<std::string> controls;
    int conversionCloses;
    int jobCloses;
    std::string reason;  // empty: none is given
  } rows[] = {
      {"library missing", empty.path(), "", "", false, E_FAIL, {}, 0, 0,
       "the printer-control library \"jobctl64.so\" cannot be found: the folder \"" + folder(empty) +
           "\" does not exist"},
      {"not a library", broken.path(), "", "", false, E_FAIL, {}, 0, 0,
       "the printer-control library \"jobctl64.so\" in \"" + folder(broken) +
           "\" is not a library that can be loaded"},
      {"entry points missing", lacking.path(), "", "", false, E_FAIL, {}, 0, 0,
       "the printer-control library \"jobctl64.so\" has no entry point \"PrnCtrlOpen\""},
      {"no driver directory", fs::path(), "", "", false, E_FAIL, {}, 0, 0,
       "the printer-control library \"jobctl64.so\" cannot be found: the spooler names no printer-driver "
       "directory (error 3)"},
      {"PrnCtrlOpen null", DriverDirectory(), "PrnCtrlOpen", "", false, E_FAIL,
       {"RequestShutdown(0x80004005)", "FilterFinished"}, 0, 0,
       "the printer-control library could not open the job (PrnCtrlOpen failed)"},
      {"PrnCtrlXPS2SPDLOpen null", DriverDirectory(), "PrnCtrlXPS2SPDLOpen", "", false, E_FAIL,
       {"RequestShutdown(0x80004005)", "FilterFinished"}, 0, 1,
       "the printer-control library could not open the conversion (PrnCtrlXPS2SPDLOpen failed)"},
      {"GetConvCntFromSPDLCnt null", DriverDirectory(), "GetConvCntFromSPDLCnt", "", false, E_FAIL,
       {"RequestShutdown(0x80004005)", "FilterFinished"}, 1, 1,
       "the printer-control library gave no converter context (GetConvCntFromSPDLCnt failed)"},
      {"RequestReader fails", DriverDirectory(), "", "RequestReader", false, E_ACCESSDENIED,
       {"RequestShutdown(0x80070005)", "FilterFinished"}, 0, 0, ""},
      {"ticket manager fails", DriverDirectory(), "", "", true, HRESULT_ERROR_NOT_FOUND,
       {"RequestShutdown(0x80070490)", "FilterFinished"}, 1, 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testdriver::Reset();
    pipeline::observe::Reset();
    UseDriverDirectory(row.driverDirectory);
    SetDllDirectoryW(nullptr);  // no search directory left from an earlier row
    TraceCapture trace;
    {
      RipRig rig;
      if (!row.failCall.empty()) testdriver::FailCall(row.failCall, 1);
      if (!row.hostCall.empty()) pipeline::observe::FailCall(row.hostCall, 1, E_ACCESSDENIED);
      if (row.withoutUserTicket) rig.rig.bag->DeleteProperty(u"PerUserPrintTicket");
      EXPECT_EQ(row.driverDirectory == DriverDirectory(), rig.filter()->IsPrinterControlLoaded());
      pipeline::JobBuilder job;
      job.Sequence().Document().Page();
      SetErrorInfo(0, nullptr);
      EXPECT_EQ(row.result, rig.Run(job));
      const std::string said = Narrow(TakeErrorText());
      EXPECT_EQ(row.reason, said);
      const std::vector<std::u16string> logged = trace.Texts();
      EXPECT_EQ(row.reason.empty() ? 0u : 1u, logged.size());
      if (!logged.empty()) {
        EXPECT_EQ("12 " + said, Narrow(logged[0]));
      }
      EXPECT_EQ(row.controls, rig.rig.controls->Texts());
      EXPECT_EQ(row.conversionCloses, CountCalls("PrnCtrlXPS2SPDLClose"));
      EXPECT_EQ(row.jobCloses, CountCalls("PrnCtrlClose"));
      EXPECT_EQ(0, CountCalls("DevModeSet"));
    }
    // A library that is not loaded, or lacks an entry point, is never called.
    if (row.driverDirectory != DriverDirectory()) {
      EXPECT_TRUE(testdriver::Calls().empty());
    }
  }
}

// A job that fails part-way says why and stops where it failed. Whatever
// ended it, the printer-control library is closed before the output stream:
// what it hands over at its close reaches the output.
TEST_F(RipLoopTest, AFailedJobSaysWhyAndClosesThePrinterControlFirst) {
  TempDir empty;
  fs::create_directories(empty.path() / "3");
  fs::copy_file(DriverDirectory() / "3/jobctl64.so", empty.path() / "3/jobctl64.so");
  const std::string page2 = "/Documents/1/Pages/2.fpage";
  struct Row {
    const char* name;
    std::string failCall;   // the recording converter's call answering 0
    int nth;
    bool withoutConverter;  // the driver folder has no page converter
    bool fullDisk;          // the second write of the output fails
    HRESULT result;
    int pagesFed;  // pages whose root reached the converter
    std::string reason;
  } rows[] = {
      {"a whole job", "", 0, false, false, S_OK, 3, ""},
      {"an element refused", "XPSStartElem", 3, false, false, E_FAIL, 2,
       page2 + ": the page converter refused the element \"Path\" (XPSStartElem failed)"},
      {"an attribute refused", "XPSReadAtt", 6, false, false, E_FAIL, 2,
       page2 + ": the page converter refused the attribute \"Data\" of \"Path\" (XPSReadAtt failed)"},
      {"an empty element's end refused", "XPSEndCurElem", 2, false, false, E_FAIL, 2,
       page2 + ": the page converter refused the end of the element \"Path\" (XPSEndCurElem failed)"},
      {"an element's end refused", "XPSEndElem", 1, false, false, E_FAIL, 2,
       page2 + ": the page converter refused the end of the element \"FixedPage\" (XPSEndElem failed)"},
      {"the converter missing", "", 0, true, false, E_FAIL, 0,
       "the page converter \"xpsconv64.so\" is not in \"" + empty.path().string() + "/3\""},
      {"the output full", "", 0, false, true, STG_E_MEDIUMFULL, 2,
       "the printer data could not be written; nothing more is converted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testdriver::Reset();
    pipeline::observe::Reset();
    UseDriverDirectory(row.withoutConverter ? empty.path() : DriverDirectory());
    TraceCapture trace;
    RipRig rig;
    if (!row.failCall.empty()) testdriver::FailCall(row.failCall, row.nth);
    // Page 1 writes at the second DevModeSet, page 2 at the third.
    testdriver::ScriptSink({{"DevModeSet", 2, testdriver::Record(0, "page 1")},
                            {"DevModeSet", 3, testdriver::Record(0, "page 2")},
                            {"PrnCtrlXPS2SPDLClose", 1, testdriver::Record(0, "page 3")},
                            {"PrnCtrlClose", 1, testdriver::Record(0, "closing data")}});
    if (row.fullDisk) pipeline::observe::FailCall("WriteBytes", 2, STG_E_MEDIUMFULL, "output");
    pipeline::JobBuilder job;
    const std::string path = "<Path Data=\"M 0,0 L 1,1\"/>";
    job.Sequence().Document().Page().Page("<FixedPage Width=\"816\" Height=\"1056\">" + path + "</FixedPage>").Page();
    pipeline::observe::StartRecording();
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(row.result, rig.Run(job));
    int fed = 0;
    for (const DriverCall& call : testdriver::Calls()) fed += call.call == "XPSStartElem" && call.args[0] == "FixedPage";
    EXPECT_EQ(row.pagesFed, fed);
    EXPECT_EQ(row.reason, Narrow(TakeErrorText()));
    const std::vector<std::u16string> logged = trace.Texts();
    EXPECT_EQ(row.reason.empty() ? std::vector<std::string>{} : std::vector<std::string>{"12 " + row.reason},
              [&] {
                std::vector<std::string> texts;
                for (const std::u16string& text : logged) texts.push_back(Narrow(text));
                return texts;
              }());
    EXPECT_EQ(1, CountCalls("PrnCtrlXPS2SPDLClose"));
    EXPECT_EQ(1, CountCalls("PrnCtrlClose"));
    // The output is closed once, after the printer-control library's last
    // data (none is written after a failed write).
    const std::vector<std::string> output = pipeline::observe::EventTexts({}, "output");
    ASSERT_FALSE(output.empty());
    EXPECT_EQ("output.Close()", output.back());
    EXPECT_EQ(1, rig.output->CloseCount());
    const std::string data = rig.Output();
    if (row.fullDisk) {
      EXPECT_EQ("page 1", data);
    } else {
      EXPECT_EQ("closing data", data.substr(data.size() - std::min<size_t>(data.size(), 12)));
    }
  }
}

// A page the other filters refuse is refused here too, with their reason,
// before any of it reaches the converter.
TEST_F(RipLoopTest, PagesTheOtherFiltersRefuseAreRefused) {
  const std::string page = "/Documents/1/Pages/1.fpage";
  struct Row {
    const char* name;
    std::string markup;
    std::string reason;
    int elementsFed;
  } const rows[] = {
      {"two FixedPage.Resources",
       "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\"><FixedPage.Resources/><Canvas/><FixedPage.Resources/></FixedPage>",
       "the page has more than one FixedPage.Resources", 3},
      {"a Height of 1e308", "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1e308\"><Canvas/></FixedPage>",
       "the page's Width or Height is shorter than one unit (1/96 inch) or longer than 10 m", 0},
      {"a Width under one unit", "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"0.5\" Height=\"1056\"><Canvas/></FixedPage>",
       "the page's Width or Height is shorter than one unit (1/96 inch) or longer than 10 m", 0},
      {"a Width that is no number", "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"NaN\" Height=\"1056\"><Canvas/></FixedPage>",
       "the page's Width or Height is shorter than one unit (1/96 inch) or longer than 10 m", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testdriver::Reset();
    RipRig rig;
    pipeline::JobBuilder job;
    job.Sequence().Document().Page(row.markup);
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(E_INVALIDARG, rig.Run(job));
    EXPECT_EQ(Wide(page + ": " + row.reason), TakeErrorText());
    EXPECT_EQ(row.elementsFed, CountCalls("XPSStartElem"));
  }
  // Resources inside a Canvas are no page resources.
  testdriver::Reset();
  RipRig rig;
  pipeline::JobBuilder job;
  job.Sequence().Document().Page(
      "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\"><FixedPage.Resources/><Canvas><Canvas.Resources/>"
      "<FixedPage.Resources/></Canvas></FixedPage>");
  EXPECT_EQ(S_OK, rig.Run(job));
}

// A printer-control library that hands its printer data over on a thread of
// its own while the filter feeds the next page: a write that fails there
// still ends the job with its failure and reason.
TEST_F(RipLoopTest, AWriteThatFailsOnTheLibrarysOwnThreadEndsTheJob) {
  testdriver::SetSinkThread(true);
  pipeline::observe::FailCall("WriteBytes", 1, STG_E_MEDIUMFULL, "output");
  RipRig rig;
  pipeline::JobBuilder job;
  job.Sequence().Document().Page().Page().Page().Page();
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(STG_E_MEDIUMFULL, rig.Run(job));
  EXPECT_EQ(u"the printer data could not be written; nothing more is converted", TakeErrorText());
  EXPECT_EQ("", rig.Output());
  EXPECT_EQ(1, CountCalls("PrnCtrlClose"));
}

// A manual-duplex job whose library lists its page files from a thread of
// its own, slowly: when a page fails, the filter removes the files listed so
// far while the thread still hands over the last, which goes too, and no
// helper is asked for.
TEST_F(RipLoopTest, AManualDuplexJobThatFailsWhileTheLibrarysThreadListsPagesLeavesNone) {
  TempDir pages;
  testdriver::SetManualDuplex(pages.path().string());
  testdriver::SetSinkThread(true, std::chrono::milliseconds(50));
  testdriver::FailCall("XPSEndCurElem", 5);  // the fifth page's root
  StandinAsyncNotifyReset();
  RipRig rig;
  AllowManualDuplex(rig);
  pipeline::JobBuilder job;
  job.Sequence().Document().Page().Page().Page().Page().Page().Page();
  EXPECT_EQ(E_FAIL, rig.Run(job));
  EXPECT_EQ(5u, testdriver::ManualDuplexFiles().size());  // pages 1 to 4, and what page 5 had at the close
  EXPECT_TRUE(fs::is_empty(pages.path()));
  for (const std::string& line : StandinAsyncNotifyLog()) EXPECT_NE("SendNotification", line);
  EXPECT_EQ(1, CountCalls("PrnCtrlClose"));
  StandinAsyncNotifyReset();
}

TEST_F(RipLoopTest, ShutdownDuringTheLoopStopsBeforeTheNextPartAndEndsQuietly) {
  RipRig rig;
  CRipFilter* filter = rig.filter();
  testdriver::OnConverterCall([filter](const DriverCall& call) {
    if (call.call == "XPSStartElem") filter->ShutdownOperation();
  });
  pipeline::JobBuilder job;
  job.Sequence().Document().Page().Page();
  EXPECT_EQ(S_OK, rig.Run(job));
  EXPECT_EQ(1, CountCalls("DevModeSet"));
  EXPECT_EQ((std::vector<std::string>{"FilterFinished"}), rig.rig.controls->Texts());
  EXPECT_EQ(1, CountCalls("PrnCtrlXPS2SPDLClose"));
  EXPECT_EQ(1, CountCalls("PrnCtrlClose"));
}

// The job's status turns to deleting while the second image brush is fed:
// the page ends there, no request is sent, everything is closed, the file
// list and the page files are gone, and the job fails as cancelled.
TEST_F(RipLoopTest, AJobTheSpoolerDeletesEndsAtTheNextImageBrush) {
  TempDir pages;
  testdriver::SetManualDuplex(pages.path().string());
  RipRig rig;
  AllowManualDuplex(rig);
  CRipFilter* filter = rig.filter();
  int brushes = 0;
  std::u16string fileList;
  testdriver::OnConverterCall([&](const DriverCall& call) {
    if (call.call == "XPSStartElem" && call.args[0] == "ImageBrush" && ++brushes == 2) {
      fileList = filter->FileListPath();
      StandinSpoolerSetJobStatus(kPrinterName, kJobId, JOB_STATUS_DELETING);
    }
  });
  const std::string brush =
      "<Path Data=\"M 0,0 L 10,0 10,10 Z\"><Path.Fill><ImageBrush ImageSource=\"/a.png\" Viewbox=\"0,0,1,1\" "
      "ViewboxUnits=\"Absolute\" Viewport=\"0,0,1,1\" ViewportUnits=\"Absolute\"/></Path.Fill></Path>";
  pipeline::JobBuilder job;
  job.Sequence().Document().Page().Page("<FixedPage Width=\"816\" Height=\"1056\">" + brush + brush +
                                        "<Canvas/></FixedPage>");
  TraceCapture trace;
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(HRESULT_ERROR_PRINT_CANCELLED, rig.Run(job));
  EXPECT_EQ((std::vector<std::string>{"RequestShutdown(0x8007003F)", "FilterFinished"}), rig.rig.controls->Texts());
  EXPECT_EQ(u"the job was cancelled: the spooler is deleting it", TakeErrorText());
  EXPECT_EQ(2, brushes);
  // Page 1, then page 2 up to its second image brush: the Canvas after it is never fed.
  std::vector<std::string> started;
  for (const DriverCall& call : testdriver::Calls()) {
    if (call.call == "XPSStartElem") started.push_back(call.args[0]);
  }
  EXPECT_EQ((std::vector<std::string>{"FixedPage", "FixedPage", "Path", "Path.Fill", "ImageBrush", "Path",
                                      "Path.Fill", "ImageBrush"}),
            started);
  EXPECT_EQ(1, CountCalls("PrnCtrlXPS2SPDLClose"));
  EXPECT_EQ(1, CountCalls("PrnCtrlClose"));
  ASSERT_FALSE(fileList.empty());  // page 1 went to a file, listed before the cancellation
  EXPECT_FALSE(fs::exists(std::string(fileList.begin(), fileList.end())));
  EXPECT_TRUE(fs::is_empty(pages.path()));  // the page files went with it; their folder is the library's
  EXPECT_EQ(1, rig.output->CloseCount());
  RegisterPrinter();
}

}  // namespace
}  // namespace rip_test
