// Loading the preparation settings of a ticket.
#include "preparation_settings.h"

#include <oleauto.h>

#include <fw/exception.h>
#include <fw/job_info.h>
#include <fw/media_size.h>

#include "page_scaler.h"
#include "prep_util.h"

namespace {

// The 64-bit payload of a bag value, whatever its VARIANT type; false when
// the bag does not give the key.
bool BagHandle(IPrintPipelinePropertyBag* bag, const WCHAR* key, VARIANT& value, HANDLE& handle) {
  if (bag == nullptr || bag->GetProperty(key, &value) != S_OK) return false;
  handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value.ullVal));
  return true;
}

float MicronsToPageUnits(LONG microns) {
  return static_cast<float>(microns) * 96.0f / 25.4f / 1000.0f;
}

// The time stamp: the job's submission time in local time, else now.
SYSTEMTIME TimeStamp(HANDLE printer, bool haveJobId, DWORD jobId) {
  SYSTEMTIME stamp{};
  GetLocalTime(&stamp);
  if (!haveJobId || printer == nullptr) return stamp;
  DWORD needed = 0;
  GetJobW(printer, jobId, 1, nullptr, 0, &needed);
  if (needed < sizeof(JOB_INFO_1W)) return stamp;
  void* buffer = LocalAlloc(LPTR, needed);
  if (buffer == nullptr) return stamp;
  if (GetJobW(printer, jobId, 1, static_cast<BYTE*>(buffer), needed, &needed)) {
    const auto* info = static_cast<const JOB_INFO_1W*>(buffer);
    FILETIME utc{}, local{};
    SYSTEMTIME converted{};
    if (info->pDocument != nullptr && info->pDocument[0] != u'\0' && SystemTimeToFileTime(&info->Submitted, &utc) &&
        FileTimeToLocalFileTime(&utc, &local) && FileTimeToSystemTime(&local, &converted)) {
      stamp = converted;
    }
  }
  LocalFree(buffer);
  return stamp;
}

}  // namespace

CPreparationSettings::CPreparationSettings(CPrintTicketManager* ticketManager, BSTR privateNamespaceUri,
                                           IPrintPipelinePropertyBag* propertyBag, const CDecorationMakers& makers)
    : manager(ticketManager), privateNamespace(privateNamespaceUri), bag(propertyBag), makers_(makers) {}

CPreparationSettings::~CPreparationSettings() {
  headerFooter.reset();
  watermark.reset();
  scaler.reset();
  if (bag != nullptr) bag->Release();
  SysFreeString(privateNamespace);
}

HRESULT CPreparationSettings::Load(IXMLDOMDocument2* ticket, BOOL skipDecorations, LONG pageNumber, BOOL* changed) {
  if (changed == nullptr) return E_POINTER;
  deferredTicket_.reset();
  reads_ = readCache_ != nullptr ? readCache_->ForTicket(ticket) : nullptr;
  if (!skipDecorations) LoadDecorations(ticket, pageNumber);
  const HRESULT hr = LoadScaling(ticket, changed);
  reads_ = nullptr;
  return hr;
}

HRESULT CPreparationSettings::ApplyTicketWrites(IXMLDOMDocument2* ticket) {
  if (!deferredTicket_.has_value()) return S_OK;
  if (ticket == nullptr) return E_POINTER;
  const HRESULT hr = HResultFromBody([&] { return LoadTicketBytes(ticket, *deferredTicket_); });
  if (SUCCEEDED(hr)) deferredTicket_.reset();
  return hr;
}

template <class T, class Read>
HRESULT CPreparationSettings::KeptRead(std::optional<CPreparationTicketReads::Kept<T>> CPreparationTicketReads::*slot,
                                       T* value, Read&& read) {
  if (reads_ != nullptr && (reads_->*slot).has_value()) {
    *value = (reads_->*slot)->value;
    return (reads_->*slot)->hr;
  }
  const HRESULT hr = read();
  if (reads_ != nullptr && IsKeptReadResult(hr)) {
    (reads_->*slot).emplace(CPreparationTicketReads::Kept<T>{hr, *value});
  }
  return hr;
}

