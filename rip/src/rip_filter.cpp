#include "rip_filter.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include <fw/exception.h>
#include <fw/markup_writer.h>
#include <fw/media_size.h>
#include <fw/module.h>
#include <fw/print_schema.h>
#include <fw/stream_adapters.h>
#include <msvcrt.h>
#include <objbase.h>
#include <standin/job_folders.h>
#include <winspool.h>

#include "converter_feeder.h"
#include "driver_directory.h"
#include "manual_duplex.h"
#include "page_resolution.h"
#include "rip_warnings.h"

namespace {

// A VARIANT filled by GetProperty, cleared when it goes out of scope.
struct ScopedVariant {
  VARIANT value;
  ScopedVariant() { VariantInit(&value); }
  ~ScopedVariant() { VariantClear(&value); }
  ScopedVariant(const ScopedVariant&) = delete;
  ScopedVariant& operator=(const ScopedVariant&) = delete;
};

// Copies at most maxCharacters of text into a NUL-terminated field.
void CopyField(WCHAR* field, size_t maxCharacters, const WCHAR* text, size_t length) {
  const size_t count = std::min(length, maxCharacters);
  if (count > 0) std::memcpy(field, text, count * sizeof(WCHAR));
  field[count] = u'\0';
}

// The device mode of a page, given back to the ticket manager when the page ends.
class DevModeHolder {
 public:
  explicit DevModeHolder(CPrintTicketManager& manager) : manager_(manager) {}
  ~DevModeHolder() {
    if (devMode != nullptr) manager_.ReleaseDevMode(devMode);
  }
  DevModeHolder(const DevModeHolder&) = delete;
  DevModeHolder& operator=(const DevModeHolder&) = delete;
  PDEVMODE devMode = nullptr;
  ULONG size = 0;

 private:
  CPrintTicketManager& manager_;
};

// The spooler's document name of a job, cut to 255 characters; empty when it
// cannot be had.
std::u16string JobDocumentName(const WCHAR* printerName, DWORD jobId) {
  std::u16string name;
  if (printerName == nullptr || *printerName == u'\0') return name;
  std::u16string printer(printerName);
  HANDLE handle = nullptr;
  if (!OpenPrinterW(printer.data(), &handle, nullptr) || handle == nullptr) return name;
  DWORD needed = 0;
  GetJobW(handle, jobId, 1, nullptr, 0, &needed);
  if (needed >= sizeof(JOB_INFO_1W)) {
    auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, needed));
    if (block != nullptr) {
      if (GetJobW(handle, jobId, 1, block, needed, &needed)) {
        const auto* info = reinterpret_cast<const JOB_INFO_1W*>(block);
        if (info->pDocument != nullptr) {
          const std::u16string_view document(info->pDocument);
          name.assign(document.substr(0, 255));
        }
      }
      LocalFree(block);
    }
  }
  ClosePrinter(handle);
  return name;
}

constexpr WCHAR kPrinterControlWhat[] = u"the printer-control library";

}  // namespace

CRipFilter::CRipFilter() {
  printerControl_ = LoadDriverLibrary(kPrinterControlWhat, kPrinterControlLibrary, &loadFailure_);
  if (printerControl_ == nullptr) return;
  const auto entry = [this](const char* name) {
    return DriverEntryPoint(printerControl_, kPrinterControlWhat, kPrinterControlLibrary, name, &loadFailure_);
  };
  prnCtrlOpen_ = reinterpret_cast<PrnCtrlOpenFn>(entry("PrnCtrlOpen"));
  devModeSet_ = reinterpret_cast<DevModeSetFn>(entry("DevModeSet"));
  prnCtrlClose_ = reinterpret_cast<PrnCtrlCloseFn>(entry("PrnCtrlClose"));
  xps2SpdlOpen_ = reinterpret_cast<PrnCtrlXPS2SPDLOpenFn>(entry("PrnCtrlXPS2SPDLOpen"));
  xps2SpdlClose_ = reinterpret_cast<PrnCtrlXPS2SPDLCloseFn>(entry("PrnCtrlXPS2SPDLClose"));
  getConverterContext_ = reinterpret_cast<GetConvCntFromSPDLCntFn>(entry("GetConvCntFromSPDLCnt"));
  // A library without one of its entry points counts as not loaded: none of
  // them is ever called.
  if (prnCtrlOpen_ == nullptr || devModeSet_ == nullptr || prnCtrlClose_ == nullptr || xps2SpdlOpen_ == nullptr ||
      xps2SpdlClose_ == nullptr || getConverterContext_ == nullptr) {
    FreeLibrary(printerControl_);
    printerControl_ = nullptr;
  }
}

