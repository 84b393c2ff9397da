#include "font_resource.h"

#include <cstdio>
#include <cstring>
#include <new>

#include <fw/exception.h>
#include <fw/markup_writer.h>
#include <fw/resource_part_cache.h>

#include "text_walk.h"

namespace {

// A table tag as GetFontData takes it: its four bytes read little-endian.
constexpr DWORD TableTag(const char (&tag)[5]) {
  return static_cast<DWORD>(static_cast<BYTE>(tag[0])) | (static_cast<DWORD>(static_cast<BYTE>(tag[1])) << 8) |
         (static_cast<DWORD>(static_cast<BYTE>(tag[2])) << 16) | (static_cast<DWORD>(static_cast<BYTE>(tag[3])) << 24);
}
constexpr DWORD kCollectionTag = TableTag("ttcf");
constexpr size_t kMaxFaceName = LF_FACESIZE - 1;

// The last system error as an HRESULT; E_FAIL when it names no failure.
HRESULT LastErrorResult() {
  const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
  return FAILED(hr) ? hr : E_FAIL;
}

// Reads `size` bytes of a table (0: the whole font file) of the font
// selected into the context.
HRESULT ReadFontBytes(HDC dc, DWORD table, DWORD size, std::vector<BYTE>* bytes) {
  bytes->resize(size);
  const DWORD read = GetFontData(dc, table, 0, bytes->data(), size);
  if (read == GDI_ERROR) return LastErrorResult();
  bytes->resize(read < size ? read : size);
  return S_OK;
}

// The display's device context with at most one font of ours selected into
// it; both go with the object.
class DisplayFont {
 public:
  DisplayFont() : dc_(CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr)) {}
  ~DisplayFont() {
    Release();
    if (dc_ != nullptr) DeleteDC(dc_);
  }
  DisplayFont(const DisplayFont&) = delete;
  DisplayFont& operator=(const DisplayFont&) = delete;

  HDC Dc() const { return dc_; }
  // Creates the font and selects it, in place of the one before.
  HRESULT Select(const LOGFONTW& logFont) {
    Release();
    font_ = CreateFontIndirectW(&logFont);
    if (font_ == nullptr) return LastErrorResult();
    previous_ = SelectObject(dc_, font_);
    return S_OK;
  }
  void Release() {
    if (previous_ != nullptr) SelectObject(dc_, previous_);
    previous_ = nullptr;
    if (font_ != nullptr) DeleteObject(font_);
    font_ = nullptr;
  }

 private:
  HDC dc_;
  HFONT font_ = nullptr;
  HGDIOBJ previous_ = nullptr;
};

// The bytes of the font selected into the context, the face cut out of its
// collection when it lives in one, and their line metrics.
HRESULT LoadFace(HDC dc, std::u16string_view faceName, prep::FontFace* face) {
  const DWORD collectionSize = GetFontData(dc, kCollectionTag, 0, nullptr, 0);
  if (collectionSize != GDI_ERROR && collectionSize != 0) {
    std::vector<BYTE> collection;
    HRESULT hr = ReadFontBytes(dc, kCollectionTag, collectionSize, &collection);
    if (FAILED(hr)) return hr;
    const prep::FontBytes bytes(collection.data(), collection.size());
    // The member the font mapper chose, which the text was measured with:
    // the font's own data (table 0) runs from its table directory to the end
    // of the collection. It may be a substitute for the face asked for (a
    // CJK face for a name the system lacks). Only when that does not name a
    // member is the regular one looked for by name.
    const DWORD faceSize = GetFontData(dc, 0, 0, nullptr, 0);
    uint32_t directory = 0;
    if (faceSize != GDI_ERROR && faceSize <= collection.size() &&
        prep::IsCollectionMember(bytes, collection.size() - faceSize)) {
      directory = static_cast<uint32_t>(collection.size() - faceSize);
    } else {
      hr = prep::FindCollectionMember(bytes, faceName, FW_NORMAL, false, &directory);
      if (FAILED(hr)) return hr;
    }
    hr = prep::ExtractFace(bytes, directory, &face->bytes);
    if (FAILED(hr)) return hr;
  } else {
    const DWORD fileSize = GetFontData(dc, 0, 0, nullptr, 0);
    if (fileSize == GDI_ERROR) return LastErrorResult();
    const HRESULT hr = ReadFontBytes(dc, 0, fileSize, &face->bytes);
    if (FAILED(hr)) return hr;
  }
  face->lineMetrics = prep::ReadLineMetrics(prep::FontBytes(face->bytes.data(), face->bytes.size()));
  // 64-bit FNV-1a: enough to tell the few faces of one job apart.
  uint64_t digest = 0xCBF29CE484222325ull;
  for (BYTE byte : face->bytes) digest = (digest ^ byte) * 0x100000001B3ull;
  char identity[48];
  const int length = std::snprintf(identity, sizeof identity, "%zu-%016llX", face->bytes.size(),
                                   static_cast<unsigned long long>(digest));
  face->identity.assign(identity, identity + length);
  return S_OK;
}

