// The page scaling settings of a print ticket: the public PageScaling feature
// (option, Scale, offsets, the ScaleOffsetAlignment and private FitMediaSize
// sub-features) and the private PageScalingData property.
#pragma once

#include <windows.h>

#include <fw/media_size.h>
#include <fw/print_schema.h>

struct CPageScalingInfo {
  // PageScaling options, by index.
  static constexpr LONG kNone = 0;
  static constexpr LONG kFitToPaper = 1;
  static constexpr LONG kCustomSquare = 2;
  static constexpr LONG kFitBleedToImageable = 3;
  static constexpr LONG kFitContentToImageable = 4;
  static constexpr LONG kFitMediaToImageable = 5;
  static constexpr LONG kFitMediaToMedia = 6;
  static constexpr LONG kOptionCount = 7;
  // ScaleOffsetAlignment options, by index.
  static constexpr LONG kBottomCenter = 0;
  static constexpr LONG kBottomLeft = 1;
  static constexpr LONG kBottomRight = 2;
  static constexpr LONG kCenter = 3;
  static constexpr LONG kLeftCenter = 4;
  static constexpr LONG kRightCenter = 5;
  static constexpr LONG kTopCenter = 6;
  static constexpr LONG kTopLeft = 7;
  static constexpr LONG kTopRight = 8;
  static constexpr LONG kAlignmentCount = 9;

  LONG option = kNone;
  LONG scale = 100;  // percent
  LONG offsetWidth = 4233;  // microns
  LONG offsetHeight = 4233;
  LONG alignment = kCenter;
  CMediaSizeInfo fitMediaSize;
  LONG scalePrintableArea = 0;
  LONG correctFixedPageSize = 0;
  SHORT fitToCustomPaperTemp = 256;
};

// Whether FitMediaSize names a media with a size to fit pages to.
inline bool HasFitMediaSize(const CPageScalingInfo& info) {
  return info.fitMediaSize.width > 0 && info.fitMediaSize.height > 0;
}

// The option names, indexed as above; NULL outside the tables.
const WCHAR* PageScalingOptionName(LONG option);
const WCHAR* ScaleOffsetAlignmentName(LONG alignment);

// Overwrites what the ticket gives. E_POINTER for a NULL record; S_OK, E_FAIL
// when the option read lies outside the table, or the failure of reading
// PageScalingData.
HRESULT ReadPageScaling(CPrintTicketDocument& ticket, CPageScalingInfo* info);

// Replaces PageScaling and PageScalingData in the ticket with the record's
// values. E_POINTER for a NULL record; E_INVALIDARG for an option or
// alignment outside its table (the ticket unchanged); else the first failure
// of deleting, making the feature, the FitMediaSize feature or the property.
HRESULT WritePageScaling(CPrintTicketDocument& ticket, const CPageScalingInfo* info);
