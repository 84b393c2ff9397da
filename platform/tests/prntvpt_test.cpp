// The PrintTicket API stand-in: merges against hand-written expected tickets,
// capabilities for the profile's media, device modes, providers and the test
// controls.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "prntvpt.h"
#include "standin/printers.h"
#include "atlcomcli.h"
#include "windows.h"

namespace {

constexpr char kPsf[] = "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework";
constexpr char kPsk[] = "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords";
constexpr char kPrivate[] = "http://example.com/private-keywords";

#define PSF_NS "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\""
#define PSK_NS "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\""
#define XSI_NS "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
#define XSD_NS "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
#define TICKET_OPEN "<psf:PrintTicket version=\"1\" " PSF_NS " " PSK_NS " " XSI_NS " " XSD_NS ">"
#define TICKET_CLOSE "</psf:PrintTicket>"

CComPtr<IStream> StreamOf(const std::string& text) {
  CComPtr<IStream> stream;
  EXPECT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, &stream));
  ULONG written = 0;
  if (!text.empty()) {
    EXPECT_EQ(S_OK, stream->Write(text.data(), static_cast<ULONG>(text.size()), &written));
  }
  return stream;  // left at its end: the API must rewind
}

std::string Contents(IStream* stream) {
  LARGE_INTEGER zero{};
  EXPECT_EQ(S_OK, stream->Seek(zero, STREAM_SEEK_SET, nullptr));
  std::string text;
  char buffer[4096];
  ULONG read = 0;
  while (SUCCEEDED(stream->Read(buffer, sizeof(buffer), &read)) && read != 0) text.append(buffer, read);
  return text;
}

// Parsed without blank text nodes and serialised again, so that two
// documents compare equal when they differ only in layout.
std::string Canonical(const std::string& text) {
  xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                              XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return "(not well formed) " + text;
  xmlChar* out = nullptr;
  int length = 0;
  xmlDocDumpMemoryEnc(doc, &out, &length, "UTF-8");
  std::string result(reinterpret_cast<char*>(out), length);
  xmlFree(out);
  xmlFreeDoc(doc);
  return result;
}

// Evaluates an XPath over a document with psf and psk bound, as text.
std::string XPathText(const std::string& document, const std::string& path) {
  xmlDoc* doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr, XML_PARSE_NONET);
  if (doc == nullptr) return "(not well formed)";
  xmlXPathContext* context = xmlXPathNewContext(doc);
  xmlXPathRegisterNs(context, BAD_CAST "psf", BAD_CAST kPsf);
  xmlXPathRegisterNs(context, BAD_CAST "psk", BAD_CAST kPsk);
  xmlXPathObject* result = xmlXPathEvalExpression(BAD_CAST("string(" + path + ")").c_str(), context);
  std::string text = result != nullptr && result->stringval != nullptr ? reinterpret_cast<char*>(result->stringval) : "";
  xmlXPathFreeObject(result);
  xmlXPathFreeContext(context);
  xmlFreeDoc(doc);
  return text;
}

StandinPrinter TestPrinter() {
  StandinPrinter printer;
  printer.name = u"Test Printer";
  printer.mediaSizes = {{u"NorthAmericaLetter", 215900, 279400, 3000, 4000, 5000, 6000},
                        {u"ISOA4", 210000, 297000, 2000, 2500, 3000, 3500}};
  printer.devModePrivate = {0xDE, 0xAD, 0xBE, 0xEF};
  printer.driverVersion = 0x0102;
  printer.extraCapabilities =
      "<psf:Feature name=\"psk:JobDuplexAllDocumentsContiguously\"><psf:Option name=\"psk:OneSided\"/>"
      "</psf:Feature>";
  return printer;
}

class PrintTicketApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, StandinRegisterPrinter(TestPrinter()));
    openBefore_ = StandinPtOpenProviderCount();
    ASSERT_EQ(S_OK, PTOpenProvider(u"Test Printer", 1, &provider_));
    StandinPtClearMergeLog();
  }
  void TearDown() override {
    StandinPtClearFailures();
    if (provider_ != nullptr) {
      EXPECT_EQ(S_OK, PTCloseProvider(provider_));
    }
    EXPECT_EQ(openBefore_, StandinPtOpenProviderCount());
    StandinUnregisterPrinter(u"Test Printer");
  }

  std::string Capabilities(const std::string& ticket) {
    CComPtr<IStream> in = StreamOf(ticket);
    CComPtr<IStream> out = StreamOf("");
    BSTR error = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(S_OK, PTGetPrintCapabilities(provider_, in, out, &error));
    EXPECT_EQ(nullptr, error);
    return Contents(out);
  }

  HPTPROVIDER provider_ = nullptr;
  int openBefore_ = 0;
};

