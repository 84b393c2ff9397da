// Runs the layout filter on a job built in a few lines, with the printer of
// one of the example printer profiles, and shows what it sent: the parts in
// order, the markup of each sheet and the text of each ticket.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pipeline/host.h>
#include <pipeline/parts.h>
#include <pipeline/profile.h>
#include <pipeline/testing.h>
#include <standin/printers.h>

#include "layout_filter.h"

namespace layout_test {

inline std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

inline std::string ContentOf(IUnknown* part) {
  pipeline::PipelinePart* host = pipeline::AsPipelinePart(part);
  if (host == nullptr) return {};
  std::string bytes;
  pipeline::ReadAllContent(*host->Content(), &bytes);
  return bytes;
}

// The ticket attached to a part, "" when none.
inline std::string TicketOf(IUnknown* part) {
  pipeline::PipelinePart* host = pipeline::AsPipelinePart(part);
  if (host == nullptr || host->PrintTicket() == nullptr) return {};
  return ContentOf(host->PrintTicket());
}

inline std::string TicketUriOf(IUnknown* part) {
  pipeline::PipelinePart* host = pipeline::AsPipelinePart(part);
  if (host == nullptr || host->PrintTicket() == nullptr) return {};
  return Narrow(pipeline::AsPipelinePart(host->PrintTicket())->Uri());
}

inline std::vector<std::string> ResourceUrisOf(IUnknown* part) {
  std::vector<std::string> uris;
  pipeline::PipelinePart* host = pipeline::AsPipelinePart(part);
  if (host == nullptr) return uris;
  for (const pipeline::PageResource& resource : host->Resources()) uris.push_back(Narrow(resource.uri));
  return uris;
}

// Occurrences of `needle` in `text`.
inline int CountOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

inline pipeline::PrinterProfile LoadProfile(const std::string& name) {
  pipeline::PrinterProfile profile = pipeline::DefaultPrinterProfile();
  if (!name.empty()) {
    const char* source = std::getenv("XPS_SOURCE_DIR");
    std::string error;
    const HRESULT hr = pipeline::LoadPrinterProfile(std::string(source ? source : ".") + "/examples/printers/" + name,
                                                    profile, error);
    EXPECT_EQ(hr, S_OK) << error;
  }
  StandinRegisterPrinter(profile.printer);
  return profile;
}

// One layout filter with its bag (filled from the printer profile), manager
// control and recording writer.
struct LayoutRig : pipeline::FilterRig<CLayoutFilter> {
  explicit LayoutRig(const std::string& profileName = "full-bleed") : profile(LoadProfile(profileName)) {
    pipeline::AddStringProperty(bag, u"PrinterName", profile.printer.name.c_str());
    CComPtr<IPrintReadStreamFactory> factory =
        pipeline::CreateReadStreamFactory(pipeline::MemoryContent(profile.perUserTicket));
    pipeline::AddUnknownProperty(bag, u"PerUserPrintTicket", factory);
    for (const pipeline::ProfileProperty& property : profile.properties) {
      VARIANT value;
      VariantInit(&value);
      pipeline::ProfilePropertyToVariant(property, &value);
      bag->AddProperty(property.name.c_str(), &value);
      VariantClear(&value);
    }
  }

  // beforeStart runs just before StartOperation (to arm a fault).
  HRESULT Run(const pipeline::JobBuilder& job, const std::function<void()>& beforeStart = {}) {
    CComPtr<IXpsDocumentProvider> provider = job.Provider();
    EXPECT_EQ(Initialize(provider, consumer), S_OK);
    HRESULT result = E_UNEXPECTED;
    std::thread([&] {
      if (beforeStart) beforeStart();
      result = filter->StartOperation();
    }).join();
    return result;
  }

