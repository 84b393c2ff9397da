// The DOM stand-in: a document loaded from bytes (as a stream, or as text
// through loadXML), an XPath selection from the input's first line with the
// print-schema prefixes declared, and a walk over every node reached, asking
// each for everything it can tell. For a document read from bytes, the
// selection must be the one libxml2's own XPath evaluator makes on the same
// bytes (the stand-in walks plain path queries itself).
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <atlcomcli.h>
#include <msxml6.h>
#include <oleauto.h>

#include <pipeline/parts.h>
#include <fw/stream_adapters.h>

#include <algorithm>
#include <optional>

#include "fuzz_support.h"

namespace {

struct Bstr {
  BSTR text = nullptr;
  Bstr() = default;
  explicit Bstr(const std::u16string& value) : text(SysAllocStringLen(value.data(), static_cast<UINT>(value.size()))) {}
  ~Bstr() { SysFreeString(text); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
};

void AskNode(IXMLDOMNode* node) {
  Bstr name, text, uri, prefix, base;
  node->get_nodeName(&name.text);
  node->get_namespaceURI(&uri.text);
  node->get_prefix(&prefix.text);
  node->get_baseName(&base.text);
  DOMNodeType type = NODE_INVALID;
  node->get_nodeType(&type);
  VARIANT value;
  VariantInit(&value);
  node->get_nodeValue(&value);
  VariantClear(&value);
  if (type != NODE_DOCUMENT) node->get_text(&text.text);
}

void Walk(IXMLDOMNode* node, int depth, long* budget) {
  if (node == nullptr || --*budget < 0) return;
  AskNode(node);
  CComPtr<IXMLDOMNamedNodeMap> attributes;
  if (SUCCEEDED(node->get_attributes(&attributes)) && attributes != nullptr) {
    LONG count = 0;
    attributes->get_length(&count);
    for (LONG i = 0; i < count; ++i) {
      CComPtr<IXMLDOMNode> attribute;
      if (SUCCEEDED(attributes->get_item(i, &attribute)) && attribute != nullptr) AskNode(attribute);
    }
    CComPtr<IXMLDOMNode> missing;
    Bstr name(u"name");
    attributes->getNamedItem(name.text, &missing);
  }
  CComPtr<IXMLDOMNode> child;
  node->get_firstChild(&child);
  while (child != nullptr) {
    Walk(child, depth + 1, budget);
    CComPtr<IXMLDOMNode> parent;
    child->get_parentNode(&parent);
    if (parent == nullptr) fuzz::Fail("a child node has no parent");
    CComPtr<IXMLDOMNode> next;
    child->get_nextSibling(&next);
    child = next;
  }
}

constexpr const char* kSelectionNamespaces[][2] = {
    {"psf", "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework"},
    {"psk", "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords"},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance"},
    {"xsd", "http://www.w3.org/2001/XMLSchema"},
};

// An element's qualified name; other nodes are only marked.
std::string NodeName(xmlNodePtr node) {
  if (node->type != XML_ELEMENT_NODE) return "#other";
  std::string name;
  if (node->ns != nullptr && node->ns->prefix != nullptr) {
    name = reinterpret_cast<const char*>(node->ns->prefix) + std::string(":");
  }
  return name + (node->name != nullptr ? reinterpret_cast<const char*>(node->name) : "");
}

// The elements libxml2 selects on the same bytes, by qualified name; nullopt
// when the expression fails or gives no node set.
std::optional<std::vector<std::string>> Libxml2Selection(std::string_view document, const std::string& query) {
  xmlDocPtr doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) fuzz::Fail("libxml2 refuses a document the DOM loaded");
  std::optional<std::vector<std::string>> names;
  xmlXPathContextPtr context = xmlXPathNewContext(doc);
  if (context == nullptr) fuzz::Fail("no XPath context");
  context->opLimit = 100000000;
  for (const auto& [prefix, uri] : kSelectionNamespaces) {
    xmlXPathRegisterNs(context, reinterpret_cast<const xmlChar*>(prefix), reinterpret_cast<const xmlChar*>(uri));
  }
  context->node = xmlDocGetRootElement(doc);
  xmlXPathObjectPtr result = xmlXPathEval(reinterpret_cast<const xmlChar*>(query.c_str()), context);
  if (result != nullptr && result->type == XPATH_NODESET) {
    names.emplace();
    for (int i = 0; result->nodesetval != nullptr && i < result->nodesetval->nodeNr; ++i) {
      xmlNodePtr node = result->nodesetval->nodeTab[i];
      if (node->type != XML_NAMESPACE_DECL) names->push_back(NodeName(node));
    }
  }
  xmlXPathFreeObject(result);
  xmlXPathFreeContext(context);
  xmlFreeDoc(doc);
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  fuzz::InputReader input(data, size);
  const uint8_t mode = input.Byte();
  const std::u16string query = fuzz::Widen(input.Line());
  const std::string_view document = input.Rest();

