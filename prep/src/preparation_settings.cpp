// Loading the preparation settings of a ticket.
#include "preparation_settings.h"

#include <oleauto.h>

#include <cstdio>
#include <cstring>

#include <fw/exception.h>
#include <fw/filter_base.h>
#include <fw/job_info.h>
#include <fw/media_size.h>
#include <fw/module.h>

#include "page_scaler.h"
#include "prep_util.h"
#include "prep_warnings.h"

namespace {

// The 64-bit payload of a bag value, whatever its VARIANT type; false when
// the bag does not give the key.
bool BagHandle(IPrintPipelinePropertyBag* bag, const WCHAR* key, VARIANT& value, HANDLE& handle) {
  // Reads the 64-bit member of the VARIANT union whatever its vt; the VARIANT is not cleared here,
  // so the caller owns and clears it, and on false the handle is left as it was.
  if (bag == nullptr || bag->GetProperty(key, &value) != S_OK) return false;
  handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value.ullVal));
  return true;
}

// Microns to 1/96 inch: 25400 microns gives 25400 * 96 / 25.4 / 1000 = 96 units, one inch.
float MicronsToPageUnits(LONG microns) {
  return static_cast<float>(microns) * 96.0f / 25.4f / 1000.0f;
}

// The time stamp: the job's submission time in local time, else now.
SYSTEMTIME TimeStamp(HANDLE printer, bool haveJobId, DWORD jobId) {
  // The stamp starts as the current local time, so every early return below yields "now".
  SYSTEMTIME stamp{};
  GetLocalTime(&stamp);
  if (!haveJobId || printer == nullptr) return stamp;
  DWORD needed = 0;
  // The first call passes no buffer and only reports the bytes it needs for level 1.
  GetJobW(printer, jobId, 1, nullptr, 0, &needed);
  // A size smaller than JOB_INFO_1W means the job could not be queried, so the time of printing is
  // kept.
  if (needed < sizeof(JOB_INFO_1W)) return stamp;
  void* buffer = LocalAlloc(LPTR, needed);
  if (buffer == nullptr) return stamp;
  // The second call fills the buffer; if it fails, the stamp stays "now".
  if (GetJobW(printer, jobId, 1, static_cast<BYTE*>(buffer), needed, &needed)) {
    const auto* info = static_cast<const JOB_INFO_1W*>(buffer);
    FILETIME utc{}, local{};
    SYSTEMTIME converted{};
    // Submitted is taken as UTC and goes through FILETIME to local time; the stamp is replaced
    // only when the document name is non-empty and all three conversions succeed.
    if (info->pDocument != nullptr && info->pDocument[0] != u'\0' && SystemTimeToFileTime(&info->Submitted, &utc) &&
        FileTimeToLocalFileTime(&utc, &local) && FileTimeToSystemTime(&local, &converted)) {
      stamp = converted;
    }
  }
  // Reached on every path after a successful allocation, so the buffer is freed whether or not the
  // job was read.
  LocalFree(buffer);
  return stamp;
}

// An HRESULT as the unsigned number a warning prints.
unsigned Code(HRESULT hr) { return static_cast<unsigned>(hr); }

// A number in upper-case hexadecimal, at least `digits` long.
std::u16string Hex(unsigned value, int digits = 8) {
  // 16 chars hold eight hex digits plus the terminator.
  char text[16];
  // "%0*X" zero-pads to `digits`: Hex(0x1F, 4) gives "001F", and a value wider than `digits` is
  // printed in full.
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  // Each ASCII byte is widened to one char16_t.
  return std::u16string(text, text + std::strlen(text));
}

}  // namespace

// The makers are copied, so the caller's table need not outlive the settings.
CPreparationSettings::CPreparationSettings(CPrintTicketManager* ticketManager, BSTR privateNamespaceUri,
                                           IPrintPipelinePropertyBag* propertyBag, const CDecorationMakers& makers)
    : manager(ticketManager), privateNamespace(privateNamespaceUri), bag(propertyBag), makers_(makers) {}

// The decorations and scaler are destroyed explicitly before the bag is released and the namespace
// freed, so while they are torn down both are still valid.
CPreparationSettings::~CPreparationSettings() {
  headerFooter.reset();
  watermark.reset();
  scaler.reset();
  if (bag != nullptr) bag->Release();
  SysFreeString(privateNamespace);
}

