// Test helpers of the order filter: booklet tickets, and a rig that runs one
// COrderFilter over a job built with pipeline::JobBuilder into a recording
// writer, naming what it sent.
#pragma once

#include <fw/filter_base.h>
#include <gtest/gtest.h>
#include <pipeline/host.h>
#include <pipeline/observe.h>
#include <pipeline/testing.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <testsupport/filter_bag.h>
#include "order_filter.h"

namespace order_test {

inline std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

inline std::string PrivateUri() { return Narrow(kPrivateKeywordsNamespace); }

// A print ticket with the usual prefixes (psf, psk, private ns0000, xsi,
// xsd) around body.
inline std::string Ticket(const std::string& body) {
  return "<psf:PrintTicket version=\"1\" "
         "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
         "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
         "xmlns:ns0000=\"" +
         PrivateUri() +
         "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">" +
         body + "</psf:PrintTicket>";
}

// The binding feature with an option name ("psk:Booklet",
// "ns0000:BookletReverseFlip", ...) and, when given, the booklet printing
// method's option ("DivideIntoSets").
inline std::string Binding(const std::string& option, const std::string& method = {}) {
  std::string body = "<psf:Feature name=\"psk:JobBindAllDocuments\"><psf:Option name=\"" + option + "\"/>";
  if (!method.empty()) {
    body += "<psf:Feature name=\"ns0000:BookletPrintingMethod\"><psf:Option name=\"ns0000:" + method +
            "\"/></psf:Feature>";
  }
  return body + "</psf:Feature>";
}

// The duplex feature with a psk option name and, when given, its
// "DuplexMode" ("Automatic" or "Manual").
inline std::string Duplex(const std::string& option, const std::string& mode = {}) {
  std::string body = "<psf:Feature name=\"psk:JobDuplexAllDocumentsContiguously\"><psf:Option name=\"psk:" + option +
                     "\">";
  if (!mode.empty()) {
    body += "<psf:ScoredProperty name=\"psk:DuplexMode\"><psf:Value xsi:type=\"xsd:string\">" + mode +
            "</psf:Value></psf:ScoredProperty>";
  }
  return body + "</psf:Option></psf:Feature>";
}

inline std::string DivideSheets(int sheets) {
  return "<psf:ParameterInit name=\"ns0000:JobBindBookletDivideSheets\"><psf:Value xsi:type=\"xsd:integer\">" +
         std::to_string(sheets) + "</psf:Value></psf:ParameterInit>";
}

// The private job data with a divide condition.
inline std::string DivideCondition(const std::string& condition) {
  return "<psf:Property name=\"ns0000:JobSettingData\"><psf:Property name=\"ns0000:DivideCondition\">"
         "<psf:Value xsi:type=\"xsd:string\">" +
         condition + "</psf:Value></psf:Property></psf:Property>";
}

// A booklet of the given kind printed two-sided on the short edge.
inline std::string BookletTicket(const std::string& option, const std::string& more = {}) {
  return Ticket(Binding(option) + Duplex("TwoSidedShortEdge", "Automatic") + more);
}

// The part's URI.
inline std::string UriOf(IUnknown* part) {
  CComPtr<IPartBase> base;
  if (part == nullptr || FAILED(part->QueryInterface(IID_IPartBase, reinterpret_cast<void**>(&base)))) return "";
  BSTR uri = nullptr;
  base->GetUri(&uri);
  std::string text = uri != nullptr ? Narrow(std::u16string(uri, SysStringLen(uri))) : "";
  SysFreeString(uri);
  return text;
}

inline bool IsPad(const std::string& uri) { return uri.rfind("/Pad_page_", 0) == 0; }

// "P" for a pad page, "d.p" for page p of document d, else the URI.
inline std::string Label(const std::string& uri) {
  if (IsPad(uri)) return "P";
  int document = 0, page = 0;
  if (std::sscanf(uri.c_str(), "/Documents/%d/Pages/%d.fpage", &document, &page) == 2)
    return std::to_string(document) + "." + std::to_string(page);
  return uri;
}

// The filter with its settings in view.
class TestOrderFilter : public COrderFilter {
 public:
  using COrderFilter::bindingKind;
  using COrderFilter::bookletMode;
  using COrderFilter::bufferedPages;
  using COrderFilter::divideIntoSets;
  using COrderFilter::duplexMode;
  using COrderFilter::sheetsPerSet;
};

// One filter with its bag, manager control and recording writer.
struct OrderRig : pipeline::FilterRig<TestOrderFilter> {
  OrderRig() { testsupport::FillFilterBag(bag); }

  // Runs the whole job through StartOperation.
  HRESULT Run(const pipeline::JobBuilder& job) {
    CComPtr<IXpsDocumentProvider> provider = job.Provider();
    EXPECT_EQ(Initialize(provider, consumer), S_OK);
    return filter->StartOperation();
  }

  // The labels of the pages sent, in order.
  std::vector<std::string> SentPages() const {
    std::vector<std::string> labels;
    for (const pipeline::SentPart& part : sent->Sent()) {
      if (part.call == "SendFixedPage") labels.push_back(Label(UriOf(part.part)));
    }
    return labels;
  }
  // "S" for the sequence, "D<n>" for document n, page labels as above.
  std::vector<std::string> SentParts() const {
    std::vector<std::string> labels;
    for (const pipeline::SentPart& part : sent->Sent()) {
      const std::string uri = UriOf(part.part);
      int document = 0;
      if (part.call == "SendFixedDocumentSequence") {
        labels.push_back("S");
      } else if (part.call == "SendFixedDocument" &&
                 std::sscanf(uri.c_str(), "/Documents/%d/FixedDocument.fdoc", &document) == 1) {
        labels.push_back("D" + std::to_string(document));
      } else if (part.call == "SendFixedPage") {
        labels.push_back(Label(uri));
      }
    }
    return labels;
  }
};

inline std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    items.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

}  // namespace order_test