struct MergeRow {
  const char* name;
  std::string base;
  std::string delta;
  EPrintTicketScope scope;
  HRESULT expected;
  std::string result;  // expected ticket when the merge succeeds
};

TEST_F(PrintTicketApiTest, MergesByExpandedNameWithinScope) {
  const std::string base = TICKET_OPEN
      "<psf:Feature name=\"psk:JobDuplexAllDocumentsContiguously\"><psf:Option name=\"psk:OneSided\"/></psf:Feature>"
      "<psf:Feature name=\"psk:DocumentCollate\"><psf:Option name=\"psk:Uncollated\"/></psf:Feature>"
      "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Portrait\"/></psf:Feature>"
      "<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value xsi:type=\"xsd:integer\">1</psf:Value>"
      "</psf:ParameterInit>" TICKET_CLOSE;
  // The delta names everything through other prefixes.
  const std::string delta =
      "<f:PrintTicket xmlns:f=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\""
      " xmlns:k=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\""
      " xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:d=\"http://www.w3.org/2001/XMLSchema\">"
      "<f:Feature name=\"k:JobDuplexAllDocumentsContiguously\"><f:Option name=\"k:TwoSidedLongEdge\"/></f:Feature>"
      "<f:Feature name=\"k:DocumentCollate\"><f:Option name=\"k:Collated\"/></f:Feature>"
      "<f:Feature name=\"k:PageOrientation\"><f:Option name=\"k:Landscape\"/></f:Feature>"
      "<f:ParameterInit name=\"k:JobCopiesAllDocuments\"><f:Value i:type=\"d:integer\">3</f:Value></f:ParameterInit>"
      "<f:Property name=\"k:PageNew\"><f:Value i:type=\"d:QName\">k:Some</f:Value></f:Property>"
      "</f:PrintTicket>";
  const std::string jobResult = TICKET_OPEN
      "<psf:Feature name=\"psk:JobDuplexAllDocumentsContiguously\"><psf:Option name=\"psk:TwoSidedLongEdge\"/>"
      "</psf:Feature>"
      "<psf:Feature name=\"psk:DocumentCollate\"><psf:Option name=\"psk:Collated\"/></psf:Feature>"
      "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Landscape\"/></psf:Feature>"
      "<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value xsi:type=\"xsd:integer\">3</psf:Value>"
      "</psf:ParameterInit>"
      "<psf:Property name=\"psk:PageNew\"><psf:Value xsi:type=\"xsd:QName\">psk:Some</psf:Value></psf:Property>"
      TICKET_CLOSE;
  const std::string documentResult = TICKET_OPEN
      "<psf:Feature name=\"psk:JobDuplexAllDocumentsContiguously\"><psf:Option name=\"psk:OneSided\"/></psf:Feature>"
      "<psf:Feature name=\"psk:DocumentCollate\"><psf:Option name=\"psk:Collated\"/></psf:Feature>"
      "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Landscape\"/></psf:Feature>"
      "<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value xsi:type=\"xsd:integer\">1</psf:Value>"
      "</psf:ParameterInit>"
      "<psf:Property name=\"psk:PageNew\"><psf:Value xsi:type=\"xsd:QName\">psk:Some</psf:Value></psf:Property>"
      TICKET_CLOSE;
  const std::string pageResult = TICKET_OPEN
      "<psf:Feature name=\"psk:JobDuplexAllDocumentsContiguously\"><psf:Option name=\"psk:OneSided\"/></psf:Feature>"
      "<psf:Feature name=\"psk:DocumentCollate\"><psf:Option name=\"psk:Uncollated\"/></psf:Feature>"
      "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Landscape\"/></psf:Feature>"
      "<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value xsi:type=\"xsd:integer\">1</psf:Value>"
      "</psf:ParameterInit>"
      "<psf:Property name=\"psk:PageNew\"><psf:Value xsi:type=\"xsd:QName\">psk:Some</psf:Value></psf:Property>"
      TICKET_CLOSE;
  // A private namespace new to the base is declared on the result's root,
  // under the delta's prefix when free, else under a new one.
  const std::string privateDelta =
      "<psf:PrintTicket " PSF_NS " xmlns:psk=\"http://example.com/private-keywords\">"
      "<psf:Property name=\"psk:JobInfoData\"/><psf:Feature name=\"Unprefixed\"/></psf:PrintTicket>";
  const std::string privateResult =
      "<psf:PrintTicket version=\"1\" " PSF_NS " " PSK_NS " " XSI_NS " " XSD_NS
      " xmlns:ns0000=\"http://example.com/private-keywords\">"
      "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Portrait\"/></psf:Feature>"
      "<psf:Property name=\"ns0000:JobInfoData\"/><psf:Feature name=\"Unprefixed\"/>" TICKET_CLOSE;
  const std::string smallBase =
      TICKET_OPEN "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Portrait\"/></psf:Feature>"
      TICKET_CLOSE;
  const std::string capabilities = "<psf:PrintCapabilities " PSF_NS "/>";

  const MergeRow rows[] = {
      {"job scope merges all", base, delta, kPTJobScope, S_PT_NO_CONFLICT, jobResult},
      {"document scope merges Document and Page", base, delta, kPTDocumentScope, S_PT_NO_CONFLICT, documentResult},
      {"page scope merges Page only", base, delta, kPTPageScope, S_PT_NO_CONFLICT, pageResult},
      {"new namespace declared on the root", smallBase, privateDelta, kPTJobScope, S_PT_NO_CONFLICT, privateResult},
      {"no delta keeps the base", smallBase, "", kPTJobScope, S_PT_NO_CONFLICT, smallBase},
      {"xml attributes keep the xml prefix", smallBase,
       TICKET_OPEN "<psf:Feature name=\"psk:JobX\" xml:lang=\"en\"/>" TICKET_CLOSE, kPTJobScope, S_PT_NO_CONFLICT,
       TICKET_OPEN "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Portrait\"/></psf:Feature>"
       "<psf:Feature name=\"psk:JobX\" xml:lang=\"en\"/>" TICKET_CLOSE},
      // The first element of a kind and name is the one replaced; a copy
      // replaced again by a later delta element of the same name.
      {"a name twice in the base: the first replaced",
       TICKET_OPEN "<psf:Feature name=\"psk:JobX\"><psf:Option name=\"psk:A\"/></psf:Feature>"
       "<psf:Property name=\"psk:JobX\"/><psf:Feature name=\"psk:JobX\"><psf:Option name=\"psk:B\"/></psf:Feature>"
       TICKET_CLOSE,
       TICKET_OPEN "<psf:Feature name=\"psk:JobX\"><psf:Option name=\"psk:C\"/></psf:Feature>" TICKET_CLOSE, kPTJobScope,
       S_PT_NO_CONFLICT,
       TICKET_OPEN "<psf:Feature name=\"psk:JobX\"><psf:Option name=\"psk:C\"/></psf:Feature>"
       "<psf:Property name=\"psk:JobX\"/><psf:Feature name=\"psk:JobX\"><psf:Option name=\"psk:B\"/></psf:Feature>"
       TICKET_CLOSE},
      {"a name twice in the delta: the later wins", smallBase,
       TICKET_OPEN "<psf:Feature name=\"psk:JobX\"><psf:Option name=\"psk:A\"/></psf:Feature>"
       "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Landscape\"/></psf:Feature>"
       "<psf:Feature name=\"psk:JobX\"><psf:Option name=\"psk:B\"/></psf:Feature>" TICKET_CLOSE,
       kPTJobScope, S_PT_NO_CONFLICT,
       TICKET_OPEN "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Landscape\"/></psf:Feature>"
       "<psf:Feature name=\"psk:JobX\"><psf:Option name=\"psk:B\"/></psf:Feature>" TICKET_CLOSE},
      {"base that is no ticket", capabilities, delta, kPTJobScope, E_PRINTTICKET_FORMAT, ""},
      {"base not well formed", "<psf:PrintTicket", delta, kPTJobScope, E_PRINTTICKET_FORMAT, ""},
      {"delta that is no ticket", base, capabilities, kPTJobScope, E_DELTA_PRINTTICKET_FORMAT, ""},
      {"delta with a document type", base,
       "<!DOCTYPE t [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
       "<psf:PrintTicket " PSF_NS " " PSK_NS "><psf:Feature name=\"psk:JobX\">&b;</psf:Feature></psf:PrintTicket>",
       kPTJobScope, E_DELTA_PRINTTICKET_FORMAT, ""},
      // A name in no namespace stays in none under a base whose root
      // declares a default namespace: apart from the base's {urn:y}Baz.
      {"a bare name under a default namespace",
       "<psf:PrintTicket " PSF_NS " xmlns=\"urn:y\"><psf:Feature name=\"Baz\"><psf:Option name=\"A\"/></psf:Feature>"
       "</psf:PrintTicket>",
       "<psf:PrintTicket " PSF_NS " " XSI_NS " " XSD_NS "><psf:Feature name=\"Baz\"><psf:Option name=\"B\"/>"
       "</psf:Feature><psf:Property name=\"Qux\"><psf:Value xsi:type=\"xsd:QName\">Bare</psf:Value></psf:Property>"
       "</psf:PrintTicket>",
       kPTJobScope, S_PT_NO_CONFLICT,
       "<psf:PrintTicket " PSF_NS " xmlns=\"urn:y\" " XSI_NS " " XSD_NS ">"
       "<psf:Feature name=\"Baz\"><psf:Option name=\"A\"/></psf:Feature>"
       "<psf:Feature xmlns=\"\" name=\"Baz\"><psf:Option name=\"B\"/></psf:Feature>"
       "<psf:Property xmlns=\"\" name=\"Qux\"><psf:Value xsi:type=\"xsd:QName\">Bare</psf:Value></psf:Property>"
       "</psf:PrintTicket>"},
      // A later delta's bare name finds the element a bare name made.
      {"a bare name already kept apart",
       "<psf:PrintTicket " PSF_NS " xmlns=\"urn:y\"><psf:Feature xmlns=\"\" name=\"Baz\"><psf:Option name=\"B\"/>"
       "</psf:Feature></psf:PrintTicket>",
       "<psf:PrintTicket " PSF_NS "><psf:Feature name=\"Baz\"><psf:Option name=\"C\"/></psf:Feature>"
       "</psf:PrintTicket>",
       kPTJobScope, S_PT_NO_CONFLICT,
       "<psf:PrintTicket " PSF_NS " xmlns=\"urn:y\"><psf:Feature xmlns=\"\" name=\"Baz\"><psf:Option name=\"C\"/>"
       "</psf:Feature></psf:PrintTicket>"},
      {"delta with an undeclared prefix", base,
       "<psf:PrintTicket " PSF_NS "><psf:Feature name=\"q:JobX\"/></psf:PrintTicket>", kPTJobScope,
       E_DELTA_PRINTTICKET_FORMAT, ""},
  };
  for (const MergeRow& row : rows) {
    SCOPED_TRACE(row.name);
    CComPtr<IStream> baseStream = StreamOf(row.base);
    CComPtr<IStream> deltaStream = row.delta.empty() ? nullptr : StreamOf(row.delta);
    // The result stream starts with a longer text, which must not survive.
    CComPtr<IStream> result = StreamOf(std::string(4000, ' ') + "junk");
    BSTR error = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(row.expected, PTMergeAndValidatePrintTicket(provider_, baseStream, deltaStream, row.scope, result, &error));
    if (SUCCEEDED(row.expected)) {
      EXPECT_EQ(nullptr, error);
      EXPECT_EQ(Canonical(row.result), Canonical(Contents(result)));
    } else {
      EXPECT_NE(nullptr, error);
    }
    SysFreeString(error);
  }
}

