// The largest image side the filters hand on. The rip filter gives the
// printer maker's converter an image as a raster record whose header keeps
// the width and the height in 16 bits, so it refuses a wider or higher image;
// the preparation filter refuses such an image as a watermark before it
// embeds one that could not be printed.
#pragma once

#include <windows.h>

constexpr UINT kMaxImageSidePixels = 65535;
