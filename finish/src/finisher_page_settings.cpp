#include "finisher_page_settings.h"

#include <algorithm>

#include <atlcomcli.h>

#include <fw/exception.h>
#include <fw/media_size.h>
#include <fw/mirror_poster.h>
#include <fw/print_schema.h>

namespace {

// Microns per 1/96 inch, as every filter converts them.
constexpr float kMicronsPerPixel = 264.58f;

// The mirror kind for PageMirrorImage (rows) and PageReverseImage (columns
// Off, On); a combination outside the table mirrors nothing.
int MirrorKindOf(const CMirrorInfo& mirror) {
  static constexpr int kTable[3][2] = {
      {CFinisherPageSettings::kMirrorAcrossWidth, CFinisherPageSettings::kMirrorAcrossHeight},   // MirrorImageWidth
      {CFinisherPageSettings::kMirrorAcrossHeight, CFinisherPageSettings::kMirrorAcrossWidth},   // MirrorImageHeight
      {CFinisherPageSettings::kNoMirror, CFinisherPageSettings::kMirrorBoth},                   // None
  };
  if (mirror.mirror < 0 || mirror.mirror > 2 || mirror.reverse < 0 || mirror.reverse > 1) {
    return CFinisherPageSettings::kNoMirror;
  }
  return kTable[mirror.mirror][mirror.reverse];
}

}  // namespace

CFinisherPageSettings::CFinisherPageSettings(CPrintTicketManager& ticketManager, const WCHAR* keywordsNamespace)
    : ticketManager_(ticketManager) {
  keywordsNamespace_ = SysAllocString(keywordsNamespace != nullptr ? keywordsNamespace : u"");
  if (keywordsNamespace_ == nullptr) throw CXDException(E_OUTOFMEMORY);
}

CFinisherPageSettings::~CFinisherPageSettings() { SysFreeString(keywordsNamespace_); }

HRESULT CFinisherPageSettings::Evaluate(IXMLDOMDocument2* ticket, BOOL* changed) noexcept {
  if (changed == nullptr) return E_POINTER;
  *changed = FALSE;
  rotationKind = kNoRotation;
  mirrorKind = kNoMirror;
  cutLine = 0;
  imageable = {};
  imageableRead = false;
  CFinisherTicketReads* reads = readCache_ != nullptr ? readCache_->ForTicket(ticket) : nullptr;
  HRESULT hr = S_OK;
  if (reads != nullptr && reads->evaluated) {
    hr = reads->changed ? HResultFromBody([&] { return LoadTicketBytes(ticket, reads->ticket); }) : S_OK;
    if (SUCCEEDED(hr)) {
      rotationKind = reads->rotationKind;
      mirrorKind = reads->mirrorKind;
      cutLine = reads->cutLine;
      imageable = reads->imageable;
      imageableRead = reads->imageableRead;
      *changed = reads->changed;
      return S_OK;
    }
  } else {
    imageableKept_ = true;
    hr = HResultFromBody([&] { return EvaluateTicket(ticket, changed); });
    if (hr == S_OK && reads != nullptr && imageableKept_) {
      HResultFromBody([&] {
        std::string corrected;
        if (*changed) ThrowIfFailed(SerializeTicket(ticket, &corrected));
        *reads = CFinisherTicketReads{true, rotationKind, mirrorKind, cutLine, imageable, imageableRead, *changed,
                                      std::move(corrected)};
        return S_OK;
      });
    }
  }
  if (FAILED(hr)) {
    // A failed evaluation decides nothing.
    *changed = FALSE;
    rotationKind = kNoRotation;
    mirrorKind = kNoMirror;
    cutLine = 0;
  }
  return hr;
}