TEST_F(PrintTicketApiTest, MergeLogRecordsScopeAndInputs) {
  const std::string base = TICKET_OPEN TICKET_CLOSE;
  const std::string delta = TICKET_OPEN "<psf:Feature name=\"psk:PageX\"/>" TICKET_CLOSE;
  CComPtr<IStream> result = StreamOf("");
  EXPECT_EQ(S_PT_NO_CONFLICT,
            PTMergeAndValidatePrintTicket(provider_, StreamOf(base), StreamOf(delta), kPTDocumentScope, result, nullptr));
  std::vector<StandinPtMergeRecord> log = StandinPtMergeLog();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(kPTDocumentScope, log[0].scope);
  EXPECT_EQ(base, log[0].base);
  EXPECT_EQ(delta, log[0].delta);
}

// A ticket of `count` features named psk:JobF<first>, psk:JobF<first + 1>, ...
std::string ManyFeatures(int first, int count) {
  std::string text = TICKET_OPEN;
  for (int i = first; i < first + count; ++i) {
    text += "<psf:Feature name=\"psk:JobF" + std::to_string(i) + "\"><psf:Option name=\"psk:O" + std::to_string(i) +
            "\"/></psf:Feature>";
  }
  return text + TICKET_CLOSE;
}

// The thread's processor time in seconds.
double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The merge takes time in proportion to the features of the two tickets: a
// delta of 8,000 features over a base of 8,000 (half of them replaced) takes
// about 10 times the time of 1,000 over 1,000 (8 for the features, the rest
// caches), where a merge that searched the base for every delta element took
// 68 times. Processor time, best of five rounds with the sizes taken in
// turns; a busy machine gets three tries. The bound leaves room for a loaded
// machine's caches and still tells a search per element apart.
TEST_F(PrintTicketApiTest, MergeTimeGrowsLinearlyWithTheFeatures) {
  struct Size {
    int features;
    std::string base;
    std::string delta;
    double best = 1e30;
  };
  Size sizes[] = {{1000, {}, {}}, {8000, {}, {}}};
  for (Size& size : sizes) {
    size.base = ManyFeatures(0, size.features);
    size.delta = ManyFeatures(size.features / 2, size.features);
    CComPtr<IStream> result = StreamOf("");
    ASSERT_EQ(S_PT_NO_CONFLICT, PTMergeAndValidatePrintTicket(provider_, StreamOf(size.base), StreamOf(size.delta),
                                                              kPTJobScope, result, nullptr));
    // Every name once: the base's first half, the replaced half, the new half.
    const std::string merged = Contents(result);
    size_t features = 0;
    for (size_t at = merged.find("<psf:Feature "); at != std::string::npos; at = merged.find("<psf:Feature ", at + 1))
      ++features;
    EXPECT_EQ(static_cast<size_t>(size.features + size.features / 2), features);
    EXPECT_NE(std::string::npos, merged.find("name=\"psk:JobF" + std::to_string(size.features * 3 / 2 - 1) + "\""));
  }
  double ratio = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (Size& size : sizes) size.best = 1e30;
    for (int round = 0; round < 5; ++round) {
      for (Size& size : sizes) {
        CComPtr<IStream> base = StreamOf(size.base);
        CComPtr<IStream> delta = StreamOf(size.delta);
        CComPtr<IStream> result = StreamOf("");
        const double start = ThreadSeconds();
        ASSERT_EQ(S_PT_NO_CONFLICT,
                  PTMergeAndValidatePrintTicket(provider_, base, delta, kPTJobScope, result, nullptr));
        size.best = std::min(size.best, ThreadSeconds() - start);
      }
    }
    ratio = sizes[1].best / sizes[0].best;
    std::printf("merge: 1,000 features %.2f ms, 8,000 features %.2f ms, ratio %.1f\n", sizes[0].best * 1e3,
                sizes[1].best * 1e3, ratio);
    if (ratio < 20.0) break;
  }
  EXPECT_LT(ratio, 20.0);
}