  std::vector<pipeline::SentPart> Sent() const { return sent->Sent(); }
  // The pages sent, in order.
  std::vector<CComPtr<IUnknown>> Pages() const {
    std::vector<CComPtr<IUnknown>> pages;
    for (const pipeline::SentPart& part : sent->Sent()) {
      if (part.call == "SendFixedPage") pages.push_back(part.part);
    }
    return pages;
  }
  // "call uri" of every part sent; sheet names are shortened to their kind
  // ("/LO_NUpPage_*", "/LO_Empty_*") as their numbers follow the clock.
  std::vector<std::string> SentKinds() const {
    std::vector<std::string> kinds;
    for (const pipeline::SentPart& part : sent->Sent()) {
      std::string uri = Narrow(part.Uri());
      for (const char* prefix : {"/LO_NUpPage_", "/LO_Empty_"}) {
        if (uri.rfind(prefix, 0) == 0) uri = std::string(prefix) + "*";
      }
      kinds.push_back(part.call + " " + uri);
    }
    return kinds;
  }

  pipeline::PrinterProfile profile;
};

// Print tickets for tests, written as a driver's UI would.
struct TicketBuilder {
  std::string body;

  TicketBuilder& NUp(int pagesPerSheet, const std::string& direction = "RightBottom",
                     const std::string& border = "SolidLine") {
    body += "<psf:Feature name=\"psk:JobNUpAllDocumentsContiguously\"><psf:Option>"
            "<psf:ScoredProperty name=\"psk:PagesPerSheet\"><psf:Value xsi:type=\"xsd:integer\">" +
            std::to_string(pagesPerSheet) +
            "</psf:Value></psf:ScoredProperty></psf:Option>"
            "<psf:Feature name=\"psk:PresentationDirection\"><psf:Option name=\"psk:" +
            direction + "\"/></psf:Feature><psf:Feature name=\"ns0000:BorderLine\"><psf:Option name=\"ns0000:" +
            border + "\"/></psf:Feature></psf:Feature>";
    return *this;
  }
  TicketBuilder& Duplex(const std::string& option, const std::string& mode = "") {
    body += "<psf:Feature name=\"psk:JobDuplexAllDocumentsContiguously\"><psf:Option name=\"psk:" + option + "\">";
    if (!mode.empty()) {
      body += "<psf:ScoredProperty name=\"psk:DuplexMode\"><psf:Value xsi:type=\"xsd:string\">" + mode +
              "</psf:Value></psf:ScoredProperty>";
    }
    body += "</psf:Option></psf:Feature>";
    return *this;
  }
  TicketBuilder& Binding(const std::string& option, int gutter = 0, bool gutterOn = false) {
    const bool isPrivate = option == "BookletReverseFlip";
    body += "<psf:Feature name=\"psk:JobBindAllDocuments\"><psf:Option name=\"" +
            std::string(isPrivate ? "ns0000:" : "psk:") + option +
            "\"><psf:ScoredProperty name=\"psk:BindingGutter\"><psf:ParameterRef "
            "name=\"psk:JobBindAllDocumentsGutter\"/></psf:ScoredProperty></psf:Option>"
            "<psf:Property name=\"ns0000:BindingOptionControl\"><psf:Value xsi:type=\"xsd:string\">On</psf:Value>"
            "</psf:Property><psf:Feature name=\"ns0000:BindingGutterControl\"><psf:Option name=\"ns0000:" +
            std::string(gutterOn ? "On" : "Off") +
            "\"/></psf:Feature></psf:Feature><psf:ParameterInit name=\"psk:JobBindAllDocumentsGutter\">"
            "<psf:Value xsi:type=\"xsd:integer\">" +
            std::to_string(gutter) + "</psf:Value></psf:ParameterInit>";
    return *this;
  }
  TicketBuilder& Poster(int sheetsPerPage) {
    body += "<psf:Feature name=\"psk:PagePoster\"><psf:Option><psf:ScoredProperty name=\"psk:SheetsPerPage\">"
            "<psf:Value xsi:type=\"xsd:integer\">" +
            std::to_string(sheetsPerPage) + "</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>";
    return *this;
  }
  TicketBuilder& Media(const std::string& option, long width, long height, const std::string& orientation) {
    body += "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:" + option +
            "\"><psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">" +
            std::to_string(width) +
            "</psf:Value></psf:ScoredProperty><psf:ScoredProperty name=\"psk:MediaSizeHeight\">"
            "<psf:Value xsi:type=\"xsd:integer\">" +
            std::to_string(height) + "</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>";
    return Orientation(orientation);
  }
  TicketBuilder& Orientation(const std::string& orientation) {
    body += "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:" + orientation +
            "\"/></psf:Feature>";
    return *this;
  }
  TicketBuilder& JobSettings(const std::string& separateTray, const std::string& divideCondition) {
    body += "<psf:Property name=\"ns0000:JobSettingData\"><psf:Property name=\"ns0000:SeparateTrayMode\">"
            "<psf:Value xsi:type=\"xsd:string\">" +
            separateTray +
            "</psf:Value></psf:Property><psf:Property name=\"ns0000:DivideCondition\">"
            "<psf:Value xsi:type=\"xsd:string\">" +
            divideCondition + "</psf:Value></psf:Property></psf:Property>";
    return *this;
  }
  TicketBuilder& TraySeparation() {
    body += "<psf:Property name=\"ns0000:JobDuplexData\"><psf:Property name=\"ns0000:TraySeparationMode\">"
            "<psf:Value xsi:type=\"xsd:string\">DuplexPrintFirstPaper</psf:Value></psf:Property></psf:Property>";
    return *this;
  }
  TicketBuilder& Raw(const std::string& xml) {
    body += xml;
    return *this;
  }

