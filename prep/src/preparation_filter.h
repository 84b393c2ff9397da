// CPreparationFilter: the preparation filter. At the sequence and document
// levels it resets page scaling in the ticket it hands downstream; at the
// page level it loads the page's scaling, watermark and header/footer from
// the page's effective ticket, adds the font and image parts the decorations
// need, rewrites the page markup in place and sends the page on with a "SC"
// ticket when the page carried its own.
//
// Error policy: a failing ticket update, settings load (other than
// 0x80070490, which sends the page unchanged), write stream, parse, flush or
// ticket part fails the part; failures while copying a sequence or document
// ticket only keep the ticket the part came with; a decoration whose
// resources cannot be prepared is dropped.
#pragma once

#include <fw/print_ticket_part.h>
#include <fw/streaming_filter.h>

#include "preparation_settings.h"

class CPreparationFilter : public CXpsStreamingFilter {
 public:
  CPreparationFilter();

  HRESULT ProcessFixedPage(IFixedPage* page) override;
  HRESULT ProcessFixedDocument(IFixedDocument* document) override;
  HRESULT ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence) override;

  // The makers of the decorations the pages get (tests put stand-ins here).
  CDecorationMakers decorationMakers = DefaultDecorationMakers();

 private:
  template <class Part>
  void AttachScalingTicket(int level, Part* part, const WCHAR* tag) noexcept;
  HRESULT RewritePage(IFixedPage* page, CPreparationSettings& settings) noexcept;
  // A new settings container over the filter's namespace and bag; NULL when
  // the namespace cannot be copied.
  CPreparationSettings* NewSettings();

  // What was read from the page tickets met last (a few distinct ones).
  CPreparationReadCache readCache;
  // The measured texts, fonts and images the job's decorations draw with.
  CDecorationCache decorationCache;
  // The ticket part names given within the current tick.
  CTicketPartNames ticketPartNames;
  // Whether a page cut off by its output page was said (once a job).
  bool pageCutSaid = false;
  // Whether a page with a ContentBox without area was said (once a job).
  bool emptyContentBoxSaid = false;
  // Whether a header/footer wider than its page was said (once a job).
  bool footerCutSaid = false;
};