struct ImageableRow {
  const char* name;
  std::string ticketBody;
  const char* values[6];  // ImageableSizeWidth/Height, OriginWidth/Height, ExtentWidth/Height
};

TEST_F(PrintTicketApiTest, CapabilitiesComputeImageableSizeForTheTicket) {
  auto media = [](const char* option, const char* width, const char* height) {
    return std::string("<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:") + option +
           "\"><psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">" + width +
           "</psf:Value></psf:ScoredProperty><psf:ScoredProperty name=\"psk:MediaSizeHeight\">"
           "<psf:Value xsi:type=\"xsd:integer\">" + height + "</psf:Value></psf:ScoredProperty></psf:Option>"
           "</psf:Feature>";
  };
  auto orientation = [](const char* option) {
    return std::string("<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:") + option +
           "\"/></psf:Feature>";
  };
  const std::string custom =
      "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:CustomMediaSize\">"
      "<psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:ParameterRef name=\"psk:PageMediaSizeMediaSizeWidth\"/>"
      "</psf:ScoredProperty><psf:ScoredProperty name=\"psk:MediaSizeHeight\">"
      "<psf:ParameterRef name=\"psk:PageMediaSizeMediaSizeHeight\"/></psf:ScoredProperty></psf:Option></psf:Feature>"
      "<psf:ParameterInit name=\"psk:PageMediaSizeMediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">100000"
      "</psf:Value></psf:ParameterInit><psf:ParameterInit name=\"psk:PageMediaSizeMediaSizeHeight\">"
      "<psf:Value xsi:type=\"xsd:integer\">150000</psf:Value></psf:ParameterInit>";
  // Letter margins (portrait) left 3000, top 4000, right 5000, bottom 6000;
  // landscape turns them: left 4000, top 5000, right 6000, bottom 3000.
  const ImageableRow rows[] = {
      {"Letter portrait", media("NorthAmericaLetter", "215900", "279400") + orientation("Portrait"),
       {"215900", "279400", "3000", "4000", "207900", "269400"}},
      {"Letter landscape", media("NorthAmericaLetter", "215900", "279400") + orientation("Landscape"),
       {"279400", "215900", "4000", "5000", "269400", "207900"}},
      {"A4 portrait", media("ISOA4", "210000", "297000"),
       {"210000", "297000", "2000", "2500", "205000", "291000"}},
      {"A4 named through the media name only", "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:ISOA4\"/>"
       "</psf:Feature>", {"210000", "297000", "2000", "2500", "205000", "291000"}},
      {"custom size through ParameterInits, no margins known", custom,
       {"100000", "150000", "0", "0", "100000", "150000"}},
  };
  const char* paths[6] = {"ImageableSizeWidth", "ImageableSizeHeight", "ImageableArea']/psf:Property[@name='psk:OriginWidth",
                          "ImageableArea']/psf:Property[@name='psk:OriginHeight",
                          "ImageableArea']/psf:Property[@name='psk:ExtentWidth",
                          "ImageableArea']/psf:Property[@name='psk:ExtentHeight"};
  for (const ImageableRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string caps = Capabilities(TICKET_OPEN + row.ticketBody + TICKET_CLOSE);
    for (int i = 0; i < 6; ++i) {
      const std::string path = std::string("/psf:PrintCapabilities/psf:Property[@name='psk:PageImageableSize']/"
                                           "psf:Property[@name='psk:") + paths[i] + "']/psf:Value";
      EXPECT_EQ(row.values[i], XPathText(caps, path)) << paths[i];
    }
  }
}