  std::string Xml() const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><psf:PrintTicket "
           "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
           "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:ns0000=\"" +
           Narrow(kPrivateKeywordsNamespace) + "\" version=\"1\">" + body + "</psf:PrintTicket>";
  }
};

// A Letter portrait page (816 x 1056) with a label and a rectangle; `mark`
// makes each page's markup its own.
inline std::string LetterPage(const std::string& mark) {
  return "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\" "
         "xml:lang=\"en-US\" Name=\"P" +
         mark + "\"><Path Data=\"M 10,10 L 100,10 L 100,100 Z\" Fill=\"#FF000000\" Name=\"Mark" + mark +
         "\"/></FixedPage>";
}

}  // namespace layout_test

namespace layout_test {

// The six terms of every top-level Canvas RenderTransform of a sheet, in
// order; each page embedded into a sheet is one such Canvas.
inline std::vector<std::vector<double>> CanvasTransforms(const std::string& sheet) {
  std::vector<std::vector<double>> transforms;
  const std::string key = "<Canvas RenderTransform=\"";
  for (size_t at = sheet.find(key); at != std::string::npos; at = sheet.find(key, at + 1)) {
    std::vector<double> terms;
    size_t pos = at + key.size();
    for (int i = 0; i < 6; ++i) {
      size_t used = 0;
      terms.push_back(std::stod(sheet.substr(pos), &used));
      pos += used + 1;
    }
    transforms.push_back(terms);
  }
  return transforms;
}

// "column,row" of each embedded page in order, from its offsets on a sheet
// of the given size divided into columns x rows cells.
inline std::string CellsOf(const std::string& sheet, double width, double height, int columns, int rows) {
  std::string cells;
  for (const auto& terms : CanvasTransforms(sheet)) {
    const int column = static_cast<int>(terms[4] / (width / columns) + 0.5);
    const int row = static_cast<int>(terms[5] / (height / rows) + 0.5);
    if (!cells.empty()) cells += " ";
    cells += std::to_string(column) + "," + std::to_string(row);
  }
  return cells;
}

// A job of one sequence with the ticket and one document of `count` Letter
// portrait pages.
inline pipeline::JobBuilder LetterJob(const std::string& ticket, int count) {
  pipeline::JobBuilder job;
  job.Sequence().Ticket(ticket).Document();
  for (int i = 1; i <= count; ++i) job.Page(LetterPage(std::to_string(i)));
  return job;
}

// The value of attribute `name` on the first element that has it, "" if none.
inline std::string AttributeOf(const std::string& markup, const std::string& name) {
  const std::string key = " " + name + "=\"";
  const size_t at = markup.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  return markup.substr(start, markup.find('"', start) - start);
}

}  // namespace layout_test

namespace layout_test {

// A Letter landscape page (1056 x 816).
inline std::string LetterLandscapePage(const std::string& mark) {
  return "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"1056\" Height=\"816\" "
         "xml:lang=\"en-US\"><Path Data=\"M 10,10 L 100,10 L 100,100 Z\" Fill=\"#FF000000\" Name=\"Mark" +
         mark + "\"/></FixedPage>";
}

}  // namespace layout_test
