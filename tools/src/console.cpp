/*
 * Gives xpsfilter one mutex-guarded writer for stderr that remembers whether an unfinished
 * progress line is showing. Progress overwrites that line, and Line first ends it before writing a
 * whole line; the file also converts text between command-line UTF-8 and UTF-16.
 */
#include "console.h"

#include <winbase.h>

#include <cstdio>

namespace xpsfilter {

Console gConsole;

void Console::Progress(const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  // The leading carriage return lets the next Progress overwrite this text; no newline is written,
  // so open_ records that the line is still unfinished.
  std::fprintf(stderr, "\rxpsfilter: %s", text.c_str());
  std::fflush(stderr);
  open_ = true;
}

void Console::Line(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  std::lock_guard<std::mutex> guard(lock_);
  // When a progress line is open, a newline is written first so that the progress text keeps its
  // own line.
  std::fprintf(stderr, "%sxpsfilter: %s\n", open_ ? "\n" : "", text.c_str());
  open_ = false;
}

void Console::EndProgress() {
  std::lock_guard<std::mutex> guard(lock_);
  if (open_) std::fputc('\n', stderr);
  open_ = false;
}

int Error(int status, const std::string& message) {
  gConsole.Line(message);
  return status;
}

std::string HrText(HRESULT hr) {
  char text[16];
  // 16 bytes hold "0x", eight hex digits and the terminating null.
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// An argument is far shorter than an int can count.
std::u16string Wide(const std::string& text) {
  if (text.empty()) return {};
  // UTF-16 never needs more code units than UTF-8 has bytes.
  std::u16string out(text.size(), u'\0');
  const int made = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                       static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(made));
  return out;
}

std::string Narrow(const std::u16string& text) {
  if (text.empty()) return {};
  // One UTF-16 unit never needs more than 3 UTF-8 bytes, and a surrogate pair (2 units) needs 4,
  // so three times the length is always enough room; a failed conversion gives an empty string.
  std::string out(text.size() * 3, '\0');
  const int made = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                       static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(static_cast<size_t>(made > 0 ? made : 0));
  return out;
}

}  // namespace xpsfilter