CRipFilter::~CRipFilter() {
  // A filter destroyed without running a job never opened handles; one whose
  // job ran has closed them already.
  ClosePrinterControl();
  RemoveFileList();
  if (printerControl_ != nullptr) FreeLibrary(printerControl_);
  printerControl_ = nullptr;
  reader_.Release();
  writer_.Release();
}

void CRipFilter::NoteFailure(std::u16string reason) {
  std::lock_guard<std::mutex> guard(failureLock_);
  if (failure_.empty()) failure_ = std::move(reason);
}

std::u16string CRipFilter::Failure() {
  std::lock_guard<std::mutex> guard(failureLock_);
  return failure_;
}

// Parts

int CRipFilter::RotationCode(int orientation, LONG portraitRotation, LONG landscapeRotation) {
  const bool landscape =
      orientation == CMediaSizeInfo::kLandscape || orientation == CMediaSizeInfo::kReverseLandscape;
  switch (landscape ? landscapeRotation : portraitRotation) {
    case 0: return 2;
    case 90: return 3;
    case 180: return 4;
    case 270: return 5;
    default: return landscape ? 5 : 2;
  }
}

int CRipFilter::PlanesCode(LONG outputPlanes) {
  if (outputPlanes == 1) return 1;
  if (outputPlanes == 4) return 4;
  return 3;
}

void CRipFilter::ReadBagIntegers() {
  const struct {
    const WCHAR* name;
    LONG* member;
  } keys[] = {{u"OutputBitsPixel", &outputBitsPixel_},
              {u"OutputPlanes", &outputPlanes_},
              {u"PortraitRotation", &portraitRotation_},
              {u"LandscapeRotation", &landscapeRotation_}};
  for (const auto& key : keys) {
    ScopedVariant value;
    if (propertyBag->GetProperty(key.name, &value.value) != S_OK) continue;
    LONG number = 0;
    // Only integer values count; another type keeps the default.
    if (ReadInt32Value(value.value, &number)) {
      *key.member = number;
    } else {
      WarnBagValueNotANumber(rip::kWarnBagValue, key.name, value.value);
    }
  }
}

HRESULT CRipFilter::StartOperation() {
  if (printerControl_ == nullptr) {
    TraceError(u"%s", loadFailure_.c_str());
    return FailWithReason(E_FAIL, loadFailure_.c_str());
  }
  if (propertyBag == nullptr) return E_PENDING;

  {
    std::lock_guard<std::mutex> guard(failureLock_);
    failure_.clear();
  }
  ReadBagIntegers();
  CComPtr<IPrintPipelineProgressReport> progress;
  {
    ScopedVariant value;
    if (SUCCEEDED(propertyBag->GetProperty(u"ProgressReport", &value.value)) &&
        (value.value.vt == VT_UNKNOWN || value.value.vt == VT_DISPATCH) && value.value.punkVal != nullptr) {
      value.value.punkVal->QueryInterface(IID_IPrintPipelineProgressReport, reinterpret_cast<void**>(&progress));
    }
  }

  // A channel that cannot be opened does not stop the job: the files of a
  // manual-duplex job, if any, are then removed at the end.
  OpenNotifyChannel();

  const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HRESULT result = apartment;
  if (SUCCEEDED(result)) {
    result = HResultFromBody([this] { return StartProcessing(); });
    if (SUCCEEDED(result)) result = HResultFromBody([this] { return InitializePrintTicketManager(); });
    if (SUCCEEDED(result)) {
      {
        CResourceCacheScope cache(&resources_);
        result = RunPartLoop(progress);
      }
      if (result == HRESULT_ERROR_PRINT_CANCELLED) NoteFailure(u"the job was cancelled: the spooler is deleting it");
      // The printer-control library hands over what it still holds when it
      // is closed: it is closed before the output stream, on every path.
      ClosePrinterControl();
      const HRESULT written = writeFailure_;
      if (SUCCEEDED(result) && FAILED(written)) result = written;
      writer_->Close();
    } else {
      ClosePrinterControl();
    }
    // Files a failed job's printer-control library made are not left behind.
    if (FAILED(result) || IsFinished()) RemoveFileList();
  }

  propertyBag->DeleteProperty(u"ProgressReport");
  progress.Release();
  if (SUCCEEDED(apartment)) CoUninitialize();

  if (FAILED(result)) {
    if (IsFinished()) {
      // A failure after the filter was shut down ends quietly.
      result = S_OK;
    } else {
      if (managerControl != nullptr) managerControl->RequestShutdown(result, nullptr);
      const std::u16string failure = Failure();
      if (!failure.empty()) {
        TraceError(u"%s", failure.c_str());
        FailWithReason(result, failure.c_str());
      }
    }
  }
  SendFilterFinishedOnce();
  return result;
}

