// CBindingInfo: the job's binding setting from "JobBindAllDocuments" and the
// driver's private binding settings, and ReconcileBindingAndDuplex, the one
// place where the booklet rules that tie binding and duplex live.
#pragma once

#include <windows.h>

#include "fw/duplex.h"
#include "fw/print_schema.h"

struct CBindingInfo {
  // Kinds: rows of the binding table.
  static constexpr int kBindBottom = 0;
  static constexpr int kBindLeft = 1;
  static constexpr int kBindRight = 2;
  static constexpr int kBindTop = 3;
  static constexpr int kBooklet = 4;
  static constexpr int kBookletReverseFlip = 5;

  bool IsBooklet() const { return kind == kBooklet || kind == kBookletReverseFlip; }

  LONG found = -1;  // 0 when the ticket has the binding feature, else -1
  LONG kind = kBindLeft;
  LONG gutter = 0;
  LONG gutterControl = 0;
  LONG unit = 0;
  LONG dependOnDuplex = 1;
  LONG optionControl = 1;
  LONG printingMethod = 0;
  LONG divideSheets = 10;
};

// The option name of a binding kind and whether it is a private name.
const WCHAR* BindingOptionName(int kind);
BOOL BindingOptionIsPrivate(int kind);

// Overwrites only what the ticket holds. E_POINTER for a NULL record; else
// the result of reading "BindingOptionControl": S_OK (also when absent) or
// its failure.
HRESULT ReadBindingGutter(CPrintTicketDocument& ticket, CBindingInfo* info);

// A booklet binding with one-sided or long-edge duplex becomes "BindLeft"
// with gutter control off; a booklet binding without a duplex setting makes
// the job two-sided on the short edge. Sets the two flags to tell what
// changed. E_POINTER for a NULL argument, else S_OK.
HRESULT ReconcileBindingAndDuplex(CDuplexInfo* duplex, CBindingInfo* binding, BYTE* duplexChanged,
                                  BYTE* bindingChanged);
