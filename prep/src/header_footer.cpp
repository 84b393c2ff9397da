#include "header_footer.h"

#include <cmath>
#include <cstdio>

#include <fw/exception.h>

#include "decoration_markup.h"
#include "prep_util.h"
#include "text_walk.h"

HRESULT CHeaderFooter::Render(float pageWidth, float, float imageableX, float imageableY, float imageableWidth,
                              float imageableHeight) {
  overflow_ = {};
  if (markupDocument == nullptr || fontUri.empty()) return E_PENDING;
  return HResultFromBody([&]() -> HRESULT {
    prep::CBstrHolder fill, background, style, emSize;
    ThrowIfFailed(settings.GetFillColorText(fill.Out()));
    ThrowIfFailed(settings.GetBackgroundColorText(background.Out()));
    ThrowIfFailed(settings.GetStyleSimulationsText(style.Out()));
    ThrowIfFailed(settings.GetFontRenderingEmSizeText(emSize.Out()));

    const CHeaderFooterInfo& info = settings.headerFooter;
    const int em = MulDiv(info.fontSize, 96, 72);
    const prep::FontLineMetrics& metrics = font_->LineMetrics();
    const TEXTMETRICW& textMetrics = font_->TextMetrics();
    const float width = static_cast<float>(font_->TextExtent().cx + (info.italic != 0 ? em / 2 : 0));
    // The line goes in the imageable area and is centred across the page;
    // both are kept to the room it has: the part of the page that shows,
    // within what the printer prints of the output page.
    auto within = [](const CPageArea& a, const CPageArea& b) {
      return CPageArea{std::fmax(a.left, b.left), std::fmax(a.top, b.top), std::fmin(a.right, b.right),
                       std::fmin(a.bottom, b.bottom)};
    };
    auto holds = [](const CPageArea& a) { return a.right > a.left && a.bottom > a.top; };
    CPageArea area{imageableX, imageableY, imageableX + imageableWidth, imageableY + imageableHeight};
    float spanLeft = 0, spanRight = pageWidth;
    const bool bounded = hasVisibleArea || hasPrintableArea;
    CPageArea room = hasVisibleArea ? visibleArea : printableArea;
    if (hasVisibleArea && hasPrintableArea && holds(within(visibleArea, printableArea))) {
      room = within(visibleArea, printableArea);
    }
    if (bounded) {
      const CPageArea kept = within(area, room);
      area = holds(kept) ? kept : room;
    }
    if (hasVisibleArea) {
      spanLeft = std::fmax(spanLeft, visibleArea.left);
      spanRight = std::fmin(spanRight, visibleArea.right);
      if (!(spanRight > spanLeft)) {
        spanLeft = visibleArea.left;
        spanRight = visibleArea.right;
      }
    }
    float x0 = area.left;
    if (info.horizontalPosition == 1) {
      // Centred across what shows of the page, moved in where that would
      // leave the room.
      x0 = (spanLeft + spanRight - width) * 0.5f;
      if (bounded && x0 + width > room.right) x0 = room.right - width;
      if (bounded && x0 < room.left) x0 = room.left;
    } else if (info.horizontalPosition == 2) {
      x0 = area.right - width;
    }
    // What of the line lies beyond the room it has is cut off.
    constexpr float kSlack = 0.5f;
    const float roomLeft = bounded ? room.left : 0.0f;
    const float roomRight = bounded ? room.right : pageWidth;
    overflow_ = {x0 < roomLeft - kSlack, x0 + width > roomRight + kSlack, width, roomRight - roomLeft};
    const float baseline = info.verticalPosition == 0 ? area.top + static_cast<float>(textMetrics.tmAscent)
                                                      : area.bottom - static_cast<float>(textMetrics.tmDescent);

    prep::CMarkupPlan plan;
    const int canvas = plan.Element(u"Canvas", -1);
    auto bar = [&](float top, float bottom, const std::u16string& colour) {
      const int path = plan.Element(u"Path", canvas);
      plan.Attribute(path, u"Data", prep::PathData(x0, top, x0, bottom, x0 + width, bottom, x0 + width, top));
      plan.Attribute(path, u"Fill", colour);
    };
    if (info.background != 0) {
      bar(baseline + static_cast<float>(textMetrics.tmDescent), baseline - static_cast<float>(textMetrics.tmAscent),
          background.Str());
    }
    const float emSizeF = static_cast<float>(em);
    if (info.underline != 0) {
      const float top = baseline - metrics.underlinePosition * emSizeF;
      bar(top, top + metrics.underlineThickness * emSizeF, fill.Str());
    }
    if (info.strikeOut != 0) {
      const float top = baseline - metrics.strikeoutPosition * emSizeF;
      bar(top, top + metrics.strikeoutThickness * emSizeF, fill.Str());
    }

    // The text as the font resource measured it (lone surrogates as U+FFFD),
    // walked the same way, so each character has its width.
    const std::u16string& text = font_->Text();
    const std::vector<int>& widths = font_->CharacterWidths();
    const std::u16string fillText = fill.Str(), emText = emSize.Str(), styleText = style.Str();
    const std::u16string baselineText = prep::TwoDecimals(baseline);
    float x = x0;
    size_t index = 0;
    for (size_t position = 0; position < text.size(); ++index) {
      const prep::TextCharacter character = prep::CharacterAt(text, position);
      const float advance = index < widths.size() ? static_cast<float>(widths[index]) : 0.0f;
      const int glyphs = plan.Element(u"Glyphs", canvas);
      plan.Attribute(glyphs, u"Fill", fillText);
      plan.Attribute(glyphs, u"FontUri", fontUri);
      plan.Attribute(glyphs, u"FontRenderingEmSize", emText);
      plan.Attribute(glyphs, u"StyleSimulations", styleText);
      plan.Attribute(glyphs, u"OriginX", prep::TwoDecimals(x));
      plan.Attribute(glyphs, u"OriginY", baselineText);
      plan.Attribute(glyphs, u"UnicodeString", prep::UnicodeStringValue(text.substr(position, character.units)));
      UINT glyph = 0;
      if (character.units == 2 && font_->GetGlyphIndex(character.codePoint, &glyph)) {
        char indices[32];
        const int length = std::snprintf(indices, sizeof indices, "(2:1)%u", glyph);
        plan.Attribute(glyphs, u"Indices", std::u16string(indices, indices + length), true);
      }
      x += advance;
      position += character.units;
    }
    Realize(plan, nullptr);
    return S_OK;
  });
}
