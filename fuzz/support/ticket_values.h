// What the feature readers make of a ticket, as one text: each reader's
// result and the values it read. Two tickets that must mean the same (a
// ticket and its written form loaded again) give the same text. Reads only:
// the ticket is not changed.
#pragma once

#include <atlcomcli.h>
#include <msxml6.h>

#include <string>

#include "ticket_readers.h"

namespace fuzz {

namespace values_detail {

inline std::string Text(BSTR text) {
  return text == nullptr ? "(null)" : "\"" + Narrow(std::u16string_view(text, SysStringLen(text))) + "\"";
}
inline std::string Text(const std::u16string& text) { return "\"" + Narrow(text) + "\""; }
template <class T>
std::string Text(T number) {
  return std::to_string(static_cast<long long>(number));
}
template <class... T>
std::string Join(const char* name, HRESULT hr, const T&... values) {
  std::string out = std::string(name) + "=" + std::to_string(static_cast<unsigned long>(static_cast<ULONG>(hr)));
  ((out += " " + Text(values)), ...);
  return out + "\n";
}

inline std::string Media(const char* name, HRESULT hr, const CMediaSizeInfo& m) {
  return Join(name, hr, m.optionName, m.isPrivateOption, m.width, m.height, m.orientation, m.customUnitType,
              m.transverseMode, m.thicknessType, m.useFixedMargin, m.docMarginLeft, m.docMarginRight, m.docMarginTop,
              m.docMarginBottom, m.outMarginLeft, m.outMarginRight, m.outMarginTop, m.outMarginBottom);
}
inline std::string Mark(const char* name, const CWatermarkSettings& s) {
  return Join(name, S_OK, s.ID, s.Type, s.FontColor, s.Text, s.FontName, s.FontItalicStyle, s.FontBoldStyle,
              s.Filename, s.BmpLightness);
}

}  // namespace values_detail

inline std::string FeatureValues(IXMLDOMDocument2* dom) {
  using namespace values_detail;
  std::string out;
  try {
    CPrintTicketDocument ticket(kPrivateKeywordsNamespace, dom);
    CMediaSizeInfo media;
    out += Media("media", ReadPageMediaSize(ticket, &media), media);
    CJobInfo job;
    HRESULT hr = ReadJobInfo(ticket, &job);
    out += Join("job", hr, job.defaultUserName, job.computerName, job.codePage, job.separateTrayMode,
                job.divideCondition, job.bandingPortraitFlag, job.bandingPortraitSize, job.bandingLandscapeFlag,
                job.bandingLandscapeSize, job.halftoneReduction, job.draftMode);
    CDuplexInfo duplex;
    hr = ReadDuplex(ticket, &duplex);
    out += Join("duplex", hr, duplex.kind, duplex.duplexMode, duplex.traySeparation, duplex.modeSubData);
    CBindingInfo b;
    hr = ReadBindingGutter(ticket, &b);
    out += Join("binding", hr, b.kind, b.gutter, b.gutterControl, b.unit, b.dependOnDuplex, b.optionControl,
                b.printingMethod, b.divideSheets);
    CMirrorInfo mirror;
    hr = ReadPageMirrorImage(ticket, &mirror);
    out += Join("mirror", hr, mirror.mirror, mirror.reverse);
    CPosterInfo poster;
    hr = ReadPagePoster(ticket, &poster);
    out += Join("poster", hr, poster.hideFlag, poster.cutOutLine);
    CNUpRecord nup;
    hr = ReadNUp(ticket, &nup);
    out += Join("nup", hr, nup.pagesPerSheet, nup.presentationDirection, nup.borderLine);
    CInputBinSettings bins;
    hr = ReadInputBins(ticket, &bins);
    out += Join("bins", hr, bins.binIndex[0], bins.binIndex[1], bins.binName[0], bins.binName[1]);
    CWatermarkInfo w;
    hr = ReadPageWatermark(ticket, &w);
    out += Join("watermark", hr, w.PageWatermark, w.OutlineTxt, w.OverlayMethod, w.Title);
    out += Mark("mark", w.WatermarkSettings) + Mark("first", w.CustomWatermarkSettingsFirst) +
           Mark("other", w.CustomWatermarkSettingsOther);
    CHeaderFooterInfo h;
    hr = ReadPageHeaderFooter(ticket, &h);
    out += Join("headerfooter", hr, h.on, h.dateKind, h.timeKind, h.idKind, h.dateStringFormat, h.dateDataFormat,
                h.timeStringFormat, h.timeDataFormat, h.italic, h.bold, h.underline, h.strikeOut, h.fontColor,
                h.backgroundColor, h.customName, h.fontName);
    CPageScalingInfo s;
    hr = ReadPageScaling(ticket, &s);
    out += Join("scaling", hr, s.option, s.scale, s.offsetWidth, s.offsetHeight, s.alignment, s.scalePrintableArea,
                s.correctFixedPageSize) +
           Media("fitmedia", S_OK, s.fitMediaSize);
  } catch (const CXDException& e) {
    out += "thrown " + std::to_string(static_cast<ULONG>(e.GetHResult())) + "\n";
  }
  return out;
}

// The ticket written out (get_xml) and loaded into a new document; fails
// when the written form does not load.
inline CComPtr<IXMLDOMDocument2> Reloaded(IXMLDOMDocument2* dom, const char* what) {
  BSTR xml = nullptr;
  if (FAILED(dom->get_xml(&xml)) || xml == nullptr) Fail(std::string(what) + " cannot be written out");
  CComPtr<IXMLDOMDocument2> again;
  if (FAILED(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                              reinterpret_cast<void**>(&again)))) {
    Fail("no DOM document");
  }
  VARIANT_BOOL loaded = VARIANT_FALSE;
  again->loadXML(xml, &loaded);
  const std::string text = Narrow(std::u16string_view(xml, SysStringLen(xml)));
  SysFreeString(xml);
  if (loaded != VARIANT_TRUE) Fail(std::string(what) + " does not load again once written:\n" + text.substr(0, 3000));
  return again;
}

// Fails unless the ticket and its written form loaded again read the same.
inline void ExpectSameValuesWhenReloaded(IXMLDOMDocument2* dom, const char* what) {
  const std::string before = FeatureValues(dom);
  CComPtr<IXMLDOMDocument2> again = Reloaded(dom, what);
  const std::string after = FeatureValues(again);
  if (before != after) {
    Fail(std::string(what) + " reads otherwise once written and loaded again:\nbefore:\n" + before + "after:\n" + after);
  }
}

}  // namespace fuzz
