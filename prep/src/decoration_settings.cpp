// The decoration settings: construction, copying, the kind test and the
// attribute texts.
#include "decoration_settings.h"

#include <fw/exception.h>
#include <fw/media_size.h>
#include <fw/strings.h>

#include "prep_util.h"

namespace {

BSTR Copy(BSTR text) {
  if (text == nullptr) return nullptr;
  BSTR copy = SysAllocStringLen(text, SysStringLen(text));
  if (copy == nullptr) throw CXDException(E_OUTOFMEMORY);
  return copy;
}

void ReplaceBstr(BSTR& field, BSTR source) {
  BSTR copy = Copy(source);
  SysFreeString(field);
  field = copy;
}

HRESULT Formatted(BSTR* text, const WCHAR* format, LONG value) {
  if (text == nullptr) return E_POINTER;
  return HResultFromBody([&] {
    CHeapWideString formatted;
    formatted.Format(format, value);
    prep::HandOutBstr(formatted.GetText(), text);
    return S_OK;
  });
}

HRESULT Colour(BSTR* text, LONG value) {
  return Formatted(text, u"#%06X", static_cast<LONG>(static_cast<ULONG>(value) & 0xFFFFFFu));
}

}  // namespace

void CopyJobInfo(const CJobInfo& from, CJobInfo& to) {
  ReplaceBstr(to.defaultUserName, from.defaultUserName);
  ReplaceBstr(to.computerName, from.computerName);
  ReplaceBstr(to.divideCondition, from.divideCondition);
  to.codePage = from.codePage;
  to.separateTrayMode = from.separateTrayMode;
  to.bandingPortraitFlag = from.bandingPortraitFlag;
  to.bandingPortraitSize = from.bandingPortraitSize;
  to.bandingLandscapeFlag = from.bandingLandscapeFlag;
  to.bandingLandscapeSize = from.bandingLandscapeSize;
  to.halftoneReduction = from.halftoneReduction;
  to.draftMode = from.draftMode;
}

CDecorationSettings::CDecorationSettings(const CWatermarkInfo& watermarkInfo, LONG pageNumber,
                                         IPrintPipelinePropertyBag* propertyBag)
    : kindFlag(kWatermark), watermark(watermarkInfo), bag(propertyBag) {
  if (watermark.CustomSettings != 1) {
    chosen = watermark.WatermarkSettings;
  } else {
    chosen = pageNumber == 1 ? watermark.CustomWatermarkSettingsFirst : watermark.CustomWatermarkSettingsOther;
  }
  if (bag != nullptr) bag->AddRef();
}

CDecorationSettings::CDecorationSettings(HANDLE printer, HANDLE token, const SYSTEMTIME* stamp,
                                         const CHeaderFooterInfo& headerFooterInfo,
                                         const CPageScalingInfo& scalingInfo, const CJobInfo& jobInfo,
                                         IPrintPipelinePropertyBag* propertyBag)
    : kindFlag(kHeaderFooter),
      printerHandle(printer),
      userToken(token),
      headerFooter(headerFooterInfo),
      scaling(scalingInfo),
      bag(propertyBag) {
  CopyJobInfo(jobInfo, job);
  if (stamp != nullptr) time = *stamp;
  if (bag != nullptr) bag->AddRef();
}

CDecorationSettings::CDecorationSettings(const CDecorationSettings& other)
    : kindFlag(other.kindFlag),
      printerHandle(other.printerHandle),
      userToken(other.userToken),
      watermark(other.watermark),
      chosen(other.chosen),
      headerFooter(other.headerFooter),
      scaling(other.scaling),
      time(other.time),
      bag(other.bag),
      cache(other.cache) {
  CopyJobInfo(other.job, job);
  if (bag != nullptr) bag->AddRef();
}