HRESULT CFinisherPageSettings::EvaluateTicket(IXMLDOMDocument2* ticket, BOOL* changed) {
  CPrintTicketDocument document(keywordsNamespace_, ticket);

  CMediaSizeInfo media;
  CMirrorInfo mirror;
  CPosterInfo poster;
  HRESULT hr = ReadPageMediaSize(document, &media);
  if (FAILED(hr)) return hr;
  hr = ReadPageMirrorImage(document, &mirror);
  if (FAILED(hr)) return hr;
  hr = ReadPagePoster(document, &poster);
  if (FAILED(hr)) return hr;

  // The imageable area belongs to the ticket as it came, before any media
  // correction below. Where the printer tells no usable area, or it cannot
  // be had, the clip and the marks go round the whole media, as the layout
  // filter places pages on it.
  const int newCutLine = poster.cutOutLine != 0 ? 1 : 0;
  if (newCutLine) {
    imageableKept_ = IsKeptReadResult(ReadImageableArea(ticket));
    imageable = ImageableOrMedia(media, imageableRead ? imageable : CImageableSizeInfo{});
    imageableRead = true;
  }

  const int newMirrorKind = MirrorKindOf(mirror);
  int newRotationKind = kNoRotation;
  if (media.transverseMode == 1) {
    newRotationKind = media.orientation == CMediaSizeInfo::kLandscape ? kTicketOnly : kTurnPage;
  }

  if (newRotationKind != kNoRotation) {
    // SetMedia takes over the name it is given: hand it a copy, never the
    // record's own string.
    BSTR name = nullptr;
    if (media.optionName != nullptr) {
      name = SysAllocString(media.optionName);
      if (name == nullptr) return E_OUTOFMEMORY;
    }
    const LONG width = media.width;
    media.SetMedia(&name, media.height, width, media.isPrivateOption);
    media.orientation = CMediaSizeInfo::kPortrait;
    // A ticket left half-written must not go downstream as changed.
    hr = WritePageMediaSize(document, media);
    if (FAILED(hr)) return hr;
    *changed = TRUE;
  }

  cutLine = newCutLine;
  mirrorKind = newMirrorKind;
  rotationKind = newRotationKind;
  return S_OK;
}

HRESULT CFinisherPageSettings::ReadImageableArea(IXMLDOMDocument2* ticket) noexcept {
  if (ticket == nullptr) return E_POINTER;
  return HResultFromBody([&]() -> HRESULT {
    CComPtr<IXMLDOMDocument2> capabilities;
    HRESULT hr = ticketManager_.GetPrintCapabilities(ticket, &capabilities);
    if (FAILED(hr)) return hr;
    if (capabilities == nullptr) return E_FAIL;
    CPrintCapabilitiesDocument document(keywordsNamespace_, capabilities);
    CImageableSizeInfo area{};
    hr = ReadPageImageableSize(document, &area);
    // Only a complete area is used: origin and extent are the last values
    // read, so they are all there exactly when the read succeeded fully. A
    // negative extent has no clip path to draw and is not used either.
    if (hr == S_OK && area.extentWidth >= 0 && area.extentHeight >= 0) {
      imageable = area;
      imageableRead = true;
    }
    return hr;
  });
}

CFinisherMatrix CFinisherPageSettings::TransformMatrix(float width, float height) const {
  const float w = width;
  const float h = height;
  if (rotationKind == kTurnPage) {
    switch (mirrorKind) {
      case kNoMirror: return {0, 1, -1, 0, h, 0};
      case kMirrorAcrossWidth: return {0, -1, -1, 0, h, w};
      case kMirrorAcrossHeight: return {0, 1, 1, 0, 0, 0};
      case kMirrorBoth: return {0, -1, 1, 0, 0, w};
      default: return {};
    }
  }
  switch (mirrorKind) {
    case kMirrorAcrossWidth: return {-1, 0, 0, 1, w, 0};
    case kMirrorAcrossHeight: return {1, 0, 0, -1, 0, h};
    case kMirrorBoth: return {-1, 0, 0, -1, w, h};
    default: return {};
  }
}

