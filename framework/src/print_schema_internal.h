// Helpers of the print-schema document: an owning BSTR, string joins and
// query texts.
#pragma once

#include <string>

#include <atlcomcli.h>
#include <windows.h>

#include "fw/exception.h"
#include "fw/xpath_query.h"

// An owned BSTR, freed on destruction. Construction from text throws
// CXDException(E_OUTOFMEMORY) when the copy cannot be allocated.
class CBstr {
 public:
  CBstr() noexcept = default;
  explicit CBstr(const std::u16string& text) : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {
    if (text_ == nullptr) throw CXDException(E_OUTOFMEMORY);
  }
  CBstr(const CBstr&) = delete;
  CBstr& operator=(const CBstr&) = delete;
  ~CBstr() { SysFreeString(text_); }

  BSTR* Out() noexcept {
    SysFreeString(text_);
    text_ = nullptr;
    return &text_;
  }
  BSTR Get() const noexcept { return text_; }
  // The held string for an in-and-out parameter.
  BSTR* InOut() noexcept { return &text_; }
  void Attach(BSTR text) noexcept {
    SysFreeString(text_);
    text_ = text;
  }
  BSTR Detach() noexcept {
    BSTR text = text_;
    text_ = nullptr;
    return text;
  }
  std::u16string Str() const { return text_ != nullptr ? std::u16string(text_, SysStringLen(text_)) : std::u16string(); }
  bool IsEmpty() const noexcept { return SysStringLen(text_) == 0; }

 private:
  BSTR text_ = nullptr;
};

inline std::u16string WideText(const WCHAR* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }
inline bool IsEmptyText(const WCHAR* text) { return text == nullptr || text[0] == u'\0'; }

// The text of a built query; throws the query's failure.
inline std::u16string QueryText(const CXPathQuery& query) {
  CBstr text;
  ThrowIfFailed(query.CopyTo(text.Out()));
  return text.Str();
}
