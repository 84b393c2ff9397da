// The printer profile: what stands in for the installed printer when a job
// runs through the pipeline host. A profile is a folder holding printer.ini
// (format in docs/printer-profile.md) and the files it names; an embedded
// default is used when no folder is given.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <standin/printers.h>
#include <standin/spooler.h>
#include <filterpipeline.h>
#include <windows.h>

namespace pipeline {

// One property-bag value of the driver: a decimal integer becomes VT_I4,
// any other text VT_BSTR.
struct ProfileProperty {
  std::u16string name;
  bool isInteger = false;
  LONG integer = 0;
  std::u16string text;
};

// The spooler's view of the job, as GetJobW level 1 reports it.
struct ProfileJob {
  DWORD id = 1;
  std::u16string documentName;
  std::u16string userName;
  std::u16string machineName;
  SYSTEMTIME submitted{};  // UTC
  DWORD status = 0;        // JOB_STATUS_* bits
};

struct PrinterProfile {
  std::filesystem::path folder;  // empty for the embedded default
  // The printer the PrintTicket stand-in serves: name, media sizes with
  // margins, whether capabilities carry PageImageableSize, DEVMODE tail.
  StandinPrinter printer;
  // The per-user default print ticket (XML bytes).
  std::string perUserTicket;
  // The driver's property-bag values, in file order.
  std::vector<ProfileProperty> properties;
  // The printer-driver directory; the printer maker's libraries are in its
  // subdirectory "3". Empty when the profile names none.
  std::filesystem::path driverDirectory;
  // The driver's name and its configuration file (a file name in the driver
  // directory's subdirectory "3"), as GetPrinterDriverW reports them.
  std::u16string driverName;
  std::u16string configFile;
  ProfileJob job;
  // printer.ini and the files it names that were read (DefaultTicket, Extra).
  std::vector<std::filesystem::path> files;
};

// Loads folder/printer.ini and the files it names (paths relative to the
// folder). On failure returns E_INVALIDARG (a malformed value) or the HRESULT
// of the file error, and sets error to a one-line message naming the file,
// line and key.
HRESULT LoadPrinterProfile(const std::filesystem::path& folder, PrinterProfile& profile, std::string& error);

// Parses profile text; files it names are looked up relative to base.
HRESULT ParsePrinterProfile(std::string_view ini, const std::filesystem::path& base, PrinterProfile& profile,
                            std::string& error);

// Why XML bytes cannot be used as a print ticket, or "" when they can: they
// must be well-formed XML with a PrintTicket of the Print Schema framework as
// their root and no document type declaration (whose entities could expand
// or reach outside). What the ticket asks for is left to the filters. One
// line, e.g. "it is not well-formed XML (line 2: ...)".
std::string PrintTicketProblem(const std::string& bytes);

// The profile used when none is given: a Letter/A4 laser printer with 1/6 inch
// margins whose driver directory is the build's copy of the example
// driver's, for its language library (the header/footer's day and month
// names); its job is submitted now by the user running the program.
PrinterProfile DefaultPrinterProfile();

// Fills in what a profile's view of the job leaves out, as the spooler
// reports a job that the user running the program submits now: the
// document name `documentName`, that user's name (GetUserNameW) and the
// submission time (now, in UTC). What the profile gives is kept.
void CompleteJobView(ProfileJob& job, std::u16string_view documentName);

// A property-bag value from "name" and its text: VT_I4 when the whole text is
// a decimal integer that fits 32 bits, else VT_BSTR.
ProfileProperty MakeProfileProperty(std::u16string_view name, std::string_view value);

// Whether the whole text is a decimal integer too large for 32 bits, which a
// filter reading it as a number could only call no whole number: a profile
// refuses it, and so does xpsfilter's --set.
bool IntegerOutOfRange(std::string_view value);

// Sets *value (cleared first) to the VARIANT of a profile property.
HRESULT ProfilePropertyToVariant(const ProfileProperty& property, VARIANT* value);

// The spooler's side of a job, as the pipeline sets it up: registers the
// profile's printer and job with the spooler stand-in, opens the printer,
// makes a token for the job's user (when the job names one) and puts the two
// handles in the property bag as "PrinterHandle" and "UserSecurityToken"
// (VT_UI8). The destructor closes the handle, deletes the token and
// unregisters the printer.
class ProfileSpooler {
 public:
  ProfileSpooler() = default;
  ~ProfileSpooler();
  ProfileSpooler(const ProfileSpooler&) = delete;
  ProfileSpooler& operator=(const ProfileSpooler&) = delete;

  HRESULT Start(const PrinterProfile& profile, IPrintPipelinePropertyBag* bag);
  HANDLE Printer() const { return printer_; }
  HANDLE UserToken() const { return token_; }

 private:
  std::u16string name_;
  HANDLE printer_ = nullptr;
  HANDLE token_ = nullptr;
};

// The spooler stand-in's view of a profile's printer: name, driver name,
// driver directory, configuration file and the one job.
StandinSpoolerPrinter ProfileSpoolerPrinter(const PrinterProfile& profile);

}  // namespace pipeline