void CFinisherPageSettings::FormatTransform(float width, float height, CHeapWideString& text) const {
  const double w = width;
  const double h = height;
  text.Empty();
  if (rotationKind == kTurnPage) {
    switch (mirrorKind) {
      case kNoMirror: text.Format(u"\"0,1,-1,0,%.2f,0\"", h); break;
      case kMirrorAcrossWidth: text.Format(u"\"0,-1,-1,0,%.2f,%.2f\"", h, w); break;
      case kMirrorAcrossHeight: text.Assign(u"\"0,1,1,0,0,0\""); break;
      case kMirrorBoth: text.Format(u"\"0,-1,1,0,0,%.2f\"", w); break;
      default: break;
    }
    return;
  }
  switch (mirrorKind) {
    case kMirrorAcrossWidth: text.Format(u"\"-1,0,0,1,%.2f,0\"", w); break;
    case kMirrorAcrossHeight: text.Format(u"\"1,0,0,-1,0,%.2f\"", h); break;
    case kMirrorBoth: text.Format(u"\"-1,0,0,-1,%.2f,%.2f\"", w, h); break;
    default: break;
  }
}

void CFinisherPageSettings::FormatClipCanvas(CHeapWideString& text, const WCHAR* prefix) const {
  const float x = static_cast<float>(imageable.originWidth) / kMicronsPerPixel;
  const float y = static_cast<float>(imageable.originHeight) / kMicronsPerPixel;
  const float w = static_cast<float>(imageable.extentWidth) / kMicronsPerPixel;
  const float h = static_cast<float>(imageable.extentHeight) / kMicronsPerPixel;
  text.Format(u"<%sCanvas Clip=\"M %.2f,%.2f h %.2f v %.2f h -%.2f v -%.2f z\" >", prefix != nullptr ? prefix : u"",
              double{x}, double{y}, double{w}, double{h}, double{w}, double{h});
}

void CFinisherPageSettings::FormatCutMarks(CHeapWideString& text, const WCHAR* prefix) const {
  const float x = static_cast<float>(imageable.originWidth) / kMicronsPerPixel;
  const float y = static_cast<float>(imageable.originHeight) / kMicronsPerPixel;
  const float w = static_cast<float>(imageable.extentWidth) / kMicronsPerPixel;
  const float h = static_cast<float>(imageable.extentHeight) / kMicronsPerPixel;
  // The corners inset by 0.64, arms of a fifteenth of the inset side, and a
  // tick of the same length centred on each side.
  const float x0 = x + 0.64f;
  const float y0 = y + 0.64f;
  const float innerWidth = w - 1.28f;
  const float innerHeight = h - 1.28f;
  const float x1 = innerWidth + x0;
  const float y1 = innerHeight + y0;
  const float a = innerWidth / 15;
  const float b = innerHeight / 15;
  const float middleX = innerWidth * 0.5f + x0 - a * 0.5f;
  const float middleY = innerHeight * 0.5f + y0 - b * 0.5f;

  struct Segment {
    float x;
    float y;
    bool vertical;
    float length;
  };
  const Segment segments[] = {
      {x0, y0, true, b},        {x0, y0, false, a},       {x1, y0, true, b},        {x1, y0, false, -a},
      {x0, y1, true, -b},       {x0, y1, false, a},       {x1, y1, true, -b},       {x1, y1, false, -a},
      {x0, middleY, true, b},   {x1, middleY, true, b},   {middleX, y0, false, a},  {middleX, y1, false, a},
  };
  text.Format(u"<%sPath Stroke=\"#000000\" StrokeThickness=\"%.2f\" Data=\"", prefix != nullptr ? prefix : u"",
              double{0.32f});
  CHeapWideString segment;
  for (const Segment& s : segments) {
    segment.Format(s.vertical ? u"M %.2f,%.2f v %.2f " : u"M %.2f,%.2f h %.2f ", double{s.x}, double{s.y},
                   double{s.length});
    text.Append(segment.GetText());
  }
  text.Append(u"\" />");
}
