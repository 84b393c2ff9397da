// Internal: the buffer behind a part's write stream.
#pragma once

#include <pipeline/parts.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace pipeline {

// Collects written bytes in memory, in pieces of up to kPiece, moving them
// to an unnamed temporary file once they pass kSpillThreshold, and turns
// them into content.
class ContentBuffer {
 public:
  static constexpr size_t kSpillThreshold = 16u << 20;
  static constexpr size_t kPiece = 256u << 10;

  ContentBuffer() = default;
  ~ContentBuffer();
  ContentBuffer(const ContentBuffer&) = delete;
  ContentBuffer& operator=(const ContentBuffer&) = delete;

  // After a failed write every later Write and Finish fail the same way, so
  // a part never gets content with bytes missing from the middle.
  HRESULT Write(const void* data, ULONG size);
  // Hands the bytes over as content and leaves the buffer empty.
  HRESULT Finish(ContentPtr* content);

 private:
  HRESULT Append(const void* data, ULONG size);

  HRESULT failure_ = S_OK;
  std::vector<std::string> pieces_;
  std::FILE* file_ = nullptr;
  ULONGLONG size_ = 0;
};

}  // namespace pipeline
