// The package reader: the parts a sample job yields, in order, with their
// tickets and resources; how long it keeps the parts pages share; the job
// ticket replacement; name resolution; font obfuscation.
#include <pipeline/observe.h>
#include <pipeline/package.h>
#include <zip.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "package/opc.h"
#include <testsupport/package_test_util.h>

namespace {

using namespace testsupport;

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Copies the sample to `job`, giving the second document's page the
// relationships `relationships` (the Relationship elements) and adding the
// entries `added` (ZIP name, bytes).
void SampleWithPageRelationships(const fs::path& job, const std::string& relationships,
                                 const std::vector<std::pair<std::string, std::string>>& added = {}) {
  fs::copy_file(Sample("sample.xps"), job);
  const std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + relationships +
      "</Relationships>";
  int code = 0;
  zip_t* zip = zip_open(job.c_str(), 0, &code);
  ASSERT_NE(zip, nullptr);
  ASSERT_GE(zip_file_add(zip, "Documents/2/Pages/_rels/1.fpage.rels",
                         zip_source_buffer(zip, rels.data(), rels.size(), 0), ZIP_FL_OVERWRITE), 0);
  for (const auto& [name, bytes] : added) {
    ASSERT_GE(zip_file_add(zip, name.c_str(), zip_source_buffer(zip, bytes.data(), bytes.size(), 0), 0), 0);
  }
  ASSERT_EQ(zip_close(zip), 0);
}

std::string UriOf(IUnknown* part) {
  CComPtr<IPartBase> base;
  if (FAILED(part->QueryInterface(IID_IPartBase, reinterpret_cast<void**>(&base)))) return "";
  BSTR uri = nullptr;
  base->GetUri(&uri);
  std::string text = Narrow(std::u16string(uri, SysStringLen(uri)));
  SysFreeString(uri);
  return text;
}

template <class I>
std::string TicketOf(IUnknown* part) {
  CComPtr<I> holder;
  if (FAILED(part->QueryInterface(InterfaceId<I>::value, reinterpret_cast<void**>(&holder)))) return "?";
  CComPtr<IPartPrintTicket> ticket;
  HRESULT hr = holder->GetPrintTicket(&ticket);
  if (hr == HRESULT_ERROR_NOT_FOUND) return "";
  return SUCCEEDED(hr) ? " ticket=" + UriOf(ticket) : " ticket failed";
}

// "Kind uri ticket=... [resource kinds and names]" for one part, through the
// interfaces a filter uses.
std::string Describe(IUnknown* part) {
  CComPtr<IXpsDocument> document;
  if (SUCCEEDED(part->QueryInterface(IID_IXpsDocument, reinterpret_cast<void**>(&document)))) {
    CComPtr<IPartThumbnail> thumbnail;
    document->GetThumbnail(&thumbnail);
    return "XpsDocument thumbnail=" + (thumbnail != nullptr ? UriOf(thumbnail) : std::string("none"));
  }
  CComPtr<IUnknown> probe;
  if (SUCCEEDED(part->QueryInterface(IID_IFixedDocumentSequence, reinterpret_cast<void**>(&probe))))
    return "Sequence " + UriOf(part) + TicketOf<IFixedDocumentSequence>(part);
  if (SUCCEEDED(part->QueryInterface(IID_IFixedDocument, reinterpret_cast<void**>(&probe))))
    return "Document " + UriOf(part) + TicketOf<IFixedDocument>(part);
  CComPtr<IFixedPage> page;
  if (SUCCEEDED(part->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page)))) {
    std::string text = "Page " + UriOf(part) + TicketOf<IFixedPage>(part) + " [";
    CComPtr<IXpsPartIterator> it;
    EXPECT_EQ(page->GetXpsPartIterator(&it), S_OK);
    for (it->Reset(); !it->IsDone(); it->Next()) {
      BSTR uri = nullptr;
      CComPtr<IUnknown> resource;
      EXPECT_EQ(it->Current(&uri, &resource), S_OK);
      SysFreeString(uri);
      pipeline::PipelinePart* own = pipeline::AsPipelinePart(resource);
      text += std::string(own != nullptr ? pipeline::PartKindName(own->Kind()) : "?") + " " + UriOf(resource) + ";";
    }
    return text + "]";
  }
  return "Unknown " + UriOf(part);
}

