// The printer profile: the example profiles load into what the PrintTicket
// stand-in and the property bag need; malformed profiles fail with a message
// naming the line; property values get their VARIANT types.
#include <gtest/gtest.h>
#include <pipeline/host.h>
#include <pipeline/profile.h>
#include <standin/runtime.h>
#include <standin/security.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

fs::path Printers() {
  const char* dir = std::getenv("XPS_SOURCE_DIR");
  fs::path root = dir != nullptr ? fs::path(dir) : fs::path(__FILE__).parent_path().parent_path().parent_path();
  return root / "examples" / "printers";
}

const pipeline::ProfileProperty* Find(const pipeline::PrinterProfile& profile, const std::u16string& name) {
  for (const pipeline::ProfileProperty& property : profile.properties) {
    if (property.name == name) return &property;
  }
  return nullptr;
}

TEST(PrinterProfile, ExampleProfilesDescribeTheirPrinters) {
  struct Row {
    const char* folder;
    std::u16string name;
    bool imageable;
    size_t mediaSizes;
    LONG a4Margin;  // left margin of ISOA4
  };
  const Row rows[] = {
      {"standard", u"XPS Sample Laser", true, 4, 4233},
      {"full-bleed", u"XPS Sample Full-Bleed", true, 2, 0},
      {"no-imageable-size", u"XPS Sample Without Imageable Size", false, 2, 0},
  };
  for (const Row& row : rows) {
    pipeline::PrinterProfile profile;
    std::string error;
    ASSERT_EQ(pipeline::LoadPrinterProfile(Printers() / row.folder, profile, error), S_OK) << row.folder << ": "
                                                                                          << error;
    EXPECT_EQ(profile.printer.name, row.name) << row.folder;
    EXPECT_EQ(profile.printer.hasPageImageableSize, row.imageable) << row.folder;
    ASSERT_EQ(profile.printer.mediaSizes.size(), row.mediaSizes) << row.folder;
    bool sawA4 = false;
    for (const StandinMediaSize& media : profile.printer.mediaSizes) {
      if (media.name != u"ISOA4") continue;
      sawA4 = true;
      EXPECT_EQ(media.width, 210000);
      EXPECT_EQ(media.height, 297000);
      EXPECT_EQ(media.marginLeft, row.a4Margin) << row.folder;
      EXPECT_EQ(media.marginBottom, row.a4Margin) << row.folder;
    }
    EXPECT_TRUE(sawA4) << row.folder;
    EXPECT_NE(profile.perUserTicket.find("PrintTicket"), std::string::npos) << row.folder;
    // Every example is a whole printer: a driver folder for the printer
    // maker's libraries and the language library the decorations need.
    EXPECT_TRUE(fs::is_directory(profile.driverDirectory / "3")) << row.folder << ": " << profile.driverDirectory;
    EXPECT_FALSE(profile.configFile.empty()) << row.folder;
    EXPECT_NE(Find(profile, u"DataTimeID"), nullptr) << row.folder;
    EXPECT_EQ(StandinRegisterPrinter(profile.printer), S_OK) << row.folder;
    EXPECT_EQ(StandinUnregisterPrinter(profile.printer.name.c_str()), S_OK) << row.folder;
  }

  // The full example: driver directory, job view, property types, DEVMODE tail.
  pipeline::PrinterProfile profile;
  std::string error;
  ASSERT_EQ(pipeline::LoadPrinterProfile(Printers() / "standard", profile, error), S_OK) << error;
  EXPECT_TRUE(fs::is_directory(profile.driverDirectory / "3")) << profile.driverDirectory;
  const StandinMediaSize& letter = profile.printer.mediaSizes[0];
  EXPECT_EQ(letter.name, u"NorthAmericaLetter");
  EXPECT_EQ((std::vector<LONG>{letter.marginLeft, letter.marginTop, letter.marginRight, letter.marginBottom}),
            (std::vector<LONG>{6350, 4233, 6350, 4233}));
  EXPECT_EQ(profile.printer.devModePrivate, (std::vector<BYTE>{0x50, 0x52, 0x56, 0, 1, 0, 0, 0}));
  EXPECT_EQ(profile.printer.driverVersion, 0x0100);
  EXPECT_NE(profile.perUserTicket.find("psk:ISOA4"), std::string::npos);
  EXPECT_EQ(profile.job.id, 42u);
  EXPECT_EQ(profile.job.documentName, u"Quarterly report");
  EXPECT_EQ(profile.job.userName, u"alice");
  EXPECT_EQ(profile.job.machineName, u"workstation-7");
  const SYSTEMTIME& t = profile.job.submitted;
  EXPECT_EQ((std::vector<int>{t.wYear, t.wMonth, t.wDay, t.wDayOfWeek, t.wHour, t.wMinute, t.wSecond}),
            (std::vector<int>{2026, 3, 14, 6, 9, 26, 53}));  // a Saturday
  const pipeline::ProfileProperty* rotation = Find(profile, u"LandscapeRotation");
  ASSERT_NE(rotation, nullptr);
  EXPECT_TRUE(rotation->isInteger);
  EXPECT_EQ(rotation->integer, 270);
  const pipeline::ProfileProperty* ids = Find(profile, u"DataTimeID");
  ASSERT_NE(ids, nullptr);
  EXPECT_FALSE(ids->isInteger);
  EXPECT_EQ(ids->text, u"1000,1010,1020,1040,1050");
}

