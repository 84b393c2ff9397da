// CXPathQuery: query texts built from the templates
//   "//%sFeature[@name = \"%s\"]" (and Property, ScoredProperty,
//   ParameterInit), and the selected-option union
//   Q/%sOption | Q/%sScoredProperty[@name = "%sOptionName"]/%sValue.
#include "fw/xpath_query.h"

#include <string>

#include "fw/exception.h"

namespace {

std::u16string Text(const WCHAR* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

// A BSTR copy of the text; NULL when it cannot be allocated.
BSTR Allocate(const std::u16string& text) {
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

}  // namespace

CXPathQuery::CXPathQuery(const WCHAR* frameworkPrefix) {
  frameworkPrefix_ = Allocate(Text(frameworkPrefix));
  query_ = Allocate(std::u16string());
  if (frameworkPrefix_ == nullptr || query_ == nullptr) {
    SysFreeString(frameworkPrefix_);
    SysFreeString(query_);
    throw CXDException(E_OUTOFMEMORY);
  }
}

CXPathQuery::CXPathQuery(const CXPathQuery& other) {
  frameworkPrefix_ = SysAllocStringLen(other.frameworkPrefix_, SysStringLen(other.frameworkPrefix_));
  query_ = SysAllocStringLen(other.query_, SysStringLen(other.query_));
  if (frameworkPrefix_ == nullptr || query_ == nullptr) {
    SysFreeString(frameworkPrefix_);
    SysFreeString(query_);
    throw CXDException(E_OUTOFMEMORY);
  }
}

CXPathQuery::~CXPathQuery() {
  SysFreeString(query_);
  SysFreeString(frameworkPrefix_);
}

HRESULT CXPathQuery::CopyTo(BSTR* query) const {
  if (query == nullptr) return E_POINTER;
  SysFreeString(*query);
  *query = SysAllocStringLen(query_, SysStringLen(query_));
  return *query != nullptr ? S_OK : E_OUTOFMEMORY;
}

void CXPathQuery::Clear() {
  if (SysStringLen(query_) == 0) return;
  if (BSTR empty = SysAllocString(u"")) {
    SysFreeString(query_);
    query_ = empty;
  } else {
    query_[0] = u'\0';  // keeps a valid, shorter text when no new block can be had
  }
}

HRESULT CXPathQuery::AddStep(const WCHAR* kind, const WCHAR* namePrefix, const WCHAR* name) {
  return HResultFromBody([&]() -> HRESULT {
    if (SysStringLen(frameworkPrefix_) == 0) return E_FAIL;
    std::u16string text(query_, wcslen(query_));
    text += u"//";
    text += frameworkPrefix_;
    text += kind;
    text += u"[@name = \"";
    text += Text(namePrefix);
    text += Text(name);
    text += u"\"]";
    BSTR made = Allocate(text);
    if (made == nullptr) return E_OUTOFMEMORY;
    SysFreeString(query_);
    query_ = made;
    return S_OK;
  });
}

HRESULT CXPathQuery::AddFeature(const WCHAR* namePrefix, const WCHAR* name) {
  return AddStep(u"Feature", namePrefix, name);
}

HRESULT CXPathQuery::AddProperty(const WCHAR* namePrefix, const WCHAR* name) {
  return AddStep(u"Property", namePrefix, name);
}

HRESULT CXPathQuery::AddScoredProperty(const WCHAR* namePrefix, const WCHAR* name) {
  return AddStep(u"ScoredProperty", namePrefix, name);
}

HRESULT CXPathQuery::AddParameterInit(const WCHAR* namePrefix, const WCHAR* name) {
  return AddStep(u"ParameterInit", namePrefix, name);
}

HRESULT CXPathQuery::AddSelectedOption(const WCHAR* namePrefix) {
  return HResultFromBody([&]() -> HRESULT {
    if (SysStringLen(frameworkPrefix_) == 0) return E_FAIL;
    const std::u16string q(query_, wcslen(query_));
    const std::u16string prefix(frameworkPrefix_, wcslen(frameworkPrefix_));
    const std::u16string text = q + u"/" + prefix + u"Option | " + q + u"/" + prefix + u"ScoredProperty[@name = \"" +
                                Text(namePrefix) + u"OptionName\"]/" + prefix + u"Value";
    BSTR made = Allocate(text);
    if (made == nullptr) return E_OUTOFMEMORY;
    SysFreeString(query_);
    query_ = made;
    return S_OK;
  });
}
