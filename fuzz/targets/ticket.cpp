// The print-ticket path on a hostile ticket: read as it stands by every
// feature reader, then merged as a job's sequence ticket onto the default
// printer's per-user ticket (the PrintTicket stand-in's merge), and the
// merged ticket read again, evaluated by the finisher, asked for its
// capabilities and converted to a device mode. Oracle: the merged ticket,
// written out and loaded again, gives every feature reader the same values.
#include <pipeline/host.h>
#include <pipeline/parts.h>
#include <pipeline/profile.h>

#include <fw/stream_adapters.h>

#include "fuzz_support.h"
#include "ticket_readers.h"
#include "ticket_values.h"

namespace {

CComPtr<IXMLDOMDocument2> LoadDom(const std::string& bytes) {
  CComPtr<IXMLDOMDocument2> dom;
  if (FAILED(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                              reinterpret_cast<void**>(&dom)))) {
    fuzz::Fail("no DOM document");
  }
  CComPtr<IPrintReadStreamFactory> factory = pipeline::CreateReadStreamFactory(pipeline::MemoryContent(bytes));
  CComPtr<IPrintReadStream> stream;
  factory->GetStream(&stream);
  CComPtr<ISequentialStream> sequential;
  if (FAILED(CSequentialReadStream::Create(stream, &sequential))) fuzz::Fail("no stream adapter");
  VARIANT source;
  source.vt = VT_UNKNOWN;
  source.punkVal = sequential;
  VARIANT_BOOL loaded = VARIANT_FALSE;
  dom->load(source, &loaded);
  if (loaded != VARIANT_TRUE) dom.Release();
  return dom;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  const std::string ticket(reinterpret_cast<const char*>(data), size);

  if (CComPtr<IXMLDOMDocument2> dom = LoadDom(ticket); dom != nullptr) {
    fuzz::ReadEveryFeature(dom, CPrintTicketManager::kPageLevel);
  }

  static const pipeline::PrinterProfile profile = pipeline::DefaultPrinterProfile();
  CComPtr<IPrintReadStreamFactory> defaults =
      pipeline::CreateReadStreamFactory(pipeline::MemoryContent(profile.perUserTicket));
  CComPtr<IPrintReadStream> defaultStream;
  defaults->GetStream(&defaultStream);
  CPrintTicketManager manager;
  BSTR printer = SysAllocString(profile.printer.name.c_str());
  const HRESULT opened = manager.Initialize(defaultStream, printer);
  SysFreeString(printer);
  if (FAILED(opened)) fuzz::Fail("the default printer's manager did not open");

  pipeline::JobBuilder job;
  job.Sequence().Ticket(ticket);
  CComPtr<IFixedDocumentSequence> sequence;
  job.Parts()[0].QueryInterface(&sequence);
  if (FAILED(manager.UpdateSequenceTicket(sequence))) return 0;
  IXMLDOMDocument2* merged = nullptr;
  if (FAILED(manager.GetTicket(CPrintTicketManager::kSequenceLevel, &merged)) || merged == nullptr) {
    fuzz::Fail("a merged sequence ticket cannot be had");
  }
  // The merged ticket, written out and loaded again, means the same.
  fuzz::ExpectSameValuesWhenReloaded(merged, "the merged ticket");
  fuzz::ReadEveryFeature(merged, CPrintTicketManager::kSequenceLevel);
  fuzz::EvaluateAndConvert(manager, merged);
  // The page level below it is a copy of the merged ticket, which has just
  // been read: it must be there, reading it again would find nothing new.
  IXMLDOMDocument2* page = nullptr;
  if (FAILED(manager.GetTicket(CPrintTicketManager::kPageLevel, &page)) || page == nullptr) {
    fuzz::Fail("the page level below a merged sequence ticket cannot be had");
  }
  return 0;
}
