// CPreparationSettings: what the preparation filter does to one sequence,
// document or page, loaded from its print ticket: the page scaler and, for a
// page, the watermark and header/footer decorations, with the printer's
// imageable area in page units.
#pragma once

#include <atlcomcli.h>
#include <msxml6.h>
#include <windows.h>

#include <filterpipeline.h>

#include <memory>
#include <optional>
#include <string>

#include <fw/imageable_size.h>
#include <fw/job_info.h>
#include <fw/media_size.h>
#include <fw/print_ticket_manager.h>
#include <fw/resource_part_cache.h>
#include <fw/ticket_read_cache.h>

#include "decoration_cache.h"
#include "decoration_settings.h"
#include "page_decoration.h"
#include "page_scaler.h"

// Makes the decorations LoadDecorations creates. Each maker builds a
// decoration from its settings or throws CXDException (E_INVALIDARG for
// settings of the wrong kind); a NULL maker or a NULL result makes none.
struct CDecorationMakers {
  CPageDecoration* (*textWatermark)(const CDecorationSettings& settings) = nullptr;
  CPageDecoration* (*imageWatermark)(const CDecorationSettings& settings) = nullptr;
  CPageDecoration* (*headerFooter)(const CDecorationSettings& settings) = nullptr;
};

// The decorations the filter draws.
const CDecorationMakers& DefaultDecorationMakers();

// What Load read from one page ticket, kept by the filter's read cache for
// the next pages whose effective ticket has the same bytes: each read's
// result once it is known (only results that depend on nothing but the
// ticket's bytes), and what LoadScaling's writes made of the ticket.
struct CPreparationTicketReads {
  template <class T>
  struct Kept {
    HRESULT hr;
    T value;
  };
  std::optional<Kept<CWatermarkInfo>> watermark;
  std::optional<Kept<CHeaderFooterInfo>> headerFooter;
  std::optional<Kept<CPageScalingInfo>> scaling;
  std::optional<Kept<CMediaSizeInfo>> media;
  std::optional<Kept<CImageableSizeInfo>> area;  // the ticket as it came
  HRESULT jobResult = S_OK;
  std::unique_ptr<CJobInfo> job;  // set once read
  // LoadScaling past its reads: the imageable area after the FitToPaper
  // media write (which succeeded) and the ticket once PageScaling was reset.
  struct Scaled {
    HRESULT areaResult;
    CImageableSizeInfo area;
    std::string ticket;
  };
  std::optional<Scaled> scaled;
};
using CPreparationReadCache = CTicketReadCache<CPreparationTicketReads>;

class CPreparationSettings {
 public:
  // Takes over the namespace string and the bag's reference. The manager is
  // borrowed.
  CPreparationSettings(CPrintTicketManager* ticketManager, BSTR privateNamespaceUri,
                       IPrintPipelinePropertyBag* propertyBag,
                       const CDecorationMakers& makers = DefaultDecorationMakers());
  virtual ~CPreparationSettings();
  CPreparationSettings(const CPreparationSettings&) = delete;
  CPreparationSettings& operator=(const CPreparationSettings&) = delete;

  // LoadDecorations (unless skipDecorations; its result is ignored), then
  // LoadScaling, whose result is returned; then, where the whole media stood
  // in for a missing imageable area, one warning naming what that changes
  // (the scaling, the header/footer's place). E_POINTER for a NULL flag. With a
  // read cache (UseReadCache), a ticket whose bytes were loaded before takes
  // what was read then instead of reading again, and gets the same writes.
  HRESULT Load(IXMLDOMDocument2* ticket, BOOL skipDecorations, LONG pageNumber, BOOL* changed);
  // The watermark and header/footer of a page; 0x80070490 as the final
  // result becomes S_OK.
  HRESULT LoadDecorations(IXMLDOMDocument2* ticket, LONG pageNumber);
  // Reads the scaling settings, makes the scaler and writes the defaults back
  // into the ticket (setting *changed) once the settings could be read.
  HRESULT LoadScaling(IXMLDOMDocument2* ticket, BOOL* changed);
  // The imageable area of the ticket's print capabilities, in microns.
  HRESULT ReadImageableArea(IXMLDOMDocument2* ticket, CImageableSizeInfo* area);
  // The same, through the read cache when `kept` (the area of the ticket as
  // it came); where the capabilities have no imageable area (0x80070490),
  // the whole media as the ticket orients it (Load then warns of it, when
  // what it loaded uses the area).
  HRESULT ReadImageableAreaOrMedia(IXMLDOMDocument2* ticket, const CMediaSizeInfo& media, bool kept,
                                   CImageableSizeInfo* area);
  // Prepares the watermark, then the header/footer; a decoration whose
  // preparation fails is dropped and the result becomes S_OK.
  HRESULT PrepareResources(IXpsDocumentConsumer* consumer, IFixedPage* page, CResourcePartCache* cache);

