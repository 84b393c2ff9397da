// What the image codecs share: the pixel limit and resolution units.
#include <new>

#include "gdiplus/image_codecs.h"

namespace gdiplus_image {

Gdiplus::Status AllocatePixels(Decoded& image, std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return Gdiplus::OutOfMemory;
  if (width > kStandinGdiplusMaxImagePixels || height > kStandinGdiplusMaxImagePixels ||
      width * height > kStandinGdiplusMaxImagePixels) {
    if (width <= 0xFFFFFFFFu && height <= 0xFFFFFFFFu) {
      image.width = static_cast<std::uint32_t>(width);
      image.height = static_cast<std::uint32_t>(height);
      image.sizeOnly = true;
    }
    return Gdiplus::OutOfMemory;
  }
  try {
    image.pixels.assign(static_cast<std::size_t>(width * height), 0u);
  } catch (const std::bad_alloc&) {
    return Gdiplus::OutOfMemory;
  }
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  return Gdiplus::Ok;
}

float DpiFromPixelsPerMetre(double perMetre) {
  return perMetre > 0 ? static_cast<float>(perMetre * 0.0254) : 96.0f;
}

}  // namespace gdiplus_image
