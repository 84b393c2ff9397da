// Test helpers for print-schema code: a COM apartment, DOM documents loaded
// from text, and a compact description of a DOM subtree that ignores
// namespace declarations, so expected shapes can be written by hand.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <atlcomcli.h>
#include <msxml6.h>
#include <windows.h>

#include "com_apartment.h"

namespace testsupport {

// The three namespace URIs that StandardDeclarations binds to the psf, psk and ns0000 prefixes, so
// that tests can also look up elements by namespace rather than by prefix.
inline constexpr char16_t kFrameworkUri[] =
    u"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework";
inline constexpr char16_t kKeywordsUri[] = u"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords";
inline constexpr char16_t kPrivateUri[] = u"http://example.com/printing/private-keywords";

// The usual root declarations of a ticket: psf, psk, private ns0000, xsi, xsd.
inline std::u16string StandardDeclarations() {
  // One space-separated run of attributes, so that Ticket can place it straight after version="1";
  // Describe drops every xmlns attribute, so none of these show in a description.
  return std::u16string(u"xmlns:psf=\"") + kFrameworkUri + u"\" xmlns:psk=\"" + kKeywordsUri + u"\" xmlns:ns0000=\"" +
         kPrivateUri +
         u"\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         u"xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";
}

// A ticket with the usual prefixes around body.
inline std::u16string Ticket(const std::u16string& body) {
  return u"<psf:PrintTicket version=\"1\" " + StandardDeclarations() + u">" + body + u"</psf:PrintTicket>";
}

// A failed CoCreateInstance is recorded as a non-fatal test failure and leaves the returned
// pointer null, which LoadDom checks before using it.
inline CComPtr<IXMLDOMDocument2> NewDom() {
  CComPtr<IXMLDOMDocument2> dom;
  EXPECT_EQ(S_OK, CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                                   reinterpret_cast<void**>(&dom)));
  return dom;
}

// Parses text into a new document; a parse error is recorded as a test failure, but the possibly
// empty document is still returned so the test can go on.
inline CComPtr<IXMLDOMDocument2> LoadDom(const std::u16string& text) {
  CComPtr<IXMLDOMDocument2> dom = NewDom();
  if (dom == nullptr) return dom;
  BSTR xml = SysAllocString(text.c_str());
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ(S_OK, dom->loadXML(xml, &ok));
  EXPECT_EQ(VARIANT_TRUE, ok);
  SysFreeString(xml);
  return dom;
}

// Takes ownership of text and frees it. A null BSTR gives an empty string, and the length comes
// from SysStringLen, so embedded nulls are kept.
inline std::u16string TakeBstr(BSTR text) {
  std::u16string result = text != nullptr ? std::u16string(text, SysStringLen(text)) : std::u16string();
  SysFreeString(text);
  return result;
}

// name[attr=value,...](children) for elements, "text" for text; namespace
// declarations are left out, attributes keep their DOM order.
inline std::u16string Describe(IXMLDOMNode* node) {
  // A null node describes as "(null)", so an absent result can be compared as text like any other.
  if (node == nullptr) return u"(null)";
  DOMNodeType type = NODE_INVALID;
  node->get_nodeType(&type);
  // Text and CDATA nodes both come out quoted, so <a>x</a> is described as a("x").
  if (type == NODE_TEXT || type == NODE_CDATA_SECTION) {
    BSTR text = nullptr;
    node->get_text(&text);
    return u"\"" + TakeBstr(text) + u"\"";
  }
  BSTR name = nullptr;
  node->get_nodeName(&name);
  std::u16string out = TakeBstr(name);
  CComPtr<IXMLDOMNamedNodeMap> attributes;
  std::u16string attributeText;
  if (SUCCEEDED(node->get_attributes(&attributes)) && attributes != nullptr) {
    LONG count = 0;
    attributes->get_length(&count);
    for (LONG i = 0; i < count; ++i) {
      CComPtr<IXMLDOMNode> attribute;
      attributes->get_item(i, &attribute);
      BSTR attributeName = nullptr;
      attribute->get_nodeName(&attributeName);
      std::u16string qualified = TakeBstr(attributeName);
      // rfind(prefix, 0) == 0 is a starts-with test, so both a default and a prefixed declaration
      // are skipped: <psf:Option name="psk:A" xmlns:x="..."> gives psf:Option[name=psk:A].
      if (qualified == u"xmlns" || qualified.rfind(u"xmlns:", 0) == 0) continue;
      BSTR value = nullptr;
      attribute->get_text(&value);
      if (!attributeText.empty()) attributeText += u",";
      attributeText += qualified + u"=" + TakeBstr(value);
    }
  }
  if (!attributeText.empty()) out += u"[" + attributeText + u"]";
  CComPtr<IXMLDOMNodeList> children;
  std::u16string childText;
  if (SUCCEEDED(node->get_childNodes(&children)) && children != nullptr) {
    LONG count = 0;
    children->get_length(&count);
    for (LONG i = 0; i < count; ++i) {
      CComPtr<IXMLDOMNode> child;
      children->get_item(i, &child);
      DOMNodeType childType = NODE_INVALID;
      child->get_nodeType(&childType);
      // Comments, processing instructions and other node kinds are left out; only elements and
      // text appear among the children.
      if (childType != NODE_ELEMENT && childType != NODE_TEXT && childType != NODE_CDATA_SECTION) continue;
      if (!childText.empty()) childText += u" ";
      // Recursive, with siblings separated by one space:
      // <psf:Option><psf:ScoredProperty/>hi</psf:Option> gives psf:Option(psf:ScoredProperty
      // "hi").
      childText += Describe(child);
    }
  }
  if (!childText.empty()) out += u"(" + childText + u")";
  return out;
}

// Descriptions of every node of a list, separated by " | ".
inline std::u16string DescribeAll(IXMLDOMNodeList* nodes) {
  // A null list gives "(null)", while an empty list gives an empty string.
  if (nodes == nullptr) return u"(null)";
  std::u16string out;
  LONG count = 0;
  nodes->get_length(&count);
  for (LONG i = 0; i < count; ++i) {
    CComPtr<IXMLDOMNode> node;
    nodes->get_item(i, &node);
    if (!out.empty()) out += u" | ";
    out += Describe(node);
  }
  return out;
}

inline std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace testsupport
