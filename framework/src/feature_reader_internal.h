// Helpers shared by the print-ticket feature readers: the query texts they
// run, name tables, and appending nodes to a ticket. Helpers that allocate
// throw CXDException; the readers run them inside HResultFromBody.
#pragma once

#include <atlcomcli.h>
#include <msxml6.h>
#include <windows.h>

#include <initializer_list>
#include <string>

#include "fw/exception.h"
#include "fw/print_schema.h"
#include "fw/xpath_query.h"
#include "print_schema_internal.h"

namespace feature_reader {

inline bool IsAbsent(HRESULT hr) { return hr == HRESULT_ERROR_NOT_FOUND; }

// The text of a query built by the steps a callable appends.
template <class Steps>
std::u16string BuildQuery(CPrintSchemaDocument& document, Steps&& steps) {
  CXPathQuery query(document.GetFrameworkPrefix());
  ThrowIfFailed(steps(query));
  CBstr text;
  ThrowIfFailed(query.CopyTo(text.Out()));
  return text.Str();
}

// The first Property of that name anywhere in the document.
inline std::u16string PropertyQuery(CPrintSchemaDocument& document, const WCHAR* namePrefix, const WCHAR* name) {
  return BuildQuery(document, [&](CXPathQuery& query) { return query.AddProperty(namePrefix, name); });
}

inline std::u16string PrivatePropertyQuery(CPrintSchemaDocument& document, const WCHAR* name) {
  return PropertyQuery(document, document.GetPrivatePrefix(), name);
}

// The index of the first entry equal to text (exact, case-sensitive), or -1.
inline int IndexOfName(const BSTR text, std::initializer_list<const WCHAR*> names) {
  const std::u16string value = text != nullptr ? std::u16string(text, SysStringLen(text)) : std::u16string();
  int index = 0;
  for (const WCHAR* name : names) {
    if (value == name) return index;
    ++index;
  }
  return -1;
}

// Appends child to parent; the reference the DOM hands back is released.
inline HRESULT AppendChild(IXMLDOMNode* parent, IXMLDOMNode* child) {
  if (parent == nullptr || child == nullptr) return E_POINTER;
  CComPtr<IXMLDOMNode> appended;
  return parent->appendChild(child, &appended);
}

}  // namespace feature_reader