// Margins near the 32-bit limit leave no imageable area instead of
// overflowing the subtraction.
TEST_F(PrintTicketApiTest, CapabilitiesWithHugeDefaultMarginsLeaveNoArea) {
  StandinPrinter huge = TestPrinter();
  huge.defaultMarginLeft = huge.defaultMarginTop = huge.defaultMarginRight = huge.defaultMarginBottom = 2147483647;
  ASSERT_EQ(S_OK, StandinRegisterPrinter(huge));
  const std::string custom =
      "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:CustomMediaSize\">"
      "<psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">150000</psf:Value>"
      "</psf:ScoredProperty><psf:ScoredProperty name=\"psk:MediaSizeHeight\"><psf:Value xsi:type=\"xsd:integer\">"
      "100000</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>";
  HPTPROVIDER other = nullptr;
  ASSERT_EQ(S_OK, PTOpenProvider(u"Test Printer", 1, &other));
  CComPtr<IStream> out = StreamOf("");
  EXPECT_EQ(S_OK, PTGetPrintCapabilities(other, StreamOf(TICKET_OPEN + custom + TICKET_CLOSE), out, nullptr));
  EXPECT_EQ(S_OK, PTCloseProvider(other));
  const std::string caps = Contents(out);
  EXPECT_EQ("2147483647", XPathText(caps, "//psf:Property[@name='psk:OriginWidth']/psf:Value"));
  EXPECT_EQ("0", XPathText(caps, "//psf:Property[@name='psk:ExtentWidth']/psf:Value"));
  EXPECT_EQ("0", XPathText(caps, "//psf:Property[@name='psk:ExtentHeight']/psf:Value"));
}

