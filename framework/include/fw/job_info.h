// CJobInfo: the driver's private job data ("JobInfoData", "JobSettingData",
// "JobSecretFunctionData") read from a print ticket, and
// CDivideConditionTracker, which follows the divide condition from page to
// page and tells when it changes.
#pragma once

#include <windows.h>

#include <msxml6.h>

#include <string>

#include "fw/print_schema.h"

struct CJobInfo {
  // The defaults every caller starts from: empty (allocated) strings, code
  // page 1252, everything else 0. Throws CXDException(E_OUTOFMEMORY).
  CJobInfo();
  ~CJobInfo();
  CJobInfo(const CJobInfo&) = delete;
  CJobInfo& operator=(const CJobInfo&) = delete;

  BSTR defaultUserName = nullptr;
  BSTR computerName = nullptr;
  int codePage = 1252;
  int separateTrayMode = 0;
  BSTR divideCondition = nullptr;
  USHORT bandingPortraitFlag = 0;
  USHORT bandingPortraitSize = 0;
  USHORT bandingLandscapeFlag = 0;
  USHORT bandingLandscapeSize = 0;
  int halftoneReduction = 0;
  int draftMode = 0;
};

// Overwrites only what the ticket holds. E_POINTER for a NULL record; else
// S_OK (absent sections and sub-properties included) or the first failure
// that is not an absence, after all three sections were read.
HRESULT ReadJobInfo(CPrintTicketDocument& ticket, CJobInfo* info);

class CDivideConditionTracker {
 public:
  // keywordsNamespace is borrowed and must outlive the tracker.
  explicit CDivideConditionTracker(const WCHAR* namespaceUri) : keywordsNamespace(namespaceUri) {}
  ~CDivideConditionTracker();
  CDivideConditionTracker(const CDivideConditionTracker&) = delete;
  CDivideConditionTracker& operator=(const CDivideConditionTracker&) = delete;

  // Reads the job data of a page's effective ticket (level 0) and sets
  // `changed` when its divide condition differs from the last one read. Other
  // levels only clear `changed`. A failed read reports no change and keeps
  // the last condition; the first successful read primes the tracker.
  HRESULT Update(IXMLDOMDocument2* ticket, int level);

  // The two halves of Update for a page: the divide condition of a ticket
  // (`*isNull` when the job data gave none), and taking a condition read
  // before as the page's. Advance throws CXDException(E_OUTOFMEMORY) with
  // the tracker unchanged.
  HRESULT ReadCondition(IXMLDOMDocument2* ticket, std::u16string* condition, bool* isNull) const;
  void Advance(const std::u16string& condition, bool isNull);

  // Update for a page (level 0) through what was read from a ticket with
  // the same bytes before: `kept` holds the read once it is known (only a
  // result that depends on nothing but the bytes is kept); NULL reads.
  struct KeptCondition {
    bool known = false;
    HRESULT hr = S_OK;
    std::u16string condition;
    bool isNull = false;
  };
  HRESULT UpdatePage(IXMLDOMDocument2* ticket, KeptCondition* kept);

  const WCHAR* keywordsNamespace;
  BYTE changed = 0;
  BYTE primed = 0;
  BSTR lastDivideCondition = nullptr;
};
