// CXpsStreamingFilter: the base of the filters that stream a job part by part.
// Its StartOperation is the part loop: it connects the reader and writer the
// pipeline provides, opens the print-ticket manager, then hands each part of
// the job to the hook for its kind, or straight on to the writer. Filters
// differ only in the hooks they override.
#pragma once

#include <windows.h>

#include <atlcomcli.h>
#include <filterpipeline.h>
#include <gdiplus.h>

#include "fw/filter_base.h"
#include "fw/resource_part_cache.h"

// The GDI+ session of a filter object. It is shut down once, and only when
// its start-up succeeded and gave a token.
class CGdiplusSession {
 public:
  CGdiplusSession() = default;
  virtual ~CGdiplusSession();

  CGdiplusSession(const CGdiplusSession&) = delete;
  CGdiplusSession& operator=(const CGdiplusSession&) = delete;

  // Starts GDI+ (version 1, background thread allowed, external codecs
  // allowed) and returns its status.
  Gdiplus::Status Startup();
  void Shutdown();

  bool IsStarted() const { return status == Gdiplus::Ok && token != 0; }
  Gdiplus::Status GetStatus() const { return status; }

 private:
  ULONG_PTR token = 0;
  Gdiplus::Status status = Gdiplus::GdiplusNotInitialized;
};

class CXpsStreamingFilter : public CPipelineFilterBase {
 public:
  // The part loop; runs the whole job on the calling thread.
  HRESULT StartOperation() override;
  ~CXpsStreamingFilter() override;

  // Hooks, one per kind of part. The defaults pass the part on unchanged; the
  // document and sequence hooks first update the print-ticket manager's level.
  virtual HRESULT ProcessFixedPage(IFixedPage* page);
  virtual HRESULT ProcessFixedDocument(IFixedDocument* document);
  virtual HRESULT ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence);
  virtual HRESULT ProcessXpsDocument(IXpsDocument* document);
  // Runs after a loop that ended without failure.
  virtual HRESULT FinishProcessing();
  // Connects the reader and writer through the communicator.
  virtual HRESULT StartProcessing();

 protected:
  CXpsStreamingFilter();

  CComPtr<IXpsDocumentProvider> provider;
  CComPtr<IXpsDocumentConsumer> consumer;
  CResourcePartCache resourceParts;
  // Fixed pages since the last fixed document, fixed documents in the job and
  // fixed pages in the job; each is counted before its part's hook runs.
  LONG pagesInDocument = 0;
  LONG documentCount = 0;
  LONG pagesInJob = 0;
  CGdiplusSession gdiplus;
  // FALSE when GDI+ did not start: every part then bypasses the hooks.
  BOOL processParts = FALSE;

 private:
  HRESULT RunPartLoop();
  HRESULT DispatchPart(IUnknown* part);
};
