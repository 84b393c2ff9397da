// A hostile per-user default ticket through the print-ticket manager's
// initialisation: the manager opens, or fails cleanly; once open, every level
// can be had, and the page level is read, evaluated and converted. Oracle:
// the page level, written out and loaded again, reads the same.
#include <pipeline/parts.h>
#include <pipeline/profile.h>

#include "fuzz_support.h"
#include "ticket_readers.h"
#include "ticket_values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  static const pipeline::PrinterProfile profile = pipeline::DefaultPrinterProfile();
  CComPtr<IPrintReadStreamFactory> factory = pipeline::CreateReadStreamFactory(
      pipeline::MemoryContent(std::string(reinterpret_cast<const char*>(data), size)));
  CComPtr<IPrintReadStream> stream;
  factory->GetStream(&stream);
  CPrintTicketManager manager;
  BSTR printer = SysAllocString(profile.printer.name.c_str());
  const HRESULT opened = manager.Initialize(stream, printer);
  SysFreeString(printer);
  if (FAILED(opened)) return 0;
  // Both levels are copies of the per-user ticket: each must be there, and
  // the page level, the one a filter reads and evaluates, is read.
  for (int level : {CPrintTicketManager::kSequenceLevel, CPrintTicketManager::kPageLevel}) {
    IXMLDOMDocument2* ticket = nullptr;
    if (FAILED(manager.GetTicket(level, &ticket)) || ticket == nullptr) {
      fuzz::Fail("an opened manager cannot give level " + std::to_string(level));
    }
    if (level == CPrintTicketManager::kPageLevel) {
      fuzz::ExpectSameValuesWhenReloaded(ticket, "the default ticket");
      fuzz::ReadEveryFeature(ticket, level);
      fuzz::EvaluateAndConvert(manager, ticket);
    }
  }
  return 0;
}
