// Fetching and describing the resources a page's attributes name.
#include "converter_resources.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>


namespace testdriver {
namespace {

// Every buffer the callbacks hand back is allocated with Allocate and freed here with Release. A
// zero-size request asks malloc for one byte, so a successful empty answer still gets a block of
// its own.
void* Allocate(std::uint32_t size) { return std::malloc(size == 0 ? 1 : size); }
void Release(void* block) { std::free(block); }

// Le16 reads two bytes low byte first, and Be32 reads four bytes high byte first: bytes 34 12 give
// 0x1234 to Le16.
unsigned Le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
unsigned long Be32(const unsigned char* p) {
  return (static_cast<unsigned long>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// A URI without its fragment ("#1" picks a face of a font collection).
std::string WithoutFragment(const std::string& uri) { return uri.substr(0, uri.find('#')); }

// Splits on any whitespace, so runs of spaces give no empty words, and blank text gives an empty
// vector.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Indents two spaces for each level below the current depth: depth 3 gives four spaces, while
// depth 0 or 1 gives none.
void AddLine(ConverterContext* context, const std::string& line) {
  const int indent = context->depth > 0 ? context->depth - 1 : 0;
  context->page += std::string(static_cast<size_t>(2 * indent), ' ') + line + "\n";
}

// The SHA-256 of the bytes handed over for a URI. A converter asks for the
// same font again and again: bytes equal to those of the URI's last request
// are not hashed again.
std::string HashOf(ConverterContext* context, const std::string& uri, const void* data, size_t size) {
  // The map entry is created on a URI's first request and updated in place, so only a change in
  // size or content triggers a new hash.
  auto& [bytes, hash] = context->hashes[uri];
  if (bytes.size() != size || std::memcmp(bytes.data(), data, size) != 0) {
    bytes.assign(static_cast<const char*>(data), size);
    hash = Sha256(data, size);
  }
  return hash;
}

void FetchData(ConverterContext* context, const char* kind, ResourceDataFn callback, const std::string& uri) {
  if (callback == nullptr) return;
  void* data = nullptr;
  LONG size = 0;
  // On success the callback fills data from Allocate and sets size, and the block is released
  // after hashing; failure records one "failed" line.
  const int ok = callback(&Allocate, &Release, context->fixedPage, uri.c_str(), nullptr, nullptr, &data, &size);
  std::string line = std::string("resource ") + kind + " " + uri + ": ";
  if (ok) {
    line += std::to_string(size) + " bytes, sha256 " + HashOf(context, uri, data, static_cast<size_t>(size));
    Release(data);
  } else {
    line += "failed";
  }
  AddLine(context, line);
}

void FetchImage(ConverterContext* context, const std::string& uri) {
  if (context->imageData == nullptr) return;
  void* record = nullptr;
  const int ok = context->imageData(&Allocate, &Release, context->fixedPage, uri.c_str(), nullptr, nullptr, &record);
  // A refused call and a success without a record are both recorded as "failed".
  if (!ok || record == nullptr) {
    AddLine(context, "resource image " + uri + ": failed");
    return;
  }
  const auto* header = static_cast<const unsigned char*>(record);
  // The record's size: its header, C bytes a pixel and the profile after them.
  const unsigned long long pixels = 1ull * header[16] * Le16(header + 8) * Le16(header + 10);
  const unsigned long long size = header[23] == 2 ? Be32(header + 24) + 0ull + Be32(header + 28) : 512 + pixels;
  char text[200];
  // The fraction at offset 32 is a 16-bit part of one dot, printed to five places: 32768 prints as
  // ".50000".
  std::snprintf(text, sizeof(text), "%.4s %ux%u, %u channels, colour type %u, %u.%05ux%u.%05u dpi, profile %lu bytes",
                reinterpret_cast<const char*>(header), Le16(header + 8), Le16(header + 10), header[16], header[17],
                Le16(header + 12), static_cast<unsigned>(Le16(header + 32) * 100000ull / 65536u), Le16(header + 14),
                static_cast<unsigned>(Le16(header + 34) * 100000ull / 65536u), header[23] == 2 ? Be32(header + 28) : 0ul);
  AddLine(context, "resource image " + uri + ": " + text + ", sha256 " + HashOf(context, uri, record, size));
  Release(record);
}

}  // namespace

void FetchAttributeResources(ConverterContext* context, const std::string& attribute, const std::string& value) {
  // Without a context or a page nothing is fetched; an attribute that matches no branch adds no
  // line.
  if (context == nullptr || context->fixedPage == nullptr) return;
  if (attribute == "FontUri") {
    FetchData(context, "font", context->fontData, WithoutFragment(value));
  } else if (attribute == "ImageSource") {
    const std::vector<std::string> words = Words(value);
    // For example, "{ColorConvertedBitmap img.png prof.icc}" fetches img.png, then prof.icc once
    // its closing brace is dropped.
    if (words.size() >= 3 && words[0] == "{ColorConvertedBitmap") {
      FetchImage(context, words[1]);
      std::string profile = words[2];
      if (!profile.empty() && profile.back() == '}') profile.pop_back();
      FetchData(context, "profile", context->iccData, profile);
    } else {
      FetchImage(context, value);
    }
  } else if (value.compare(0, 13, "ContextColor ") == 0) {
    const std::vector<std::string> words = Words(value);
    if (words.size() >= 2) FetchData(context, "profile", context->iccData, words[1]);
  }
}

}  // namespace testdriver
