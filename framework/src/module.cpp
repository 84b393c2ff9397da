#include "fw/module.h"

#include <atomic>
#include <cstdarg>
#include <new>
#include <vector>

#include <msvcrt.h>

#include "fw/exception.h"
#include "fw/filter_base.h"

namespace {

// The trace provider's control block: what the last enable request asked for.
struct TraceControlBlock {
  std::atomic<TRACEHANDLE> registration{0};
  std::atomic<TRACEHANDLE> logger{0};
  std::atomic<UCHAR> level{0};
  std::atomic<ULONG> flags{0};

  void Clear() {
    registration.store(0);
    logger.store(0);
    level.store(0);
    flags.store(0);
  }
};

TraceControlBlock traceControl;
std::atomic<HMODULE> moduleInstance{nullptr};
std::atomic<const GUID*> messageGuid{nullptr};  // the library row's, set at attach

ULONG WINAPI TraceControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG* bufferSize, PVOID buffer) {
  auto* block = static_cast<TraceControlBlock*>(context);
  switch (requestCode) {
    case WMI_ENABLE_EVENTS: {
      const TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
      block->level.store(GetTraceEnableLevel(logger));
      block->flags.store(GetTraceEnableFlags(logger));
      block->logger.store(logger);
      return ERROR_SUCCESS;
    }
    case WMI_DISABLE_EVENTS:
      block->logger.store(0);
      block->level.store(0);
      block->flags.store(0);
      return ERROR_SUCCESS;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

void LogModuleMessage(const FilterModuleRow& row, USHORT messageNumber) {
  const TRACEHANDLE logger = traceControl.logger.load();
  if (logger == 0 || (traceControl.flags.load() & kModuleTraceFlag) == 0) return;
  TraceMessage(logger, kModuleTraceMessageFlags, &row.traceMessageGuid, messageNumber, static_cast<void*>(nullptr),
               static_cast<size_t>(0));
}

void TraceText(UCHAR level, USHORT number, const WCHAR* format, va_list arguments) noexcept {
  const TRACEHANDLE logger = traceControl.logger.load();
  if (logger == 0 || traceControl.level.load() < level || format == nullptr) return;
  va_list measuring;
  va_copy(measuring, arguments);
  const int length = _vscwprintf(format, measuring);
  va_end(measuring);
  if (length < 0) return;
  try {
    std::vector<WCHAR> text(static_cast<size_t>(length) + 1);
    if (vswprintf_s(text.data(), text.size(), format, arguments) < 0) return;
    TraceMessage(logger, kModuleTraceMessageFlags, messageGuid.load(), number, static_cast<const void*>(text.data()),
                 text.size() * sizeof(WCHAR), static_cast<void*>(nullptr), static_cast<size_t>(0));
  } catch (const std::bad_alloc&) {
    // The message is lost; the filter's own result still tells.
  }
}

}  // namespace

void TraceError(const WCHAR* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  TraceText(TRACE_LEVEL_ERROR, kTraceMessageError, format, arguments);
  va_end(arguments);
}

void TraceWarning(USHORT number, const WCHAR* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  TraceText(TRACE_LEVEL_WARNING, number, format, arguments);
  va_end(arguments);
}

BOOL FilterModuleMain(const FilterModuleRow& row, HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    traceControl.Clear();
    messageGuid.store(&row.traceMessageGuid);
    // A provider enabled beforehand gets its enable request inside this call.
    TRACE_GUID_REGISTRATION registration = {&row.traceControlGuid, nullptr};
    TRACEHANDLE handle = 0;
    if (RegisterTraceGuidsW(TraceControlCallback, &traceControl, &row.traceControlGuid, 1, &registration, nullptr,
                            nullptr, &handle) == ERROR_SUCCESS) {
      traceControl.registration.store(handle);
    }
    LogModuleMessage(row, kTraceMessageLoaded);
    moduleInstance.store(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    LogModuleMessage(row, kTraceMessageUnloaded);
    const TRACEHANDLE handle = traceControl.registration.load();
    if (handle != 0) UnregisterTraceGuids(handle);
    traceControl.Clear();
  }
  return TRUE;
}

HRESULT CreateFilterObject(const FilterModuleRow& row, REFCLSID rclsid, REFIID riid, LPVOID* ppv) noexcept {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualCLSID(rclsid, row.clsid)) return CLASS_E_CLASSNOTAVAILABLE;

  // A constructor that throws has its half-built object freed by the
  // new-expression; nothing is handed out.
  IPrintPipelineFilter* filter = nullptr;
  const HRESULT created = HResultFromBody([&]() -> HRESULT {
    filter = row.newFilter();
    return filter != nullptr ? S_OK : E_OUTOFMEMORY;
  });
  if (FAILED(created)) return created;

  const HRESULT hr = filter->QueryInterface(riid, ppv);
  // The creation reference: when the query failed this destroys the object.
  filter->Release();
  return hr;
}

HRESULT FilterModuleCanUnloadNow() { return CPipelineFilterBase::LiveObjectCount() > 0 ? S_FALSE : S_OK; }

HMODULE FilterModuleInstance() { return moduleInstance.load(); }
