// The settings pass of each level.
#include "level_settings.h"

#include <string>
#include <utility>


#include <fw/exception.h>
#include <fw/imageable_size.h>
#include <fw/job_info.h>
#include <fw/media_size.h>
#include <fw/print_schema.h>
#include <fw/print_ticket_part.h>
#include <fw/ticket_read_cache.h>

#include "geometry.h"
#include "input_bins.h"
#include "nup_feature.h"
#include "ticket_writers.h"

namespace {

// A reader returns HRESULT_ERROR_NOT_FOUND when the ticket lacks the feature. That result is
// treated as success, and the record keeps the values it held before the read.
HRESULT NotFoundIsSuccess(HRESULT hr) { return hr == HRESULT_ERROR_NOT_FOUND ? S_OK : hr; }

// A kept poster read is replayed only when the applier's poster before the read matches the poster
// that read started from. The reader overwrites only what it finds, so a different start could end
// differently.
bool SamePoster(const CPosterInfo& a, const CPosterInfo& b) {
  return a.sheetsPerPage == b.sheetsPerPage && a.hideFlag == b.hideFlag && a.cutOutLine == b.cutOutLine;
}

// found == -1 means no ticket read so far held duplex; an absent duplex counts as one-sided.
bool TwoSided(const CDuplexInfo& duplex) { return duplex.found != -1 && duplex.kind != CDuplexInfo::kOneSided; }

// Sequence-level reads fill engine flags as 0 or 1. The HRESULT returned is the input-bin read's.
HRESULT ReadSequenceSettings(CLayoutEngine& engine, CPrintTicketDocument& document) {
  // Example: a rotation of 90 gives 1, and 270 or 0 gives 0.
  engine.documentElement.landscapeRotation90 = engine.landscapeRotation == 90 ? 1 : 0;
  CJobInfo jobInfo;
  ReadJobInfo(document, &jobInfo);
  engine.separateTrayMode = jobInfo.separateTrayMode == 1 ? 1 : 0;
  CDuplexInfo duplex;
  ReadDuplex(document, &duplex);
  engine.duplexTraySeparation = duplex.traySeparation != 0 ? 1 : 0;
  CInputBinSettings bins;
  const HRESULT hr = ReadInputBins(document, &bins);
  // Bin index 1 becomes the bin for every page after the first; TakePageBin treats kSameTrayBin
  // there as "use the page's own bin".
  engine.secondInputBin = bins.binIndex[1];
  return hr;
}

// The page's input bin from the first bin its ticket gave.
void TakePageBin(CLayoutEngine& engine, int firstBin) {
  // Only the first page reaching here primes the bins. Example: the first page's ticket gives bin
  // 3, so firstPageInputBin and currentInputBin become 3. A later page then gets secondInputBin,
  // say 5, whatever its own ticket says, unless secondInputBin is kSameTrayBin.
  if (engine.inputBinPrimed) {
    engine.currentInputBin = engine.secondInputBin == kSameTrayBin ? firstBin : engine.secondInputBin;
  } else {
    engine.firstPageInputBin = firstBin;
    engine.currentInputBin = firstBin;
    engine.inputBinPrimed = 1;
  }
}

// Reads the page's settings and, with `reads`, keeps what may be kept.
HRESULT ReadPageSettings(CLayoutEngine& engine, CPrintTicketDocument& document, CLayoutPageReads* reads,
                         bool* kept) {
  // Every reader only overwrites what it finds, so the page's records start
  // from their defaults: a page without a setting must not inherit the
  // previous page's.
  bool keep = reads != nullptr;
  engine.pageMedia = CMediaSizeInfo();
  // The read is written before "&& keep", so it always runs: the engine record must be filled even
  // after keeping was ruled out.
  keep = IsKeptReadResult(ReadPageMediaSize(document, &engine.pageMedia)) && keep;
  bool imageableFound = false;
  // Without a ticket manager the imageable area is not read, the previous page's stays, and
  // caching is still allowed.
  if (engine.ticketManager != nullptr) {
    CComPtr<IXMLDOMDocument2> capabilities;
    if (SUCCEEDED(engine.ticketManager->GetPrintCapabilities(engine.ticket, &capabilities)) &&
        capabilities != nullptr) {
      // Only a complete imageable area replaces the one kept.
      CPrintCapabilitiesDocument capabilitiesDocument(engine.namespaceUri, capabilities);
      // The read goes into a copy; a result other than S_OK, even a success, leaves the engine's
      // imageable area untouched.
      CImageableSizeInfo imageable = engine.pageImageable;
      const HRESULT hr = ReadPageImageableSize(capabilitiesDocument, &imageable);
      keep = IsKeptReadResult(hr) && keep;
      if (hr == S_OK) {
        engine.pageImageable = imageable;
        imageableFound = true;
      }
    } else {
      // Capabilities could not be fetched, so nothing from this page is cached and the next page
      // with the same bytes reads again.
      keep = false;
    }
  }
  engine.pageMirror = CMirrorInfo();
  keep = IsKeptReadResult(ReadPageMirrorImage(document, &engine.pageMirror)) && keep;
  CInputBinSettings bins;
  const HRESULT hr = ReadInputBins(document, &bins);
  // The bin is taken even when the bin read failed, from whatever the record then holds at index
  // 0.
  TakePageBin(engine, bins.binIndex[0]);
  *kept = keep && IsKeptReadResult(hr);
  if (*kept) {
    reads->media = engine.pageMedia;
    reads->imageableFound = imageableFound;
    reads->imageable = engine.pageImageable;
    reads->mirror = engine.pageMirror;
    // binsResult is what TakePageSettings returns, so a replayed page reports the same HRESULT as
    // its first read.
    reads->binsResult = hr;
    reads->firstBin = bins.binIndex[0];
  }
  return hr;
}

// The page's settings as a ticket with the same bytes gave them.
HRESULT TakePageSettings(CLayoutEngine& engine, const CLayoutPageReads& reads) {
  engine.pageMedia = reads.media;
  // Matches ReadPageSettings: only a complete imageable area read from capabilities replaces the
  // one carried from earlier pages.
  if (reads.imageableFound) engine.pageImageable = reads.imageable;
  engine.pageMirror = reads.mirror;
  TakePageBin(engine, reads.firstBin);
  return reads.binsResult;
}

// The divide condition of the page: the tracker's Update, with the condition
// kept for the next page with the same ticket bytes.
HRESULT UpdatePageDivide(CLayoutEngine& engine, CLayoutPageReads* reads, bool kept) {
  CDivideConditionTracker& tracker = engine.divideTracker;
  // Cleared first so changed reports only this page's Advance.
  tracker.changed = 0;
  if (!kept) {
    std::u16string condition;
    bool isNull = false;
    const HRESULT hr = tracker.ReadCondition(engine.ticket, &condition, &isNull);
    if (FAILED(hr)) {
      // A failed read is cached only when IsKeptReadResult accepts it; the replay then returns the
      // same failure without calling Advance.
      if (reads != nullptr && IsKeptReadResult(hr)) reads->divideResult = hr;
      return hr;
    }
    tracker.Advance(condition, isNull);
    if (reads != nullptr) {
      reads->divideResult = hr;
      reads->divideCondition = std::move(condition);
      reads->divideConditionNull = isNull;
    }
    return hr;
  }
  // kept is passed as true only on a cache hit, so reads is non-null here.
  if (FAILED(reads->divideResult)) return reads->divideResult;
  tracker.Advance(reads->divideCondition, reads->divideConditionNull);
  return reads->divideResult;
}

HRESULT ReadPageLevel(CLayoutEngine& engine) {
  CLayoutPageReads* reads = nullptr;
  if (engine.ticketManager != nullptr) engine.pageReadCache.Follow(engine.ticketManager->ProviderGeneration());
  std::string serialised;
  // Known bytes are used when the engine has them, else the ticket is serialised. If serialising
  // fails, reads stays null and the page is read in full without caching.
  const std::string* bytes = engine.KnownTicketBytes(engine.ticket);
  if (bytes == nullptr && SUCCEEDED(SerializeTicket(engine.ticket, &serialised))) bytes = &serialised;
  if (bytes != nullptr) reads = &engine.pageReadCache.For(*bytes);
  engine.pageReads = reads;
  // Cache hit: the settings are replayed from the slot and no ticket document is built.
  if (reads != nullptr && reads->read) {
    HRESULT hr = TakePageSettings(engine, *reads);
    if (SUCCEEDED(hr)) {
      hr = UpdatePageDivide(engine, reads, true);
      // A change of divide condition resets firstSheetSides to 0.
      if (SUCCEEDED(hr) && engine.divideTracker.changed) engine.firstSheetSides = 0;
    }
    return hr;
  }
  CPrintTicketDocument document(engine.namespaceUri, engine.ticket);
  CLayoutPageReads fresh;
  bool keep = false;
  // fresh is filled only when a cache slot exists. It reaches the slot only after the divide read
  // was also kept, so a slot never has read set with half its fields.
  HRESULT hr = ReadPageSettings(engine, document, reads != nullptr ? &fresh : nullptr, &keep);
  if (SUCCEEDED(hr)) {
    hr = UpdatePageDivide(engine, keep ? &fresh : nullptr, false);
    keep = keep && IsKeptReadResult(hr);
    if (SUCCEEDED(hr) && engine.divideTracker.changed) engine.firstSheetSides = 0;
  }
  // keep needs both the settings reads and the divide read to be keepable.
  if (keep) {
    fresh.read = true;
    *reads = std::move(fresh);
  }
  return hr;
}

}  // namespace

