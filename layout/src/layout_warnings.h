// The layout filter's warnings: what it leaves undone while the job goes on,
// one trace message number per kind (fw/module.h, TraceWarning).
// docs/development.md has every filter's range.
#pragma once

#include <windows.h>

namespace layout {

enum Warning : USHORT {
  kWarnPagesPerSheet = 150,      // pages per sheet the filter does not offer: one page per sheet
  kWarnLandscapeRotation = 151,  // a "LandscapeRotation" bag value that is not a whole number
};

}  // namespace layout
