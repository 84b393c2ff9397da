// Tickets for the layout tests, written by hand with the framework prefix
// "p:", the keywords prefix "psk:" and the private prefix "prv:", and a
// compact description of DOM nodes to compare them with.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <atlcomcli.h>
#include <msxml6.h>
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

namespace layout_test {

inline constexpr char16_t kPrivateUri[] = u"http://example.com/layout/private-keywords";

class ComApartment {
 public:
  ComApartment() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  HRESULT hr_;
};

inline std::u16string Ticket(const std::u16string& body) {
  return u"<p:PrintTicket version=\"1\" "
         u"xmlns:p=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
         u"xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
         u"xmlns:prv=\"" +
         std::u16string(kPrivateUri) +
         u"\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         u"xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">" +
         body + u"</p:PrintTicket>";
}

inline CComPtr<IXMLDOMDocument2> LoadDom(const std::u16string& text) {
  CComPtr<IXMLDOMDocument2> dom;
  EXPECT_EQ(S_OK, CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                                   reinterpret_cast<void**>(&dom)));
  if (dom == nullptr) return dom;
  BSTR xml = SysAllocString(text.c_str());
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ(S_OK, dom->loadXML(xml, &ok));
  EXPECT_EQ(VARIANT_TRUE, ok);
  SysFreeString(xml);
  return dom;
}

inline std::u16string TakeBstr(BSTR text) {
  std::u16string result = text != nullptr ? std::u16string(text, SysStringLen(text)) : std::u16string();
  SysFreeString(text);
  return result;
}

inline std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// name[attr=value,...](children) for elements, "text" for text; namespace
// declarations are left out.
inline std::u16string Describe(IXMLDOMNode* node) {
  if (node == nullptr) return u"(null)";
  DOMNodeType type = NODE_INVALID;
  node->get_nodeType(&type);
  if (type == NODE_TEXT) {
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
      const std::u16string qualified = TakeBstr(attributeName);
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
      if (childType != NODE_ELEMENT && childType != NODE_TEXT) continue;
      if (!childText.empty()) childText += u" ";
      childText += Describe(child);
    }
  }
  if (!childText.empty()) out += u"(" + childText + u")";
  return out;
}

// The children of the ticket's root, described one after the other.
inline std::string DescribeTicket(IXMLDOMDocument2* dom) {
  CComPtr<IXMLDOMElement> root;
  if (dom == nullptr || FAILED(dom->get_documentElement(&root)) || root == nullptr) return "(no root)";
  std::string out;
  CComPtr<IXMLDOMNodeList> children;
  root->get_childNodes(&children);
  LONG count = 0;
  if (children != nullptr) children->get_length(&count);
  for (LONG i = 0; i < count; ++i) {
    CComPtr<IXMLDOMNode> child;
    children->get_item(i, &child);
    DOMNodeType type = NODE_INVALID;
    child->get_nodeType(&type);
    if (type != NODE_ELEMENT) continue;
    if (!out.empty()) out += "\n";
    out += Narrow(Describe(child));
  }
  return out;
}

inline std::string Serialize(IXMLDOMDocument2* dom) {
  BSTR xml = nullptr;
  if (dom == nullptr || FAILED(dom->get_xml(&xml))) return "(none)";
  return Narrow(TakeBstr(xml));
}

}  // namespace layout_test