std::vector<std::string> Drain(IXpsDocumentProvider* provider) {
  std::vector<std::string> parts;
  for (int guard = 0; guard < 100; ++guard) {
    CComPtr<IUnknown> part;
    EXPECT_EQ(provider->GetXpsPart(&part), S_OK);
    if (part == nullptr) break;
    parts.push_back(Describe(part));
  }
  return parts;
}

const char kFont[] = "/Resources/Fonts/6C3B2A1F-4E5D-4A7B-9C8D-0E1F2A3B4C5D.odttf";

struct FlavourCase {
  const char* file;
  pipeline::XpsFlavour flavour;
};

class PackageReaderFlavours : public testing::TestWithParam<FlavourCase> {};

TEST_P(PackageReaderFlavours, YieldsTheJobInPipelineOrderWithTicketsAndResources) {
  std::unique_ptr<pipeline::PackageReader> reader;
  std::string error;
  ASSERT_EQ(pipeline::PackageReader::Open(Sample(GetParam().file), &reader, &error), S_OK) << error;
  EXPECT_EQ(reader->Flavour(), GetParam().flavour);
  EXPECT_EQ(reader->DocumentCount(), 2u);
  EXPECT_EQ(reader->PageCount(), 3u);
  const std::string font = std::string("Font ") + kFont + ";";
  const std::vector<std::string> expected = {
      "XpsDocument thumbnail=/docProps/thumbnail.jpg",
      "Sequence /FixedDocumentSequence.fdseq ticket=/Metadata/Job_PT.xml",
      "Unknown /docProps/core.xml",
      "Document /Documents/1/FixedDocument.fdoc ticket=/Documents/1/Metadata/Doc_PT.xml",
      "Unknown /Documents/1/Structure/DocStructure.struct",
      "Page /Documents/1/Pages/1.fpage ticket=/Documents/1/Metadata/Page1_PT.xml [" + font +
          "Image /Resources/Images/checker.png;]",
      "Page /Documents/1/Pages/2.fpage ticket=/Documents/1/Metadata/Page2_PT.xml [" + font +
          "Image /Resources/Images/photo.jpg;ResourceDictionary /Resources/Shared.dict;]",
      "Document /Documents/2/FixedDocument.fdoc ticket=/Documents/2/Doc_PT.xml",
      "Page /Documents/2/Pages/1.fpage [" + font + "]",
  };
  CComPtr<IXpsDocumentProvider> provider = reader->Provider();
  EXPECT_EQ(Drain(provider), expected);
  // The job is over: the provider keeps answering with no part.
  CComPtr<IUnknown> after;
  EXPECT_EQ(provider->GetXpsPart(&after), S_OK);
  EXPECT_EQ(after, nullptr);
  // Kept relationships name the parts passed on as unknown parts.
  std::vector<std::string> kept;
  for (const pipeline::KeptRelationship& rel : reader->KeptRelationships())
    kept.push_back(Narrow(rel.source) + " -> " + Narrow(rel.target));
  EXPECT_EQ(kept, (std::vector<std::string>{"/ -> /docProps/core.xml",
                                            "/Documents/1/FixedDocument.fdoc -> /Documents/1/Structure/DocStructure.struct"}));
}

INSTANTIATE_TEST_SUITE_P(Samples, PackageReaderFlavours,
                         testing::Values(FlavourCase{"sample.xps", pipeline::XpsFlavour::Xps},
                                         FlavourCase{"sample-oxps.xps", pipeline::XpsFlavour::OpenXps}),
                         [](const testing::TestParamInfo<FlavourCase>& info) { return TestName(info.param.file); });

