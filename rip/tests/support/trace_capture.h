// Captures the readable messages the rip filter logs (TraceError,
// TraceWarning): while a TraceCapture lives, the filter's trace provider is
// registered and enabled at warning level, and Texts() takes what was logged.
#pragma once

#include <evntrace.h>
#include <fw/module.h>
#include <standin/trace.h>

#include <string>
#include <vector>

class TraceCapture {
 public:
  TraceCapture() {
    StandinTraceReset();
    FilterModuleMain(kRow, nullptr, DLL_PROCESS_ATTACH, nullptr);
    StandinTraceEnable(kRow.traceControlGuid, TRACE_LEVEL_WARNING, 0);
  }
  ~TraceCapture() {
    FilterModuleMain(kRow, nullptr, DLL_PROCESS_DETACH, nullptr);
    StandinTraceReset();
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // "<number> <text>" for each message logged since the last call.
  std::vector<std::u16string> Texts() {
    std::vector<std::u16string> texts;
    for (const StandinTraceMessage& message : StandinTraceTakeMessages()) {
      const std::string number = std::to_string(message.number);
      texts.push_back(std::u16string(number.begin(), number.end()) + u" " + message.text);
    }
    return texts;
  }

 private:
  // The provider of pagerip (its control and message GUIDs).
  static constexpr FilterModuleRow kRow = {
      {},
      {0x1E2B7D4C, 0x5A3F, 0x4C81, {0x9D, 0x62, 0x3B, 0x0E, 0x7A, 0x41, 0xC5, 0x96}},
      {0x6F0C2A93, 0xB84E, 0x47D5, {0xA1, 0x37, 0x5C, 0xE9, 0x02, 0x8B, 0x64, 0xF1}},
      nullptr,
  };
};