HRESULT CPreparationSettings::Load(IXMLDOMDocument2* ticket, BOOL skipDecorations, LONG pageNumber, BOOL* changed) {
  if (changed == nullptr) return E_POINTER;
  // A deferred ticket left from an earlier Load is dropped, so ApplyTicketWrites never gives one
  // ticket's writes to another.
  deferredTicket_.reset();
  reads_ = nullptr;
  if (readCache_ != nullptr) {
    // When the caller handed over the ticket's bytes, the entry is looked up by them; otherwise
    // the cache finds it from the ticket itself.
    reads_ = ticketBytes_ != nullptr ? &readCache_->For(*ticketBytes_) : readCache_->ForTicket(ticket);
  }
  // Cleared so the warning below reflects only this Load's reads.
  mediaStoodIn_ = false;
  // The decorations come first and their result is discarded; a failure there leaves them out but
  // does not fail the Load.
  if (!skipDecorations) LoadDecorations(ticket, pageNumber);
  const HRESULT hr = LoadScaling(ticket, changed);
  // Detached so public reads made outside Load, such as ReadImageableArea, do not read or fill
  // this ticket's entry.
  reads_ = nullptr;
  // Runs after both loads, since the warning depends on whether the scaler uses the area and
  // whether a header/footer exists.
  WarnOfMediaStandIn();
  return hr;
}

HRESULT CPreparationSettings::ApplyTicketWrites(IXMLDOMDocument2* ticket) {
  // With nothing deferred this succeeds even for a NULL ticket.
  if (!deferredTicket_.has_value()) return S_OK;
  if (ticket == nullptr) return E_POINTER;
  const HRESULT hr = HResultFromBody([&] { return LoadTicketBytes(ticket, *deferredTicket_); });
  // The deferred bytes are kept after a failure, so the writes can be tried again.
  if (SUCCEEDED(hr)) deferredTicket_.reset();
  return hr;
}

template <class T, class Read>
HRESULT CPreparationSettings::KeptRead(std::optional<CPreparationTicketReads::Kept<T>> CPreparationTicketReads::*slot,
                                       T* value, Read&& read) {
  // On a hit the stored value and stored result are returned as they were, even when that result
  // is a failure, and `read` is not called.
  if (reads_ != nullptr && (reads_->*slot).has_value()) {
    *value = (reads_->*slot)->value;
    return (reads_->*slot)->hr;
  }
  const HRESULT hr = read();
  // On a miss the read runs, and its result is kept only when IsKeptReadResult accepts it.
  if (reads_ != nullptr && IsKeptReadResult(hr)) {
    (reads_->*slot).emplace(CPreparationTicketReads::Kept<T>{hr, *value});
  }
  return hr;
}

HRESULT CPreparationSettings::ReadJob(IXMLDOMDocument2* ticket, CJobInfo* info) {
  // The job info is kept by hand rather than through KeptRead, because it is copied with
  // CopyJobInfo and held in a unique_ptr.
  if (reads_ != nullptr && reads_->job != nullptr) {
    CopyJobInfo(*reads_->job, *info);
    return reads_->jobResult;
  }
  HRESULT hr;
  {
    CPrintTicketDocument document(privateNamespace, ticket);
    hr = ReadJobInfo(document, info);
  }
  if (reads_ != nullptr && IsKeptReadResult(hr)) {
    auto kept = std::make_unique<CJobInfo>();
    CopyJobInfo(*info, *kept);
    reads_->job = std::move(kept);
    reads_->jobResult = hr;
  }
  return hr;
}

HRESULT CPreparationSettings::ReadMedia(IXMLDOMDocument2* ticket, CMediaSizeInfo* media) {
  return KeptRead(&CPreparationTicketReads::media, media, [&] {
    CPrintTicketDocument document(privateNamespace, ticket);
    return ReadPageMediaSize(document, media);
  });
}

HRESULT CPreparationSettings::ReadImageableAreaOrMedia(IXMLDOMDocument2* ticket, const CMediaSizeInfo& media,
                                                       bool kept, CImageableSizeInfo* area) {
  const HRESULT hr = kept ? KeptRead(&CPreparationTicketReads::area, area, [&] { return ReadImageableArea(ticket, area); })
                          : ReadImageableArea(ticket, area);
  // Only "not found" is replaced by the media; any other failure, or a success, is returned as it
  // is.
  if (hr != HRESULT_ERROR_NOT_FOUND) return hr;
  *area = WholeMediaArea(media);
  // Remembered so Load can warn once, after it knows what uses the area.
  mediaStoodIn_ = true;
  return S_OK;
}

