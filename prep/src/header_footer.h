// CHeaderFooter: the header/footer line: the stamp text in its font, colour
// and size at the left, centre or right of the top or bottom edge of the
// imageable area, on an optional background box, with optional underline
// and strike-out bars; one Glyphs element per character, placed with the
// widths the font resource measured.
#pragma once

#include "text_watermark.h"

class CHeaderFooter : public CTextWatermark {
 public:
  // Throws CXDException: E_INVALIDARG unless the settings are of the text
  // kind, and every failure of the font resource.
  explicit CHeaderFooter(const CDecorationSettings& settings) : CTextWatermark(settings) {}

  HRESULT Render(float pageWidth, float pageHeight, float imageableX, float imageableY, float imageableWidth,
                 float imageableHeight) override;

  // What the last Render found of a line wider than the room it has across
  // the page (the part that shows within what the printer prints, or the
  // page without either): its width and the room's (1/96 inch), and which of
  // its ends lie beyond the room's edges and are cut off.
  struct Overflow {
    bool start = false;  // its left end
    bool end = false;    // its right end
    float width = 0;
    float room = 0;
  };
  const Overflow& LineOverflow() const noexcept { return overflow_; }

 private:
  Overflow overflow_;
};
