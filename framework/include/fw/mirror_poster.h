// CMirrorInfo and CPosterInfo: how a page is mirrored or reversed and the
// poster feature, read from a print ticket; RemoveNUpFeatures deletes the
// public N-up features from a ticket.
#pragma once

#include <windows.h>

#include "fw/print_schema.h"

struct CMirrorInfo {
  static constexpr int kMirrorWidth = 0;
  static constexpr int kMirrorHeight = 1;
  static constexpr int kMirrorNone = 2;

  int mirror = kMirrorNone;
  int reverse = 0;
};

struct CPosterInfo {
  LONG sheetsPerPage = 0;  // 0 when there is no poster
  BYTE hideFlag = 0;
  int cutOutLine = 0;
};

// The option name of a mirror value ("MirrorImageWidth", ...), NULL outside
// the table.
const WCHAR* MirrorOptionName(int mirror);

// Overwrites only what the ticket holds. E_POINTER for a NULL record; else
// S_OK (also when absent) or the failure of reading "PageReverseImage".
HRESULT ReadPageMirrorImage(CPrintTicketDocument& ticket, CMirrorInfo* info);

// E_POINTER for a NULL record; else S_OK (also when absent) or the failure
// of reading "PagePosterData". An absent poster sets sheetsPerPage to 0.
HRESULT ReadPagePoster(CPrintTicketDocument& ticket, CPosterInfo* info);

// Deletes "JobNUpAllDocumentsContiguously" and "DocumentNUp" with the
// parameters they reference. S_OK or the failure of a deletion.
HRESULT RemoveNUpFeatures(CPrintTicketDocument& ticket);
