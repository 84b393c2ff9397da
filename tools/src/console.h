// What xpsfilter says: its exit statuses, the one stderr that progress,
// warnings and errors share, and the text conversions at the command line.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>

namespace xpsfilter {

// Exit statuses.
enum Exit {
  kOk = 0,
  kUsage = 2,
  kInput = 3,    // input missing, unreadable, not an XPS package, broken package
  kFilter = 4,   // a filter failed
  kOutput = 5,   // the output could not be written
  kProfile = 6,  // the printer profile or the ticket could not be loaded
  kCancelled = 7,  // the spooler deleted the job while the rip filter converted it
};

// Every line on stderr goes through here, so that a warning logged by a
// filter's thread does not run into the progress line.
class Console {
 public:
  // Replaces the progress line.
  void Progress(const std::string& text);
  // "xpsfilter: TEXT" on a line of its own; control characters in the text
  // become spaces, so it stays one line.
  void Line(std::string text);
  // Ends the progress line, if one is showing.
  void EndProgress();

 private:
  std::mutex lock_;
  bool open_ = false;
};
extern Console gConsole;

// Prints the message as a line of its own and returns the status.
int Error(int status, const std::string& message);

// "0x80070057".
std::string HrText(HRESULT hr);

// UTF-8 from the command line to UTF-16; malformed UTF-8 becomes U+FFFD.
std::u16string Wide(const std::string& text);
// UTF-16 to UTF-8.
std::string Narrow(const std::u16string& text);

}  // namespace xpsfilter
