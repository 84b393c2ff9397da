// Resolution of the part references in page markup. An embedded page's markup
// moves from its own part ("/Documents/1/Pages/3.fpage") into a sheet part at
// the package root, so every reference it makes relative to its own part must
// be made absolute first.
#pragma once

#include <string>
#include <string_view>

#include <windows.h>

// The absolute part name that `reference` names when read in the part
// `baseUri`. References that are already absolute ("/..."), carry a scheme
// ("http:..."), are markup extensions ("{StaticResource ...}") or are empty
// come back unchanged. "." and ".." segments are resolved; ".." never climbs
// above the package root. A query or fragment is kept as written.
std::u16string ResolvePartReference(std::u16string_view baseUri, std::u16string_view reference);

// Whether the attribute's value holds a part reference that must be resolved
// when the markup moves: the whole value for FontUri, ImageSource, Source and
// Profile, the profile of a "ContextColor" value for colour attributes.
// ResolveAttributeValue returns the value with its reference resolved, or the
// value unchanged when it holds none; HoldsPartReference tells without
// copying, so values without one are written from the reader's text.
bool HoldsPartReference(std::u16string_view attributeName, std::u16string_view value);
std::u16string ResolveAttributeValue(std::u16string_view baseUri, std::u16string_view attributeName,
                                     std::u16string_view value);
