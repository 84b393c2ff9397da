// Test helpers for the print-ticket feature readers: tickets written by hand
// with F:, K: and P: standing for the framework, keywords and private
// prefixes, the records of every reader as comparable values, and a reading
// of one ticket by all of them.
#pragma once

#include <atlcomcli.h>
#include <gtest/gtest.h>
#include <msxml6.h>
#include <windows.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "fw/binding.h"
#include "fw/duplex.h"
#include "fw/exception.h"
#include "fw/filter_base.h"
#include "fw/job_info.h"
#include "fw/media_size.h"
#include "fw/mirror_poster.h"
#include <testsupport/print_schema_fixture.h>

namespace feature_test {

using testsupport::Narrow;

inline std::u16string Replace(std::u16string text, const std::u16string& from, const std::u16string& to) {
  for (size_t at = text.find(from); at != std::u16string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct Prefixes {
  std::u16string framework = u"psf";
  std::u16string keywords = u"psk";
  std::u16string privateName = u"ns0000";
  std::u16string privateUri = kPrivateKeywordsNamespace;
};

// The ticket of a body written with F:, K: and P:, under the prefixes given.
inline std::u16string Render(const std::u16string& body, const Prefixes& prefixes = Prefixes()) {
  std::u16string text = Replace(u"<F:PrintTicket version=\"1\" DECLARATIONS>" + body + u"</F:PrintTicket>", u"F:",
                                prefixes.framework + u":");
  text = Replace(text, u"K:", prefixes.keywords + u":");
  text = Replace(text, u"P:", prefixes.privateName + u":");
  return Replace(text, u"DECLARATIONS",
                 u"xmlns:" + prefixes.framework + u"=\"" + testsupport::kFrameworkUri + u"\" xmlns:" +
                     prefixes.keywords + u"=\"" + testsupport::kKeywordsUri + u"\" xmlns:" + prefixes.privateName +
                     u"=\"" + prefixes.privateUri +
                     u"\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                     u"xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"");
}

// Element shorthands for the bodies.
inline std::u16string Feature(const std::u16string& name, const std::u16string& content) {
  return u"<F:Feature name=\"" + name + u"\">" + content + u"</F:Feature>";
}
inline std::u16string Option(const std::u16string& name, const std::u16string& content = u"") {
  return content.empty() ? u"<F:Option name=\"" + name + u"\"/>"
                         : u"<F:Option name=\"" + name + u"\">" + content + u"</F:Option>";
}
inline std::u16string StringValue(const std::u16string& text) {
  return u"<F:Value xsi:type=\"xsd:string\">" + text + u"</F:Value>";
}
inline std::u16string IntegerValue(const std::u16string& text) {
  return u"<F:Value xsi:type=\"xsd:integer\">" + text + u"</F:Value>";
}
inline std::u16string Property(const std::u16string& name, const std::u16string& content) {
  return u"<F:Property name=\"" + name + u"\">" + content + u"</F:Property>";
}
inline std::u16string Scored(const std::u16string& name, const std::u16string& content) {
  return u"<F:ScoredProperty name=\"" + name + u"\">" + content + u"</F:ScoredProperty>";
}
inline std::u16string ParameterRef(const std::u16string& name) { return u"<F:ParameterRef name=\"" + name + u"\"/>"; }
inline std::u16string ParameterInit(const std::u16string& name, const std::u16string& value) {
  return u"<F:ParameterInit name=\"" + name + u"\">" + IntegerValue(value) + u"</F:ParameterInit>";
}

// The media record as a value.
struct MediaRecord {
  std::u16string optionName = u"NorthAmericaLetter";
  int isPrivateOption = 0;
  LONG width = 215900;
  LONG height = 279400;
  int orientation = 1;
  int customUnitType = 0;
  int transverseMode = 0;
  int thicknessType = 0;
  int useFixedMargin = 0;
  std::array<LONG, 8> margins{-1, -1, -1, -1, -1, -1, -1, -1};  // Doc L R T B, Out L R T B
  SHORT customPaperTemp = 256;
};

inline MediaRecord FromInfo(const CMediaSizeInfo& info) {
  return {std::u16string(info.optionName, SysStringLen(info.optionName)),
          info.isPrivateOption,
          info.width,
          info.height,
          info.orientation,
          info.customUnitType,
          info.transverseMode,
          info.thicknessType,
          info.useFixedMargin,
          {info.docMarginLeft, info.docMarginRight, info.docMarginTop, info.docMarginBottom, info.outMarginLeft,
           info.outMarginRight, info.outMarginTop, info.outMarginBottom},
          info.customPaperTemp};
}

// Fills a record from the value, the option name through SetMedia.
inline void ToInfo(const MediaRecord& record, CMediaSizeInfo* info) {
  BSTR name = SysAllocStringLen(record.optionName.data(), static_cast<UINT>(record.optionName.size()));
  info->SetMedia(&name, record.width, record.height, record.isPrivateOption);
  info->orientation = record.orientation;
  info->customUnitType = record.customUnitType;
  info->transverseMode = record.transverseMode;
  info->thicknessType = record.thicknessType;
  info->useFixedMargin = record.useFixedMargin;
  LONG* const margins[] = {&info->docMarginLeft, &info->docMarginRight, &info->docMarginTop, &info->docMarginBottom,
                           &info->outMarginLeft, &info->outMarginRight, &info->outMarginTop, &info->outMarginBottom};
  for (size_t i = 0; i < record.margins.size(); ++i) *margins[i] = record.margins[i];
  info->customPaperTemp = record.customPaperTemp;
}

struct JobRecord {
  std::u16string defaultUserName;
  std::u16string computerName;
  int codePage = 1252;
  int separateTrayMode = 0;
  std::u16string divideCondition;
  std::array<USHORT, 4> banding{};  // portrait flag, portrait size, landscape flag, landscape size
  int halftoneReduction = 0;
  int draftMode = 0;
};

inline std::u16string Text(BSTR text) { return text != nullptr ? std::u16string(text, SysStringLen(text)) : u"(null)"; }

inline JobRecord FromInfo(const CJobInfo& info) {
  return {Text(info.defaultUserName),
          Text(info.computerName),
          info.codePage,
          info.separateTrayMode,
          Text(info.divideCondition),
          {info.bandingPortraitFlag, info.bandingPortraitSize, info.bandingLandscapeFlag, info.bandingLandscapeSize},
          info.halftoneReduction,
          info.draftMode};
}

inline std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

inline std::string Describe(const MediaRecord& m) {
  std::string out = Narrow(m.optionName) + " private " + std::to_string(m.isPrivateOption) + " " +
                    std::to_string(m.width) + "x" + std::to_string(m.height) + " orientation " +
                    std::to_string(m.orientation) + " unit " + std::to_string(m.customUnitType) + " transverse " +
                    std::to_string(m.transverseMode) + " thickness " + std::to_string(m.thicknessType) + " fixed " +
                    std::to_string(m.useFixedMargin) + " margins";
  for (LONG margin : m.margins) out += " " + std::to_string(margin);
  return out + " temp " + std::to_string(m.customPaperTemp);
}

inline std::string Describe(const JobRecord& j) {
  std::string out = "user '" + Narrow(j.defaultUserName) + "' computer '" + Narrow(j.computerName) + "' cp " +
                    std::to_string(j.codePage) + " tray " + std::to_string(j.separateTrayMode) + " divide '" +
                    Narrow(j.divideCondition) + "' banding";
  for (USHORT b : j.banding) out += " " + std::to_string(b);
  return out + " halftone " + std::to_string(j.halftoneReduction) + " draft " + std::to_string(j.draftMode);
}

inline std::string Describe(const CDuplexInfo& d) {
  return "found " + std::to_string(d.found) + " kind " + std::to_string(d.kind) + " mode " +
         std::to_string(d.duplexMode) + " tray " + std::to_string(d.traySeparation) + " sub " +
         std::to_string(d.modeSubData);
}

inline std::string Describe(const CBindingInfo& b) {
  return "found " + std::to_string(b.found) + " kind " + std::to_string(b.kind) + " gutter " +
         std::to_string(b.gutter) + " control " + std::to_string(b.gutterControl) + " unit " + std::to_string(b.unit) +
         " depend " + std::to_string(b.dependOnDuplex) + " option " + std::to_string(b.optionControl) + " method " +
         std::to_string(b.printingMethod) + " sheets " + std::to_string(b.divideSheets);
}

inline std::string Describe(const CMirrorInfo& m) {
  return "mirror " + std::to_string(m.mirror) + " reverse " + std::to_string(m.reverse);
}

inline std::string Describe(const CPosterInfo& p) {
  return "sheets " + std::to_string(p.sheetsPerPage) + " hide " + std::to_string(p.hideFlag) + " cut " +
         std::to_string(p.cutOutLine);
}

// What every reader makes of one ticket, starting from the callers' defaults.
struct AllRecords {
  MediaRecord media;
  HRESULT mediaResult = S_OK;
  JobRecord job;
  HRESULT jobResult = S_OK;
  CDuplexInfo duplex;
  HRESULT duplexResult = S_OK;
  CBindingInfo binding;
  HRESULT bindingResult = S_OK;
  CMirrorInfo mirror;
  HRESULT mirrorResult = S_OK;
  CPosterInfo poster;
  HRESULT posterResult = S_OK;
};

// Compares the records and results, naming the reader that differs.
inline void ExpectRecords(const AllRecords& expected, const AllRecords& actual) {
  EXPECT_EQ(Describe(expected.media) + " -> " + Hex(expected.mediaResult),
            Describe(actual.media) + " -> " + Hex(actual.mediaResult));
  EXPECT_EQ(Describe(expected.job) + " -> " + Hex(expected.jobResult),
            Describe(actual.job) + " -> " + Hex(actual.jobResult));
  EXPECT_EQ(Describe(expected.duplex) + " -> " + Hex(expected.duplexResult),
            Describe(actual.duplex) + " -> " + Hex(actual.duplexResult));
  EXPECT_EQ(Describe(expected.binding) + " -> " + Hex(expected.bindingResult),
            Describe(actual.binding) + " -> " + Hex(actual.bindingResult));
  EXPECT_EQ(Describe(expected.mirror) + " -> " + Hex(expected.mirrorResult),
            Describe(actual.mirror) + " -> " + Hex(actual.mirrorResult));
  EXPECT_EQ(Describe(expected.poster) + " -> " + Hex(expected.posterResult),
            Describe(actual.poster) + " -> " + Hex(actual.posterResult));
}

// A ticket document over the DOM with the driver's namespace; fails the test
// when it cannot be made.
inline std::unique_ptr<CPrintTicketDocument> OpenTicket(IXMLDOMDocument2* dom) {
  try {
    return std::make_unique<CPrintTicketDocument>(kPrivateKeywordsNamespace, dom);
  } catch (const CXDException& e) {
    ADD_FAILURE() << "ticket document: " << Hex(e.GetHResult());
    return nullptr;
  }
}

inline AllRecords ReadAll(IXMLDOMDocument2* dom) {
  AllRecords records;
  std::unique_ptr<CPrintTicketDocument> ticket = OpenTicket(dom);
  if (ticket == nullptr) return records;
  CMediaSizeInfo media;
  records.mediaResult = ReadPageMediaSize(*ticket, &media);
  records.media = FromInfo(media);
  CJobInfo job;
  records.jobResult = ReadJobInfo(*ticket, &job);
  records.job = FromInfo(job);
  records.duplexResult = ReadDuplex(*ticket, &records.duplex);
  records.bindingResult = ReadBindingGutter(*ticket, &records.binding);
  records.mirrorResult = ReadPageMirrorImage(*ticket, &records.mirror);
  records.posterResult = ReadPagePoster(*ticket, &records.poster);
  return records;
}

}  // namespace feature_test