HRESULT CRipFilter::RunPartLoop(IPrintPipelineProgressReport* progress) {
  HRESULT result = S_OK;
  for (;;) {
    CComPtr<IUnknown> part;
    result = reader_->GetXpsPart(&part);
    if (FAILED(result)) break;
    // The end of the job, or a shutdown: a part just taken goes unhandled.
    if (part == nullptr || IsFinished()) {
      result = S_OK;
      break;
    }
    result = DispatchPart(part, progress);
    // Printer data that could not be written ends the job: nothing more is
    // converted.
    const HRESULT written = writeFailure_;
    if (SUCCEEDED(result) && FAILED(written)) result = written;
    if (FAILED(result)) break;
  }
  if (SUCCEEDED(result)) result = HResultFromBody([this] { return FinishProcessing(); });
  return result;
}

HRESULT CRipFilter::DispatchPart(IUnknown* part, IPrintPipelineProgressReport* progress) {
  CComPtr<IUnknown> unknown(part);
  auto report = [progress](EXpsJobConsumption update) {
    if (progress != nullptr) progress->ReportProgress(update);
  };
  CComPtr<IXpsDocument> xpsDocument;
  if (SUCCEEDED(unknown.QueryInterface(&xpsDocument)) && xpsDocument != nullptr) {
    return HResultFromBody([&] { return ProcessXpsDocument(xpsDocument); });
  }
  CComPtr<IFixedDocumentSequence> sequence;
  if (SUCCEEDED(unknown.QueryInterface(&sequence)) && sequence != nullptr) {
    report(XpsJob_DocumentSequenceAdded);
    return HResultFromBody([&] { return ProcessFixedDocumentSequence(sequence); });
  }
  CComPtr<IFixedDocument> document;
  if (SUCCEEDED(unknown.QueryInterface(&document)) && document != nullptr) {
    report(XpsJob_FixedDocumentAdded);
    return HResultFromBody([&] { return ProcessFixedDocument(document); });
  }
  CComPtr<IFixedPage> page;
  if (SUCCEEDED(unknown.QueryInterface(&page)) && page != nullptr) {
    report(XpsJob_FixedPageAdded);
    return HResultFromBody([&] { return ProcessFixedPage(page); });
  }
  return S_OK;  // any other part is dropped
}

HRESULT CRipFilter::ProcessXpsDocument(IXpsDocument* document) { return document == nullptr ? E_POINTER : S_OK; }

HRESULT CRipFilter::ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence) {
  if (sequence == nullptr) return E_POINTER;
  return ticketManager.UpdateSequenceTicket(sequence);
}

HRESULT CRipFilter::ProcessFixedDocument(IFixedDocument* document) {
  if (document == nullptr) return E_POINTER;
  return ticketManager.UpdateDocumentTicket(document);
}

HRESULT CRipFilter::ProcessFixedPage(IFixedPage* page) {
  if (page == nullptr) return E_POINTER;
  return HResultFromBody([&] { return ConvertPage(page); });
}

