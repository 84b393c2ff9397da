// CRipFilter: the last filter of the chain. It consumes every part: for each
// fixed page it merges the page's ticket, hands the ticket's device mode to
// the printer-control library, reads the page's media size and resolution,
// and feeds the page markup, element by element, to the printer maker's
// converter (CConverterPageFeeder). The printer data comes back through the
// printer-control library to SinkPrinterData, which writes type-0 records to
// the pipeline's output byte stream and lists the file paths of type-1
// records (manual duplex) in the "FileList" INI file.
//
// Error policy: a page that fails (a converter call refusing an element, a
// job the spooler is deleting, a ticket that cannot be merged or converted)
// ends the job, and so does the first printer data that cannot be written:
// nothing more is converted. A page whose ticket steps report "not found" is
// skipped. A job that failed is reported with RequestShutdown and its
// failure returned, with the reason left as the thread's error information
// and logged (TraceError); a job the spooler deleted fails with
// HRESULT_ERROR_PRINT_CANCELLED. A loop stopped by ShutdownOperation ends
// quietly. Whatever the outcome, the conversion handle and the
// printer-control job opened for it are closed before the output stream, so
// what the printer-control library hands over at its close is still
// written.
//
// Manual duplex: a job's pages are never lost with success. What keeps the
// page files from being handed to the helper program and can be known when
// the first one arrives (no channel to the printing user interface, no
// helper named or there, a request that would not fit) fails the job there
// with one reason, before more pages are converted; a request that cannot be
// sent, or a helper that cannot start, ends with a failure or is stopped,
// fails it at the end. A job that fails or is stopped removes the page
// files, their list and the job's folder they were in.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

#include <atlcomcli.h>
#include <filterpipeline.h>

#include <fw/filter_base.h>
#include <fw/media_size.h>
#include <fw/ticket_read_cache.h>
#include <prnasnot.h>

#include "driver_api.h"
#include "manual_duplex.h"
#include "page_resolution.h"
#include "resource_part.h"

class CRipFilter : public CPipelineFilterBase {
 public:
  CRipFilter();
  ~CRipFilter() override;

  // Runs the whole job; E_FAIL at once when the printer-control library is
  // not loaded.
  HRESULT StartOperation() override;
  // Marks the filter finished and stops the manual-duplex helper it is
  // waiting for, if any. Any thread.
  HRESULT ShutdownOperation() override;

