// The checked formatter of the header/footer's date and time: a printf-style
// template from the ticket filled with the values its DataFormat collected.
//
// Each conversion is matched, in order, with the next value, which must be of
// a fitting type: d i u x X o c take numbers, s ws ls S take names. Flags
// (- + space 0 #), widths and precisions of up to four digits are honoured; "%%" is a
// percent sign. Anything else - a mismatch, a missing value, a '*' width or
// precision, %n, an unknown conversion, a lone '%' at the end, or a
// conversion whose piece holds a character XML 1.0 does not allow (a %c of a
// control character, of 0 or of half a surrogate pair; a name holding one,
// or cut by its precision inside a pair) - fails the whole text with
// E_INVALIDARG: the text goes into a page's markup, where such a character
// cannot stand. Values left over are ignored, as printf does.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

struct CStampValue {
  bool isName = false;
  LONGLONG number = 0;
  std::u16string name;
};

HRESULT FormatStamp(const std::u16string& format, const std::vector<CStampValue>& values, std::u16string* out);

// Whether XML 1.0 allows every character of the text: tab, line feed,
// carriage return, U+0020 to U+D7FF, U+E000 to U+FFFD, and whole surrogate
// pairs.
bool IsXmlText(std::u16string_view text);

// The text with every unit XML 1.0 does not allow (a control character, half
// a surrogate pair, U+FFFE, U+FFFF) replaced by U+FFFD; `replaced` (may be
// NULL) gets those units, each once, in the order met.
std::u16string ReplaceNonXmlCharacters(std::u16string_view text, std::u16string* replaced);