HRESULT CRipFilter::ConvertPage(IFixedPage* page) {
  // A ticket step that finds nothing skips the page.
  HRESULT hr = ticketManager.UpdatePageTicket(page);
  if (hr == HRESULT_ERROR_NOT_FOUND) return S_FALSE;
  if (FAILED(hr)) return hr;
  IXMLDOMDocument2* ticket = nullptr;
  std::string ticketBytes;
  bool bytesKnown = false;
  hr = ticketManager.GetPageTicket(&ticket, &ticketBytes, &bytesKnown);
  if (hr == HRESULT_ERROR_NOT_FOUND) return S_FALSE;
  if (FAILED(hr)) return hr;

  // The device mode, media size and resolution depend on the ticket's bytes
  // alone (and on the printer, which the provider stands for).
  ticketReads_.Follow(ticketManager.ProviderGeneration());
  PageTicketReads* reads = bytesKnown ? &ticketReads_.For(ticketBytes) : ticketReads_.ForTicket(ticket);
  PageTicketReads fresh;
  if (reads == nullptr) reads = &fresh;
  if (!reads->read) {
    DevModeHolder devMode(ticketManager);
    hr = ticketManager.ConvertTicketToDevMode(ticket, &devMode.size, &devMode.devMode);
    if (hr == HRESULT_ERROR_NOT_FOUND) return S_FALSE;
    if (FAILED(hr)) return hr;
    reads->devMode.assign(reinterpret_cast<const char*>(devMode.devMode), devMode.size);
    CPrintTicketDocument document(keywordsNamespace, ticket);
    ReadPageMediaSize(document, &reads->media);
    ReadPageResolution(document, &reads->resolution);
    reads->read = true;
  }
  // The library gets a device mode of its own for the page.
  std::string devMode = reads->devMode;
  const CMediaSizeInfo media = reads->media;
  const CResolutionInfo resolution = reads->resolution;
  devModeSet_(reinterpret_cast<DEVMODEW*>(devMode.data()), static_cast<DWORD>(devMode.size()), job_);
  // The printer-control library may have handed over the last page's data.
  const HRESULT written = writeFailure_;
  if (FAILED(written)) return written;

  CPageDeviceValues device;
  device.mediaWidth = media.width;
  device.mediaHeight = media.height;
  device.resolutionX = resolution.resolutionX;
  device.resolutionY = resolution.resolutionY;
  device.rotationCode = RotationCode(media.orientation, portraitRotation_, landscapeRotation_);
  device.planesCode = PlanesCode(outputPlanes_);
  device.outputPlanes = outputPlanes_;
  device.outputBitsPixel = outputBitsPixel_;

  std::u16string printer;
  if (printerName != nullptr) printer.assign(printerName, std::min<size_t>(SysStringLen(printerName), 255));

  CConverterPageFeeder feeder(page, device, converterContext_, 1, printer.c_str(), static_cast<DWORD>(jobId),
                              converterHold_);
  // A converter that is missing or lacks an entry point fails the page
  // before anything reaches it.
  if (!feeder.IsConverterLoaded()) {
    NoteFailure(feeder.LoadFailure());
    return E_FAIL;
  }
  // A job that fails on the way, or a filter shut down (a stop signal), ends
  // the page at its next element.
  feeder.StopOn([this] {
    const HRESULT written = writeFailure_;
    if (FAILED(written)) return written;
    return IsFinished() ? E_ABORT : S_OK;
  });
  // The reader lets go of the feeder before this returns.
  hr = ParseFixedPage(page, &feeder);
  if (FAILED(hr) && !feeder.Failure().empty()) {
    BSTR name = nullptr;
    std::u16string pageName;
    if (SUCCEEDED(page->GetUri(&name)) && name != nullptr) pageName.assign(name, SysStringLen(name));
    SysFreeString(name);
    NoteFailure(pageName + u": " + feeder.Failure());
  }
  return hr;
}

HRESULT CRipFilter::FinishProcessing() {
  // Files that cannot be handed on failed the job when they came, so the
  // files are the helper's to be unless the job failed or was stopped.
  const bool handFilesOn = !IsFinished() && SUCCEEDED(writeFailure_.load());
  ClosePrinterControl(handFilesOn);
  // The last of the printer data may have failed to be written at the close.
  const HRESULT written = writeFailure_;
  if (FAILED(written)) return written;
  if (IsFinished()) return S_OK;
  return HandFilesToHelper();
}