// Cleared first so RewriteLevelTicket at document or sequence level, or after a null ticket, never
// uses a previous page's slot.
HRESULT ReadLevelSettings(CLayoutEngine& engine, int level) {
  engine.pageReads = nullptr;
  if (engine.ticket == nullptr) return S_OK;
  return HResultFromBody([&]() -> HRESULT {
    if (level == CSettingsApplierVisitor::kPage) return ReadPageLevel(engine);
    CPrintTicketDocument document(engine.namespaceUri, engine.ticket);
    HRESULT hr = S_OK;
    // Only the sequence reads job settings; the document level only updates the divide condition,
    // through the tracker's uncached Update.
    if (level == CSettingsApplierVisitor::kSequence) hr = ReadSequenceSettings(engine, document);
    if (SUCCEEDED(hr)) {
      hr = engine.divideTracker.Update(engine.ticket, level);
      if (SUCCEEDED(hr) && engine.divideTracker.changed) engine.firstSheetSides = 0;
    }
    return hr;
  });
}

CSettingsApplierVisitor::CSettingsApplierVisitor(IXpsDocumentConsumer* writerIn, const WCHAR* namespaceUriIn,
                                                 int levelIn)
    : writer(writerIn), namespaceUri(namespaceUriIn), level(levelIn) {}