void CPreparationSettings::WarnOfMediaStandIn() {
  if (!mediaStoodIn_) return;
  // Cleared before the checks, so at most one warning is given for each Load.
  mediaStoodIn_ = false;
  // Said of what uses the area: the scaling that fits to it and the
  // header/footer placed in it (a watermark is placed on the page).
  const bool scales = scaler != nullptr && scaler->UsesImageableArea();
  const bool placesLine = headerFooter != nullptr;
  if (!scales && !placesLine) return;
  // With both uses the message reads "pages are scaled to the whole media and the header/footer is
  // placed at the media's edges"; with only one, the joining " and " is left out.
  TraceWarning(prep::kWarnImageableArea, u"the printer reports no imageable area: %s%s%s",
               scales ? u"pages are scaled to the whole media" : u"", scales && placesLine ? u" and " : u"",
               placesLine ? u"the header/footer is placed at the media's edges" : u"");
}

HRESULT CPreparationSettings::ReadImageableArea(IXMLDOMDocument2* ticket, CImageableSizeInfo* area) {
  if (ticket == nullptr || area == nullptr) return E_POINTER;
  // Without a ticket manager there are no capabilities to read the area from.
  if (manager == nullptr) return E_PENDING;
  return HResultFromBody([&] {
    CComPtr<IXMLDOMDocument2> capabilities;
    HRESULT hr = manager->GetPrintCapabilities(ticket, &capabilities);
    if (FAILED(hr)) return hr;
    CPrintCapabilitiesDocument document(privateNamespace, capabilities);
    return ReadPageImageableSize(document, area);
  });
}

HRESULT CPreparationSettings::LoadWatermark(IXMLDOMDocument2* ticket, LONG pageNumber) {
  CWatermarkInfo info;
  HRESULT hr = KeptRead(&CPreparationTicketReads::watermark, &info, [&] {
    CPrintTicketDocument document(privateNamespace, ticket);
    return ReadPageWatermark(document, &info);
  });
  if (FAILED(hr)) return hr;
  // The chosen watermark is resolved for this page number, with the shared decoration cache.
  CDecorationSettings settings(info, pageNumber, bag);
  settings.cache = decorationCache_;
  LONG kind = CDecorationSettings::kNothing;
  settings.GetDecorationKind(&kind);
  CPageDecoration* (*make)(const CDecorationSettings&) = kind == CDecorationSettings::kText ? makers_.textWatermark
                                                          : kind == CDecorationSettings::kImage
                                                              ? makers_.imageWatermark
                                                              : nullptr;
  // A kind other than text or image, or a NULL maker, makes no watermark; LoadDecorations does not
  // treat that as an error.
  if (make == nullptr) return HRESULT_ERROR_NOT_FOUND;
  const CWatermarkSettings& chosen = settings.chosen;
  LONG em = 0;
  // The font size is checked before the maker runs, so an undrawable size leaves the watermark out
  // with a warning and no exception.
  if (kind == CDecorationSettings::kText && FAILED(settings.GetFontEmSize(&em))) {
    TraceWarning(prep::kWarnWatermarkFontSize, u"the watermark is left out: its font size of %d points cannot be drawn",
                 chosen.FontSize);
    return HRESULT_ERROR_NOT_FOUND;
  }
  // A Glyphs element needs characters: an empty text draws nothing.
  if (kind == CDecorationSettings::kText && chosen.Text.empty()) {
    TraceWarning(prep::kWarnWatermarkText, u"the watermark is left out: its text is empty");
    return HRESULT_ERROR_NOT_FOUND;
  }
  // The percentage is read as a signed 16-bit number, as the angle is.
  if (kind == CDecorationSettings::kImage && static_cast<SHORT>(chosen.Scaling) <= 0) {
    TraceWarning(prep::kWarnImageScaling, u"the watermark is left out: its image is scaled to %d percent",
                 static_cast<int>(static_cast<SHORT>(chosen.Scaling)));
    return HRESULT_ERROR_NOT_FOUND;
  }
  // A maker's exception is passed on after the warning; only a text watermark gets the font
  // warning.
  try {
    watermark.reset(make(settings));
  } catch (const CXDException& e) {
    if (kind == CDecorationSettings::kText) {
      TraceWarning(prep::kWarnWatermarkFont, u"the watermark is left out: its face \"%s\" cannot be used (0x%08X)",
                   chosen.FontName.c_str(), Code(e.GetHResult()));
    }
    throw;
  }
  return watermark != nullptr ? S_OK : HRESULT_ERROR_NOT_FOUND;
}

