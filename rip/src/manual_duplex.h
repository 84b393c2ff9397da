// Manual duplex: at the end of a job whose printer-control library handed
// back file paths, the filter asks the printing user interface, over an
// asynchronous notification channel, to load pagerip and call its export
// StartManualDuplex, which starts the driver's manual-duplex helper program
// with the "FileList" INI file and waits for it to end.
#pragma once

#include <atomic>
#include <string>

#include <windows.h>
#include <prnasnot.h>

#include <filterpipeline.h>

// The notification type: the channel's and the request data's.
DEFINE_GUID_CONSTANT(kManualDuplexNotificationType, 0xF6853F92, 0xEB31, 0x4E23, 0xB6, 0xE7, 0xFD, 0x69, 0x05, 0x61,
                     0x53, 0xF0);

// The library and entry point the request names.
inline constexpr WCHAR kManualDuplexLibrary[] = u"pagerip.DLL";
inline constexpr WCHAR kManualDuplexEntryPoint[] = u"StartManualDuplex";
// The custom namespace the request declares with the prefix "myco"; nothing
// in the request uses it.
inline constexpr WCHAR kManualDuplexCustomNamespace[] = u"urn:x-driver:manual-duplex";
// The request block: 1023 UTF-16 units and a terminator.
inline constexpr ULONG kManualDuplexRequestBytes = 2048;
// The longest argument text, helper path and command line (260-unit buffers).
inline constexpr size_t kManualDuplexMaxText = 259;

// Whether the platform has asynchronous notifications: GetVersionExW works
// and reports a major version above 5.
bool IsAsyncNotifySupported();

// The callback the channel is opened with; it ignores what it is told.
class CManualDuplexCallback final : public IPrintAsyncNotifyCallback {
 public:
  CManualDuplexCallback();  // count 1

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT OnEventNotify(IPrintAsyncNotifyChannel* channel, IPrintAsyncNotifyDataObject* data) override;
  HRESULT ChannelClosed(IPrintAsyncNotifyChannel* channel, IPrintAsyncNotifyDataObject* data) override;

  // Callbacks alive in this process, for tests.
  static long LiveCount();

  CManualDuplexCallback(const CManualDuplexCallback&) = delete;
  CManualDuplexCallback& operator=(const CManualDuplexCallback&) = delete;

 private:
  ~CManualDuplexCallback();

  LONG volatile references_ = 1;
};

// The data object that carries the request: a 2048-byte block holding the
// request in UTF-16 with its terminator, and a 16-byte block holding the
// notification type, both from LocalAlloc and freed with the object.
class CManualDuplexRequestData final : public IPrintAsyncNotifyDataObject {
 public:
  // Makes one with count 1 for the caller. E_INVALIDARG for a request longer
  // than 1023 units, E_OUTOFMEMORY when the object or a block cannot be had.
  static HRESULT Create(const std::u16string& request, CManualDuplexRequestData** data);

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // Lends the request block, its size (2048) and the type block, adding a
  // reference that ReleaseData drops. E_INVALIDARG for a NULL out pointer.
  HRESULT AcquireData(BYTE** data, ULONG* size, PrintAsyncNotificationType** type) override;
  // Drops the reference of one earlier AcquireData; without one outstanding
  // it drops nothing.
  HRESULT ReleaseData() override;

  CManualDuplexRequestData(const CManualDuplexRequestData&) = delete;
  CManualDuplexRequestData& operator=(const CManualDuplexRequestData&) = delete;

 private:
  CManualDuplexRequestData() = default;
  ~CManualDuplexRequestData();

  HRESULT status_ = E_FAIL;  // S_OK once both blocks exist
  BYTE* request_ = nullptr;
  ULONG size_ = 0;
  PrintAsyncNotificationType* type_ = nullptr;
  LONG volatile references_ = 1;
  LONG volatile acquisitions_ = 0;
};

// Opens the notification channel for the job: IPrintAsyncNotify from the
// factory for the printer, then a per-user, two-way channel of the manual
// duplex type with a new CManualDuplexCallback. S_OK without a channel when
// the platform has none or there is no factory. The callback's creation
// reference is released on every path.
HRESULT OpenManualDuplexChannel(IPrintClassObjectFactory* factory, const WCHAR* printerName, LONG jobId,
                                IPrintAsyncNotify** notify, IPrintAsyncNotifyChannel** channel);

// The argument text "<length of the name> <name> <INI path>" and the request
// around it, with '&', '<', '>' and '"' escaped. E_INVALIDARG when the
// argument text is longer than 259 units or the request longer than 1023.
HRESULT BuildManualDuplexRequest(const std::u16string& helperName, const std::u16string& iniPath,
                                 std::u16string* request);

// Sends the request on the channel (E_POINTER without one) and returns what
// SendNotification returned; a request object that cannot be made is not
// sent.
HRESULT SendManualDuplexRequestOn(IPrintAsyncNotifyChannel* channel, const std::u16string& request);

// What the StartManualDuplex export does: splits the argument text, starts
// the helper from this library's directory with "<language> "<INI path>""
// (the path quoted by the Windows rules, so that it arrives whole), its
// standard output and error this process's standard error (never the job's
// output), and waits for it. A helper that cannot be started or ends with an exit status
// other than 0 is reported as a warning. Always returns the empty text
// (static).
const WCHAR* RunManualDuplexHelper(const WCHAR* text) noexcept;
