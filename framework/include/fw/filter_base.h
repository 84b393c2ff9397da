// CPipelineFilterBase: the IPrintPipelineFilter every filter class builds on.
// It keeps what the pipeline hands to the filter (communicator, property bag,
// manager control), the filter's print-ticket manager, the private keywords
// namespace and the printer's name, and implements InitializeFilter,
// ShutdownOperation and the opening of the print-ticket manager. StartOperation
// is left to the subclass.
#pragma once

#include <windows.h>

#include <atlcomcli.h>
#include <filterpipeline.h>

#include <atomic>

#include "fw/print_ticket_manager.h"
#include "fw/ref_counted.h"

// The driver's private print-schema keywords namespace.
inline constexpr WCHAR kPrivateKeywordsNamespace[] =
    u"http://schemas.xpsdriver.invalid/tqv/printing/2006/11/printschemakeywords";

// An integer of any VARIANT integer type that fits in 32 signed bits; false
// (and *out unchanged) for any other type or value.
bool ReadInt32Value(const VARIANT& value, LONG* out);

// The framework's warning that a property-bag value is not the number a
// filter reads it as (filters number their own from their range).
constexpr USHORT kWarnBagValue = 100;
// Says, as warning `number`, that the bag value `key` is not a whole number
// that fits, so the filter keeps its default: u"the property-bag value
// LandscapeRotation \"abc\" is not a whole number: the default is kept".
void WarnBagValueNotANumber(USHORT number, const WCHAR* key, const VARIANT& value) noexcept;
// The print-ticket manager's warning that a part's ticket names public
// keywords without their namespace and loses them in its merge.
constexpr USHORT kWarnBareKeywords = 101;

class CPipelineFilterBase : public CRefCountedInterface<IPrintPipelineFilter> {
 public:
  HRESULT InitializeFilter(IInterFilterCommunicator* pINegotiation, IPrintPipelinePropertyBag* pIPropertyBag,
                           IPrintPipelineManagerControl* pIPipelineControl) override;
  // Sends FilterFinished unless it was sent already; callable from any thread.
  HRESULT ShutdownOperation() override;
  ~CPipelineFilterBase() override;

  // Opens the print-ticket manager with the bag's per-user default ticket and
  // printer name.
  virtual HRESULT InitializePrintTicketManager();

  // Filter objects alive in this library, for DllCanUnloadNow.
  static LONG LiveObjectCount();

 protected:
  // Throws CXDException(E_OUTOFMEMORY) when the namespace cannot be allocated.
  CPipelineFilterBase();

  // True once FilterFinished has been sent.
  bool IsFinished() const { return finished.load() != 0; }
  // Sends FilterFinished on the kept manager control when no one has yet: the
  // flag is claimed with an exchange so that the loop's thread and a
  // ShutdownOperation on another thread never both send it.
  void SendFilterFinishedOnce();

  CComPtr<IInterFilterCommunicator> communicator;
  CComPtr<IPrintPipelineManagerControl> managerControl;
  CComPtr<IPrintPipelinePropertyBag> propertyBag;
  CPrintTicketManager ticketManager;
  std::atomic<LONG> finished{0};
  BSTR keywordsNamespace = nullptr;
  CComPtr<IPrintClassObjectFactory> classFactory;
  BSTR printerName = nullptr;
  LONG jobId = 0;
};