TEST_F(PrintTicketApiTest, CapabilitiesListMediaAndExtraFeatures) {
  const std::string caps = Capabilities(TICKET_OPEN TICKET_CLOSE);
  EXPECT_EQ("297000", XPathText(caps, "//psf:Feature[@name='psk:PageMediaSize']/psf:Option[@name='psk:ISOA4']/"
                                      "psf:ScoredProperty[@name='psk:MediaSizeHeight']/psf:Value"));
  EXPECT_EQ("psk:OneSided",
            XPathText(caps, "/psf:PrintCapabilities/psf:Feature[@name='psk:JobDuplexAllDocumentsContiguously']/"
                            "psf:Option/@name"));
  // Without a ticket the printer's first media applies.
  EXPECT_EQ("215900", XPathText(caps, "//psf:Property[@name='psk:ImageableSizeWidth']/psf:Value"));

  StandinPrinter full = TestPrinter();
  full.hasPageImageableSize = false;
  ASSERT_EQ(S_OK, StandinRegisterPrinter(full));
  HPTPROVIDER other = nullptr;
  ASSERT_EQ(S_OK, PTOpenProvider(u"Test Printer", 1, &other));
  CComPtr<IStream> out = StreamOf("");
  EXPECT_EQ(S_OK, PTGetPrintCapabilities(other, nullptr, out, nullptr));
  EXPECT_EQ("0", XPathText(Contents(out), "count(//psf:Property[@name='psk:PageImageableSize'])"));
  EXPECT_EQ(S_OK, PTCloseProvider(other));
}