  CComPtr<IXMLDOMDocument2> dom;
  if (FAILED(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                              reinterpret_cast<void**>(&dom)))) {
    fuzz::Fail("no DOM document");
  }
  VARIANT_BOOL loaded = VARIANT_FALSE;
  if (mode & 1) {
    Bstr text(fuzz::Widen(document));
    dom->loadXML(text.text, &loaded);
  } else {
    CComPtr<IPrintReadStreamFactory> factory =
        pipeline::CreateReadStreamFactory(pipeline::MemoryContent(std::string(document)));
    CComPtr<IPrintReadStream> stream;
    factory->GetStream(&stream);
    CComPtr<ISequentialStream> sequential;
    if (FAILED(CSequentialReadStream::Create(stream, &sequential))) fuzz::Fail("no stream adapter");
    VARIANT source;
    source.vt = VT_UNKNOWN;
    source.punkVal = sequential;
    dom->load(source, &loaded);
  }
  if (loaded != VARIANT_TRUE) return 0;

  Bstr language(u"SelectionLanguage"), namespaces(u"SelectionNamespaces");
  VARIANT value;
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(u"XPath");
  dom->setProperty(language.text, value);
  VariantClear(&value);
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(
      u"xmlns:psf='http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework' "
      u"xmlns:psk='http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords' "
      u"xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' xmlns:xsd='http://www.w3.org/2001/XMLSchema'");
  dom->setProperty(namespaces.text, value);
  VariantClear(&value);

  long budget = 20000;
  Bstr path(query);
  CComPtr<IXMLDOMNodeList> nodes;
  if (SUCCEEDED(dom->selectNodes(path.text, &nodes)) && nodes != nullptr) {
    LONG count = 0;
    nodes->get_length(&count);
    for (LONG i = 0; i < count && i < 64; ++i) {
      CComPtr<IXMLDOMNode> node;
      if (SUCCEEDED(nodes->get_item(i, &node)) && node != nullptr) Walk(node, 0, &budget);
    }
  }
  CComPtr<IXMLDOMElement> root;
  if (SUCCEEDED(dom->get_documentElement(&root)) && root != nullptr) {
    CComPtr<IXMLDOMNode> single;
    root->selectSingleNode(path.text, &single);
    if (single != nullptr) AskNode(single);
    // The same selection from the root as libxml2 makes it, for elements.
    if ((mode & 1) == 0) {
      std::optional<std::vector<std::string>> expected = Libxml2Selection(document, fuzz::Narrow(query));
      CComPtr<IXMLDOMNodeList> selected;
      std::optional<std::vector<std::string>> got;
      if (SUCCEEDED(root->selectNodes(path.text, &selected)) && selected != nullptr) {
        got.emplace();
        for (CComPtr<IXMLDOMNode> node; selected->nextNode(&node) == S_OK; node.Release()) {
          Bstr name;
          node->get_nodeName(&name.text);
          got->push_back(fuzz::Narrow(std::u16string_view(name.text, SysStringLen(name.text))));
        }
      }
      const bool elementsOnly = expected && std::all_of(expected->begin(), expected->end(), [](const std::string& n) {
        return !n.empty() && n[0] != '#';
      });
      if (expected.has_value() != got.has_value() || (elementsOnly && got && *expected != *got)) {
        std::string text = "the DOM's selection differs from libxml2's for \"" + fuzz::Narrow(query) + "\":";
        for (const auto* side : {&expected, &got}) {
          text += side->has_value() ? "\n " : "\n (fails)";
          if (side->has_value()) {
            for (const std::string& n : **side) text += " " + n;
          }
        }
        fuzz::Fail(text);
      }
    }
    if (mode & 2) {
      Bstr xml;
      root->get_xml(&xml.text);
    }
  }
  Walk(dom, 0, &budget);
  return 0;
}
