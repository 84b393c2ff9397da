// CDuplexInfo: the job's two-sided printing setting from
// "JobDuplexAllDocumentsContiguously" and the private "JobDuplexData".
#pragma once

#include <windows.h>

#include "fw/print_schema.h"

struct CDuplexInfo {
  // Kinds: rows of the duplex table.
  static constexpr int kOneSided = 0;
  static constexpr int kShortEdge = 1;
  static constexpr int kShortEdgeManual = 2;
  static constexpr int kLongEdge = 3;
  static constexpr int kLongEdgeManual = 4;
  // Duplex modes, also the values of modeSubData.
  static constexpr int kModeNone = 0;
  static constexpr int kModeAutomatic = 1;
  static constexpr int kModeManual = 2;

  int found = -1;  // 0 when the ticket has the duplex feature, else -1
  int kind = kOneSided;
  int duplexMode = kModeNone;
  int traySeparation = 0;
  int modeSubData = kModeNone;
};

// The option name of each kind, and the "DuplexMode" text it stands for
// (NULL for one-sided).
const WCHAR* DuplexOptionName(int kind);
const WCHAR* DuplexModeText(int kind);

// Overwrites only what the ticket holds. E_POINTER for a NULL record; else
// S_OK, or the failure of reading the option or "JobDuplexData".
HRESULT ReadDuplex(CPrintTicketDocument& ticket, CDuplexInfo* info);
