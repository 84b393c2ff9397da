// CPadPageWriter: a source page's markup through the SAX reader becomes the
// XML declaration and one empty FixedPage element with the root's attributes.
#include <fw/exception.h>
#include <gtest/gtest.h>
#include <pipeline/parts.h>

#include <testsupport/print_schema_fixture.h>
#include "pad_page_writer.h"

namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Parses markup into a pad writer over a new page's write stream and
// returns what the page holds after the stream is closed.
std::string PadFrom(const std::string& markup, HRESULT* parsed) {
  CComPtr<IUnknown> page = pipeline::MakePart(pipeline::PartKind::FixedPage, u"/pad.fpage");
  CComPtr<IPrintWriteStream> stream;
  EXPECT_EQ(pipeline::CreateWriteStream(page, &stream), S_OK);
  {
    CPadPageWriter writer(stream);
    CComPtr<ISAXXMLReader> reader;
    EXPECT_EQ(CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, IID_ISAXXMLReader,
                               reinterpret_cast<void**>(&reader)),
              S_OK);
    EXPECT_EQ(reader->putContentHandler(&writer), S_OK);
    VARIANT input;
    VariantInit(&input);
    input.vt = VT_BSTR;
    input.bstrVal = SysAllocString(Wide(markup).c_str());
    *parsed = reader->parse(input);
    VariantClear(&input);
    reader.Release();
    EXPECT_EQ(writer.Flush(), S_OK);
  }
  stream->Close();
  std::string bytes;
  EXPECT_EQ(pipeline::ReadAllContent(*pipeline::AsPipelinePart(page)->Content(), &bytes), S_OK);
  return bytes;
}

TEST(PadPageWriter, KeepsOnlyTheRootWithItsAttributes) {
  testsupport::ComApartment apartment;
  struct Row {
    const char* name;
    std::string source;
    std::string pad;  // after the declaration
  };
  const Row rows[] = {
      {"attributes in order, content dropped",
       "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\" "
       "xml:lang=\"en-US\"><Path Data=\"M 0,0 L 1,1\"/>text<Canvas><Glyphs UnicodeString=\"x\"/></Canvas></FixedPage>",
       "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\" "
       "xml:lang=\"en-US\"/>"},
      {"prefixed root",
       "<p:FixedPage xmlns:p=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"1\" Height=\"2\"><p:Canvas/>"
       "</p:FixedPage>",
       "<p:FixedPage xmlns:p=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"1\" Height=\"2\"/>"},
      {"values escaped",
       "<FixedPage Name=\"a&amp;b\" Note=\"&quot;&lt;&gt;'\" UnicodeString=\"&amp;\"/>",
       "<FixedPage Name=\"a&amp;b\" Note=\"&quot;&lt;&gt;&apos;\" UnicodeString=\"&amp;\"/>"},
      // Its FixedPage would name a prefix that only the root declares.
      {"a root that is no FixedPage",
       "<Canvas xmlns:p=\"http://schemas.microsoft.com/xps/2005/06\"><Path/><p:FixedPage Width=\"1\"/></Canvas>", ""},
  };
  for (const Row& row : rows) {
    HRESULT parsed = E_UNEXPECTED;
    const std::string pad = PadFrom(row.source, &parsed);
    EXPECT_EQ(parsed, S_OK) << row.name;
    EXPECT_EQ(pad, kDeclaration + row.pad) << row.name;
    // What was written is well-formed.
    if (!row.pad.empty()) {
      EXPECT_NE(testsupport::LoadDom(Wide(pad.substr(sizeof(kDeclaration) - 1))), nullptr) << row.name;
    }
  }
}

// Attributes whose value cannot be read.
class FailingAttributes : public ISAXAttributes {
 public:
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT getLength(int* length) override {
    *length = 2;
    return S_OK;
  }
  HRESULT getURI(int, const WCHAR**, int*) override { return E_NOTIMPL; }
  HRESULT getLocalName(int, const WCHAR**, int*) override { return E_NOTIMPL; }
  HRESULT getQName(int, const WCHAR** name, int* length) override {
    *name = u"Width";
    *length = 5;
    return S_OK;
  }
  HRESULT getName(int, const WCHAR**, int*, const WCHAR**, int*, const WCHAR**, int*) override { return E_NOTIMPL; }
  HRESULT getIndexFromName(const WCHAR*, int, const WCHAR*, int, int*) override { return E_NOTIMPL; }
  HRESULT getIndexFromQName(const WCHAR*, int, int*) override { return E_NOTIMPL; }
  HRESULT getType(int, const WCHAR**, int*) override { return E_NOTIMPL; }
  HRESULT getTypeFromName(const WCHAR*, int, const WCHAR*, int, const WCHAR**, int*) override { return E_NOTIMPL; }
  HRESULT getTypeFromQName(const WCHAR*, int, const WCHAR**, int*) override { return E_NOTIMPL; }
  HRESULT getValue(int index, const WCHAR** value, int* length) override {
    if (index == 1) return E_ACCESSDENIED;
    *value = u"816";
    *length = 3;
    return S_OK;
  }
  HRESULT getValueFromName(const WCHAR*, int, const WCHAR*, int, const WCHAR**, int*) override { return E_NOTIMPL; }
  HRESULT getValueFromQName(const WCHAR*, int, const WCHAR**, int*) override { return E_NOTIMPL; }
};

TEST(PadPageWriter, AnUnreadableAttributeWritesNothingOfTheElement) {
  CComPtr<IUnknown> page = pipeline::MakePart(pipeline::PartKind::FixedPage, u"/pad.fpage");
  CComPtr<IPrintWriteStream> stream;
  ASSERT_EQ(pipeline::CreateWriteStream(page, &stream), S_OK);
  {
    CPadPageWriter writer(stream);
    FailingAttributes attributes;
    EXPECT_EQ(writer.startElement(u"", 0, u"FixedPage", 9, u"FixedPage", 9, &attributes), E_ACCESSDENIED);
    EXPECT_EQ(writer.Flush(), S_OK);
  }
  stream->Close();
  std::string bytes;
  ASSERT_EQ(pipeline::ReadAllContent(*pipeline::AsPipelinePart(page)->Content(), &bytes), S_OK);
  EXPECT_EQ(bytes, "");

  try {
    CPadPageWriter refused(nullptr);
    ADD_FAILURE() << "a writer without a stream was made";
  } catch (const CXDException& e) {
    EXPECT_EQ(e.GetHResult(), E_POINTER);
  }
}

}  // namespace
