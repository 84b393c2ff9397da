// What a streaming filter needs from the property bag to run a job: the
// printer of the pipeline's default printer profile (registered with the
// PrintTicket stand-in once per process), its name and its per-user default
// print ticket.
#pragma once

#include <pipeline/host.h>
#include <pipeline/profile.h>
#include <standin/printers.h>

#include <string>

namespace testsupport {

inline const pipeline::PrinterProfile& TestProfile() {
  static const pipeline::PrinterProfile profile = [] {
    pipeline::PrinterProfile p = pipeline::DefaultPrinterProfile();
    StandinRegisterPrinter(p.printer);
    return p;
  }();
  return profile;
}

inline const WCHAR* TestPrinterName() { return TestProfile().printer.name.c_str(); }

inline CComPtr<IUnknown> PerUserTicketFactory() {
  CComPtr<IPrintReadStreamFactory> factory =
      pipeline::CreateReadStreamFactory(pipeline::MemoryContent(TestProfile().perUserTicket));
  return CComPtr<IUnknown>(factory.Get());
}

// Adds "PrinterName" and "PerUserPrintTicket".
inline void FillFilterBag(IPrintPipelinePropertyBag* bag) {
  pipeline::AddStringProperty(bag, u"PrinterName", TestPrinterName());
  pipeline::AddUnknownProperty(bag, u"PerUserPrintTicket", PerUserTicketFactory());
}

}  // namespace testsupport
