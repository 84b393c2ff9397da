// What the finisher tests share: a printer with quarter-inch margins on
// Letter, print tickets built from the settings the finisher reads, and a rig
// that runs one CFinisherFilter over a job in the in-memory pipeline and
// gives back what it sent.
#pragma once

#include <pipeline/host.h>
#include <pipeline/observe.h>
#include <pipeline/parts.h>
#include <pipeline/profile.h>
#include <pipeline/testing.h>
#include <standin/printers.h>

#include <fw/filter_base.h>
#include <fw/media_size.h>
#include <fw/print_schema.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "finisher_filter.h"

namespace finisher_test {

inline constexpr WCHAR kPrinterName[] = u"Finisher Test Printer";

// Letter with 6350-micron margins on every side: an imageable area of
// 24, 24, 768.01 by 1008.01 in 1/96 inch.
inline void RegisterTestPrinter() {
  static const bool registered = [] {
    StandinPrinter printer;
    printer.name = kPrinterName;
    printer.mediaSizes.push_back({u"NorthAmericaLetter", 215900, 279400, 6350, 6350, 6350, 6350});
    printer.defaultMarginLeft = printer.defaultMarginTop = 6350;
    printer.defaultMarginRight = printer.defaultMarginBottom = 6350;
    return SUCCEEDED(StandinRegisterPrinter(printer));
  }();
  EXPECT_TRUE(registered);
}

// The settings of a ticket; empty texts leave the feature out.
struct TicketSettings {
  std::string transverse;   // "On" / "Off": PageMediaSizeData's TransverseMode
  std::string orientation;  // "Portrait", "Landscape", ...
  std::string mirror;       // "MirrorImageWidth", "MirrorImageHeight", "None"
  std::string reverse;      // "On" / "Off"
  std::string cutLine;      // "On" / "Off": the poster's PagePrintCutOutLine
};

inline std::string Ticket(const TicketSettings& s) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\""
      " xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\""
      " xmlns:ns0000=\"http://schemas.xpsdriver.invalid/tqv/printing/2006/11/printschemakeywords\""
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
      " version=\"1\">"
      "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:NorthAmericaLetter\">"
      "<psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">215900</psf:Value>"
      "</psf:ScoredProperty>"
      "<psf:ScoredProperty name=\"psk:MediaSizeHeight\"><psf:Value xsi:type=\"xsd:integer\">279400</psf:Value>"
      "</psf:ScoredProperty></psf:Option></psf:Feature>";
  if (!s.orientation.empty()) {
    xml += "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:" + s.orientation +
           "\"/></psf:Feature>";
  }
  if (!s.transverse.empty()) {
    xml += "<psf:Property name=\"ns0000:PageMediaSizeData\"><psf:Property name=\"ns0000:TransverseMode\">"
           "<psf:Value xsi:type=\"xsd:string\">" + s.transverse + "</psf:Value></psf:Property></psf:Property>";
  }
  if (!s.mirror.empty()) {
    xml += "<psf:Feature name=\"psk:PageMirrorImage\"><psf:Option name=\"psk:" + s.mirror + "\"/></psf:Feature>";
  }
  if (!s.reverse.empty()) {
    xml += "<psf:Feature name=\"ns0000:PageReverseImage\"><psf:Option name=\"ns0000:" + s.reverse +
           "\"/></psf:Feature>";
  }
  if (!s.cutLine.empty()) {
    xml += "<psf:Feature name=\"psk:PagePoster\"><psf:Option>"
           "<psf:ScoredProperty name=\"psk:SheetsPerPage\"><psf:Value xsi:type=\"xsd:integer\">0</psf:Value>"
           "</psf:ScoredProperty></psf:Option>"
           "<psf:Feature name=\"ns0000:PagePrintCutOutLine\"><psf:Option name=\"ns0000:" + s.cutLine +
           "\"/></psf:Feature></psf:Feature>";
  }
  return xml + "</psf:PrintTicket>";
}

// A ticket's text loaded into a new DOM document.
inline CComPtr<IXMLDOMDocument2> LoadTicket(const std::string& xml) {
  CComPtr<IXMLDOMDocument2> dom;
  EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                             reinterpret_cast<void**>(&dom)),
            S_OK);
  if (dom == nullptr) return dom;
  const std::u16string wide(xml.begin(), xml.end());
  BSTR text = SysAllocString(wide.c_str());
  VARIANT_BOOL loaded = VARIANT_FALSE;
  EXPECT_EQ(dom->loadXML(text, &loaded), S_OK);
  SysFreeString(text);
  return dom;
}

inline std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

inline std::string ContentOf(IUnknown* part) {
  std::string bytes;
  pipeline::PipelinePart* view = pipeline::AsPipelinePart(part);
  if (view != nullptr) pipeline::ReadAllContent(*view->Content(), &bytes);
  return bytes;
}

// A part's own print ticket: its URI and the media it names.
struct AttachedTicket {
  std::string uri;  // empty when the part has none
  CMediaSizeInfo media;
};

inline AttachedTicket TicketOf(IUnknown* part) {
  AttachedTicket result;
  pipeline::PipelinePart* view = pipeline::AsPipelinePart(part);
  if (view == nullptr || view->PrintTicket() == nullptr) return result;
  CComPtr<IPartPrintTicket> ticket = view->PrintTicket();
  result.uri = Narrow(pipeline::AsPipelinePart(ticket)->Uri());
  CComPtr<IXMLDOMDocument2> dom;
  EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                             reinterpret_cast<void**>(&dom)),
            S_OK);
  BSTR xml = nullptr;
  const std::string bytes = ContentOf(ticket);
  const std::u16string wide(bytes.begin(), bytes.end());
  xml = SysAllocString(wide.c_str());
  VARIANT_BOOL loaded = VARIANT_FALSE;
  EXPECT_EQ(dom->loadXML(xml, &loaded), S_OK) << bytes;
  SysFreeString(xml);
  CPrintTicketDocument document(kPrivateKeywordsNamespace, dom);
  EXPECT_TRUE(SUCCEEDED(ReadPageMediaSize(document, &result.media)));
  return result;
}

// One finisher with its own bag, manager control and recording writer.
struct Rig : pipeline::FilterRig<CFinisherFilter> {
  Rig() {
    RegisterTestPrinter();
    pipeline::AddStringProperty(bag, u"PrinterName", kPrinterName);
    CComPtr<IPrintReadStreamFactory> factory = pipeline::CreateReadStreamFactory(
        pipeline::MemoryContent(pipeline::DefaultPrinterProfile().perUserTicket));
    pipeline::AddUnknownProperty(bag, u"PerUserPrintTicket", factory);
  }

  // Runs the job on a thread of its own, as the pipeline does.
  HRESULT Run(const pipeline::JobBuilder& job) {
    CComPtr<IXpsDocumentProvider> provider = job.Provider();
    EXPECT_EQ(Initialize(provider, consumer), S_OK);
    HRESULT result = E_UNEXPECTED;
    std::thread([&] { result = filter->StartOperation(); }).join();
    return result;
  }

  // The nth part sent with the call ("SendFixedPage", ...), 0-based.
  IUnknown* SentPart(const std::string& call, size_t nth = 0) const {
    size_t seen = 0;
    for (const pipeline::SentPart& part : sent->Sent()) {
      if (part.call == call && seen++ == nth) return part.part;
    }
    return nullptr;
  }
  std::string SentPage(size_t nth = 0) const {
    IUnknown* page = SentPart("SendFixedPage", nth);
    return page != nullptr ? ContentOf(page) : std::string("<not sent>");
  }
};

}  // namespace finisher_test