// Tickets and resources are one object for every part that refers to them,
// and the reader lets go of each once the last part referring to it is
// handed out: a job with a ticket on every page does not keep one object
// per page.
// A print-ticket relationship whose target is a part the job prints is a
// broken relationship: the package is refused with one line naming both.
TEST(PackageReader, APrintTicketThatIsAPartOfTheJobIsRefused) {
  struct Row {
    const char* target;
    const char* what;
  } const rows[] = {
      {"/FixedDocumentSequence.fdseq", "a fixed document sequence"},
      {"/Documents/1/FixedDocument.fdoc", "a fixed document"},
      {"/Documents/1/Pages/1.fpage", "a fixed page"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    TempDir dir;
    const fs::path job = dir / "job.xps";
    ASSERT_NO_FATAL_FAILURE(SampleWithPageRelationships(
        job, "<Relationship Id=\"T1\" Type=\"http://schemas.microsoft.com/xps/2005/06/printticket\" Target=\"" +
                 std::string(row.target) + "\"/>"));
    std::unique_ptr<pipeline::PackageReader> reader;
    std::string error;
    EXPECT_TRUE(FAILED(pipeline::PackageReader::Open(job, &reader, &error)));
    EXPECT_EQ(error, job.string() + ": broken relationship T1 in /Documents/2/Pages/_rels/1.fpage.rels: print ticket " +
                         row.target + " is " + row.what);
  }
}

// What would cost a filter far more than its size is refused when the
// package opens, with one line naming the part: a print ticket over the
// bound (every filter holds and merges tickets as trees), an element with
// more attributes than a parser should compare pair by pair.
TEST(PackageReader, HostileSizesAreRefusedWhenThePackageOpens) {
  const std::string ticketRelationship =
      "<Relationship Id=\"T1\" Type=\"http://schemas.microsoft.com/xps/2005/06/printticket\" "
      "Target=\"/Documents/2/Metadata/Big_PT.xml\"/>";
  const auto ticketOf = [](size_t size) {
    std::string ticket = "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/"
                         "printschemaframework\" version=\"1\"/>";
    return ticket + std::string(size - ticket.size(), ' ');
  };
  std::string wide = "<Relationship";
  for (int i = 0; i < 200000; ++i) wide += " a" + std::to_string(i) + "=\"\"";
  wide += "/>";
  struct Row {
    const char* what;
    std::string relationships;
    std::vector<std::pair<std::string, std::string>> added;
    std::string error;  // after "<job>: "; empty when the package opens
  };
  const Row rows[] = {
      {"a ticket at the bound", ticketRelationship,
       {{"Documents/2/Metadata/Big_PT.xml", ticketOf(pipeline::kMaxPrintTicketSize)}}, ""},
      {"a ticket one byte over", ticketRelationship,
       {{"Documents/2/Metadata/Big_PT.xml", ticketOf(pipeline::kMaxPrintTicketSize + 1)}},
       "print ticket /Documents/2/Metadata/Big_PT.xml is " + std::to_string(pipeline::kMaxPrintTicketSize + 1) +
           " bytes, more than the " + std::to_string(pipeline::kMaxPrintTicketSize) + " a print ticket may have"},
      {"200000 attributes on one element", wide, {},
       "/Documents/2/Pages/_rels/1.fpage.rels: element \"Relationship\" has more than 10000 attributes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const fs::path job = dir / "job.xps";
    ASSERT_NO_FATAL_FAILURE(SampleWithPageRelationships(job, row.relationships, row.added));
    std::unique_ptr<pipeline::PackageReader> reader;
    std::string error;
    const HRESULT hr = pipeline::PackageReader::Open(job, &reader, &error);
    if (row.error.empty()) {
      EXPECT_EQ(hr, S_OK) << error;
    } else {
      EXPECT_EQ(hr, E_INVALIDARG);
      EXPECT_EQ(error, job.string() + ": " + row.error);
    }
  }
}

TEST(PackageReader, KeepsASharedPartOnlyUntilItsLastUserIsHandedOut) {
  // The sample, with the second document's page sharing the ticket of the
  // first document's second page.
  TempDir dir;
  const fs::path job = dir / "job.xps";
  ASSERT_NO_FATAL_FAILURE(SampleWithPageRelationships(
      job, "<Relationship Id=\"R1\" Type=\"http://schemas.microsoft.com/xps/2005/06/required-resource\" Target=\"" +
               std::string(kFont) +
               "\"/><Relationship Id=\"R2\" Type=\"http://schemas.microsoft.com/xps/2005/06/printticket\" "
               "Target=\"../../1/Metadata/Page2_PT.xml\"/>"));

  std::unique_ptr<pipeline::PackageReader> reader;
  std::string error;
  ASSERT_EQ(pipeline::PackageReader::Open(job, &reader, &error), S_OK) << error;
  const std::vector<std::string> watched = {
      "/Metadata/Job_PT.xml", "/Documents/1/Metadata/Doc_PT.xml", "/Documents/1/Metadata/Page1_PT.xml",
      "/Documents/1/Metadata/Page2_PT.xml", "/Documents/2/Doc_PT.xml", kFont, "/Resources/Images/checker.png",
      "/Resources/Images/photo.jpg", "/Resources/Shared.dict"};
  // Which of the watched parts are alive, and so still held by the reader
  // once the test has let go of everything it was given.
  const auto alive = [&] {
    const std::string live = "; " + pipeline::observe::DescribeLiveObjects() + ";";
    std::set<std::string> found;
    for (const std::string& uri : watched) {
      if (live.find(" " + uri + ";") != std::string::npos) found.insert(uri);
    }
    return found;
  };
  // After each part handed out: the shared parts a later part still refers to.
  const std::vector<std::pair<std::string, std::set<std::string>>> expected = {
      {"", {}},
      {"/FixedDocumentSequence.fdseq", {}},
      {"/docProps/core.xml", {}},
      {"/Documents/1/FixedDocument.fdoc", {}},
      {"/Documents/1/Structure/DocStructure.struct", {}},
      {"/Documents/1/Pages/1.fpage", {kFont}},
      {"/Documents/1/Pages/2.fpage", {kFont, "/Documents/1/Metadata/Page2_PT.xml"}},
      {"/Documents/2/FixedDocument.fdoc", {kFont, "/Documents/1/Metadata/Page2_PT.xml"}},
      {"/Documents/2/Pages/1.fpage", {}},
  };
  CComPtr<IXpsDocumentProvider> provider = reader->Provider();
  std::map<std::string, const IUnknown*> objects;  // the shared parts given so far, by URI
  size_t step = 0;
  for (;; ++step) {
    CComPtr<IUnknown> part;
    ASSERT_EQ(provider->GetXpsPart(&part), S_OK);
    if (part == nullptr) break;
    ASSERT_LT(step, expected.size());
    EXPECT_EQ(UriOf(part), expected[step].first);
    // A part still alive since it was first given is given again as itself.
    const auto same = [&](IUnknown* shared) {
      CComPtr<IUnknown> identity;
      ASSERT_EQ(shared->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
      const IUnknown* object = identity;
      const auto [at, added] = objects.emplace(UriOf(shared), object);
      if (!added) {
        EXPECT_EQ(at->second, object) << at->first << " was made twice";
      }
    };
    CComPtr<IFixedPage> page;
    if (SUCCEEDED(part->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page)))) {
      CComPtr<IPartPrintTicket> ticket;
      if (SUCCEEDED(page->GetPrintTicket(&ticket))) same(ticket);
      CComPtr<IXpsPartIterator> it;
      ASSERT_EQ(page->GetXpsPartIterator(&it), S_OK);
      for (it->Reset(); !it->IsDone(); it->Next()) {
        BSTR uri = nullptr;
        CComPtr<IUnknown> resource;
        ASSERT_EQ(it->Current(&uri, &resource), S_OK);
        SysFreeString(uri);
        same(resource);
      }
    }
    part.Release();
    page.Release();
    EXPECT_EQ(alive(), expected[step].second) << "after " << expected[step].first;
  }
  EXPECT_EQ(step, expected.size());
}

std::string ReadStream(IUnknown* part) {
  CComPtr<IPartBase> base;
  EXPECT_EQ(part->QueryInterface(IID_IPartBase, reinterpret_cast<void**>(&base)), S_OK);
  CComPtr<IPrintReadStream> stream;
  EXPECT_EQ(base->GetStream(&stream), S_OK);
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ULONG got = 0;
    BOOL end = FALSE;
    EXPECT_EQ(stream->ReadBytes(buffer, sizeof(buffer), &got, &end), S_OK);
    bytes.append(buffer, got);
    if (got == 0 || end) break;
  }
  return bytes;
}

