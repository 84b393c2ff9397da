// The page decoration base.
#include "page_decoration.h"

#include <fw/exception.h>
#include <fw/layout_matrix.h>

#include "decoration_cache.h"
#include "page_scaler.h"

CPageDecoration::CPageDecoration(const CDecorationSettings& decorationSettings) : settings(decorationSettings) {
  ThrowIfFailed(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument2,
                                 reinterpret_cast<void**>(&markupDocument)));
}

CPageDecoration::~CPageDecoration() = default;

HRESULT CPageDecoration::GetMarkup(BSTR* markup, int which) {
  if (markup == nullptr) return E_POINTER;
  const std::shared_ptr<const std::u16string>& kept = which == kFront ? frontMarkup : backMarkup;
  if (kept != nullptr) {
    *markup = SysAllocStringLen(kept->data(), static_cast<UINT>(kept->size()));
    return *markup != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  IXMLDOMElement* element = which == kFront ? frontElement : backElement;
  if (element == nullptr) return E_PENDING;
  return element->get_xml(markup);
}

void CPageDecoration::Realize(const prep::CMarkupPlan& front, const prep::CMarkupPlan* back) {
  frontMarkup.reset();
  backMarkup.reset();
  CDecorationCache* cache = settings.cache;
  auto make = [&](const prep::CMarkupPlan& plan, CComPtr<IXMLDOMElement>& element,
                  std::shared_ptr<const std::u16string>& markup) {
    std::u16string key;
    if (cache != nullptr) {
      key = plan.Key();
      markup = cache->FindMarkup(key);
      if (markup != nullptr) return;
    }
    element = plan.Build(markupDocument);
    if (cache == nullptr) return;
    BSTR text = nullptr;
    ThrowIfFailed(element->get_xml(&text));
    std::u16string serialised = text != nullptr ? std::u16string(text, SysStringLen(text)) : std::u16string();
    SysFreeString(text);
    markup = std::make_shared<const std::u16string>(std::move(serialised));
    cache->KeepMarkup(std::move(key), markup);
  };
  make(front, frontElement, frontMarkup);
  if (back != nullptr) make(*back, backElement, backMarkup);
}

BOOL CPageDecoration::HasBackgroundMarkup() {
  LONG kind = CDecorationSettings::kNothing;
  return SUCCEEDED(settings.GetDecorationKind(&kind)) && kind == CDecorationSettings::kText &&
                 settings.watermark.OutlineTxt == 1 && settings.watermark.OverlayMethod == 0
             ? TRUE
             : FALSE;
}

BOOL CPageDecoration::HasForegroundMarkup() { return TRUE; }

void CPageDecoration::WatermarkCentre(float pageWidth, float pageHeight, float* x, float* y) const {
  // 64-bit sums: a position near the ends of its range does not wrap.
  const float across = static_cast<float>(static_cast<LONGLONG>(settings.chosen.PostionX) + 100);
  const float down = static_cast<float>(100 - static_cast<LONGLONG>(settings.chosen.PostionY));
  *x = across * pageWidth / 200.0f;
  *y = down * pageHeight / 200.0f;
  if (!hasVisibleArea) return;
  const CPageArea& area = visibleArea;
  if (*x >= area.left && *x <= area.right && *y >= area.top && *y <= area.bottom) return;
  *x = area.left + across * (area.right - area.left) / 200.0f;
  *y = area.top + down * (area.bottom - area.top) / 200.0f;
}

HRESULT CPageDecoration::GetRotationMatrixText(float x, float y, BSTR* text) {
  if (text == nullptr) return E_POINTER;
  SysFreeString(*text);
  *text = nullptr;
  return HResultFromBody([&] {
    // The angle is stored as 16 bits; -45 in the ticket is 65491 and turns
    // the text by -45 degrees.
    const float angle = static_cast<float>(static_cast<SHORT>(settings.chosen.Angle));
    CLayoutMatrix matrix;
    matrix.Rotate(-angle, Gdiplus::MatrixOrderAppend);
    matrix.Translate(x, y, Gdiplus::MatrixOrderAppend);
    return CPageScaler::FormatMatrixText(&matrix, text);
  });
}
