// Helpers of the layout geometry shared by the passes.
#pragma once

#include "fw/imageable_size.h"
#include "fw/media_size.h"

// A media whose width and height are in the range a sheet may have (one
// unit to 10 m); the geometry refuses others.
bool IsUsableMedia(const CMediaSizeInfo& media);

// The warning for a pages-per-sheet count the filter does not offer; the
// pages then go one to a sheet.
void WarnPagesPerSheetNotOffered(int pages);
