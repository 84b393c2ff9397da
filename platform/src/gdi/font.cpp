// Fonts: CreateFontIndirectW realizes a face with FreeType and its metrics;
// GetTextExtentPoint32W and GetTextMetricsW measure with the selected font,
// GetGlyphIndicesW looks characters up in its character map.
#include <limits>

#include "gdi/gdi_internal.h"

#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H
#include FT_ADVANCES_H

namespace gdi {
namespace {

// The height a font gets when the LOGFONTW asks for none (lfHeight 0): a cell
// of 16 pixels, about a 12-point face on the display.
constexpr long long kDefaultCellHeight = 16;

std::uint32_t ReadU32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

bool IsSfntVersion(std::uint32_t version) {
  return version == 0x00010000u || version == 0x74727565u /* 'true' */ || version == 0x4F54544Fu /* 'OTTO' */;
}

// Finds the face's table directory: at the start of a plain sfnt file, or
// where the collection header points for member `member`. Leaves `sfnt`
// false for anything else (Type 1, bitmap formats, compressed web fonts).
void LocateDirectory(Font& font, long member) {
  const std::vector<std::uint8_t>& bytes = font.bytes;
  if (bytes.size() < 12) return;
  const std::uint32_t tag = ReadU32(bytes, 0);
  std::uint32_t offset = 0;
  if (tag == 0x74746366u /* 'ttcf' */) {
    const std::uint32_t count = ReadU32(bytes, 8);
    if (member < 0 || static_cast<std::uint32_t>(member) >= count) return;
    const std::size_t entry = 12 + 4 * static_cast<std::size_t>(member);
    if (entry + 4 > bytes.size()) return;
    offset = ReadU32(bytes, entry);
    font.collection = true;
  }
  if (offset > bytes.size() || bytes.size() - offset < 12 || !IsSfntVersion(ReadU32(bytes, offset))) {
    font.collection = false;
    return;
  }
  font.sfnt = true;
  font.faceOffset = offset;
}

bool FitsLong(long long value) {
  return value >= std::numeric_limits<LONG>::min() && value <= std::numeric_limits<LONG>::max();
}

WCHAR BmpUnit(FT_ULong code) { return static_cast<WCHAR>(code > 0xFFFF ? 0xFFFF : code); }

// Fills the metrics of a scalable face at `font.ppem`, the way GDI derives
// them from the Windows metrics of the OS/2 table (the face's own ascender
// and descender when it has none); false when a value does not fit a LONG.
bool ScalableMetrics(Font& font, const LOGFONTW& logfont, bool trueTypeOutlines) {
  FT_Face face = font.face;
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  if (os2 != nullptr && os2->version == 0xFFFF) os2 = nullptr;
  const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
  const long long ascender = os2 ? os2->usWinAscent : face->ascender;
  const long long descender = os2 ? os2->usWinDescent : -static_cast<long long>(face->descender);
  const long long lineAscender = hhea ? hhea->Ascender : face->ascender;
  const long long lineDescender = hhea ? hhea->Descender : face->descender;
  const long long lineGap = hhea ? hhea->Line_Gap : face->height - (face->ascender - face->descender);

  long long ppem = 0;
  if (logfont.lfHeight < 0) {
    ppem = -static_cast<long long>(logfont.lfHeight);
  } else {
    const long long cell = logfont.lfHeight > 0 ? logfont.lfHeight : kDefaultCellHeight;
    ppem = ascender + descender > 0 ? ScaleUnits(cell, font.unitsPerEm, ascender + descender) : cell;
  }
  if (ppem < 1) ppem = 1;
  font.ppem = static_cast<long>(ppem);
  const auto scale = [&](long long units) { return ScaleUnits(units, ppem, font.unitsPerEm); };

  TEXTMETRICW& tm = font.metrics;
  const long long ascent = scale(ascender);
  const long long descent = scale(descender);
  long long external = scale(lineGap - ((ascender + descender) - (lineAscender - lineDescender)));
  if (external < 0) external = 0;
  long long average = os2 && os2->xAvgCharWidth > 0 ? scale(os2->xAvgCharWidth) : 0;
  if (average == 0) {
    long long x = 0;
    if (font.AdvanceOf(U'x', x)) average = x;
  }
  const long long values[] = {ascent + descent, ascent, descent, ascent + descent - ppem, external, average,
                              scale(face->max_advance_width)};
  for (long long value : values) {
    if (!FitsLong(value)) return false;
  }
  tm.tmHeight = static_cast<LONG>(values[0]);
  tm.tmAscent = static_cast<LONG>(values[1]);
  tm.tmDescent = static_cast<LONG>(values[2]);
  tm.tmInternalLeading = static_cast<LONG>(values[3]);
  tm.tmExternalLeading = static_cast<LONG>(values[4]);
  tm.tmAveCharWidth = static_cast<LONG>(values[5]);
  tm.tmMaxCharWidth = static_cast<LONG>(values[6]);
  tm.tmWeight = os2 && os2->usWeightClass > 0 ? os2->usWeightClass
                : (face->style_flags & FT_STYLE_FLAG_BOLD) ? FW_BOLD
                                                             : FW_NORMAL;
  if (os2 != nullptr) {
    tm.tmFirstChar = os2->usFirstCharIndex;
    tm.tmLastChar = os2->usLastCharIndex;
    tm.tmDefaultChar = os2->version >= 2 ? os2->usDefaultChar : 0;
    tm.tmBreakChar = os2->version >= 2 && os2->usBreakChar != 0 ? os2->usBreakChar : u' ';
  } else {
    FT_UInt glyph = 0;
    FT_ULong code = FT_Get_First_Char(face, &glyph);
    tm.tmFirstChar = BmpUnit(code);
    FT_ULong last = code;
    while (glyph != 0 && code <= 0xFFFF) {
      last = code;
      code = FT_Get_Next_Char(face, code, &glyph);
    }
    tm.tmLastChar = BmpUnit(last);
    tm.tmDefaultChar = 0;
    tm.tmBreakChar = u' ';
  }
  tm.tmPitchAndFamily = static_cast<BYTE>((FT_IS_FIXED_WIDTH(face) ? 0 : TMPF_FIXED_PITCH) | TMPF_VECTOR |
                                          (trueTypeOutlines ? TMPF_TRUETYPE : 0));
  return true;
}

// Bitmap-only faces: the strike nearest the asked height, measured in whole
// pixels from its own metrics.
bool BitmapMetrics(Font& font, const LOGFONTW& logfont) {
  FT_Face face = font.face;
  if (face->num_fixed_sizes <= 0) return false;
  const bool cellHeight = logfont.lfHeight >= 0;
  const long long wanted = logfont.lfHeight < 0   ? -static_cast<long long>(logfont.lfHeight)
                           : logfont.lfHeight > 0 ? logfont.lfHeight
                                                  : kDefaultCellHeight;
  int best = 0;
  long long bestDistance = std::numeric_limits<long long>::max();
  for (int i = 0; i < face->num_fixed_sizes; ++i) {
    const FT_Bitmap_Size& size = face->available_sizes[i];
    const long long height = cellHeight ? size.height : (size.y_ppem + 32) >> 6;
    const long long distance = height > wanted ? height - wanted : wanted - height;
    if (distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  if (FT_Select_Size(face, best) != 0) return false;
  const FT_Size_Metrics& metrics = face->size->metrics;
  font.ppem = static_cast<long>((face->available_sizes[best].y_ppem + 32) >> 6);
  TEXTMETRICW& tm = font.metrics;
  tm.tmAscent = static_cast<LONG>((metrics.ascender + 32) >> 6);
  tm.tmDescent = static_cast<LONG>((-metrics.descender + 32) >> 6);
  tm.tmHeight = tm.tmAscent + tm.tmDescent;
  tm.tmInternalLeading = tm.tmHeight > font.ppem ? static_cast<LONG>(tm.tmHeight - font.ppem) : 0;
  tm.tmExternalLeading = 0;
  tm.tmMaxCharWidth = static_cast<LONG>((metrics.max_advance + 32) >> 6);
  long long x = 0;
  tm.tmAveCharWidth = font.AdvanceOf(U'x', x) && x > 0 ? static_cast<LONG>(x) : tm.tmMaxCharWidth;
  tm.tmWeight = (face->style_flags & FT_STYLE_FLAG_BOLD) ? FW_BOLD : FW_NORMAL;
  FT_UInt glyph = 0;
  tm.tmFirstChar = BmpUnit(FT_Get_First_Char(face, &glyph));
  tm.tmLastChar = 0xFF;
  tm.tmDefaultChar = 0;
  tm.tmBreakChar = u' ';
  tm.tmPitchAndFamily = static_cast<BYTE>(FT_IS_FIXED_WIDTH(face) ? 0 : TMPF_FIXED_PITCH);
  return true;
}

}  // namespace

long long ScaleUnits(long long units, long long ppem, long long unitsPerEm) {
  if (unitsPerEm <= 0) return 0;
  const long long product = units * ppem;
  const long long quotient = product / unitsPerEm;
  const long long remainder = product % unitsPerEm;
  if (2 * (remainder < 0 ? -remainder : remainder) >= unitsPerEm) return quotient + (product < 0 ? -1 : 1);
  return quotient;
}

Font::~Font() {
  if (face != nullptr) FT_Done_Face(face);
  if (library != nullptr) FT_Done_FreeType(library);
}

bool Font::AdvanceOf(char32_t codePoint, long long& pixels) {
  const FT_UInt glyph = FT_Get_Char_Index(face, codePoint);  // 0, the missing glyph, when unmapped
  FT_Fixed advance = 0;
  if (scalable) {
    if (FT_Get_Advance(face, glyph, FT_LOAD_NO_SCALE, &advance) != 0) return false;
    pixels = ScaleUnits(advance, ppem, unitsPerEm);
  } else {
    if (FT_Get_Advance(face, glyph, FT_LOAD_DEFAULT, &advance) != 0) return false;
    pixels = (static_cast<long long>(advance) + 0x8000) >> 16;
  }
  return true;
}

std::shared_ptr<Font> OpenFace(std::vector<std::uint8_t> bytes, long index, const LOGFONTW& logfont,
                               bool trueTypeOnly, DWORD& error) {
  error = ERROR_SUCCESS;
  auto font = std::make_shared<Font>();
  font->bytes = std::move(bytes);
  if (FT_Init_FreeType(&font->library) != 0) {
    error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  if (FT_New_Memory_Face(font->library, font->bytes.data(), static_cast<FT_Long>(font->bytes.size()), index,
                         &font->face) != 0) {
    font->face = nullptr;
    error = ERROR_INVALID_DATA;
    return nullptr;
  }
  LocateDirectory(*font, index & 0xFFFF);
  FT_ULong glyfLength = 0;
  const bool trueTypeOutlines = font->sfnt && FT_IS_SCALABLE(font->face) &&
                                FT_Load_Sfnt_Table(font->face, TTAG_glyf, 0, nullptr, &glyfLength) == 0 &&
                                glyfLength > 0;
  if (trueTypeOnly && !trueTypeOutlines) return nullptr;

  font->scalable = FT_IS_SCALABLE(font->face);
  font->unitsPerEm = font->face->units_per_EM;
  if (font->scalable && font->unitsPerEm <= 0) {
    error = ERROR_INVALID_DATA;
    return nullptr;
  }
  if (font->scalable ? !ScalableMetrics(*font, logfont, trueTypeOutlines) : !BitmapMetrics(*font, logfont)) {
    error = font->scalable ? ERROR_INVALID_PARAMETER : ERROR_INVALID_DATA;
    return nullptr;
  }
  TEXTMETRICW& tm = font->metrics;
  // Weight and italic the face lacks are simulated by GDI, and reported so.
  if (logfont.lfWeight >= FW_SEMIBOLD && tm.tmWeight < FW_SEMIBOLD) tm.tmWeight = logfont.lfWeight;
  tm.tmItalic = logfont.lfItalic || (font->face->style_flags & FT_STYLE_FLAG_ITALIC) ? 0xFF : 0;
  tm.tmUnderlined = logfont.lfUnderline ? 0xFF : 0;
  tm.tmStruckOut = logfont.lfStrikeOut ? 0xFF : 0;
  tm.tmOverhang = 0;
  tm.tmDigitizedAspectX = 96;
  tm.tmDigitizedAspectY = 96;
  tm.tmCharSet = logfont.lfCharSet == DEFAULT_CHARSET ? ANSI_CHARSET : logfont.lfCharSet;
  return font;
}

}  // namespace gdi

// Chooses and reads the face at once (Windows realizes it on first use), so a
// font that cannot be served fails here: ERROR_INVALID_PARAMETER for a null
// LOGFONTW, otherwise the font mapper's reason.
HFONT CreateFontIndirectW(const LOGFONTW* lplf) {
  if (lplf == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (gdi::InjectedFailure(StandinGdiCall::CreateFont)) return nullptr;
  std::shared_ptr<gdi::Font> font = gdi::RealizeFont(*lplf);
  if (!font) return nullptr;
  return gdi::AddFont(std::move(font));
}

// Width: the sum of each character's advance rounded to whole pixels (a
// surrogate pair is one character); height: the font's cell height. A null
// string is accepted only with a count of 0.
BOOL GetTextExtentPoint32W(HDC hdc, LPCWSTR lpString, int c, LPSIZE psizl) {
  if (psizl == nullptr || c < 0 || (lpString == nullptr && c > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<gdi::Font> font;
  if (!gdi::SelectedFont(hdc, font)) return FALSE;
  std::lock_guard<std::mutex> lock(font->mutex);
  long long width = 0;
  for (int i = 0; i < c; ++i) {
    char32_t codePoint = lpString[i];
    if (codePoint >= 0xD800 && codePoint <= 0xDBFF && i + 1 < c && lpString[i + 1] >= 0xDC00 &&
        lpString[i + 1] <= 0xDFFF) {
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (lpString[i + 1] - 0xDC00);
      ++i;
    }
    long long advance = 0;
    if (!font->AdvanceOf(codePoint, advance)) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    width += advance;
    if (!gdi::FitsLong(width)) {
      SetLastError(ERROR_ARITHMETIC_OVERFLOW);
      return FALSE;
    }
  }
  psizl->cx = static_cast<LONG>(width);
  psizl->cy = font->metrics.tmHeight;
  return TRUE;
}

BOOL GetTextMetricsW(HDC hdc, LPTEXTMETRICW lptm) {
  if (lptm == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<gdi::Font> font;
  if (!gdi::SelectedFont(hdc, font)) return FALSE;
  *lptm = font->metrics;
  return TRUE;
}

// As on Windows, each UTF-16 unit is looked up by itself (a surrogate has no
// glyph), and the count of units converted is returned; GDI_ERROR with
// ERROR_INVALID_PARAMETER for a negative count or a null string or output
// with a count, ERROR_INVALID_HANDLE without a selected font.
DWORD GetGlyphIndicesW(HDC hdc, LPCWSTR lpstr, int c, LPWORD pgi, DWORD fl) {
  if (c < 0 || (c > 0 && (lpstr == nullptr || pgi == nullptr))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return GDI_ERROR;
  }
  std::shared_ptr<gdi::Font> font;
  if (!gdi::SelectedFont(hdc, font)) return GDI_ERROR;
  std::lock_guard<std::mutex> lock(font->mutex);
  const WORD missing = (fl & GGI_MARK_NONEXISTING_GLYPHS) != 0 ? 0xFFFF : 0;
  for (int i = 0; i < c; ++i) {
    const char16_t unit = lpstr[i];
    const FT_UInt glyph = unit >= 0xD800 && unit <= 0xDFFF ? 0 : FT_Get_Char_Index(font->face, unit);
    pgi[i] = glyph != 0 && glyph < 0xFFFF ? static_cast<WORD>(glyph) : missing;
  }
  return static_cast<DWORD>(c);
}