  // Whether the page is rewritten: a decoration, or a scaler that scales or
  // corrects the page size.
  // The cache Load keeps its reads in; borrowed, NULL for none. With
  // deferWrites, a ticket whose writes were kept does not get them at once:
  // ApplyTicketWrites gives them to it before anything reads it again (the
  // page hook, for a page it rewrites).
  // With ticketBytes (borrowed, for the next Load), the ticket's bytes as
  // the print-ticket manager made it: its kept reads are found by them
  // without serialising the ticket.
  void UseReadCache(CPreparationReadCache* cache, bool deferWrites = false,
                    const std::string* ticketBytes = nullptr) {
    readCache_ = cache;
    deferWrites_ = deferWrites;
    ticketBytes_ = ticketBytes;
  }
  // Gives the ticket the writes Load deferred, if any.
  HRESULT ApplyTicketWrites(IXMLDOMDocument2* ticket);
  // The bytes the ticket becomes with the writes Load deferred; NULL when
  // none were deferred (the ticket itself holds them).
  const std::string* DeferredTicket() const { return deferredTicket_.has_value() ? &*deferredTicket_ : nullptr; }
  // The job's cache the decorations draw from; borrowed, NULL for none.
  void UseDecorationCache(CDecorationCache* cache) { decorationCache_ = cache; }

  bool NeedsRewrite() const {
    return watermark != nullptr || headerFooter != nullptr || (scaler != nullptr && scaler->ScalesPage());
  }

  CPrintTicketManager* manager = nullptr;
  BSTR privateNamespace = nullptr;
  IPrintPipelinePropertyBag* bag = nullptr;
  std::unique_ptr<CPageScaler> scaler;
  std::unique_ptr<CPageDecoration> watermark;
  std::unique_ptr<CPageDecoration> headerFooter;
  float imageableX = 0;  // 1/96 inch
  float imageableY = 0;
  float imageableWidth = 0;
  float imageableHeight = 0;

 private:
  HRESULT LoadWatermark(IXMLDOMDocument2* ticket, LONG pageNumber);
  void WarnOfMediaStandIn();
  HRESULT LoadHeaderFooter(IXMLDOMDocument2* ticket);
  // A read through the current ticket's kept results (see Load).
  template <class T, class Read>
  HRESULT KeptRead(std::optional<CPreparationTicketReads::Kept<T>> CPreparationTicketReads::*slot, T* value,
                   Read&& read);
  HRESULT ReadJob(IXMLDOMDocument2* ticket, CJobInfo* info);
  HRESULT ReadMedia(IXMLDOMDocument2* ticket, CMediaSizeInfo* media);
  CDecorationMakers makers_;
  CDecorationCache* decorationCache_ = nullptr;
  CPreparationReadCache* readCache_ = nullptr;
  bool deferWrites_ = false;
  const std::string* ticketBytes_ = nullptr;
  std::optional<std::string> deferredTicket_;  // what the ticket becomes
  CPreparationTicketReads* reads_ = nullptr;  // the entry of the ticket Load works on
  bool mediaStoodIn_ = false;  // a read found no imageable area and took the media
};
