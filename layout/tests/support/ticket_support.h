// Tickets for the layout tests, written by hand with the framework prefix
// "p:", the keywords prefix "psk:" and the private prefix "prv:"; the DOM
// loading and the compact node description are the print-schema fixture's.
#pragma once

#include <string>

#include <testsupport/print_schema_fixture.h>

namespace layout_test {

using testsupport::ComApartment;
using testsupport::Describe;
using testsupport::LoadDom;
using testsupport::Narrow;
using testsupport::TakeBstr;

inline constexpr char16_t kPrivateUri[] = u"http://example.com/layout/private-keywords";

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