TEST(PrinterProfile, EmbeddedDefaultIsAUsablePrinter) {
  // Its job is submitted now by the user running the program.
  const SYSTEMTIME now = {2026, 7, 2, 14, 9, 26, 53, 0};
  StandinSetSystemTime(&now);
  StandinSetProcessUserName(u"dora");
  pipeline::PrinterProfile profile = pipeline::DefaultPrinterProfile();
  StandinSetSystemTime(nullptr);
  StandinSetProcessUserName(nullptr);
  EXPECT_EQ(profile.job.userName, u"dora");
  const SYSTEMTIME& t = profile.job.submitted;
  EXPECT_EQ((std::vector<int>{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond}),
            (std::vector<int>{2026, 7, 14, 9, 26, 53}));
  EXPECT_FALSE(profile.printer.name.empty());
  EXPECT_TRUE(profile.folder.empty());
  // The build's copy of the example driver's folder.
  EXPECT_EQ(profile.driverDirectory.filename(), "driver");
  EXPECT_EQ(profile.driverDirectory.parent_path().filename(), "standard");
  EXPECT_EQ(profile.configFile, u"lang64.so");
  EXPECT_GE(profile.printer.mediaSizes.size(), 1u);
  EXPECT_NE(profile.perUserTicket.find("PrintTicket"), std::string::npos);
  EXPECT_EQ(StandinRegisterPrinter(profile.printer), S_OK);
  StandinUnregisterPrinter(profile.printer.name.c_str());
}

// What a profile's job view leaves out is filled in as the spooler has it for
// a job submitted now; what it gives stays.
TEST(PrinterProfile, TheJobViewIsCompletedWhereTheProfileIsSilent) {
  const SYSTEMTIME now = {2026, 12, 0, 13, 8, 0, 0, 0};
  StandinSetSystemTime(&now);
  StandinSetProcessUserName(u"erin");
  struct Row {
    const char* job;
    std::u16string document, user;
    int hour;
  };
  const Row rows[] = {
      {"", u"in.xps", u"erin", 8},
      {"Submitted=2026-07-14T09:26:53Z\n", u"in.xps", u"erin", 9},
      {"DocumentName=Report\nUserName=frank\nSubmitted=2026-07-14T09:26:53Z\n", u"Report", u"frank", 9},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.job);
    pipeline::PrinterProfile profile;
    std::string error;
    ASSERT_EQ(pipeline::ParsePrinterProfile(std::string("[Printer]\nName=P\n[Job]\n") + row.job, "", profile, error),
              S_OK)
        << error;
    pipeline::CompleteJobView(profile.job, u"in.xps");
    EXPECT_EQ(profile.job.documentName, row.document);
    EXPECT_EQ(profile.job.userName, row.user);
    EXPECT_EQ(profile.job.submitted.wHour, row.hour);
  }
  StandinSetSystemTime(nullptr);
  StandinSetProcessUserName(nullptr);
}