HRESULT CPreparationSettings::ReadJob(IXMLDOMDocument2* ticket, CJobInfo* info) {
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

HRESULT CPreparationSettings::ReadImageableArea(IXMLDOMDocument2* ticket, CImageableSizeInfo* area) {
  if (ticket == nullptr || area == nullptr) return E_POINTER;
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
  CDecorationSettings settings(info, pageNumber, bag);
  LONG kind = CDecorationSettings::kNothing;
  settings.GetDecorationKind(&kind);
  CPageDecoration* (*make)(const CDecorationSettings&) = kind == CDecorationSettings::kText ? makers_.textWatermark
                                                          : kind == CDecorationSettings::kImage
                                                              ? makers_.imageWatermark
                                                              : nullptr;
  if (make == nullptr) return HRESULT_ERROR_NOT_FOUND;
  watermark.reset(make(settings));
  return watermark != nullptr ? S_OK : HRESULT_ERROR_NOT_FOUND;
}

HRESULT CPreparationSettings::LoadHeaderFooter(IXMLDOMDocument2* ticket) {
  CHeaderFooterInfo headerFooterInfo;
  CPageScalingInfo scalingInfo;
  CJobInfo jobInfo;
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
  struct Clear {
    VARIANT* values[3];
    ~Clear() {
      for (VARIANT* v : values) VariantClear(v);
    }
  } clear{{&printerValue, &tokenValue, &jobValue}};
  HANDLE printer = nullptr, token = nullptr;
  BagHandle(bag, u"PrinterHandle", printerValue, printer);
  BagHandle(bag, u"UserSecurityToken", tokenValue, token);
  const bool haveJobId = bag != nullptr && bag->GetProperty(u"PrintJobId", &jobValue) == S_OK;
  const DWORD jobId = haveJobId ? static_cast<DWORD>(jobValue.lVal) : 0;

  const SYSTEMTIME stamp = TimeStamp(printer, haveJobId, jobId);

  CImageableSizeInfo area{};
  const HRESULT areaResult =
      KeptRead(&CPreparationTicketReads::area, &area, [&] { return ReadImageableArea(ticket, &area); });
  if (SUCCEEDED(areaResult)) {
    imageableX = MicronsToPageUnits(area.originWidth);
    imageableY = MicronsToPageUnits(area.originHeight);
    imageableWidth = MicronsToPageUnits(area.extentWidth);
    imageableHeight = MicronsToPageUnits(area.extentHeight);
  }
  CDecorationSettings settings(printer, token, &stamp, headerFooterInfo, scalingInfo, jobInfo, bag);
  if (FAILED(areaResult)) return areaResult;
  LONG kind = CDecorationSettings::kNothing;
  settings.GetDecorationKind(&kind);
  if (kind != CDecorationSettings::kText || makers_.headerFooter == nullptr) return HRESULT_ERROR_NOT_FOUND;
  headerFooter.reset(makers_.headerFooter(settings));
  return headerFooter != nullptr ? S_OK : HRESULT_ERROR_NOT_FOUND;
}

HRESULT CPreparationSettings::LoadDecorations(IXMLDOMDocument2* ticket, LONG pageNumber) {
  if (ticket == nullptr) return E_POINTER;
  const HRESULT hr = HResultFromBody([&] {
    HRESULT result = HResultFromBody([&] { return LoadWatermark(ticket, pageNumber); });
    // A watermark failure other than "none" also keeps the header/footer away.
    if (FAILED(result) && result != HRESULT_ERROR_NOT_FOUND) return result;
    return LoadHeaderFooter(ticket);
  });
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
    CMediaSizeInfo media;
    hr = KeptRead(&CPreparationTicketReads::media, &media, [&] {
      CPrintTicketDocument document(privateNamespace, ticket);
      return ReadPageMediaSize(document, &media);
    });
    if (FAILED(hr)) return hr;
    CImageableSizeInfo source{};
    hr = KeptRead(&CPreparationTicketReads::area, &source, [&] { return ReadImageableArea(ticket, &source); });
    if (FAILED(hr)) return hr;

    const bool fitToPaper = scalingInfo.option == CPageScalingInfo::kFitToPaper;
    if (fitToPaper) {
      CMediaSizeInfo& target = scalingInfo.fitMediaSize;
      target.orientation = media.orientation;
      target.thicknessType = media.thicknessType;
      target.useFixedMargin = media.useFixedMargin;
      target.docMarginLeft = media.outMarginLeft;
      target.docMarginRight = media.outMarginRight;
      target.docMarginTop = media.outMarginTop;
      target.docMarginBottom = media.outMarginBottom;
    }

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
    const HRESULT writeResult = hr;
    CImageableSizeInfo targetArea{};
    if (SUCCEEDED(hr)) {
      hr = ReadImageableArea(ticket, &targetArea);
      if (SUCCEEDED(hr)) {
        scaler = std::make_unique<CPageScaler>(CPageScalerParams(scalingInfo, media, source, targetArea));
      }
    }
    // Scaling is done here: the filters downstream see the defaults.
    const CPageScalingInfo defaults;
    WritePageScaling(scalingDocument, &defaults);
    *changed = TRUE;
    if (reads_ != nullptr && writeResult == S_OK && IsKeptReadResult(hr)) {
      std::string bytes;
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
  for (std::unique_ptr<CPageDecoration>* decoration : {&watermark, &headerFooter}) {
    if (*decoration == nullptr) continue;
    hr = (*decoration)->Prepare(consumer, page, cache);
    if (FAILED(hr)) {
      decoration->reset();
      hr = S_OK;
    }
  }
  return hr;
}