// The characters of the text the selected font has no glyph for, each once:
// those of the Basic Multilingual Plane by the font's character map, the
// others by the face's format-12 cmap subtable.
std::u32string MissingCharacters(HDC dc, const prep::FontFace& face, const std::u16string& text) {
  std::vector<WORD> glyphs(text.size());
  if (!text.empty() &&
      GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(), GGI_MARK_NONEXISTING_GLYPHS) ==
          GDI_ERROR) {
    return {};
  }
  const prep::FontBytes bytes(face.bytes.data(), face.bytes.size());
  std::u32string missing;
  for (size_t position = 0; position < text.size();) {
    const prep::TextCharacter character = prep::CharacterAt(text, position);
    UINT glyph = 0;
    const bool lacks = character.units == 2 ? !prep::GetGlyphIndex(bytes, character.codePoint, &glyph)
                                            : glyphs[position] == 0xFFFF;
    if (lacks && missing.find(character.codePoint) == std::u32string::npos) missing.push_back(character.codePoint);
    position += character.units;
  }
  return missing;
}

}  // namespace

namespace prep {

std::u16string NameCharacters(const std::u32string& characters) {
  constexpr size_t kNamed = 10;
  std::u16string names;
  for (size_t i = 0; i < characters.size() && i < kNamed; ++i) {
    const char32_t c = characters[i];
    char number[16];
    std::snprintf(number, sizeof number, "U+%04X", static_cast<unsigned>(c));
    if (!names.empty()) names += u", ";
    names.append(number, number + std::strlen(number));
    if (c < 0x20 || c == 0x7F) continue;
    names += u" \"";
    if (c >= 0x10000) {
      names += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      names += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      names += static_cast<char16_t>(c);
    }
    names += u'"';
  }
  if (characters.size() > kNamed) {
    const std::string more = " and " + std::to_string(characters.size() - kNamed) + " more";
    names.append(more.begin(), more.end());
  }
  return names;
}

bool SameFace(const FontRequest& a, const FontRequest& b) {
  const std::u16string_view faceA = a.faceName != nullptr ? a.faceName : u"";
  const std::u16string_view faceB = b.faceName != nullptr ? b.faceName : u"";
  return (a.faceName == nullptr) == (b.faceName == nullptr) && faceA == faceB && a.pointSize == b.pointSize &&
         a.charSet == b.charSet;
}

HRESULT MeasureText(const FontRequest& request, std::shared_ptr<const FontFace> face, MeasuredText* measured) {
  DisplayFont display;
  if (display.Dc() == nullptr) return E_FAIL;
  const std::u16string_view faceName = request.faceName != nullptr ? request.faceName : u"";
  if (request.faceName == nullptr || faceName.size() > kMaxFaceName) return E_INVALIDARG;
  try {
    LOGFONTW logFont{};
    logFont.lfHeight = -MulDiv(request.pointSize, GetDeviceCaps(display.Dc(), LOGPIXELSY), 72);
    logFont.lfWeight = request.bold ? FW_BOLD : FW_NORMAL;
    logFont.lfItalic = request.italic ? 1 : 0;
    logFont.lfCharSet = request.charSet;
    logFont.lfOutPrecision = OUT_TT_ONLY_PRECIS;
    logFont.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    logFont.lfQuality = CLEARTYPE_QUALITY;
    faceName.copy(logFont.lfFaceName, faceName.size());

    HRESULT hr = display.Select(logFont);
    if (FAILED(hr)) return hr;

    MeasuredText result;
    result.text = ReplaceLoneSurrogates(request.text);
    result.widths.reserve(result.text.size());
    for (size_t position = 0; position < result.text.size();) {
      const TextCharacter character = CharacterAt(result.text, position);
      SIZE size{};
      GetTextExtentPoint32W(display.Dc(), result.text.c_str() + position, static_cast<int>(character.units), &size);
      result.widths.push_back(size.cx);
      position += character.units;
    }
    GetTextExtentPoint32W(display.Dc(), result.text.c_str(), static_cast<int>(result.text.size()), &result.extent);
    GetTextMetricsW(display.Dc(), &result.metrics);

    // The part carries the regular face; bold and italic are drawn as style
    // simulations of it. Its glyphs tell which characters will not print.
    logFont.lfWeight = FW_NORMAL;
    logFont.lfItalic = 0;
    if (SUCCEEDED(display.Select(logFont))) {
      if (face == nullptr) {
        auto loaded = std::make_shared<FontFace>();
        hr = LoadFace(display.Dc(), faceName, loaded.get());
        if (FAILED(hr)) return hr;
        face = std::move(loaded);
      }
      result.missing = MissingCharacters(display.Dc(), *face, result.text);
    }  // else measured, but a face not given has no bytes to embed
    result.face = std::move(face);
    *measured = std::move(result);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace prep

CFontResource::CFontResource(const prep::FontRequest& request) {
  ThrowIfFailed(CoCreateGuid(&identifier_));
  if (request.faceName != nullptr) faceName_ = request.faceName;
  auto measured = std::make_shared<prep::MeasuredText>();
  ThrowIfFailed(prep::MeasureText(request, nullptr, measured.get()));
  measured_ = std::move(measured);
}

CFontResource::CFontResource(const prep::FontRequest& request, std::shared_ptr<const prep::MeasuredText> measured)
    : measured_(std::move(measured)) {
  if (measured_ == nullptr) throw CXDException(E_POINTER);
  ThrowIfFailed(CoCreateGuid(&identifier_));
  if (request.faceName != nullptr) faceName_ = request.faceName;
}

const prep::FontLineMetrics& CFontResource::LineMetrics() const noexcept {
  static const prep::FontLineMetrics kDefault = prep::DefaultLineMetrics();
  return measured_->face != nullptr ? measured_->face->lineMetrics : kDefault;
}

const std::vector<BYTE>& CFontResource::FontData() const noexcept {
  static const std::vector<BYTE> kNone;
  return measured_->face != nullptr ? measured_->face->bytes : kNone;
}

bool CFontResource::GetGlyphIndex(char32_t codePoint, UINT* index) const noexcept {
  const std::vector<BYTE>& data = FontData();
  return prep::GetGlyphIndex(prep::FontBytes(data.data(), data.size()), codePoint, index);
}

HRESULT CFontResource::GetName(BSTR* name) {
  if (name == nullptr) return E_POINTER;
  *name = nullptr;
  try {
    std::u16string key = faceName_;
    if (measured_->face != nullptr) key += u'\n' + measured_->face->identity;
    *name = SysAllocStringLen(key.data(), static_cast<UINT>(key.size()));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return *name == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT CFontResource::GetPartName(const CResourcePartCache&, BSTR* name) {
  if (name == nullptr) return E_POINTER;
  *name = nullptr;
  char text[64];
  const GUID& g = identifier_;
  const int length = std::snprintf(text, sizeof text, "/%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X.odttf",
                                   static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                                   g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  std::u16string wide(text, text + length);
  *name = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  return *name == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT CFontResource::WriteContent(IUnknown* part, IPrintWriteStream* stream) {
  const std::vector<BYTE>& data = FontData();
  if (part == nullptr || stream == nullptr || data.empty()) return E_POINTER;
  IPartFont* font = nullptr;
  if (FAILED(part->QueryInterface(IID_IPartFont, reinterpret_cast<void**>(&font))) || font == nullptr) {
    return E_NOINTERFACE;
  }
  BSTR type = SysAllocString(u"application/vnd.ms-package.obfuscated-opentype");
  HRESULT hr = type == nullptr ? E_OUTOFMEMORY : font->SetFontContent(type);
  SysFreeString(type);
  if (SUCCEEDED(hr)) {
    font->SetFontOptions(Font_Obfusticate);
    hr = WriteBytesInChunks(stream, data.data(), data.size(), nullptr);
  }
  font->Release();
  return hr;
}
