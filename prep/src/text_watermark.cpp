#include "text_watermark.h"

#include <fw/exception.h>
#include <fw/module.h>

#include "decoration_cache.h"
#include "decoration_markup.h"
#include "prep_util.h"
#include "prep_warnings.h"

prep::FontRequest FontRequestFor(const CDecorationSettings& settings, std::u16string* faceName) {
  LONG kind = CDecorationSettings::kNothing;
  ThrowIfFailed(settings.GetDecorationKind(&kind));
  if (kind != CDecorationSettings::kText) throw CXDException(E_INVALIDARG);
  prep::FontRequest request;
  const bool watermark = settings.kindFlag == CDecorationSettings::kWatermark;
  *faceName = watermark ? settings.chosen.FontName : settings.headerFooter.fontName;
  request.faceName = faceName->c_str();
  request.pointSize = watermark ? settings.chosen.FontSize : settings.headerFooter.fontSize;
  request.italic = (watermark ? settings.chosen.FontItalicStyle : settings.headerFooter.italic) != 0;
  request.bold = (watermark ? settings.chosen.FontBoldStyle : settings.headerFooter.bold) != 0;
  request.charSet = watermark ? static_cast<BYTE>(settings.chosen.SubData & 0xFF) : settings.headerFooter.charSet;
  prep::CBstrHolder text;
  ThrowIfFailed(settings.GetText(text.Out()));
  request.text = text.Str();
  return request;
}

CTextWatermark::CTextWatermark(const CDecorationSettings& decorationSettings) : CPageDecoration(decorationSettings) {
  std::u16string faceName;
  const prep::FontRequest request = FontRequestFor(settings, &faceName);
  if (settings.cache == nullptr) {
    font_ = std::make_unique<CFontResource>(request);
  } else {
    // The job's measurement of this request, made once for its pages.
    std::shared_ptr<const prep::MeasuredText> measured;
    ThrowIfFailed(settings.cache->MeasuredText(request, &measured));
    font_ = std::make_unique<CFontResource>(request, std::move(measured));
  }
  if (!font_->MissingCharacters().empty()) {
    const bool watermark = settings.kindFlag == CDecorationSettings::kWatermark;
    TraceWarning(watermark ? prep::kWarnWatermarkGlyphs : prep::kWarnHeaderFooterGlyphs,
                 u"the %s's face \"%s\" has no glyphs for %s: they print as empty boxes",
                 watermark ? u"watermark" : u"header/footer", faceName.c_str(),
                 prep::NameCharacters(font_->MissingCharacters()).c_str());
  }
}

CTextWatermark::~CTextWatermark() = default;

HRESULT CTextWatermark::Prepare(IXpsDocumentConsumer* consumer, IFixedPage* page, CResourcePartCache* cache) {
  if (consumer == nullptr || page == nullptr || cache == nullptr) return E_POINTER;
  fontUri.clear();
  HRESULT hr = cache->AddFontPart(consumer, page, font_.get());
  if (FAILED(hr)) {
    const bool watermark = settings.kindFlag == CDecorationSettings::kWatermark;
    TraceWarning(watermark ? prep::kWarnWatermarkPart : prep::kWarnHeaderFooterPart,
                 u"the %s is left out: its font cannot be embedded in the job (0x%08X)",
                 watermark ? u"watermark" : u"header/footer", static_cast<unsigned>(hr));
    return hr;
  }
  return HResultFromBody([&] {
    prep::CBstrHolder name;
    ThrowIfFailed(font_->GetName(name.Out()));
    prep::CBstrHolder uri;
    const HRESULT result = cache->GetPartUri(ResourceKind::Font, name.Get(), uri.Out());
    if (SUCCEEDED(result)) fontUri = uri.Str();
    return result;
  });
}

HRESULT CTextWatermark::Render(float pageWidth, float pageHeight, float, float, float, float) {
  if (markupDocument == nullptr || fontUri.empty()) return E_PENDING;
  return HResultFromBody([&]() -> HRESULT {
    prep::CBstrHolder fill, style, emSize, opacity;
    ThrowIfFailed(settings.GetFillColorText(fill.Out()));
    ThrowIfFailed(settings.GetStyleSimulationsText(style.Out()));
    ThrowIfFailed(settings.GetFontRenderingEmSizeText(emSize.Out()));
    ThrowIfFailed(settings.GetOpacityText(opacity.Out()));

    float x = 0, y = 0;
    WatermarkCentre(pageWidth, pageHeight, &x, &y);
    LONG kind = CDecorationSettings::kNothing;
    ThrowIfFailed(settings.GetDecorationKind(&kind));
    const bool outline = settings.watermark.OutlineTxt == 1 && kind == CDecorationSettings::kText;
    const bool transparent = settings.watermark.OverlayMethod == 0;

    // The glyph origin that centres the text on its own (0, 0).
    const float originX = static_cast<float>(-(font_->TextExtent().cx / 2));
    const float originY = static_cast<float>((font_->TextMetrics().tmAscent - font_->TextMetrics().tmDescent) / 2);
    const std::u16string text = prep::UnicodeStringValue(font_->Text());

    prep::CBstrHolder transform;
    ThrowIfFailed(GetRotationMatrixText(x, y, transform.Out()));

    struct Copy {
      float dx, dy;
      bool white;
    };
    static const Copy kPlain[] = {{0, 0, false}};
    static const Copy kOutline[] = {{1, 0, false},         {-1, 0, false},      {0, 1, false},
                                    {0, -1, false},        {0.707f, 0.707f, false}, {-0.707f, 0.707f, false},
                                    {0.707f, -0.707f, false}, {-0.707f, -0.707f, false}, {0, 0, true}};
    const Copy* copies = outline ? kOutline : kPlain;
    const size_t count = outline ? std::size(kOutline) : std::size(kPlain);
    // The back element is the outline's Canvas as it stands before the front
    // one is made see-through.
    prep::CMarkupPlan front, back;
    for (prep::CMarkupPlan* plan : {&front, &back}) {
      const int canvas = plan->Element(u"Canvas", -1);
      for (size_t i = 0; i < count; ++i) {
        const int glyphs = plan->Element(u"Glyphs", canvas);
        plan->Attribute(glyphs, u"Fill", copies[i].white ? u"#ffffff" : fill.Str());
        plan->Attribute(glyphs, u"Opacity", opacity.Str());
        plan->Attribute(glyphs, u"RenderTransform", transform.Str());
        plan->Attribute(glyphs, u"FontUri", fontUri);
        plan->Attribute(glyphs, u"FontRenderingEmSize", emSize.Str());
        plan->Attribute(glyphs, u"StyleSimulations", style.Str());
        plan->Attribute(glyphs, u"OriginX", prep::TwoDecimals(originX + copies[i].dx));
        plan->Attribute(glyphs, u"OriginY", prep::TwoDecimals(originY + copies[i].dy));
        plan->Attribute(glyphs, u"UnicodeString", text);
      }
      if (!outline) break;
    }
    if (outline && transparent) front.Attribute(0, u"Opacity", u"0.5");
    Realize(front, outline ? &back : nullptr);
    return S_OK;
  });
}
