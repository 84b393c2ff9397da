// CXPathQuery: the text of one XPath query over a print ticket or print
// capabilities document, built step by step from fixed templates with the
// document's own framework prefix. Successive steps are joined by the
// descendant axis, so each step searches anywhere below what the steps before
// it selected.
#pragma once

#include <windows.h>

class CXPathQuery {
 public:
  // frameworkPrefix: the document's framework prefix with its colon ("psf:").
  // Throws CXDException(E_OUTOFMEMORY) when it cannot be copied.
  explicit CXPathQuery(const WCHAR* frameworkPrefix);
  // Copies prefix and text; throws CXDException(E_OUTOFMEMORY).
  CXPathQuery(const CXPathQuery& other);
  CXPathQuery& operator=(const CXPathQuery&) = delete;
  virtual ~CXPathQuery();

  // Frees the string in *query and hands out a copy of the text (an empty
  // string for an empty query). E_POINTER for a NULL out pointer.
  HRESULT CopyTo(BSTR* query) const;

  // Append a step for an element of that kind whose "name" attribute equals
  // namePrefix followed by name (a NULL or empty prefix is left out). With an
  // empty framework prefix nothing is appended and the answer is E_FAIL.
  HRESULT AddFeature(const WCHAR* namePrefix, const WCHAR* name);
  HRESULT AddProperty(const WCHAR* namePrefix, const WCHAR* name);
  HRESULT AddScoredProperty(const WCHAR* namePrefix, const WCHAR* name);
  HRESULT AddParameterInit(const WCHAR* namePrefix, const WCHAR* name);
  // Turns the query into the union that finds the selected option of the
  // Feature it selects: its Option children, and the Value of its
  // ScoredProperty namePrefix + "OptionName".
  HRESULT AddSelectedOption(const WCHAR* namePrefix);

  // Empties the text, keeping the prefix, to start a query anew.
  void Clear();

 private:
  HRESULT AddStep(const WCHAR* kind, const WCHAR* namePrefix, const WCHAR* name);

  BSTR query_ = nullptr;
  BSTR frameworkPrefix_ = nullptr;
};