TEST(PrinterProfile, MalformedProfilesNameTheLine) {
  struct Row {
    const char* ini;
    HRESULT hr;
    const char* message;
  };
  const Row rows[] = {
      {"[Printer]\nName=P\n[Colour]\n", E_INVALIDARG, "line 3: unknown section [Colour]"},
      {"[Printer]\n", E_INVALIDARG, "Name is missing"},
      {"Name=P\n", E_INVALIDARG, "line 1: key outside a section"},
      {"[Printer\nName=P\n", E_INVALIDARG, "line 1: section header without ']'"},
      {"[Printer]\nName=P\nColour=red\n", E_INVALIDARG, "line 3: unknown key Colour in [Printer]"},
      {"[Printer]\nName=P\n[MediaSize.A]\nWidth=10x\nHeight=5\n", E_INVALIDARG, "line 4: Width is not a valid integer"},
      {"[Printer]\nName=P\n[MediaSize.A]\nWidth=100\n", E_INVALIDARG, "needs a positive Width and Height"},
      {"[Printer]\nName=P\n[MediaSize.A]\nWidth=100\nHeight=100\nMargins=50,0,50,0\n", E_INVALIDARG,
       "line 6: [MediaSize.A] margins leave no imageable area"},
      // A number too large is said to be one.
      {"[Printer]\nName=P\n[MediaSize.A]\nWidth=99999999999\nHeight=5\n", E_INVALIDARG,
       "line 4: Width is out of range (-2147483648 to 2147483647): \"99999999999\""},
      {"[Printer]\nName=P\n[Job]\nId=4294967296\n", E_INVALIDARG, "line 4: Id is out of range (0 to 4294967295)"},
      {"[Printer]\nName=P\n[PropertyBag]\nPrintJobId=-2147483649\n", E_INVALIDARG,
       "line 4: PrintJobId is a whole number too large for 32 bits (-2147483648 to 2147483647): \"-2147483649\""},
      {"[Printer]\nName=P\n[MediaSize.A]\nWidth=100\nHeight=100\nMargins=1,2,3\n", E_INVALIDARG,
       "Margins must be one or four"},
      {"[Printer]\nName=P\n[Capabilities]\nPageImageableSize=maybe\n", E_INVALIDARG, "must be yes or no"},
      {"[Printer]\nName=P\n[Job]\nSubmitted=2026-02-30T10:00:00Z\n", E_INVALIDARG, "line 4: Submitted must be"},
      {"[Printer]\nName=P\nDevModePrivate=ABC\n", E_INVALIDARG, "pairs of hex digits"},
      {"[Printer]\nName=P\nConfigFile=sub/ui.dll\n", E_INVALIDARG, "line 3: ConfigFile must be a file name"},
      {"[Printer]\nName=P\nDefaultTicket=missing.xml\n", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
       "line 3: DefaultTicket: cannot read"},
      // What the file holds is named with its control characters escaped, on one line.
      {"[Printer]\nName=P\n[Col\rour]\n", E_INVALIDARG, "line 3: unknown section [Col\\x0Dour]"},
      {"[Printer]\nName=P\nCol\x1b[2J=red\n", E_INVALIDARG, "line 3: unknown key Col\\x1B[2J in [Printer]"},
  };
  for (const Row& row : rows) {
    pipeline::PrinterProfile profile;
    std::string error;
    EXPECT_EQ(pipeline::ParsePrinterProfile(row.ini, "/nonexistent", profile, error), row.hr) << row.ini;
    EXPECT_NE(error.find(row.message), std::string::npos) << row.ini << " gave: " << error;
    EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos) << error;
  }
}

