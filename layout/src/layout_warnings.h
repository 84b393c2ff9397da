// The layout filter's warnings: what it leaves undone while the job goes on,
// one trace message number per kind (fw/module.h, TraceWarning).
#pragma once

#include <windows.h>

// Pages per sheet the layout filter does not offer: the pages go one per sheet.
constexpr USHORT kLayoutWarningPagesPerSheet = 150;
// A "LandscapeRotation" bag value that is not a whole number.
constexpr USHORT kLayoutWarningLandscapeRotation = 151;
