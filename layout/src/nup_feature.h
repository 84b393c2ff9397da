// The N-up setting of a print ticket: the job feature
// "JobNUpAllDocumentsContiguously" with its PagesPerSheet, its nested
// "PresentationDirection" and the driver's private "BorderLine".
#pragma once

#include <windows.h>

#include "fw/print_schema.h"
#include "layout_engine.h"

// Option names by index; NULL outside the tables.
const WCHAR* PresentationDirectionName(int index);
const WCHAR* BorderLineName(int index);

// Fills what the ticket holds into a record the caller set to its defaults.
// A feature with PagesPerSheet above 0 counts as found (direction
// "RightBottom" when it names none); PagesPerSheet 0 or less reads as 1 and
// not found. E_POINTER for a NULL record; absence is never returned.
HRESULT ReadNUp(CPrintTicketDocument& ticket, CNUpRecord* record);
// The same; asked, when not NULL, receives the PagesPerSheet the ticket
// holds, as it stands, and is left alone when it holds none.
HRESULT ReadNUp(CPrintTicketDocument& ticket, CNUpRecord* record, LONG* asked);
// Replaces the N-up features at the end of the ticket's root; a record with
// no pages per sheet only removes them. E_INVALIDARG for a direction or
// border line outside its table (nothing removed), S_FALSE for a ticket
// without a root, else S_OK or the first failure.
HRESULT WriteNUp(CPrintTicketDocument& ticket, const CNUpRecord& record);
