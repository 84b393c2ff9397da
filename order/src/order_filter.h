// COrderFilter: the order filter. While the job's binding, after the booklet
// rules, is a booklet kind, it holds fixed pages back and hands each booklet
// on in booklet order, filled up with blank pad pages to a multiple of four.
// A new booklet begins when the job data's divide condition changes from one
// page to the next and, when the booklet is printed in sets, after every set
// of the chosen number of sheets. Without a booklet binding every part goes
// on unchanged and at once.
//
// Error policy: every failure of a hook is returned to the part loop, which
// ends the job; pages still held are released unsent by the destructor. A
// flush either sends a complete booklet, every held page with a position, or
// fails before sending anything and keeps the pages.
#pragma once

#include <fw/job_info.h>
#include <fw/print_ticket_part.h>
#include <fw/streaming_filter.h>
#include <fw/ticket_read_cache.h>

#include <vector>

class COrderFilter : public CXpsStreamingFilter {
 public:
  // Sheets per set used when the ticket names none, or a value below 1.
  static constexpr LONG kDefaultSheetsPerSet = 10;

  COrderFilter();
  ~COrderFilter() override;

  HRESULT ProcessFixedPage(IFixedPage* page) override;
  HRESULT ProcessFixedDocument(IFixedDocument* document) override;
  HRESULT ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence) override;
  // Flushes the pages still held.
  HRESULT FinishProcessing() override;

  // Reads booklet mode, binding kind, divide-into-sets flag, sheets per set
  // and duplex mode from an effective ticket. E_POINTER for a NULL ticket;
  // on any failure the settings stay as they were.
  HRESULT ReadOrderSettings(IXMLDOMDocument2* ticket);

  // Sends the held pages as one booklet: pads them with blank pages to a
  // multiple of four and sends them in the order of the binding kind, then
  // releases them. E_PENDING without a writer; S_OK with nothing held or no
  // booklet active. A failure before the first send (a pad page or its
  // ticket) is returned with nothing sent and the pages kept; a failed send
  // ends the sending, releases every page and is returned.
  HRESULT FlushBookletPages();

  // Makes a blank page named "/Pad_page_<tick count>_<random>.xaml" holding
  // the source page's FixedPage element with its attributes and no content.
  // The page is handed out only when it was written and closed completely.
  HRESULT CreatePadPage(IFixedPage** newPage, IFixedPage* sourcePage);

 protected:
  // Pages held while a booklet is active, in arrival order.
  std::vector<CComPtr<IFixedPage>> bufferedPages;
  // 1 until the first fixed document of the current sequence has been sent
  // while a booklet is active: later documents are not sent, their pages
  // follow in the first.
  LONG sendDocument = 1;
  // The settings, written only by ReadOrderSettings.
  LONG bookletMode = 0;      // 1: booklet over the whole job
  LONG bindingKind = 0;      // CBindingInfo kind: 4 "Booklet", 5 "BookletReverseFlip"
  LONG divideIntoSets = 0;   // 1: "DivideIntoSets"
  LONG sheetsPerSet = kDefaultSheetsPerSet;
  LONG duplexMode = 0;       // CDuplexInfo duplexMode: 2 "Manual"
  CDivideConditionTracker divideTracker;
  // The divide conditions of the page tickets met last (a few distinct ones).
  CTicketReadCache<CDivideConditionTracker::KeptCondition> divideReads;
  // The ticket part names given within the current tick.
  CTicketPartNames ticketPartNames;

 private:
  // Whether the held pages fill a set exactly.
  bool BufferEndsSet() const;
  HRESULT MakePadPages(size_t count, std::vector<CComPtr<IFixedPage>>* pads);
  void ReleaseBufferedPages() noexcept;
};
