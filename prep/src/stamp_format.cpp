// The checked stamp formatter.
#include "stamp_format.h"

#include <fw/exception.h>
#include <fw/strings.h>

namespace {

bool IsDigit(WCHAR c) { return c >= u'0' && c <= u'9'; }

// The units the XML character at `i` takes: 1 or 2 (a surrogate pair), 0
// for a unit XML 1.0 does not allow there.
size_t XmlCharacterUnits(std::u16string_view text, size_t i) {
  const char16_t c = text[i];
  if (c == u'\t' || c == u'\n' || c == u'\r' || (c >= 0x20 && c < 0xD800) || (c >= 0xE000 && c <= 0xFFFD)) return 1;
  if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) return 2;
  return 0;
}

HRESULT Format(const std::u16string& format, const std::vector<CStampValue>& values, std::u16string& out) {
  std::u16string text;
  size_t next = 0;  // the next value
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != u'%') {
      text += format[i];
      continue;
    }
    const size_t start = i++;
    if (i < format.size() && format[i] == u'%') {
      text += u'%';
      continue;
    }
    while (i < format.size() && std::u16string_view(u"-+ 0#").find(format[i]) != std::u16string_view::npos) ++i;
    // A width or precision of more than four digits cannot be meant for a
    // line of text; it would only make an enormous one.
    size_t widthDigits = 0, precisionDigits = 0;
    while (i < format.size() && IsDigit(format[i])) ++i, ++widthDigits;
    if (i < format.size() && format[i] == u'.') {
      ++i;
      while (i < format.size() && IsDigit(format[i])) ++i, ++precisionDigits;
    }
    if (widthDigits > 4 || precisionDigits > 4 || i >= format.size()) return E_INVALIDARG;
    const std::u16string flagsAndSizes = format.substr(start, i - start);
    bool wantsName = false;
    WCHAR conversion = format[i];
    if ((conversion == u'w' || conversion == u'l') && i + 1 < format.size() && format[i + 1] == u's') {
      ++i;
      conversion = u's';
      wantsName = true;
    } else if (conversion == u's' || conversion == u'S') {
      conversion = u's';
      wantsName = true;
    } else if (std::u16string_view(u"diuxXoc").find(conversion) == std::u16string_view::npos) {
      return E_INVALIDARG;
    }
    if (next >= values.size() || values[next].isName != wantsName) return E_INVALIDARG;
    const CStampValue& value = values[next++];
    CHeapWideString piece;
    if (wantsName) {
      // In a wide format %s is a wide string.
      piece.Format((flagsAndSizes + u"s").c_str(), value.name.c_str());
    } else if (conversion == u'c') {
      // A NUL character would end the piece where it stands, dropping its
      // padding and, in the page's markup, be no character at all.
      if (static_cast<WCHAR>(value.number) == 0) return E_INVALIDARG;
      piece.Format((flagsAndSizes + u"c").c_str(), static_cast<int>(static_cast<WCHAR>(value.number)));
    } else {
      piece.Format((flagsAndSizes + u"ll" + conversion).c_str(), value.number);
    }
    if (!IsXmlText(piece.GetText())) return E_INVALIDARG;
    text += piece.GetText();
  }
  out = std::move(text);
  return S_OK;
}

}  // namespace

bool IsXmlText(std::u16string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t units = XmlCharacterUnits(text, i);
    if (units == 0) return false;
    i += units;
  }
  return true;
}

std::u16string ReplaceNonXmlCharacters(std::u16string_view text, std::u16string* replaced) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t units = XmlCharacterUnits(text, i);
    if (units != 0) {
      out.append(text.substr(i, units));
      i += units;
      continue;
    }
    if (replaced != nullptr && replaced->find(text[i]) == std::u16string::npos) replaced->push_back(text[i]);
    out.push_back(u'\xFFFD');
    ++i;
  }
  return out;
}

HRESULT FormatStamp(const std::u16string& format, const std::vector<CStampValue>& values, std::u16string* out) {
  if (out == nullptr) return E_POINTER;
  return HResultFromBody([&] { return Format(format, values, *out); });
}