  virtual HRESULT ProcessFixedPage(IFixedPage* page);
  virtual HRESULT ProcessFixedDocument(IFixedDocument* document);
  virtual HRESULT ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence);
  virtual HRESULT ProcessXpsDocument(IXpsDocument* document);
  // Closes the conversion handle and the job, then hands the file list on or
  // deletes it. Always S_OK.
  virtual HRESULT FinishProcessing();
  // Binds reader and writer, opens the printer-control job and the
  // conversion handle and gets the converter context.
  virtual HRESULT StartProcessing();

  // The printer-control library's data sink: context is the CRipFilter.
  static int SinkPrinterData(const void* data, int length, void* context);
  // Consumes one piece of the printer-data record stream (see the .cpp).
  HRESULT WritePrinterData(const void* data, int length);
  // Clears the byte and answers 1; 0 for a NULL pointer.
  static int ClearFlagCallback(BYTE* flag);

  // The rotation and planes codes the converter is given for a page.
  static int RotationCode(int orientation, LONG portraitRotation, LONG landscapeRotation);
  static int PlanesCode(LONG outputPlanes);

  // Manual duplex (manual_duplex.cpp). OpenNotifyChannel opens the
  // notification channel for the job when the platform has one;
  // SendManualDuplexRequest asks the printing user interface, over it, to
  // start the helper program named by "VeltFileName64" (read by
  // StartProcessing) with the INI file: E_POINTER without a channel,
  // E_INVALIDARG when the request would not fit, otherwise what
  // SendNotification returned. What the interface answered is in the reply.
  HRESULT OpenNotifyChannel();
  HRESULT SendManualDuplexRequest(const std::u16string& iniPath);

  // For tests: whether the printer-control library and its entry points were
  // found (LoadFailure() says why not), and the file-list INI path (empty
  // while no path has arrived).
  bool IsPrinterControlLoaded() const { return printerControl_ != nullptr; }
  const std::u16string& LoadFailure() const { return loadFailure_; }
  std::u16string FileListPath();
  // The first reason the job failed for; empty when none was noted.
  std::u16string Failure();

 protected:
  // Closes the conversion handle, then the job, each once, and resets them.
  // Unless the files of a manual-duplex job are to be handed on, they are
  // removed before the job is closed (and once more after, for any the
  // library handed over at its close): the library may then remove the
  // folder it kept them in.
  void ClosePrinterControl(bool handFilesOn = false) noexcept;
  // Deletes every file the printer-control library listed and the file-list
  // INI file, and the folder the INI file was made in (once that is empty)
  // when the filter made it, or when it is a job's own folder of the
  // library's and the library is closed (before, it is the library's to
  // remove), and forgets them.
  void RemoveFileList() noexcept;
  // Keeps the first reason the job fails for; any thread.
  void NoteFailure(std::u16string reason);

 private:
  HRESULT RunPartLoop(IPrintPipelineProgressReport* progress);
  HRESULT DispatchPart(IUnknown* part, IPrintPipelineProgressReport* progress);
  void ReadBagIntegers();
  HRESULT BuildJobInfo(CPrinterControlJobInfo* info);
  HRESULT ConvertPage(IFixedPage* page);
  // Adds a file path to the file list, creating the INI file first. A path
  // that cannot be listed or handed on fails the job (FailSink): its page
  // would be lost. Any thread (the library's sink may have one of its own).
  HRESULT AddFilePath(const std::u16string& path);
  // Makes the file-list INI file, in the first path's folder or a folder of
  // the job's own, holds its folder and checks that the list can be handed
  // to the helper; a failure, with the job failed (FailSink), when not.
  // Under fileListLock_.
  HRESULT CreateFileList(const std::u16string& firstPath);
  // The hand-over at the end of a job: a failure, with its reason noted,
  // when the helper could not be asked or did not print the pages.
  HRESULT HandFilesToHelper();
  // Closes the list's file; under fileListLock_.
  void CloseListFile() noexcept;
  // Holds the folder, when it is a job folder not yet held, with its lock,
  // so that no later job takes it for a killed job's leftovers; a failure,
  // with the job failed (FailSink), when the lock cannot be had. Under
  // fileListLock_.
  HRESULT HoldJobFolder(const std::u16string& folder);
  // Lets go of every folder held; under fileListLock_.
  void ReleaseJobFolders() noexcept;
  // Keeps the sink's first failure, which ends the job, and its reason.
  void FailSink(HRESULT failure, std::u16string reason);

  CComPtr<IPrintWriteStream> writer_;
  CComPtr<IXpsDocumentProvider> reader_;

  HMODULE printerControl_ = nullptr;
  std::u16string loadFailure_;  // why printerControl_ is NULL
  // A reference to the page converter held for the job, so that the load
  // and free of every page's feeder only count references instead of
  // mapping and relocating the library each time. NULL when it did not load
  // (each page then says why).
  HMODULE converterHold_ = nullptr;
  PrnCtrlOpenFn prnCtrlOpen_ = nullptr;
  DevModeSetFn devModeSet_ = nullptr;
  PrnCtrlCloseFn prnCtrlClose_ = nullptr;
  PrnCtrlXPS2SPDLOpenFn xps2SpdlOpen_ = nullptr;
  PrnCtrlXPS2SPDLCloseFn xps2SpdlClose_ = nullptr;
  GetConvCntFromSPDLCntFn getConverterContext_ = nullptr;

  void* job_ = nullptr;
  void* conversion_ = nullptr;
  void* converterContext_ = nullptr;

  // Printer-data sink state: the pending record's remaining length and type,
  // the data collected so far of a type-1 record, the first failed write
  // (after which no printer data is written), the file-list counter, INI
  // path, the folder it is in and whether the filter made that folder (the
  // first path's own folder is the library's), and every path listed.
  DWORD recordRemaining_ = 0;
  BYTE recordType_ = 0;
  std::string pathRecord_;
  // The sink's first failure (printer data or a file path that could not be
  // written); set by the sink, which the printer-control library may call on
  // a thread of its own, and read by the part loop and the page feeder.
  std::atomic<HRESULT> writeFailure_{S_OK};
  // The file list: added to by the sink, which may run on a thread of the
  // library's own, and removed by the part loop's thread; under
  // fileListLock_. The list's file is written as the paths come, open while
  // the list grows.
  std::mutex fileListLock_;
  DWORD fileListCounter_ = 0;
  std::u16string fileListPath_;  // empty while no path has arrived
  HANDLE listFile_ = INVALID_HANDLE_VALUE;
  std::u16string fileListFolder_;
  bool ownFolder_ = false;
  // The job folders ("xpsduplex-*", the filter's own or the library's) that
  // the list and the listed files are in, each held with its lock from its
  // first path until the helper is done with it.
  std::vector<std::pair<std::u16string, int>> heldFolders_;
  std::vector<std::u16string> listedFiles_;

  // Manual duplex: the helper named by the bag, what the printing user
  // interface answered, how opening the channel went, and the list whose
  // helper the filter waits for (under handOverLock_), for a shutdown to stop.
  std::u16string helperName_;
  std::shared_ptr<CManualDuplexReply> reply_ = std::make_shared<CManualDuplexReply>();
  HRESULT channelResult_ = S_OK;
  std::mutex handOverLock_;
  std::u16string helperList_;

  // The first reason the job failed for; empty when it did not say. Noted
  // by the loop and by the sink, under its lock.
  std::mutex failureLock_;
  std::u16string failure_;
  // The job's font and colour-profile bytes, by the part they came from.
  CResourceCache resources_;

  // What a page's effective ticket gives the device, kept by the ticket's
  // bytes: pages that share a ticket are converted and read once.
  struct PageTicketReads {
    bool read = false;
    std::string devMode;  // the converted device mode's bytes
    CMediaSizeInfo media;
    CResolutionInfo resolution;
  };
  CTicketReadCache<PageTicketReads> ticketReads_;

  // The notification channel of manual duplex; held until destruction. The
  // channel is declared last so that it goes first.
  CComPtr<IPrintAsyncNotify> notify_;
  CComPtr<IPrintAsyncNotifyChannel> channel_;

  LONG outputBitsPixel_ = 8;
  LONG outputPlanes_ = 3;
  LONG portraitRotation_ = 0;
  LONG landscapeRotation_ = 270;
};
