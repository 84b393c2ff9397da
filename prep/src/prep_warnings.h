// The preparation filter's warnings: what it leaves undone, or does another
// way, while the job goes on. One number per kind, so that a host shows each
// kind once a job; the texts (TraceWarning) read well alone.
// docs/development.md has every filter's range.
#pragma once

#include <windows.h>

namespace prep {

enum Warning : USHORT {
  kWarnWatermarkFontSize = 200,     // a size that cannot be drawn
  kWarnHeaderFooterFontSize = 201,
  kWarnWatermarkFont = 202,         // the face cannot be had or measured
  kWarnHeaderFooterFont = 203,
  kWarnImageUnreadable = 204,       // the image file cannot be read, is refused or is no image
  kWarnImageTemporaryFile = 205,    // the PNG copy's temporary file cannot be had
  kWarnImageScaling = 206,          // a Scaling of 0 or less
  kWarnStampFormat = 207,           // a date or time format that does not fit its values
  kWarnStampText = 208,             // the driver's information, language library or a name cannot be had
  kWarnImageableArea = 209,         // no imageable area: the media size stands in
  kWarnFitMediaSize = 210,          // FitToPaper to an empty media size: no fit
  kWarnWatermarkPart = 211,         // its resource part cannot be added to the job
  kWarnHeaderFooterPart = 212,
  kWarnWatermarkText = 213,         // an empty text
  kWarnWatermarkGlyphs = 214,       // characters the face lacks
  kWarnHeaderFooterGlyphs = 215,
  kWarnImageTooLarge = 216,         // more pixels than the filter takes
  kWarnPageCut = 217,               // a page larger than its output page
  kWarnStampUserName = 218,         // a user name with characters a page cannot hold
  kWarnCustomScale = 219,           // a CustomSquare Scale of 0 or less: no scaling
  kWarnContentBoxEmpty = 220,       // a ContentBox without area: nothing of the page shows
  kWarnHeaderFooterCut = 221,       // a header/footer wider than the page: an end is cut off
};

}  // namespace prep