HRESULT CPreparationSettings::LoadHeaderFooter(IXMLDOMDocument2* ticket) {
  CHeaderFooterInfo headerFooterInfo;
  CPageScalingInfo scalingInfo;
  CJobInfo jobInfo;
  CMediaSizeInfo media;
  {
    HRESULT hr = KeptRead(&CPreparationTicketReads::headerFooter, &headerFooterInfo, [&] {
      CPrintTicketDocument document(privateNamespace, ticket);
      return ReadPageHeaderFooter(document, &headerFooterInfo);
    });
    if (FAILED(hr)) return hr;
  }
  {
    HRESULT hr = KeptRead(&CPreparationTicketReads::scaling, &scalingInfo, [&] {
      CPrintTicketDocument document(privateNamespace, ticket);
      return ReadPageScaling(document, &scalingInfo);
    });
    if (FAILED(hr)) return hr;
  }
  {
    HRESULT hr = ReadJob(ticket, &jobInfo);
    if (FAILED(hr)) return hr;
  }

  VARIANT printerValue, tokenValue, jobValue;
  VariantInit(&printerValue);
  VariantInit(&tokenValue);
  VariantInit(&jobValue);
  // Clears all three VARIANTs on every exit, including the early returns and the rethrow below.
  struct Clear {
    VARIANT* values[3];
    ~Clear() {
      for (VARIANT* v : values) VariantClear(v);
    }
  } clear{{&printerValue, &tokenValue, &jobValue}};
  HANDLE printer = nullptr, token = nullptr;
  // A missing property leaves the handle NULL; TimeStamp then uses the current time.
  BagHandle(bag, u"PrinterHandle", printerValue, printer);
  BagHandle(bag, u"UserSecurityToken", tokenValue, token);
  // A job id that is no whole number (the framework warns of it) counts as
  // none: the stamp is then the time of printing.
  LONG jobNumber = 0;
  const bool haveJobId = bag != nullptr && bag->GetProperty(u"PrintJobId", &jobValue) == S_OK &&
                         ReadInt32Value(jobValue, &jobNumber);
  // The LONG read is reinterpreted as the spooler's DWORD job id.
  const DWORD jobId = haveJobId ? static_cast<DWORD>(jobNumber) : 0;

  const SYSTEMTIME stamp = TimeStamp(printer, haveJobId, jobId);

  CDecorationSettings settings(printer, token, &stamp, headerFooterInfo, scalingInfo, jobInfo, bag);
  settings.cache = decorationCache_;
  LONG kind = CDecorationSettings::kNothing;
  settings.GetDecorationKind(&kind);
  // Only a text decoration is drawn as a header/footer; anything else, or a missing maker, makes
  // none.
  if (kind != CDecorationSettings::kText || makers_.headerFooter == nullptr) return HRESULT_ERROR_NOT_FOUND;

  CImageableSizeInfo area{};
  HRESULT hr = ReadMedia(ticket, &media);
  if (SUCCEEDED(hr)) hr = ReadImageableAreaOrMedia(ticket, media, true, &area);
  if (FAILED(hr)) return hr;
  // The area is in microns: an origin of 6350 microns becomes 24 units. It is stored before the
  // font check, so it stays set even when the header/footer is left out.
  imageableX = MicronsToPageUnits(area.originWidth);
  imageableY = MicronsToPageUnits(area.originHeight);
  imageableWidth = MicronsToPageUnits(area.extentWidth);
  imageableHeight = MicronsToPageUnits(area.extentHeight);

  LONG em = 0;
  if (FAILED(settings.GetFontEmSize(&em))) {
    TraceWarning(prep::kWarnHeaderFooterFontSize,
                 u"the header/footer is left out: its font size of %d points cannot be drawn", headerFooterInfo.fontSize);
    return HRESULT_ERROR_NOT_FOUND;
  }
  // The stamp text, made once through the cache, and what was wrong with it.
  auto stampReport = [&](HRESULT* result) {
    std::u16string text;
    CStampReport report;
    *result = decorationCache_ != nullptr ? decorationCache_->StampText(settings, &text, &report)
                                          : MakeStampText(settings, &text, &report);
    return report;
  };
  try {
    headerFooter.reset(makers_.headerFooter(settings));
  } catch (const CXDException& e) {
    // Its text or its font failed.
    HRESULT stamp = S_OK;
    // When the maker throws, the stamp text is made again to choose the warning: a format fault
    // first, then a failed text, and otherwise the font.
    const CStampReport report = stampReport(&stamp);
    if (report.formatFault) {
      TraceWarning(prep::kWarnStampFormat,
                   u"the header/footer is left out: its date or time format does not fit the values it asks for, or "
                   u"prints a character a page cannot hold");
    } else if (FAILED(stamp)) {
      const std::u16string why =
          !report.failure.empty() ? report.failure : u"its text cannot be made (0x" + Hex(Code(stamp)) + u")";
      TraceWarning(prep::kWarnStampText, u"the header/footer is left out: %s", why.c_str());
    } else {
      TraceWarning(prep::kWarnHeaderFooterFont,
                   u"the header/footer is left out: its face \"%s\" cannot be used (0x%08X)",
                   headerFooterInfo.fontName.c_str(), Code(e.GetHResult()));
    }
    throw;
  }
  // The stamp is checked only when the header/footer prints an id; any replaced characters are
  // listed in the warning.
  if (headerFooter != nullptr && headerFooterInfo.idKind != CHeaderFooterInfo::kIdNone) {
    HRESULT stamp = S_OK;
    const CStampReport report = stampReport(&stamp);
    if (!report.replacedCharacters.empty()) {
      std::u16string characters;
      for (const char16_t c : report.replacedCharacters) {
        if (!characters.empty()) characters += u", ";
        // For example, replaced characters 0xD800 and 0xDC00 are listed as "U+D800, U+DC00".
        characters += u"U+" + Hex(c, 4);
      }
      TraceWarning(prep::kWarnStampUserName,
                   u"the header/footer prints the user name as \"%s\": U+FFFD stands for %s, which a page cannot "
                   u"hold",
                   report.printedName.c_str(), characters.c_str());
    }
  }
  return headerFooter != nullptr ? S_OK : HRESULT_ERROR_NOT_FOUND;
}