// First pass: binding and duplex are collected from the page element. Second pass, after
// RewriteLevelTicket: the reconciled values are written back, except at page level, where page
// elements keep their own.
HRESULT CSettingsApplierVisitor::VisitPage(CPageLayoutElement& element) {
  if (firstPass) {
    binding = element.binding;
    duplex = element.duplex;
  } else if (level != kPage) {
    element.binding = binding;
    element.duplex = duplex;
  }
  return S_OK;
}

HRESULT CSettingsApplierVisitor::VisitDocument(CDocumentLayoutElement& element) {
  if (level == kPage) return S_OK;
  if (firstPass) {
    nup = element.nup;
    return S_OK;
  }
  element.nup = nup;
  // A booklet binding forces a fixed booklet record of 2 pages per sheet, RightBottom, with no
  // border; any other binding, or none, marks the booklet absent.
  if (binding.found == -1 || !binding.IsBooklet()) {
    element.booklet.found = -1;
  } else {
    element.booklet.found = 0;
    element.booklet.pagesPerSheet = 2;
    element.booklet.presentationDirection = CNUpRecord::kRightBottom;
    element.booklet.borderLine = CNUpRecord::kBorderNone;
  }
  return S_OK;
}

// The poster is carried only at page level; other levels leave the sequence element alone.
HRESULT CSettingsApplierVisitor::VisitSequence(CSequenceLayoutElement& element) {
  if (level != kPage) return S_OK;
  if (firstPass) {
    poster = element.poster;
  } else {
    element.SetPosterGrid(poster);
  }
  return S_OK;
}

// The page level of RewriteLevelTicket once the page's poster was read
// (readResult, what the read left in the record).
HRESULT CSettingsApplierVisitor::RewritePageLevel(CLayoutEngine& engine, HRESULT readResult, const CPosterInfo& read) {
  // Decided once per job and only in separate-tray mode: 2 sides when the job is two-sided and
  // duplex tray separation is on, else 1.
  if (!engine.firstSheetSidesDecided && engine.separateTrayMode) {
    engine.firstSheetSides = TwoSided(duplex) && engine.duplexTraySeparation ? 2 : 1;
    engine.firstSheetSidesDecided = 1;
  }
  poster = read;
  // The poster already holds the read's values; a missing poster feature is not an error.
  const HRESULT hr = NotFoundIsSuccess(readResult);
  // Example: separate-tray mode with a one-sided job sets firstSheetSides to 1; a first page with
  // 4 sheets per page then drops it to 0 for good.
  if (engine.firstSheetSides > 0 && poster.sheetsPerPage > 0) {
    // A poster's tiles all come from the other-sheets bin.
    engine.firstSheetSides = 0;
    engine.firstSheetSidesDecided = 1;
  }
  return hr;
}