TEST(PackageReader, StreamsReadThePartsAndTheJobTicketReplacesThePackages) {
  std::unique_ptr<pipeline::PackageReader> reader;
  std::string error;
  fs::path sample = Sample("sample.xps");
  ASSERT_EQ(pipeline::PackageReader::Open(sample, &reader, &error), S_OK) << error;
  const std::string ticket = "<psf:PrintTicket xmlns:psf=\"urn:x\" version=\"1\"/>";
  ASSERT_EQ(reader->SetJobTicket(ticket), S_OK);
  CComPtr<IXpsDocumentProvider> provider = reader->Provider();
  CComPtr<IUnknown> document, sequence, core, fixedDocument, structure, page;
  ASSERT_EQ(provider->GetXpsPart(&document), S_OK);
  ASSERT_EQ(provider->GetXpsPart(&sequence), S_OK);
  ASSERT_EQ(provider->GetXpsPart(&core), S_OK);
  ASSERT_EQ(provider->GetXpsPart(&fixedDocument), S_OK);
  ASSERT_EQ(provider->GetXpsPart(&structure), S_OK);
  ASSERT_EQ(provider->GetXpsPart(&page), S_OK);

  // The package already has /Metadata/Job_PT.xml: the new ticket gets a name of its own.
  CComPtr<IFixedDocumentSequence> asSequence;
  ASSERT_EQ(sequence->QueryInterface(IID_IFixedDocumentSequence, reinterpret_cast<void**>(&asSequence)), S_OK);
  CComPtr<IPartPrintTicket> jobTicket;
  ASSERT_EQ(asSequence->GetPrintTicket(&jobTicket), S_OK);
  EXPECT_EQ(UriOf(jobTicket), "/Metadata/Job_PT_1.xml");
  EXPECT_EQ(ReadStream(jobTicket), ticket);

  EXPECT_EQ(ReadStream(page), Part(sample, "/Documents/1/Pages/1.fpage"));
  CComPtr<IFixedPage> asPage;
  ASSERT_EQ(page->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&asPage)), S_OK);
  CComPtr<IUnknown> font;
  ASSERT_EQ(asPage->GetPagePart(std::u16string(kFont, kFont + sizeof(kFont) - 1).c_str(), &font), S_OK);
  // The package stores the font obfuscated (the generator did it on its
  // own); a filter reads the font file itself.
  const std::string plain = ReadStream(font);
  std::string stored = Part(sample, kFont);
  std::string original = ReadFile("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
  if (original.empty()) GTEST_SKIP() << "DejaVuSansMono.ttf is not installed";
  EXPECT_EQ(plain, original);
  ASSERT_EQ(stored.size(), original.size());
  EXPECT_NE(stored.substr(0, 32), original.substr(0, 32));
  std::u16string uri(kFont, kFont + sizeof(kFont) - 1);
  ASSERT_EQ(pipeline::ObfuscateFont(uri, stored), S_OK);
  EXPECT_EQ(stored, original);
  // Read from the middle of its first 32 bytes, and measured, it is the same font.
  CComPtr<IPartBase> base;
  ASSERT_EQ(font->QueryInterface(IID_IPartBase, reinterpret_cast<void**>(&base)), S_OK);
  CComPtr<IPrintReadStream> stream;
  ASSERT_EQ(base->GetStream(&stream), S_OK);
  ULONGLONG size = 0;
  ASSERT_EQ(stream->Seek(0, STREAM_SEEK_END, &size), S_OK);
  EXPECT_EQ(size, original.size());
  ASSERT_EQ(stream->Seek(20, STREAM_SEEK_SET, nullptr), S_OK);
  char middle[20] = {};
  ULONG got = 0;
  ASSERT_EQ(stream->ReadBytes(middle, sizeof middle, &got, nullptr), S_OK);
  EXPECT_EQ(std::string(middle, got), original.substr(20, 20));
}

