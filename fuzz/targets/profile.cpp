// The printer profile parser on hostile printer.ini text (files it names are
// looked up in a scratch folder holding a ticket and a capabilities
// fragment). A refusal is one line; an accepted profile's printer is
// registered with the PrintTicket stand-in and its per-user ticket opens the
// print-ticket manager, whose tickets are read, evaluated and converted
// against the profile's media sizes and device-mode tail. Oracle: an accepted
// profile holds only what the format allows: a printer name, media sizes
// with a positive width and height whose margins leave an imageable area,
// a per-user ticket that is a print ticket, and property-bag values typed by
// the rule (VT_I4 exactly when the text is a decimal integer fitting 32
// bits).
#include <fstream>

#include <pipeline/parts.h>
#include <pipeline/profile.h>
#include <standin/printers.h>

#include "fuzz_support.h"
#include "ticket_readers.h"

namespace {

std::filesystem::path Folder() {
  const std::filesystem::path folder = fuzz::ScratchPath("profile");
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "default.xml")
      << "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
         "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" version=\"1\">"
         "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:ISOA4\"/></psf:Feature></psf:PrintTicket>";
  std::ofstream(folder / "extra.xml") << "<psf:Feature name=\"psk:Extra\"/>";
  return folder;
}

void ExpectDocumentedValues(const pipeline::PrinterProfile& profile) {
  if (profile.printer.name.empty()) fuzz::Fail("an accepted profile has no printer name");
  for (const StandinMediaSize& media : profile.printer.mediaSizes) {
    const std::string name = fuzz::Narrow(media.name);
    if (media.width <= 0 || media.height <= 0) fuzz::Fail("the accepted media size " + name + " is not positive");
    if (media.marginLeft < 0 || media.marginTop < 0 || media.marginRight < 0 || media.marginBottom < 0 ||
        static_cast<long long>(media.marginLeft) + media.marginRight >= media.width ||
        static_cast<long long>(media.marginTop) + media.marginBottom >= media.height) {
      fuzz::Fail("the accepted media size " + name + " has margins that leave no imageable area");
    }
  }
  const std::string problem = pipeline::PrintTicketProblem(profile.perUserTicket);
  if (!problem.empty()) fuzz::Fail("an accepted profile's default ticket is no print ticket: " + problem);
  for (const pipeline::ProfileProperty& property : profile.properties) {
    // A text value is one that does not read as a 32-bit decimal integer
    // (an integer value keeps no text to check again).
    if (!property.isInteger && pipeline::MakeProfileProperty(property.name, fuzz::Narrow(property.text)).isInteger) {
      fuzz::Fail("the bag value " + fuzz::Narrow(property.name) + " = " + fuzz::Narrow(property.text) +
                 " is a number passed as text");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  static const std::filesystem::path folder = Folder();
  pipeline::PrinterProfile profile = pipeline::DefaultPrinterProfile();
  std::string error;
  const HRESULT hr =
      pipeline::ParsePrinterProfile(std::string_view(reinterpret_cast<const char*>(data), size), folder, profile, error);
  if (FAILED(hr)) {
    fuzz::ExpectOneLine(error, "reading the printer profile");
    return 0;
  }
  ExpectDocumentedValues(profile);
  StandinSpoolerPrinter spooler = pipeline::ProfileSpoolerPrinter(profile);
  (void)spooler;
  for (const pipeline::ProfileProperty& property : profile.properties) {
    VARIANT value;
    VariantInit(&value);
    pipeline::ProfilePropertyToVariant(property, &value);
    VariantClear(&value);
  }
  if (FAILED(StandinRegisterPrinter(profile.printer))) return 0;
  {
    CComPtr<IPrintReadStreamFactory> factory =
        pipeline::CreateReadStreamFactory(pipeline::MemoryContent(profile.perUserTicket));
    CComPtr<IPrintReadStream> stream;
    factory->GetStream(&stream);
    CPrintTicketManager manager;
    BSTR printer = SysAllocStringLen(profile.printer.name.data(), static_cast<UINT>(profile.printer.name.size()));
    if (SUCCEEDED(manager.Initialize(stream, printer))) {
      IXMLDOMDocument2* ticket = nullptr;
      if (SUCCEEDED(manager.GetTicket(CPrintTicketManager::kPageLevel, &ticket)) && ticket != nullptr) {
        fuzz::ReadEveryFeature(ticket, CPrintTicketManager::kPageLevel);
        fuzz::EvaluateAndConvert(manager, ticket);
      }
    }
    SysFreeString(printer);
  }
  StandinUnregisterPrinter(profile.printer.name.c_str());
  return 0;
}