HRESULT CSettingsApplierVisitor::RewriteLevelTicket(CLayoutEngine& engine) {
  if (engine.ticket == nullptr) return S_OK;
  // Own reference, so the ticket stays alive for the body whatever happens to engine.ticket.
  CComPtr<IXMLDOMDocument2> ticket = engine.ticket;
  return HResultFromBody([&]() -> HRESULT {
    CLayoutPageReads* reads = level == kPage ? engine.pageReads : nullptr;
    // Replays the page's kept poster read only when the applier's current poster equals the one
    // that read started from.
    if (reads != nullptr && reads->posterRead && SamePoster(reads->posterStart, poster)) {
      return RewritePageLevel(engine, reads->posterResult, reads->poster);
    }
    CPrintTicketDocument document(namespaceUri, ticket);
    if (level == kPage) {
      // The read starts from the current poster, and that start is stored as posterStart for the
      // check above.
      CPosterInfo read = poster;
      const HRESULT hr = ReadPagePoster(document, &read);
      if (reads != nullptr && IsKeptReadResult(hr)) {
        reads->posterRead = true;
        reads->posterStart = poster;
        reads->poster = read;
        reads->posterResult = hr;
      }
      return RewritePageLevel(engine, hr, read);
    }

    HRESULT hr = S_OK;
    // found != 0 means no element supplied the feature, so it is read from this level's ticket;
    // found 0 means it is already taken.
    if (binding.found != 0) hr = NotFoundIsSuccess(ReadBindingGutter(document, &binding));
    if (SUCCEEDED(hr) && duplex.found != 0) hr = NotFoundIsSuccess(ReadDuplex(document, &duplex));
    if (SUCCEEDED(hr) && nup.found != 0) {
      LONG asked = 1;
      hr = NotFoundIsSuccess(ReadNUp(document, &nup, &asked));
      // asked starts at 1, so a ticket without PagesPerSheet warns of nothing; a stored 0 or less
      // warns with that value.
      if (SUCCEEDED(hr) && asked <= 0) WarnPagesPerSheetNotOffered(static_cast<int>(asked));
    }
    BYTE duplexChanged = 0;
    BYTE bindingChanged = 0;
    // Reconciling booklet binding with duplex may change either record; the flags say which ones
    // to write back.
    if (SUCCEEDED(hr)) hr = ReconcileBindingAndDuplex(&duplex, &binding, &duplexChanged, &bindingChanged);
    if (FAILED(hr)) return hr;
    // A two-sided job always fits its pages one per sheet.
    if (nup.pagesPerSheet < 2) nup.pagesPerSheet = TwoSided(duplex) ? 1 : 0;
    // Without at least one successful write no ticket part is made and the level's ticket goes on
    // unchanged.
    bool written = false;
    if (duplexChanged) {
      hr = WriteDuplex(document, duplex);
      written = SUCCEEDED(hr);
    }
    if (SUCCEEDED(hr) && bindingChanged) {
      hr = WriteBindingGutter(document, binding);
      written = written || SUCCEEDED(hr);
    }
    // Imposed only at sequence level, and only when N-up came from a ticket (found 0) with at
    // least 2 pages per sheet.
    if (SUCCEEDED(hr) && nup.pagesPerSheet > 1 && nup.found == 0 && level == kSequence) {
      // The pages are imposed here: downstream the job has one page a sheet.
      CNUpRecord applied;
      applied.found = 0;
      applied.pagesPerSheet = 1;
      applied.presentationDirection = CNUpRecord::kRightBottom;
      applied.borderLine = CNUpRecord::kBorderSolid;
      hr = WriteNUp(document, applied);
      written = written || SUCCEEDED(hr);
    }
    if (FAILED(hr) || !written) return hr;
    CComPtr<IPartPrintTicket> part;
    hr = CreatePrintTicketPart(writer, ticket, kTicketTagLayout, &part, &engine.ticketPartNames);
    if (FAILED(hr)) return hr;
    if (level == kSequence) {
      // E_PENDING when the element that would carry the new part does not exist yet.
      hr = engine.sequence != nullptr ? engine.sequence->SetPrintTicket(part) : E_PENDING;
    } else {
      hr = engine.document != nullptr ? engine.document->SetPrintTicket(part) : E_PENDING;
    }
    return hr;
  });
}
