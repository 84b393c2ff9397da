// Resolution of relative part references against the part that makes them.
#include "part_uri.h"

#include <vector>

namespace {

constexpr std::u16string_view kContextColor = u"ContextColor ";
constexpr std::u16string_view kColorConvertedBitmap = u"{ColorConvertedBitmap ";

bool HasScheme(std::u16string_view reference) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  for (size_t i = 0; i < reference.size(); ++i) {
    const char16_t c = reference[i];
    const bool alpha = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    if (c == u':') return i > 0;
    if (alpha) continue;
    if (i > 0 && ((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.')) continue;
    return false;
  }
  return false;
}

// Joins path segments, resolving "." and ".." (never above the root).
std::u16string NormalisePath(std::u16string_view path) {
  std::vector<std::u16string_view> segments;
  size_t start = 1;  // path starts with '/'
  bool trailingSlash = false;
  while (start <= path.size()) {
    size_t end = path.find(u'/', start);
    if (end == std::u16string_view::npos) end = path.size();
    const std::u16string_view segment = path.substr(start, end - start);
    const bool last = end == path.size();
    if (segment == u"..") {
      if (!segments.empty()) segments.pop_back();
      trailingSlash = last;
    } else if (segment == u".") {
      trailingSlash = last;
    } else if (!segment.empty() || last) {
      segments.push_back(segment);
      trailingSlash = false;
    }
    start = end + 1;
  }
  std::u16string result;
  for (const auto& segment : segments) {
    result += u'/';
    result += segment;
  }
  if (result.empty() || trailingSlash) result += u'/';
  return result;
}

}  // namespace

std::u16string ResolvePartReference(std::u16string_view baseUri, std::u16string_view reference) {
  if (reference.empty() || reference.front() == u'/' || reference.front() == u'{' || reference.front() == u'#' ||
      HasScheme(reference)) {
    return std::u16string(reference);
  }
  const size_t suffixAt = reference.find_first_of(u"?#");
  const std::u16string_view path = reference.substr(0, suffixAt);
  const std::u16string_view suffix =
      suffixAt == std::u16string_view::npos ? std::u16string_view() : reference.substr(suffixAt);
  std::u16string merged;
  const size_t lastSlash = baseUri.rfind(u'/');
  if (lastSlash == std::u16string_view::npos) {
    merged = u"/";
  } else {
    merged = std::u16string(baseUri.substr(0, lastSlash + 1));
    if (merged.front() != u'/') merged.insert(merged.begin(), u'/');
  }
  merged += path;
  std::u16string result = NormalisePath(merged);
  result += suffix;
  return result;
}

bool HoldsPartReference(std::u16string_view attributeName, std::u16string_view value) {
  static constexpr std::u16string_view kNames[] = {u"FontUri", u"Source", u"Profile", u"NavigateUri", u"ImageSource"};
  for (std::u16string_view name : kNames) {
    if (attributeName == name) return true;
  }
  return value.starts_with(kContextColor);
}

std::u16string ResolveAttributeValue(std::u16string_view baseUri, std::u16string_view attributeName,
                                     std::u16string_view value) {
  if (attributeName == u"FontUri" || attributeName == u"Source" || attributeName == u"Profile" ||
      attributeName == u"NavigateUri") {
    return ResolvePartReference(baseUri, value);
  }
  if (attributeName == u"ImageSource" && value.substr(0, kColorConvertedBitmap.size()) == kColorConvertedBitmap) {
    // "{ColorConvertedBitmap image profile}": both names are references.
    std::u16string result(kColorConvertedBitmap);
    std::u16string_view rest = value.substr(kColorConvertedBitmap.size());
    const size_t close = rest.rfind(u'}');
    if (close == std::u16string_view::npos) return std::u16string(value);
    const std::u16string_view inner = rest.substr(0, close);
    size_t pos = 0;
    bool first = true;
    while (pos < inner.size()) {
      const size_t blank = inner.find(u' ', pos);
      const size_t end = blank == std::u16string_view::npos ? inner.size() : blank;
      if (end > pos) {
        if (!first) result += u' ';
        result += ResolvePartReference(baseUri, inner.substr(pos, end - pos));
        first = false;
      }
      pos = end + 1;
    }
    result += rest.substr(close);
    return result;
  }
  if (attributeName == u"ImageSource") return ResolvePartReference(baseUri, value);
  if (value.substr(0, kContextColor.size()) == kContextColor) {
    // "ContextColor profile channels...": the profile is the second token.
    const std::u16string_view rest = value.substr(kContextColor.size());
    const size_t blank = rest.find(u' ');
    const std::u16string_view profile = rest.substr(0, blank);
    std::u16string result(kContextColor);
    result += ResolvePartReference(baseUri, profile);
    if (blank != std::u16string_view::npos) result += rest.substr(blank);
    return result;
  }
  return std::u16string(value);
}