HRESULT CRipFilter::HandFilesToHelper() {
  std::u16string list;
  {
    std::lock_guard<std::mutex> guard(fileListLock_);
    CloseListFile();
    list = fileListPath_;
  }
  if (list.empty()) return S_OK;
  // A shutdown from now on stops the helper (ShutdownOperation); one that
  // came before keeps it from being asked for.
  {
    std::lock_guard<std::mutex> guard(handOverLock_);
    helperList_ = list;
  }
  HRESULT hr = S_OK;
  if (!IsFinished()) {
    reply_->Take();
    hr = SendManualDuplexRequest(list);
  }
  {
    std::lock_guard<std::mutex> guard(handOverLock_);
    helperList_.clear();
  }
  ForgetManualDuplexHelper(list);
  // A stopped job removes what the helper left.
  if (IsFinished()) return S_OK;
  if (FAILED(hr)) {
    WCHAR code[16] = {};
    swprintf_s(code, 16, u"0x%08X", static_cast<unsigned>(hr));
    NoteFailure(u"manual duplex: the request to start the helper for the list \"" + list + u"\" could not be sent (" +
                code + u"); the job's page files were removed");
    return hr;
  }
  const std::u16string answer = reply_->Take();
  if (!answer.empty()) {
    NoteFailure(u"manual duplex: " + answer + u"; what is left of the job's page files was removed");
    return E_FAIL;
  }
  // The files, the list and the folder are the helper's now.
  std::lock_guard<std::mutex> guard(fileListLock_);
  fileListPath_.clear();
  fileListFolder_.clear();
  listedFiles_.clear();
  ownFolder_ = false;
  ReleaseJobFolders();
  return S_OK;
}

HRESULT CRipFilter::ShutdownOperation() {
  const HRESULT hr = CPipelineFilterBase::ShutdownOperation();
  std::u16string list;
  {
    std::lock_guard<std::mutex> guard(handOverLock_);
    list = helperList_;
  }
  if (!list.empty()) StopManualDuplexHelper(list);
  return hr;
}

// Start-up and shut-down

HRESULT CRipFilter::StartProcessing() {
  reader_.Release();
  writer_.Release();
  if (communicator == nullptr) return E_PENDING;

  CComPtr<IUnknown> reader;
  CComPtr<IUnknown> writer;
  HRESULT hr = communicator->RequestReader(reinterpret_cast<void**>(&reader));
  if (FAILED(hr)) return hr;
  hr = communicator->RequestWriter(reinterpret_cast<void**>(&writer));
  if (FAILED(hr)) return hr;
  // Only the interfaces the objects answer are kept, so a reader or writer of
  // the wrong kind is refused before any job is opened.
  CComPtr<IXpsDocumentProvider> provider;
  CComPtr<IPrintWriteStream> stream;
  if (reader == nullptr || writer == nullptr || FAILED(reader.QueryInterface(&provider)) || provider == nullptr ||
      FAILED(writer.QueryInterface(&stream)) || stream == nullptr) {
    return E_FAIL;
  }
  reader_ = std::move(provider);
  writer_ = std::move(stream);

  CPrinterControlJobInfo info;
  hr = BuildJobInfo(&info);
  if (FAILED(hr)) return hr;
  std::u16string encoderPath;
  {
    ScopedVariant encoder;
    if (propertyBag != nullptr && propertyBag->GetProperty(u"EncDllName64", &encoder.value) == S_OK &&
        encoder.value.vt == VT_BSTR && encoder.value.bstrVal != nullptr) {
      encoderPath = OwnModuleDirectory();
      encoderPath.append(encoder.value.bstrVal, SysStringLen(encoder.value.bstrVal));
    }
  }

  // The manual-duplex helper's name, read before any file path can arrive;
  // only a text the bag holds counts.
  helperName_.clear();
  {
    ScopedVariant helper;
    if (propertyBag != nullptr && propertyBag->GetProperty(u"VeltFileName64", &helper.value) == S_OK &&
        helper.value.vt == VT_BSTR && helper.value.bstrVal != nullptr) {
      helperName_.assign(helper.value.bstrVal, SysStringLen(helper.value.bstrVal));
    }
  }

  job_ = prnCtrlOpen_(u"driverout", 0, encoderPath.c_str(), &CRipFilter::SinkPrinterData, this, &info,
                      &CRipFilter::ClearFlagCallback);
  if (job_ == nullptr) {
    NoteFailure(u"the printer-control library could not open the job (PrnCtrlOpen failed)");
    return E_FAIL;
  }
  conversion_ = xps2SpdlOpen_(&CRipFilter::ClearFlagCallback, job_);
  if (conversion_ == nullptr) {
    NoteFailure(u"the printer-control library could not open the conversion (PrnCtrlXPS2SPDLOpen failed)");
    return E_FAIL;
  }
  converterContext_ = getConverterContext_(conversion_);
  if (converterContext_ == nullptr) {
    NoteFailure(u"the printer-control library gave no converter context (GetConvCntFromSPDLCnt failed)");
    return E_FAIL;
  }
  if (converterHold_ == nullptr) converterHold_ = LoadDriverLibrary(u"the page converter", kConverterLibrary, nullptr);
  // The page level is parsed only when a page's ticket is read afresh.
  ticketManager.DeferPageTicketParse(true);
  return S_OK;
}