// An obfuscated font whose name holds no GUID, or that is shorter than the
// obfuscated header, cannot be restored: reading it fails and says why.
TEST(PackageReader, AnObfuscatedFontThatCannotBeRestoredFailsItsRead) {
  struct Row {
    const char* entry;
    std::string bytes;
    const char* reason;
  } const rows[] = {
      {"Resources/Fonts/Regular.odttf", std::string(64, 'x'), "an obfuscated font's name must be a GUID"},
      {"Resources/Fonts/0C1B2A39-4857-6A7B-8C9D-0E1F2A3B4C5D.odttf", std::string(31, 'x'),
       "an obfuscated font must be at least 32 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    TempDir dir;
    const fs::path job = dir / "job.xps";
    const std::string name = std::string("/") + row.entry;
    ASSERT_NO_FATAL_FAILURE(SampleWithPageRelationships(
        job,
        "<Relationship Id=\"R1\" Type=\"http://schemas.microsoft.com/xps/2005/06/required-resource\" Target=\"" +
            name + "\"/>",
        {{row.entry, row.bytes}}));

    std::unique_ptr<pipeline::PackageReader> reader;
    std::string error;
    ASSERT_EQ(pipeline::PackageReader::Open(job, &reader, &error), S_OK) << error;
    CComPtr<IXpsDocumentProvider> provider = reader->Provider();
    CComPtr<IUnknown> part;
    for (int i = 0; i < 9; ++i) {  // up to the second document's page
      part.Release();
      ASSERT_EQ(provider->GetXpsPart(&part), S_OK);
    }
    ASSERT_NE(part, nullptr);
    CComPtr<IFixedPage> page;
    ASSERT_EQ(part->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page)), S_OK);
    CComPtr<IUnknown> font;
    ASSERT_EQ(page->GetPagePart(std::u16string(name.begin(), name.end()).c_str(), &font), S_OK);
    CComPtr<IPartBase> base;
    ASSERT_EQ(font->QueryInterface(IID_IPartBase, reinterpret_cast<void**>(&base)), S_OK);
    CComPtr<IPrintReadStream> stream;
    ASSERT_EQ(base->GetStream(&stream), S_OK);
    char buffer[64];
    ULONG got = 0;
    EXPECT_TRUE(FAILED(stream->ReadBytes(buffer, sizeof buffer, &got, nullptr)));
    EXPECT_EQ(reader->ReadError(), "cannot read part " + name + ": " + row.reason);
  }
}

