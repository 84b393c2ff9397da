// CImageableSizeInfo: the printable area of a media as print capabilities
// report it under "PageImageableSize", all values in microns.
#pragma once

#include <windows.h>

#include "fw/media_size.h"
#include "fw/print_schema.h"

struct CImageableSizeInfo {
  LONG imageableWidth;
  LONG imageableHeight;
  LONG originWidth;
  LONG originHeight;
  LONG extentWidth;
  LONG extentHeight;
};

// The caller initialises the record. S_OK when all six values were read;
// 0x80070490 when "PageImageableSize" or a value is absent; else the first
// failure. Values read before a failure stay stored. E_POINTER for a NULL
// record.
HRESULT ReadPageImageableSize(CPrintCapabilitiesDocument& capabilities, CImageableSizeInfo* info);

// The whole media as the printable area, in the media's orientation: what a
// filter takes where the printer reports no imageable area.
CImageableSizeInfo WholeMediaArea(const CMediaSizeInfo& media);
// The imageable area, or, when it is unknown (all zero) or has a size or
// extent that is not positive, the whole media as oriented (WholeMediaArea):
// where the layout filter places pages and the finisher clips and marks.
CImageableSizeInfo ImageableOrMedia(const CMediaSizeInfo& media, const CImageableSizeInfo& imageable);
