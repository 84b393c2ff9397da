// CFinisherFilter: the finisher filter. Each page is rewritten in place when
// it is turned for transverse media, mirrored or reversed, or clipped to the
// imageable area with cut marks; for transverse media the sequence, document
// and page tickets are corrected (media width and height exchanged,
// orientation Portrait) and handed on, but only to a part that carried a
// ticket of its own.
//
// Error policy: a page whose ticket cannot be built or evaluated, whose
// markup cannot be rewritten or whose new ticket cannot be written or
// attached is not sent, and the failure ends the job. The sequence and
// document hooks fail only when their ticket update or their send fails; a
// ticket correction that cannot be made there is dropped.
#pragma once

#include <fw/print_ticket_part.h>
#include <fw/streaming_filter.h>

#include "finisher_page_settings.h"

class CFinisherFilter : public CXpsStreamingFilter {
 public:
  CFinisherFilter() = default;
  ~CFinisherFilter() override = default;

  HRESULT ProcessFixedPage(IFixedPage* page) override;
  HRESULT ProcessFixedDocument(IFixedDocument* document) override;
  HRESULT ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence) override;

 private:
  // Attaches a corrected copy of the level's ticket to the part when the
  // level's own ticket names transverse media. Failures are dropped.
  template <class Part>
  void AttachCorrectedTicket(int level, Part* part, const WCHAR* tag) noexcept;
  // Rewrites the page's markup into its write stream, which is closed
  // whatever the outcome.
  HRESULT RewritePage(IFixedPage* page, const CFinisherPageSettings& settings) noexcept;

  // What was evaluated from the page tickets met last (a few distinct ones).
  CFinisherReadCache readCache;
  // The ticket part names given within the current tick.
  CTicketPartNames ticketPartNames;
};