TEST(PackageReader, ObfuscationNeedsAGuidNameAndAFullHeader) {
  struct Row {
    const char16_t* uri;
    size_t size;
    HRESULT hr;
  };
  const Row rows[] = {
      {u"/Resources/Fonts/6C3B2A1F-4E5D-4A7B-9C8D-0E1F2A3B4C5D.odttf", 32, S_OK},
      {u"/F/{6c3b2a1f-4e5d-4a7b-9c8d-0e1f2a3b4c5d}.odttf", 40, S_OK},
      {u"/F/%7B6C3B2A1F-4E5D-4A7B-9C8D-0E1F2A3B4C5D%7d.odttf", 40, S_OK},
      {u"/F/%7B6C3B2A1F-4E5D-4A7B-9C8D-0E1F2A3B4C5D.odttf", 40, E_INVALIDARG},
      {u"/Resources/Fonts/font.odttf", 64, E_INVALIDARG},
      {u"/F/6C3B2A1F4E5D4A7B9C8D0E1F2A3B4C5D.odttf", 64, E_INVALIDARG},
      {u"/F/6C3B2A1F-4E5D-4A7B-9C8D-0E1F2A3B4C5D0.odttf", 64, E_INVALIDARG},
      {u"/F/6C3B2A1F-4E5D-4A7B-9C8D-0E1F2A3B4C5D.odttf", 31, E_INVALIDARG},
  };
  for (const Row& row : rows) {
    std::string bytes(row.size, '\0');
    EXPECT_EQ(pipeline::ObfuscateFont(row.uri, bytes), row.hr) << Narrow(row.uri);
    if (row.hr != S_OK) continue;
    // The key is the GUID's bytes last first: byte 0 is XORed with 0x5D.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x5D);
    EXPECT_EQ(static_cast<unsigned char>(bytes[15]), 0x6C);
    EXPECT_EQ(static_cast<unsigned char>(bytes[16]), 0x5D);
    EXPECT_EQ(bytes.substr(32), std::string(row.size - 32, '\0'));
  }
}

