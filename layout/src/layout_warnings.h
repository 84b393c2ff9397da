// The layout filter's warnings: what it leaves undone while the job goes on,
// one trace message number per kind (fw/module.h, TraceWarning).
// docs/development.md has every filter's range.
#pragma once

#include <windows.h>

namespace layout {

enum Warning : USHORT {
  kWarnPagesPerSheet = 150,         // pages per sheet the filter does not offer: one page per sheet
  kWarnLandscapeRotation = 151,     // a "LandscapeRotation" bag value that is not a whole number
  kWarnPosterSheets = 152,          // poster sheets per page the filter does not offer: one page per sheet
  kWarnNUpWithPoster = 153,         // N-up and a poster together: poster pages go without N-up
  kWarnBookletPagesPerSheet = 154,  // more than 2 pages per sheet in a booklet: 2 per sheet
  kWarnPageBeyondCell = 155,        // a page larger than its ticket's media: cut at its place on the sheet
};

}  // namespace layout