CDecorationSettings& CDecorationSettings::operator=(const CDecorationSettings& other) {
  if (this == &other) return *this;
  CDecorationSettings copy(other);
  kindFlag = copy.kindFlag;
  printerHandle = copy.printerHandle;
  userToken = copy.userToken;
  watermark = copy.watermark;
  chosen = copy.chosen;
  headerFooter = copy.headerFooter;
  scaling = copy.scaling;
  CopyJobInfo(copy.job, job);
  time = copy.time;
  cache = copy.cache;
  if (copy.bag != nullptr) copy.bag->AddRef();
  if (bag != nullptr) bag->Release();
  bag = copy.bag;
  return *this;
}

CDecorationSettings::~CDecorationSettings() {
  if (bag != nullptr) bag->Release();
}

HRESULT CDecorationSettings::GetDecorationKind(LONG* kind) const {
  if (kind == nullptr) return E_POINTER;
  *kind = kNothing;
  if (kindFlag == kWatermark) {
    if (watermark.PageWatermark != 1) return S_OK;
    if (chosen.Type == CWatermarkSettings::kText) *kind = kText;
    if (chosen.Type == CWatermarkSettings::kBitmap) *kind = kImage;
    return S_OK;
  }
  const LONG dateKind = printerHandle != nullptr ? headerFooter.dateKind : CHeaderFooterInfo::kFormatNone;
  const LONG timeKind = printerHandle != nullptr ? headerFooter.timeKind : CHeaderFooterInfo::kFormatNone;
  LONG idKind = headerFooter.idKind;
  if (idKind == CHeaderFooterInfo::kCustom && headerFooter.customName.empty()) idKind = CHeaderFooterInfo::kIdNone;
  const bool nothing = dateKind == CHeaderFooterInfo::kFormatNone && timeKind == CHeaderFooterInfo::kFormatNone &&
                       idKind == CHeaderFooterInfo::kIdNone;
  if (headerFooter.on == 1 && !nothing) *kind = kText;
  return S_OK;
}

HRESULT CDecorationSettings::GetOpacityText(BSTR* text) const {
  if (text == nullptr) return E_POINTER;
  bool opaque = true;
  if (kindFlag == kWatermark) {
    LONG kind = kNothing;
    GetDecorationKind(&kind);
    opaque = watermark.OverlayMethod != 0 || (kind != kImage && watermark.OutlineTxt != 0);
  }
  return HResultFromBody([&] {
    prep::HandOutBstr(opaque ? u"1.00" : u"0.50", text);
    return S_OK;
  });
}

HRESULT CDecorationSettings::GetFillColorText(BSTR* text) const {
  return Colour(text, kindFlag == kWatermark ? chosen.FontColor : headerFooter.fontColor);
}

HRESULT CDecorationSettings::GetBackgroundColorText(BSTR* text) const {
  return Colour(text, headerFooter.backgroundColor);
}

HRESULT CDecorationSettings::GetStyleSimulationsText(BSTR* text) const {
  if (text == nullptr) return E_POINTER;
  const bool italic = (kindFlag == kWatermark ? chosen.FontItalicStyle : headerFooter.italic) != 0;
  const bool bold = (kindFlag == kWatermark ? chosen.FontBoldStyle : headerFooter.bold) != 0;
  const WCHAR* style = italic && bold ? u"BoldItalicSimulation"
                       : italic       ? u"ItalicSimulation"
                       : bold         ? u"BoldSimulation"
                                      : u"None";
  return HResultFromBody([&] {
    prep::HandOutBstr(style, text);
    return S_OK;
  });
}

HRESULT CDecorationSettings::GetFontEmSize(LONG* em) const {
  if (em == nullptr) return E_POINTER;
  const LONG size = FontSize();
  const int converted = size > 0 ? MulDiv(size, 96, 72) : -1;
  // A glyph taller than the longest side a page may have cannot be drawn.
  if (converted <= 0 || static_cast<float>(converted) > kMaxSideDips) return E_INVALIDARG;
  *em = converted;
  return S_OK;
}

HRESULT CDecorationSettings::GetFontRenderingEmSizeText(BSTR* text) const {
  if (text == nullptr) return E_POINTER;
  LONG em = 0;
  const HRESULT hr = GetFontEmSize(&em);
  if (FAILED(hr)) return hr;
  return Formatted(text, u"%d", em);
}