TEST(PackageNames, ReferencesResolveAgainstTheirPart) {
  struct Row {
    const char* source;
    const char* reference;
    const char* expected;  // NULL: rejected
  };
  const Row rows[] = {
      {"/Documents/1/Pages/1.fpage", "../../../Resources/Images/a.png", "/Resources/Images/a.png"},
      {"/Documents/1/FixedDocument.fdoc", "Pages/1.fpage", "/Documents/1/Pages/1.fpage"},
      {"/FixedDocumentSequence.fdseq", "/Documents/1/FixedDocument.fdoc#Page1", "/Documents/1/FixedDocument.fdoc"},
      {"/", "Documents/./1/x.fdoc", "/Documents/1/x.fdoc"},
      {"/a/b.fpage", "My%20Font.ttf", "/a/My%20Font.ttf"},
      {"/a/b.fpage", "../../c.png", nullptr},
      {"/a/b.fpage", "c//d.png", nullptr},
      {"/a/b.fpage", "#only", nullptr},
      {"/a/b.fpage", "dir/", nullptr},
      // Nothing outside the package: other schemes, and escapes that hide a
      // separator or a dot segment.
      {"/a/b.fpage", "http://example.com/c.png", nullptr},
      {"/a/b.fpage", "file:///etc/passwd", nullptr},
      {"/a/b.fpage", "pack:c.png", nullptr},
      {"/a/b.fpage", "%2e%2e/%2E%2E/c.png", nullptr},
      {"/a/b.fpage", "..%2Fc.png", nullptr},
      {"/a/b.fpage", "c%5Cd.png", nullptr},
      {"/a/b.fpage", "c%00.png", nullptr},
      {"/a/b.fpage", "/x/y:z.png", "/x/y:z.png"},
  };
  for (const Row& row : rows) {
    std::optional<std::string> resolved = pipeline::package::ResolveReference(row.source, row.reference);
    if (row.expected == nullptr) {
      EXPECT_FALSE(resolved.has_value()) << row.reference << " gave " << resolved.value_or("");
    } else {
      EXPECT_EQ(resolved.value_or("(rejected)"), row.expected) << row.reference;
    }
  }
  EXPECT_EQ(pipeline::package::RelationshipsPartName("/Documents/1/Pages/1.fpage"),
            "/Documents/1/Pages/_rels/1.fpage.rels");
  EXPECT_EQ(pipeline::package::RelationshipsPartName("/"), "/_rels/.rels");
  // Names compare with escapes decoded and case folded, as ZIP item names hold the escaped form.
  EXPECT_EQ(pipeline::package::NameKey("/Fonts/My%20Font.TTF"), pipeline::package::NameKey("/fonts/my font.ttf"));
  EXPECT_NE(pipeline::package::NameKey("/a%2"), pipeline::package::NameKey("/a"));
}

}  // namespace