HRESULT CPreparationSettings::LoadDecorations(IXMLDOMDocument2* ticket, LONG pageNumber) {
  if (ticket == nullptr) return E_POINTER;
  const HRESULT hr = HResultFromBody([&] {
    // A watermark that cannot be made is left out alone: the header/footer is
    // still made.
    const HRESULT result = HResultFromBody([&] { return LoadWatermark(ticket, pageNumber); });
    const HRESULT footer = HResultFromBody([&] { return LoadHeaderFooter(ticket); });
    // A real watermark failure wins over the header/footer's result; a watermark that is simply
    // absent passes on the header/footer's result.
    return FAILED(result) && result != HRESULT_ERROR_NOT_FOUND ? result : footer;
  });
  // "Not found" means no decoration was asked for or could be made, which is not an error.
  return hr == HRESULT_ERROR_NOT_FOUND ? S_OK : hr;
}

HRESULT CPreparationSettings::LoadScaling(IXMLDOMDocument2* ticket, BOOL* changed) {
  if (ticket == nullptr || changed == nullptr) return E_POINTER;
  return HResultFromBody([&]() -> HRESULT {
    CPageScalingInfo scalingInfo;
    HRESULT hr = KeptRead(&CPreparationTicketReads::scaling, &scalingInfo, [&] {
      CPrintTicketDocument document(privateNamespace, ticket);
      return ReadPageScaling(document, &scalingInfo);
    });
    if (FAILED(hr)) return hr;
    // A scale of 0 draws nothing and a negative one mirrors the page off its
    // sheet: such a page is printed as if no scaling were asked for.
    if (scalingInfo.option == CPageScalingInfo::kCustomSquare && scalingInfo.scale <= 0) {
      TraceWarning(prep::kWarnCustomScale,
                   u"pages are not scaled: PageScaling CustomSquare's Scale of %d percent cannot be used",
                   static_cast<int>(scalingInfo.scale));
      scalingInfo.option = CPageScalingInfo::kNone;
    }
    CMediaSizeInfo media;
    hr = ReadMedia(ticket, &media);
    if (FAILED(hr)) return hr;
    CImageableSizeInfo source{};
    hr = ReadImageableAreaOrMedia(ticket, media, true, &source);
    if (FAILED(hr)) return hr;

    // FitToPaper onto a media without a size fits nothing: the page keeps
    // its size and its ticket's media (the scaler sees the empty size).
    const bool fitToPaper = scalingInfo.option == CPageScalingInfo::kFitToPaper && HasFitMediaSize(scalingInfo);
    if (scalingInfo.option == CPageScalingInfo::kFitToPaper && !fitToPaper) {
      TraceWarning(prep::kWarnFitMediaSize,
                   u"pages are not fitted to the paper: its size of %d by %d microns is empty; they keep their own size",
                   scalingInfo.fitMediaSize.width, scalingInfo.fitMediaSize.height);
    }
    if (fitToPaper) {
      // The fitted media keeps the ticket media's orientation, thickness and fixed-margin setting;
      // its document margins are taken from the media's output margins.
      CMediaSizeInfo& target = scalingInfo.fitMediaSize;
      target.orientation = media.orientation;
      target.thicknessType = media.thicknessType;
      target.useFixedMargin = media.useFixedMargin;
      target.docMarginLeft = media.outMarginLeft;
      target.docMarginRight = media.outMarginRight;
      target.docMarginTop = media.outMarginTop;
      target.docMarginBottom = media.outMarginBottom;
    }

    // Replays an earlier scaling of the same ticket bytes: the scaler is built from the stored
    // area, and the stored ticket bytes are given to the ticket at once or deferred.
    if (reads_ != nullptr && reads_->scaled.has_value()) {
      // The same ticket was scaled before: the same area, the same writes.
      const CPreparationTicketReads::Scaled& scaled = *reads_->scaled;
      hr = scaled.areaResult;
      if (SUCCEEDED(hr)) {
        scaler = std::make_unique<CPageScaler>(CPageScalerParams(scalingInfo, media, source, scaled.area));
      }
      if (deferWrites_) {
        deferredTicket_ = scaled.ticket;
      } else {
        ThrowIfFailed(LoadTicketBytes(ticket, scaled.ticket));
      }
      *changed = TRUE;
      return hr;
    }

    // Both views are made before the ticket changes.
    CPrintTicketDocument scalingDocument(privateNamespace, ticket);
    CPrintTicketDocument mediaDocument(privateNamespace, ticket);
    hr = S_OK;
    if (fitToPaper) hr = WritePageMediaSize(mediaDocument, scalingInfo.fitMediaSize);
    // Kept apart from hr so only a media write that returned exactly S_OK lets the result be
    // cached.
    const HRESULT writeResult = hr;
    CImageableSizeInfo targetArea{};
    if (SUCCEEDED(hr)) {
      // Not read through the cache, because after a FitToPaper write the area belongs to the new
      // media rather than to the ticket as it came.
      hr = ReadImageableAreaOrMedia(ticket, fitToPaper ? scalingInfo.fitMediaSize : media, false, &targetArea);
      if (SUCCEEDED(hr)) {
        scaler = std::make_unique<CPageScaler>(CPageScalerParams(scalingInfo, media, source, targetArea));
      }
    }
    // Scaling is done here: the filters downstream see the defaults.
    const CPageScalingInfo defaults;
    // The defaults are written even when the area read failed, and the ticket is marked as changed
    // either way.
    WritePageScaling(scalingDocument, &defaults);
    *changed = TRUE;
    if (reads_ != nullptr && writeResult == S_OK && IsKeptReadResult(hr)) {
      std::string bytes;
      // The rewritten ticket is kept only when it can be serialised; otherwise the next page with
      // these bytes scales again.
      if (SUCCEEDED(SerializeTicket(ticket, &bytes))) {
        reads_->scaled.emplace(CPreparationTicketReads::Scaled{hr, targetArea, std::move(bytes)});
      }
    }
    return hr;
  });
}

HRESULT CPreparationSettings::PrepareResources(IXpsDocumentConsumer* consumer, IFixedPage* page,
                                               CResourcePartCache* cache) {
  if (page == nullptr || cache == nullptr) return E_POINTER;
  HRESULT hr = S_OK;
  // The watermark is prepared first, then the header/footer.
  for (std::unique_ptr<CPageDecoration>* decoration : {&watermark, &headerFooter}) {
    if (*decoration == nullptr) continue;
    hr = (*decoration)->Prepare(consumer, page, cache);
    if (FAILED(hr)) {
      // The failing decoration is dropped, so the page is rewritten without it and the failure is
      // not passed on.
      decoration->reset();
      hr = S_OK;
    }
  }
  // Never a failure: this is S_OK, or the success code of the last decoration prepared.
  return hr;
}
