// Small helpers of the layout filter's ticket writers.
#pragma once

#include <windows.h>

#include <atlcomcli.h>
#include <msxml6.h>

#include "fw/print_schema.h"

// Appends child to parent; the reference the DOM hands back is released.
inline HRESULT AppendChild(IXMLDOMNode* parent, IXMLDOMNode* child) {
  if (parent == nullptr || child == nullptr) return E_POINTER;
  CComPtr<IXMLDOMNode> appended;
  return parent->appendChild(child, &appended);
}

// The ticket's root element: S_OK, or S_FALSE / a failure with *root NULL.
inline HRESULT GetTicketRoot(CPrintSchemaDocument& ticket, CComPtr<IXMLDOMNode>& root) {
  root.Release();
  HRESULT hr = ticket.GetRootElement(&root);
  if (hr == S_OK && root == nullptr) hr = S_FALSE;
  return hr;
}

inline const WCHAR* OffOn(int value) { return value != 0 ? u"On" : u"Off"; }
inline bool InRange(int value, int low, int high) { return value >= low && value <= high; }