HRESULT CRipFilter::BuildJobInfo(CPrinterControlJobInfo* info) {
  std::memset(info, 0, sizeof(*info));
  info->size = sizeof(CPrinterControlJobInfo);
  std::u16string printer;
  if (propertyBag != nullptr) {
    ScopedVariant name;
    if (SUCCEEDED(propertyBag->GetProperty(u"PrinterName", &name.value)) && name.value.vt == VT_BSTR &&
        name.value.bstrVal != nullptr) {
      printer.assign(name.value.bstrVal, SysStringLen(name.value.bstrVal));
      CopyField(info->printerName, 255, printer.data(), printer.size());
    }
    ScopedVariant id;
    LONG value = 0;
    if (SUCCEEDED(propertyBag->GetProperty(u"PrintJobId", &id.value)) && ReadInt32Value(id.value, &value)) {
      jobId = value;
      const std::u16string document = JobDocumentName(printer.c_str(), static_cast<DWORD>(jobId));
      CopyField(info->documentName, 255, document.data(), document.size());
    }
  }
  info->jobId = static_cast<DWORD>(jobId);
  info->one = 1;
  info->zero = 0;
  return S_OK;
}

void CRipFilter::ClosePrinterControl(bool handFilesOn) noexcept {
  if (conversion_ != nullptr && xps2SpdlClose_ != nullptr) xps2SpdlClose_(conversion_);
  conversion_ = nullptr;
  converterContext_ = nullptr;
  if (job_ != nullptr && prnCtrlClose_ != nullptr) {
    if (!handFilesOn) RemoveFileList();
    void* const job = job_;
    job_ = nullptr;
    prnCtrlClose_(job);
    if (!handFilesOn) RemoveFileList();
  }
  job_ = nullptr;
  if (converterHold_ != nullptr) FreeLibrary(converterHold_);
  converterHold_ = nullptr;
}

void CRipFilter::CloseListFile() noexcept {
  if (listFile_ != INVALID_HANDLE_VALUE) CloseHandle(listFile_);
  listFile_ = INVALID_HANDLE_VALUE;
}

void CRipFilter::RemoveFileList() noexcept {
  std::lock_guard<std::mutex> guard(fileListLock_);
  CloseListFile();
  for (const std::u16string& path : listedFiles_) DeleteFileW(path.c_str());
  if (!fileListPath_.empty()) DeleteFileW(fileListPath_.c_str());
  // A folder goes when nothing else is left in it: the filter's own, and,
  // once the library that would otherwise remove them is closed, the job
  // folders of the library's that the list and the files were in.
  if (ownFolder_ && !fileListFolder_.empty()) RemoveDirectoryW(fileListFolder_.c_str());
  if (job_ == nullptr) {
    for (const auto& held : heldFolders_) RemoveDirectoryW(held.first.c_str());
  }
  listedFiles_.clear();
  fileListPath_.clear();
  fileListFolder_.clear();
  ownFolder_ = false;
  ReleaseJobFolders();
}

std::u16string CRipFilter::FileListPath() {
  std::lock_guard<std::mutex> guard(fileListLock_);
  return fileListPath_;
}