// A default ticket that is no print ticket is refused with the profile,
// naming the ticket's file and why, as a job ticket is; so is a file of extra
// capabilities that is not well-formed, with the line in that file. The
// filters never see them.
TEST(PrinterProfile, ATicketOrCapabilitiesFileThatCannotBeUsedIsRefused) {
  const std::string psf = "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework";
  struct Row {
    const char* key;
    std::string bytes;
    const char* reason;
  };
  const Row rows[] = {
      {"DefaultTicket", "", "it is empty"},
      {"DefaultTicket", "<psf:PrintTicket xmlns:psf=\"" + psf + "\">\n<psf:Feature>",
       "it is not well-formed XML (line 2: "},
      {"DefaultTicket", "<Job/>", "it is not a print ticket: its root element is <Job>"},
      {"DefaultTicket",
       "<!DOCTYPE t [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><psf:PrintTicket xmlns:psf=\"" + psf +
           "\">&e;</psf:PrintTicket>",
       "it holds a document type declaration"},
      {"Extra", "<psf:Feature name=\"psk:Stapling\">\n  <psf:Option>\n</psf:Feature>\n",
       "it is not well-formed XML (line 3: Opening and ending tag mismatch: Option line 2 and Feature)"},
  };
  const fs::path folder = fs::temp_directory_path() / ("profile-ticket-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    const bool extra = std::string(row.key) == "Extra";
    std::ofstream(folder / "named.xml", std::ios::binary) << row.bytes;
    std::ofstream(folder / "printer.ini", std::ios::binary)
        << "[Printer]\nName=P\n" << (extra ? "[Capabilities]\n" : "") << row.key << "=named.xml\n";
    pipeline::PrinterProfile profile;
    std::string error;
    EXPECT_EQ(pipeline::LoadPrinterProfile(folder, profile, error), E_INVALIDARG);
    EXPECT_EQ(error.rfind("printer profile " + (folder / "printer.ini").string() + ", line " + (extra ? "4" : "3") +
                              ": " + row.key + " " + (folder / "named.xml").string() + " cannot be used: " + row.reason,
                          0),
              0u)
        << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  fs::remove_all(folder);
}

TEST(PrinterProfile, PropertyValuesBecomeIntegersOnlyWhenWhollyDecimal) {
  struct Row {
    const char* text;
    bool integer;
    LONG value;
  };
  const Row rows[] = {
      {"270", true, 270},          {"-5", true, -5},         {"2147483647", true, 2147483647},
      {"2147483648", false, 0},    {"1,2,3,4,5", false, 0},  {"0x10", false, 0},
      {"", false, 0},              {" 5", false, 0},         {"5 ", false, 0},
  };
  for (const Row& row : rows) {
    pipeline::ProfileProperty property = pipeline::MakeProfileProperty(u"Key", row.text);
    VARIANT value;
    ASSERT_EQ(pipeline::ProfilePropertyToVariant(property, &value), S_OK);
    if (row.integer) {
      EXPECT_EQ(value.vt, VT_I4) << row.text;
      EXPECT_EQ(value.lVal, row.value) << row.text;
    } else {
      ASSERT_EQ(value.vt, VT_BSTR) << row.text;
      std::string text(row.text);
      EXPECT_EQ(std::u16string(value.bstrVal, SysStringLen(value.bstrVal)), std::u16string(text.begin(), text.end()));
    }
    VariantClear(&value);
  }
}

}  // namespace

namespace {

// The spooler side of the standard profile: the handles the pipeline puts in
// the bag serve the job view and the driver's configuration file, and all of
// them are gone when the job ends.
TEST(PrinterProfile, SpoolerServesTheProfilesJobAndDriver) {
  pipeline::PrinterProfile profile;
  std::string error;
  ASSERT_EQ(pipeline::LoadPrinterProfile(Printers() / "standard", profile, error), S_OK) << error;
  const int handles = StandinSpoolerOpenHandleCount();
  const int tokens = StandinUserTokenCount();
  {
    CComPtr<IPrintPipelinePropertyBag> bag = pipeline::CreatePropertyBag();
    pipeline::ProfileSpooler spooler;
    ASSERT_EQ(spooler.Start(profile, bag), S_OK);
    VARIANT value;
    VariantInit(&value);
    ASSERT_EQ(bag->GetProperty(u"PrinterHandle", &value), S_OK);
    EXPECT_EQ(value.vt, VT_UI8);
    auto printer = reinterpret_cast<HANDLE>(value.ullVal);
    VariantClear(&value);
    ASSERT_EQ(bag->GetProperty(u"UserSecurityToken", &value), S_OK);
    ASSERT_TRUE(ImpersonateLoggedOnUser(reinterpret_cast<HANDLE>(value.ullVal)));
    WCHAR user[UNLEN + 1];
    DWORD size = UNLEN + 1;
    EXPECT_TRUE(GetUserNameW(user, &size));
    EXPECT_EQ(std::u16string(user), u"alice");
    RevertToSelf();
    VariantClear(&value);

    std::vector<BYTE> buffer(4096);
    DWORD needed = 0;
    ASSERT_TRUE(GetJobW(printer, 42, 1, buffer.data(), static_cast<DWORD>(buffer.size()), &needed));
    const auto* job = reinterpret_cast<const JOB_INFO_1W*>(buffer.data());
    EXPECT_EQ(std::u16string(job->pDocument), u"Quarterly report");
    EXPECT_EQ(job->Submitted.wYear, 2026);
    EXPECT_EQ(job->Submitted.wDay, 14);
    ASSERT_TRUE(GetPrinterDriverW(printer, nullptr, 2, buffer.data(), static_cast<DWORD>(buffer.size()), &needed));
    const std::u16string config = reinterpret_cast<const DRIVER_INFO_2W*>(buffer.data())->pConfigFile;
    const fs::path expected = fs::absolute(Printers() / "standard" / "driver" / "3" / "laserui64.dll");
    EXPECT_EQ(config, std::u16string(expected.u16string()));
  }
  EXPECT_EQ(StandinSpoolerOpenHandleCount(), handles);
  EXPECT_EQ(StandinUserTokenCount(), tokens);
}

}  // namespace
