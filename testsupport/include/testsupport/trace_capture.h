// Captures the readable messages a filter's code logs (TraceError,
// TraceWarning): while a TraceCapture lives, a trace provider is registered
// as a filter library registers its own and is enabled at warning level.
// Take, Numbers and Texts each hand out what was logged since the last of
// them.
#pragma once

#include <evntrace.h>
#include <fw/module.h>
#include <standin/trace.h>

#include <string>
#include <vector>

namespace testsupport {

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

  // The messages themselves.
  std::vector<StandinTraceMessage> Take() {
    std::vector<StandinTraceMessage> messages = StandinTraceTakeMessages();
    for (const StandinTraceMessage& message : messages) taken_.push_back(Line(message));
    return messages;
  }
  // Their numbers, in order.
  std::vector<int> Numbers() {
    std::vector<int> numbers;
    for (const StandinTraceMessage& message : Take()) numbers.push_back(message.number);
    return numbers;
  }
  // "<number> <text>" for each.
  std::vector<std::u16string> Texts() {
    std::vector<std::u16string> texts;
    for (const StandinTraceMessage& message : Take()) {
      const std::string number = std::to_string(message.number);
      texts.push_back(std::u16string(number.begin(), number.end()) + u" " + message.text);
    }
    return texts;
  }
  // Every message taken so far, "<number> <text>" one a line (characters
  // beyond ASCII as '?'), for failure messages.
  std::string Taken() const {
    std::string all;
    for (const std::string& line : taken_) all += line + "\n";
    return all;
  }

 private:
  static std::string Line(const StandinTraceMessage& message) {
    std::string line = std::to_string(message.number) + " ";
    for (char16_t c : message.text) line += c < 0x80 ? static_cast<char>(c) : '?';
    return line;
  }

  // A filter class and trace provider of the tests' own.
  static constexpr FilterModuleRow kRow = {
      {0x6D1F0A10, 0x0C3B, 0x4E2A, {0x9A, 0x21, 0x51, 0x7C, 0x33, 0x0E, 0x70, 0x01}},
      {0x6D1F0A11, 0x0C3B, 0x4E2A, {0x9A, 0x21, 0x51, 0x7C, 0x33, 0x0E, 0x70, 0x01}},
      {0x6D1F0A12, 0x0C3B, 0x4E2A, {0x9A, 0x21, 0x51, 0x7C, 0x33, 0x0E, 0x70, 0x01}},
      nullptr,
  };
  std::vector<std::string> taken_;
};

}  // namespace testsupport
