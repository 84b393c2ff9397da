// Manual duplex: at the end of a job whose printer-control library handed
// back file paths, the filter asks the printing user interface, over an
// asynchronous notification channel, to load pagerip and call its export
// StartManualDuplex, which starts the driver's manual-duplex helper program
// with the "FileList" INI file and waits for it to end. What stood in the
// helper's way comes back as the export's answer, which the interface hands
// back over the two-way channel.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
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

// What the printing user interface answered over the channel: why the
// helper did not print the pages; empty while no answer came. Any thread.
class CManualDuplexReply {
 public:
  void Set(std::u16string text);
  // The answer, which is forgotten.
  std::u16string Take();

 private:
  std::mutex lock_;
  std::u16string text_;
};

// The callback the channel is opened with: an answer of the manual-duplex
// type (UTF-16 text up to its terminator or the data's end) goes to the
// reply it was given; anything else is ignored.
class CManualDuplexCallback final : public IPrintAsyncNotifyCallback {
 public:
  explicit CManualDuplexCallback(std::shared_ptr<CManualDuplexReply> reply = nullptr);  // count 1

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
  const std::shared_ptr<CManualDuplexReply> reply_;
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
// duplex type with a new CManualDuplexCallback that keeps answers in
// `reply`. S_OK without a channel when the platform has none or there is no
// factory. The callback's creation reference is released on every path.
HRESULT OpenManualDuplexChannel(IPrintClassObjectFactory* factory, const WCHAR* printerName, LONG jobId,
                                IPrintAsyncNotify** notify, IPrintAsyncNotifyChannel** channel,
                                std::shared_ptr<CManualDuplexReply> reply = nullptr);

// What keeps the helper named `helperName` from being started with the list
// at `iniPath`, as far as it can be known before the request is sent: no
// name, no program of that name in this library's folder, or an argument
// text, helper path or command line longer than 259 characters. Empty when
// nothing does.
std::u16string ManualDuplexHandOverProblem(const std::u16string& helperName, const std::u16string& iniPath);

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
// output), and waits for it. While the helper lives, the list's folder,
// when it is a job's own ("xpsduplex-*"), is locked on a descriptor the
// helper inherits, so that no later job takes it for a killed job's
// leftovers, whatever the helper knows of the lock. Returns the empty text
// when the helper ended with exit status 0; otherwise why the pages may not
// have been printed (the text cannot be split, the folder cannot be locked,
// the helper cannot be started, ends with another status or was stopped).
// The text is this thread's until its next call; the caller must not free it.
const WCHAR* RunManualDuplexHelper(const WCHAR* text) noexcept;

// Stops the helper that RunManualDuplexHelper runs in this process for the
// list at `iniPath` (TerminateProcess), or keeps it from starting when it
// has not started yet; ForgetManualDuplexHelper forgets the list once its
// request is done. Any thread.
void StopManualDuplexHelper(const std::u16string& iniPath) noexcept;
void ForgetManualDuplexHelper(const std::u16string& iniPath) noexcept;