TEST_F(PrintTicketApiTest, DevModeFromTicket) {
  const std::string ticket = TICKET_OPEN
      "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:ISOA4\">"
      "<psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">210000</psf:Value>"
      "</psf:ScoredProperty><psf:ScoredProperty name=\"psk:MediaSizeHeight\"><psf:Value xsi:type=\"xsd:integer\">"
      "297000</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>"
      "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:ReverseLandscape\"/></psf:Feature>"
      "<psf:Feature name=\"psk:JobDuplexAllDocumentsContiguously\"><psf:Option name=\"psk:TwoSidedShortEdge\"/>"
      "</psf:Feature>"
      "<psf:Feature name=\"psk:PageResolution\"><psf:Option><psf:ScoredProperty name=\"psk:ResolutionX\">"
      "<psf:Value xsi:type=\"xsd:integer\">600</psf:Value></psf:ScoredProperty>"
      "<psf:ScoredProperty name=\"psk:ResolutionY\"><psf:Value xsi:type=\"xsd:integer\">1200</psf:Value>"
      "</psf:ScoredProperty></psf:Option></psf:Feature>"
      "<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value xsi:type=\"xsd:integer\">4</psf:Value>"
      "</psf:ParameterInit>" TICKET_CLOSE;
  ULONG size = 7;
  PDEVMODE dm = nullptr;
  ASSERT_EQ(S_OK, PTConvertPrintTicketToDevMode(provider_, StreamOf(ticket), kUserDefaultDevmode, kPTJobScope, &size,
                                                &dm, nullptr));
  ASSERT_NE(nullptr, dm);
  EXPECT_EQ(sizeof(DEVMODEW) + 4, size);
  EXPECT_EQ(std::u16string(u"Test Printer"), std::u16string(dm->dmDeviceName));
  EXPECT_EQ(sizeof(DEVMODEW), dm->dmSize);
  EXPECT_EQ(4, dm->dmDriverExtra);
  EXPECT_EQ(0x0102, dm->dmDriverVersion);
  EXPECT_EQ(DMPAPER_A4, dm->dmPaperSize);
  EXPECT_EQ(2100, dm->dmPaperWidth);
  EXPECT_EQ(2970, dm->dmPaperLength);
  EXPECT_EQ(DMORIENT_LANDSCAPE, dm->dmOrientation);
  EXPECT_EQ(DMDUP_HORIZONTAL, dm->dmDuplex);
  EXPECT_EQ(4, dm->dmCopies);
  EXPECT_EQ(600, dm->dmPrintQuality);
  EXPECT_EQ(1200, dm->dmYResolution);
  const DWORD fields = DM_PAPERSIZE | DM_PAPERWIDTH | DM_PAPERLENGTH | DM_ORIENTATION | DM_DUPLEX | DM_COPIES |
                       DM_PRINTQUALITY | DM_YRESOLUTION;
  EXPECT_EQ(fields, dm->dmFields & fields);
  const BYTE* tail = reinterpret_cast<const BYTE*>(dm) + sizeof(DEVMODEW);
  EXPECT_EQ(0xDE, tail[0]);
  EXPECT_EQ(0xEF, tail[3]);
  EXPECT_EQ(S_OK, PTReleaseMemory(dm));

  size = 7;
  dm = reinterpret_cast<PDEVMODE>(1);
  EXPECT_EQ(E_PRINTTICKET_FORMAT, PTConvertPrintTicketToDevMode(provider_, StreamOf("<x/>"), kUserDefaultDevmode,
                                                                kPTJobScope, &size, &dm, nullptr));
  EXPECT_EQ(nullptr, dm);
  EXPECT_EQ(0u, size);
}

