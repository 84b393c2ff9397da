#include <gtest/gtest.h>
#include <msxml6.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "atlcomcli.h"
#include <testsupport/quiet_content_handler.h>

using namespace testsupport;

namespace {

// Counts elements; one per thread.
class ElementCounter final : public QuietContentHandler {
 public:
  int elements = 0;
  HRESULT startElement(const WCHAR*, int, const WCHAR*, int, const WCHAR*, int, ISAXAttributes*) override {
    ++elements;
    return S_OK;
  }
};

// Filters run on threads of their own, each with its own documents and
// readers: the stand-ins share no unguarded state between them.
TEST(MsxmlThreads, DocumentsAndReadersOnSeveralThreads) {
  std::atomic<int> failures{0};
  auto work = [&failures](int index) {
    // A document this thread alone gets wrong: the reason the thread's error
    // information gives names its own elements, not another thread's.
    const std::string tag = "t" + std::to_string(index);
    const std::u16string broken = u"<" + std::u16string(tag.begin(), tag.end()) + u"></x>";
    for (int round = 0; round < 20; ++round) {
      {
        CComPtr<IXMLDOMDocument2> bad;
        if (FAILED(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                                    reinterpret_cast<void**>(&bad)))) {
          ++failures;
          return;
        }
        BSTR xml = SysAllocString(broken.c_str());
        VARIANT_BOOL ok = VARIANT_TRUE;
        bad->loadXML(xml, &ok);
        SysFreeString(xml);
        CComPtr<IErrorInfo> info;
        BSTR description = nullptr;
        if (ok != VARIANT_FALSE || GetErrorInfo(0, &info) != S_OK || info->GetDescription(&description) != S_OK) {
          ++failures;
        } else {
          const std::u16string text(description, SysStringLen(description));
          if (text.find(std::u16string(tag.begin(), tag.end()) + u" ") == std::u16string::npos) ++failures;
        }
        SysFreeString(description);
      }
      CComPtr<IXMLDOMDocument2> doc;
      if (FAILED(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                                  reinterpret_cast<void**>(&doc)))) {
        ++failures;
        return;
      }
      BSTR xml = SysAllocString(u"<p:r xmlns:p='urn:p'><p:a/><p:a/><bad>&amp;</bad></p:r>");
      VARIANT_BOOL ok = VARIANT_FALSE;
      if (doc->loadXML(xml, &ok) != S_OK || ok != VARIANT_TRUE) ++failures;
      SysFreeString(xml);
      VARIANT namespaces;
      VariantInit(&namespaces);
      namespaces.vt = VT_BSTR;
      namespaces.bstrVal = SysAllocString(u"xmlns:q='urn:p'");
      BSTR property = SysAllocString(u"SelectionNamespaces");
      if (doc->setProperty(property, namespaces) != S_OK) ++failures;
      SysFreeString(property);
      VariantClear(&namespaces);
      CComPtr<IXMLDOMNodeList> list;
      BSTR query = SysAllocString(u"//q:a");
      LONG length = 0;
      if (doc->selectNodes(query, &list) != S_OK || list->get_length(&length) != S_OK || length != 2) ++failures;
      SysFreeString(query);

      CComPtr<IStream> stream;
      CComPtr<ISAXXMLReader> reader;
      ElementCounter counter;
      if (FAILED(doc.QueryInterface(&stream)) ||
          FAILED(CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, IID_ISAXXMLReader,
                                  reinterpret_cast<void**>(&reader))) ||
          FAILED(reader->putContentHandler(&counter))) {
        ++failures;
        return;
      }
      VARIANT input;
      VariantInit(&input);
      input.vt = VT_UNKNOWN;
      input.punkVal = stream;
      if (reader->parse(input) != S_OK || counter.elements != 4) ++failures;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(work, i);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
