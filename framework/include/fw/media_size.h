// CMediaSizeInfo: the media a page is printed on, as a print ticket states it:
// the selected "PageMediaSize" option with its width and height, the
// "PageOrientation" option and the private "PageMediaSizeData" values.
// ReadPageMediaSize fills the record from a ticket, WritePageMediaSize
// replaces those settings in a ticket with the record's values.
#pragma once

#include <windows.h>

#include "fw/print_schema.h"

// The page and media sides the filters accept: from one unit (1/96 inch,
// 264.58 microns) to 10 m, far above any paper. A side outside (a page's
// Width or Height, a ticket's media size) is refused with E_INVALIDARG where
// a filter reads it to place or write a page: a page is at least one unit
// on each side, no renderer draws a smaller one or could allocate a larger
// one, and such numbers would not survive being written back.
constexpr LONG kMaxSideMicrons = 10000000;
constexpr float kMaxSideDips = static_cast<float>(kMaxSideMicrons) / 264.58f;
constexpr float kMinSideDips = 1.0f;
// Whether a side in units (1/96 inch) is in that range; not a number is not.
constexpr bool IsSideInRange(float dips) { return dips >= kMinSideDips && dips <= kMaxSideDips; }
// The same for a side in microns, converted as the filters convert lengths.
inline bool IsSideInRangeMicrons(LONG microns) { return IsSideInRange(static_cast<float>(microns) / 264.58f); }

struct CMediaSizeInfo {
  // Orientation options, in the order of their indexes.
  static constexpr int kLandscape = 0;
  static constexpr int kPortrait = 1;
  static constexpr int kReverseLandscape = 2;
  static constexpr int kReversePortrait = 3;
  // Thickness types.
  static constexpr int kRegular = 0;
  static constexpr int kThick = 1;
  static constexpr int kEnvelope = 2;

  // Defaults: US Letter portrait in the public namespace, no private data.
  // Throws CXDException(E_OUTOFMEMORY) when a name cannot be allocated.
  CMediaSizeInfo();
  CMediaSizeInfo(const CMediaSizeInfo& other);
  ~CMediaSizeInfo();

  // Copies the other's name (unless both hold the same string) and values.
  // Throws CXDException(E_OUTOFMEMORY); the record is then unchanged.
  CMediaSizeInfo& Assign(const CMediaSizeInfo& other);
  CMediaSizeInfo& operator=(const CMediaSizeInfo& other) { return Assign(other); }

  // Takes over *name: with a name, it becomes the option name and width,
  // height and the private flag are set (answer 0); without one nothing
  // changes (answer 1). *name is cleared; when it is the record's own string
  // that string is kept. Never fails.
  int SetMedia(BSTR* name, LONG newWidth, LONG newHeight, int isPrivate);

  BSTR optionName = nullptr;
  int isPrivateOption = 0;
  LONG width = 215900;
  LONG height = 279400;
  int orientation = kPortrait;
  int customUnitType = 0;
  int transverseMode = 0;
  int thicknessType = kRegular;
  int useFixedMargin = 0;
  LONG docMarginLeft = -1;
  LONG docMarginRight = -1;
  LONG docMarginTop = -1;
  LONG docMarginBottom = -1;
  LONG outMarginLeft = -1;
  LONG outMarginRight = -1;
  LONG outMarginTop = -1;
  LONG outMarginBottom = -1;
  SHORT customPaperTemp = 256;
};

// Overwrites only what the ticket holds. E_POINTER for a NULL record; S_OK,
// S_PARTIAL_FEATURE when some part was absent and its fields kept their
// values, or a failure of the private data section.
HRESULT ReadPageMediaSize(CPrintTicketDocument& ticket, CMediaSizeInfo* info);

// Replaces "PageMediaSize", "PageOrientation" and "PageMediaSizeData" (and the
// custom-size parameters) at the end of the ticket's root. S_FALSE for a
// ticket without a root, E_INVALIDARG for an orientation or thickness type
// outside its table (nothing is changed then), else S_OK or the first failure.
HRESULT WritePageMediaSize(CPrintTicketDocument& ticket, const CMediaSizeInfo& info);
