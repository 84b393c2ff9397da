// CFontResource: the font of a text decoration (text watermark, header/
// footer). It measures the decoration's text on the display with the
// decoration's font (the whole extent, the metrics and one width per
// character) and holds the bytes of one font file for the job's font part:
// the regular face's file, cut out of its collection when it lives in one,
// with the strike-out and underline metrics from its tables. It measures
// the text itself, or takes a measurement made before for the same request
// (the decorations take the job's, made once for the pages).
#pragma once

#include <windows.h>
#include <wingdi.h>

#include <memory>
#include <string>
#include <vector>

#include <fw/page_resource.h>

#include "font_tables.h"

namespace prep {

// What a text decoration draws its text with.
struct FontRequest {
  const WCHAR* faceName = nullptr;  // NULL: none
  int pointSize = 0;
  bool italic = false;
  bool bold = false;
  BYTE charSet = DEFAULT_CHARSET;
  std::u16string text;
};

// The regular face of a font as the job embeds it: the bytes of its file
// (the face cut out of its collection) and its line metrics.
struct FontFace {
  std::vector<BYTE> bytes;
  FontLineMetrics lineMetrics = DefaultLineMetrics();
  // What tells this face's bytes from another's: their length and a digest
  // of them, as text.
  std::u16string identity;
};

// A text measured in a font, with the face embedded for it.
struct MeasuredText {
  std::u16string text;  // lone surrogates replaced by U+FFFD
  SIZE extent{};
  TEXTMETRICW metrics{};
  std::vector<int> widths;  // one per character, in the display's units
  // The regular face; NULL when the regular font cannot be made (the text is
  // measured, but there is nothing to embed).
  std::shared_ptr<const FontFace> face;
  // The characters of the text the regular face has no glyph for, each once,
  // in text order (they print as the face's empty box).
  std::u32string missing;
};

// The missing characters as a warning names them: U+4E2D "X", ... (at most
// ten, then how many more; a control character by its number alone).
std::u16string NameCharacters(const std::u32string& characters);

// Measures the request's text on the display with its font and, unless
// `face` is given, loads the request's regular face. E_FAIL when the display
// cannot be had; E_INVALIDARG for a missing face name or one of 32
// characters or more; the last error of a failing CreateFontIndirectW (for
// the measured font) or GetFontData; E_FAIL when no member of the font's
// collection is the face.
HRESULT MeasureText(const FontRequest& request, std::shared_ptr<const FontFace> face, MeasuredText* measured);

// Whether two requests load the same regular face: the same face name, size
// and character set.
bool SameFace(const FontRequest& a, const FontRequest& b);

}  // namespace prep

class CFontResource : public CPageResource {
 public:
  // Measures the text. Throws CXDException: CoCreateGuid's failure and every
  // failure of prep::MeasureText.
  explicit CFontResource(const prep::FontRequest& request);
  // Takes the measurement made for the request (E_POINTER, thrown, for
  // none).
  CFontResource(const prep::FontRequest& request, std::shared_ptr<const prep::MeasuredText> measured);
  ~CFontResource() override = default;

  CFontResource(const CFontResource&) = delete;
  CFontResource& operator=(const CFontResource&) = delete;

  // Declares the part an obfuscated OpenType font (the package writer
  // obfuscates it) and writes the font bytes. E_POINTER for a NULL argument
  // or when no font bytes were loaded, E_NOINTERFACE for a part that is no
  // font part, else the first failure of SetFontContent or the writing.
  HRESULT WriteContent(IUnknown* part, IPrintWriteStream* stream) override;
  // The font part's key in the cache: the face name, and after a line feed
  // the identity of the face embedded for it (a name the font mapper serves
  // with other faces for other character sets gets a part for each).
  HRESULT GetName(BSTR* name) override;
  // "/XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX.odttf" from the identifier.
  HRESULT GetPartName(const CResourcePartCache& cache, BSTR* name) override;

  // The glyph of a code point outside the Basic Multilingual Plane, from the
  // font bytes' format-12 cmap subtable; false with 0 when it has none.
  bool GetGlyphIndex(char32_t codePoint, UINT* index) const noexcept;

  // The text as measured: lone surrogates replaced by U+FFFD.
  const std::u16string& Text() const noexcept { return measured_->text; }
  const SIZE& TextExtent() const noexcept { return measured_->extent; }
  const TEXTMETRICW& TextMetrics() const noexcept { return measured_->metrics; }
  int CharacterCount() const noexcept { return static_cast<int>(measured_->widths.size()); }
  // One width per character, in text order, in the display's units.
  const std::vector<int>& CharacterWidths() const noexcept { return measured_->widths; }
  const prep::FontLineMetrics& LineMetrics() const noexcept;
  const std::vector<BYTE>& FontData() const noexcept;
  // The characters of the text the embedded face lacks (prep::MeasuredText).
  const std::u32string& MissingCharacters() const noexcept { return measured_->missing; }

 private:
  std::u16string faceName_;
  GUID identifier_{};
  std::shared_ptr<const prep::MeasuredText> measured_;
};