TEST_F(PrintTicketApiTest, ProvidersAndInjectedFailures) {
  HPTPROVIDER other = reinterpret_cast<HPTPROVIDER>(1);
  EXPECT_EQ(HRESULT_ERROR_INVALID_PRINTER_NAME, PTOpenProvider(u"No Such Printer", 1, &other));
  EXPECT_EQ(nullptr, other);
  EXPECT_EQ(E_INVALIDARG, PTOpenProvider(u"", 1, &other));
  EXPECT_EQ(E_POINTER, PTOpenProvider(u"Test Printer", 1, nullptr));
  EXPECT_EQ(S_OK, PTOpenProvider(u"Test Printer", 1, &other));
  EXPECT_EQ(openBefore_ + 2, StandinPtOpenProviderCount());
  EXPECT_EQ(S_OK, PTCloseProvider(other));
  EXPECT_EQ(E_HANDLE, PTCloseProvider(other));
  EXPECT_EQ(openBefore_ + 1, StandinPtOpenProviderCount());

  const std::string ticket = TICKET_OPEN TICKET_CLOSE;
  CComPtr<IStream> out = StreamOf("");
  EXPECT_EQ(E_HANDLE, PTGetPrintCapabilities(nullptr, StreamOf(ticket), out, nullptr));
  EXPECT_EQ(E_HANDLE, PTMergeAndValidatePrintTicket(nullptr, StreamOf(ticket), nullptr, kPTJobScope, out, nullptr));

  const HRESULT injected = static_cast<HRESULT>(0x80041234u);
  StandinPtSetFailure(StandinPtCall::Merge, injected);
  StandinPtSetFailure(StandinPtCall::Capabilities, injected);
  StandinPtSetFailure(StandinPtCall::DevMode, injected);
  StandinPtSetFailure(StandinPtCall::OpenProvider, injected);
  EXPECT_EQ(injected, PTMergeAndValidatePrintTicket(provider_, StreamOf(ticket), nullptr, kPTJobScope, out, nullptr));
  EXPECT_EQ(injected, PTGetPrintCapabilities(provider_, StreamOf(ticket), out, nullptr));
  ULONG size = 0;
  PDEVMODE dm = nullptr;
  EXPECT_EQ(injected, PTConvertPrintTicketToDevMode(provider_, StreamOf(ticket), kUserDefaultDevmode, kPTJobScope,
                                                    &size, &dm, nullptr));
  EXPECT_EQ(injected, PTOpenProvider(u"Test Printer", 1, &other));
  EXPECT_TRUE(StandinPtMergeLog().empty());
  StandinPtClearFailures();
  EXPECT_EQ(S_OK, PTGetPrintCapabilities(provider_, StreamOf(ticket), out, nullptr));
}

TEST(PrinterRegistryTest, RejectsBadDescriptions) {
  StandinPrinter printer = TestPrinter();
  printer.name.clear();
  EXPECT_EQ(E_INVALIDARG, StandinRegisterPrinter(printer));
  printer = TestPrinter();
  printer.mediaSizes[0].width = 0;
  EXPECT_EQ(E_INVALIDARG, StandinRegisterPrinter(printer));
  printer = TestPrinter();
  printer.extraCapabilities = "<psf:Feature>";
  EXPECT_EQ(E_INVALIDARG, StandinRegisterPrinter(printer));
  EXPECT_EQ(S_FALSE, StandinUnregisterPrinter(u"Never Registered"));
}

}  // namespace
