// The package writer's contract with the last filter: what it refuses, with
// which HRESULT, and that a refused job leaves no file; what it makes of a
// job built in memory.
#include <fcntl.h>

#include <algorithm>

#include <testsupport/package_test_util.h>

namespace {

using namespace testsupport;
using pipeline::MakePart;
using pipeline::PartKind;

// The smallest page the writer accepts in these tests, 96 by 96 with no content; callers pass
// sizeof(kPage) - 1 where a byte count is needed so the terminating NUL is not written.
const char kPage[] = "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"96\" Height=\"96\"/>";

// A failed query is only an EXPECT, not an ASSERT, because a helper that returns a value cannot
// use ASSERT; the test goes on with whatever the query left in typed.
template <class I>
CComPtr<I> As(const CComPtr<IUnknown>& part) {
  CComPtr<I> typed;
  EXPECT_EQ(part->QueryInterface(InterfaceId<I>::value, reinterpret_cast<void**>(&typed)), S_OK);
  return typed;
}

// Default options ({}), so the writer picks its own spool folder; on failure the error is reported
// and the empty pointer returned, which is why callers ASSERT_NE(writer, nullptr) before using it.
std::shared_ptr<pipeline::PackageWriter> NewWriter() {
  std::shared_ptr<pipeline::PackageWriter> writer;
  std::string error;
  EXPECT_EQ(pipeline::PackageWriter::Create({}, &writer, &error), S_OK) << error;
  return writer;
}

// Sends the sequence "/S.fdseq" and a document of that name: the first
// failure, else S_OK.
HRESULT OpenDocument(IXpsDocumentConsumer* consumer, const char16_t* document) {
  // The sequence goes first because the writer refuses a document before it; the document is only
  // sent if the sequence was accepted, so the result is the first failure.
  HRESULT hr = consumer->SendFixedDocumentSequence(
      As<IFixedDocumentSequence>(MakePart(PartKind::FixedDocumentSequence, u"/S.fdseq")));
  if (FAILED(hr)) return hr;
  return consumer->SendFixedDocument(As<IFixedDocument>(MakePart(PartKind::FixedDocument, document)));
}

TEST(PackageWriter, RefusesJobsItCannotWriteAndLeavesNoFile) {
  // Each row builds its parts through these lambdas when its send runs, so no row depends on
  // objects another row handed to its writer.
  auto sequence = [] { return MakePart(PartKind::FixedDocumentSequence, u"/FixedDocumentSequence.fdseq"); };
  auto document = [] { return MakePart(PartKind::FixedDocument, u"/Documents/1/FixedDocument.fdoc"); };
  auto page = [] { return MakePart(PartKind::FixedPage, u"/Documents/1/Pages/1.fpage", kPage); };
  struct Row {
    const char* name;
    // Only the value the lambda returns is compared with sent; the results of the sends before it
    // are ignored, since they only set the writer up for the step under test.
    std::function<HRESULT(IXpsDocumentConsumer*)> send;  // what the filter does; its last result
    HRESULT sent;
    bool close;
    HRESULT committed;
    const char* message;
  };
  // sent is the last send's result, close says whether the loop calls CloseSender, committed is
  // Commit's result, and message is a substring Commit's message must contain.
  const Row rows[] = {
      {"page before any document",
       [&](IXpsDocumentConsumer* c) {
         c->SendFixedDocumentSequence(As<IFixedDocumentSequence>(sequence()));
         return c->SendFixedPage(As<IFixedPage>(page()));
       },
       E_UNEXPECTED, true, E_UNEXPECTED, "before any fixed document"},
      {"document before the sequence",
       [&](IXpsDocumentConsumer* c) { return c->SendFixedDocument(As<IFixedDocument>(document())); }, E_UNEXPECTED,
       true, E_UNEXPECTED, "before the sequence"},
      {"page sent twice",
       [&](IXpsDocumentConsumer* c) {
         c->SendFixedDocumentSequence(As<IFixedDocumentSequence>(sequence()));
         c->SendFixedDocument(As<IFixedDocument>(document()));
         c->SendFixedPage(As<IFixedPage>(page()));
         return c->SendFixedPage(As<IFixedPage>(page()));
       },
       E_INVALIDARG, true, E_INVALIDARG, "sent twice"},
      {"obfuscated font without a GUID name",
       [&](IXpsDocumentConsumer* c) {
         CComPtr<IUnknown> font = MakePart(PartKind::Font, u"/Resources/Fonts/plain.odttf", std::string(64, 'f'));
         As<IPartFont>(font)->SetFontOptions(Font_Obfusticate);
         CComPtr<IUnknown> p = page();
         As<IFixedPage>(p)->SetPagePart(font);
         c->SendFixedDocumentSequence(As<IFixedDocumentSequence>(sequence()));
         c->SendFixedDocument(As<IFixedDocument>(document()));
         return c->SendFixedPage(As<IFixedPage>(p));
       },
       E_INVALIDARG, true, E_INVALIDARG, "no GUID"},
      {"a relationships part sent as a part",
       [&](IXpsDocumentConsumer* c) { return c->SendXpsUnknown(MakePart(PartKind::Unknown, u"/_rels/.rels", "x")); },
       E_INVALIDARG, true, E_INVALIDARG, "reserved for relationships"},
      {"writer not closed",
       [&](IXpsDocumentConsumer* c) { return c->SendFixedDocumentSequence(As<IFixedDocumentSequence>(sequence())); },
       S_OK, false, E_UNEXPECTED, "did not close"},
      {"no sequence", [](IXpsDocumentConsumer*) { return S_OK; }, S_OK, true, E_UNEXPECTED,
       "no fixed document sequence"},
      {"send after close",
       [&](IXpsDocumentConsumer* c) {
         // The loop closes this writer again afterwards and expects S_OK, so a second CloseSender
         // is accepted; the send between the two is refused with E_UNEXPECTED and the commit then
         // finds no sequence.
         c->CloseSender();
         return c->SendFixedDocumentSequence(As<IFixedDocumentSequence>(sequence()));
       },
       E_UNEXPECTED, true, E_UNEXPECTED, "no fixed document sequence"},
  };
  // A new writer per row, so a refused job cannot leave state that changes the next row's outcome.
  for (const Row& row : rows) {
    std::shared_ptr<pipeline::PackageWriter> writer = NewWriter();
    ASSERT_NE(writer, nullptr);
    CComPtr<IXpsDocumentConsumer> consumer = writer->Consumer();
    EXPECT_EQ(row.send(consumer), row.sent) << row.name;
    if (row.close) {
      EXPECT_EQ(consumer->CloseSender(), S_OK) << row.name;
    }
    // The output folder is made fresh for each row and holds nothing but what Commit writes into
    // it.
    TempDir dir;
    std::string message;
    EXPECT_EQ(writer->Commit(dir / "out.xps", &message), row.committed) << row.name;
    EXPECT_NE(message.find(row.message), std::string::npos) << row.name << ": " << message;
    // An empty folder after a refused commit means neither the package nor a partly written file
    // is left behind.
    EXPECT_TRUE(fs::is_empty(dir.path())) << row.name;
  }
}

// The writer's two scratch files in `folder` (the entry log, then the parts'
// spool, made in that order), as this process's descriptors, lowest first.
std::vector<int> ScratchDescriptors(const fs::path& folder) {
  // Scans /proc/self/fd, a Linux interface, and reads each descriptor's link to find the file it
  // was opened on.
  std::vector<int> fds;
  const std::string prefix = (folder / "xpsfilter-spool-").string();
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // rfind(prefix, 0) == 0 is a starts-with test; a descriptor that cannot be read (one closed
    // while the listing runs) gives an error and an empty path and is skipped.
    if (fs::read_symlink(entry.path(), ec).string().rfind(prefix, 0) == 0 && !ec) {
      fds.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  // Sorted so that index 0 is the entry log and index 1 the parts' spool, the order this helper
  // promises its callers.
  std::sort(fds.begin(), fds.end());
  return fds;
}

// A scratch file that can be written but no longer read (its descriptor
// reopened write-only: reads fail with EBADF) fails the commit with the
// read's own reason and the folder, not with that of an earlier write.
TEST(PackageWriter, ASpoolThatCannotBeReadSaysWhy) {
  // which picks the scratch file to break: 0 for the entry log, 1 for the parts' spool.
  for (const size_t which : {0u, 1u}) {
    SCOPED_TRACE(which == 0 ? "entry log" : "parts");
    TempDir spool;
    pipeline::PackageWriterOptions options;
    options.spoolDirectory = spool.path();
    std::shared_ptr<pipeline::PackageWriter> writer;
    std::string message;
    ASSERT_EQ(pipeline::PackageWriter::Create(options, &writer, &message), S_OK) << message;
    const std::vector<int> fds = ScratchDescriptors(spool.path());
    // Both scratch files must already be open right after Create, before anything is sent.
    ASSERT_EQ(fds.size(), 2u);
    // Reopening through /proc/self/fd opens the same file again, this time for writing only.
    const int writeOnly = ::open(("/proc/self/fd/" + std::to_string(fds[which])).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writeOnly, 0);
    // dup2 puts the write-only descriptor under the writer's own number, so the writer's writes
    // still succeed while its reads fail with EBADF.
    ASSERT_EQ(::dup2(writeOnly, fds[which]), fds[which]);
    ::close(writeOnly);
    CComPtr<IXpsDocumentConsumer> consumer = writer->Consumer();
    // A small image first: the commit reads it back from the spool first.
    ASSERT_EQ(consumer->SendXpsUnknown(MakePart(PartKind::Image, u"/I.png", std::string(100, 'i'))), S_OK);
    ASSERT_EQ(OpenDocument(consumer, u"/D.fdoc"), S_OK);
    ASSERT_EQ(consumer->SendFixedPage(As<IFixedPage>(MakePart(PartKind::FixedPage, u"/P.fpage", kPage))), S_OK);
    ASSERT_EQ(consumer->CloseSender(), S_OK);
    TempDir out;
    // The commit has to fail on the read, and the message must be the read's EBADF reason with the
    // spool folder, not a write error.
    EXPECT_TRUE(FAILED(writer->Commit(out / "out.xps", &message)));
    EXPECT_EQ(message, "cannot read the spool file in " + spool.path().string() + ": " + std::strerror(EBADF));
    EXPECT_TRUE(fs::is_empty(out.path()));
  }
}

TEST(PackageWriter, WritesWhatWasSentWithContentTypesAndRelationships) {
  std::shared_ptr<pipeline::PackageWriter> writer = NewWriter();
  ASSERT_NE(writer, nullptr);
  CComPtr<IXpsDocumentConsumer> consumer = writer->Consumer();
  // A new page and a new image made through the writer, and a shared ticket.
  CComPtr<IFixedPage> page;
  CComPtr<IPrintWriteStream> stream;
  // The writer makes the page and hands back a stream for its bytes; the page is complete once the
  // stream is closed.
  ASSERT_EQ(consumer->GetNewEmptyPart(u"/Pages/A.fpage", IID_IFixedPage, reinterpret_cast<void**>(&page), &stream),
            S_OK);
  ULONG written = 0;
  ASSERT_EQ(stream->WriteBytes(kPage, sizeof(kPage) - 1, &written), S_OK);
  stream->Close();
  // The name has no extension, so the content type given here can only reach the package as an
  // Override for this one name.
  CComPtr<IUnknown> image = MakePart(PartKind::Image, u"/Images/noext", std::string(8000, 'i'), u"image/png");
  // The same ticket object is set on the page and on the sequence, and each gets its own
  // printticket relationship to /T.xml.
  CComPtr<IUnknown> ticket = MakePart(PartKind::PrintTicket, u"/T.xml", "<t/>");
  ASSERT_EQ(page->SetPagePart(image), S_OK);
  ASSERT_EQ(page->SetPagePart(image), S_OK);  // twice: one relationship
  ASSERT_EQ(page->SetPrintTicket(As<IPartPrintTicket>(ticket)), S_OK);
  CComPtr<IUnknown> sequence = MakePart(PartKind::FixedDocumentSequence, u"/S.fdseq");
  CComPtr<IUnknown> document = MakePart(PartKind::FixedDocument, u"/D.fdoc");
  ASSERT_EQ(As<IFixedDocumentSequence>(sequence)->SetPrintTicket(As<IPartPrintTicket>(ticket)), S_OK);
  ASSERT_EQ(consumer->SendFixedDocumentSequence(As<IFixedDocumentSequence>(sequence)), S_OK);
  ASSERT_EQ(consumer->SendFixedDocument(As<IFixedDocument>(document)), S_OK);
  // An empty part with parts spooled after it stays empty.
  ASSERT_EQ(consumer->SendXpsUnknown(MakePart(PartKind::Unknown, u"/empty.bin", "")), S_OK);
  // An unknown part carried from the input yields to the page's image of
  // its name sent later, whose bytes and type the package then holds.
  ASSERT_EQ(consumer->SendXpsUnknown(MakePart(PartKind::Unknown, u"/Images/noext", "stale")), S_OK);
  ASSERT_EQ(consumer->SendFixedPage(page), S_OK);
  ASSERT_EQ(consumer->SendXpsUnknown(MakePart(PartKind::Unknown, u"/extra.bin", "data")), S_OK);
  ASSERT_EQ(consumer->CloseSender(), S_OK);
  TempDir dir;
  std::string message;
  ASSERT_EQ(writer->Commit(dir / "out.xps", &message), S_OK) << message;
  fs::path out = dir / "out.xps";

  // Every part comes back with the bytes it was sent with, the empty part included.
  EXPECT_EQ(Part(out, "/Pages/A.fpage"), kPage);
  EXPECT_EQ(Part(out, "/T.xml"), "<t/>");
  EXPECT_EQ(Part(out, "/Images/noext"), std::string(8000, 'i'));
  EXPECT_EQ(Part(out, "/extra.bin"), "data");
  EXPECT_EQ(Part(out, "/empty.bin"), "");
  // The writer itself writes the sequence's DocumentReference and the document's PageContent from
  // the order of the sends.
  EXPECT_NE(Part(out, "/S.fdseq").find("<DocumentReference Source=\"/D.fdoc\"/>"), std::string::npos);
  EXPECT_NE(Part(out, "/D.fdoc").find("<PageContent Source=\"/Pages/A.fpage\"/>"), std::string::npos);
  // Known extensions get a Default entry each; the extensionless image needs the Override.
  std::string types = Part(out, "/[Content_Types].xml");
  for (const char* wanted :
       {"<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>",
        "<Default Extension=\"fpage\" ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/>",
        "<Default Extension=\"xml\" ContentType=\"application/vnd.ms-printing.printticket+xml\"/>",
        "<Override PartName=\"/Images/noext\" ContentType=\"image/png\"/>"})
    EXPECT_NE(types.find(wanted), std::string::npos) << wanted << "\n" << types;
  std::string pageRels = Part(out, "/Pages/_rels/A.fpage.rels");
  // The first and the last match coincide, so the image appears as a target at most once although
  // SetPagePart was called twice.
  EXPECT_EQ(pageRels.find("Target=\"/Images/noext\""), pageRels.rfind("Target=\"/Images/noext\"")) << pageRels;
  EXPECT_NE(pageRels.find("printticket\" Target=\"/T.xml\""), std::string::npos) << pageRels;
  EXPECT_NE(Part(out, "/_rels/S.fdseq.rels").find("printticket\" Target=\"/T.xml\""), std::string::npos);
  EXPECT_NE(Part(out, "/_rels/.rels").find("fixedrepresentation\" Target=\"/S.fdseq\""), std::string::npos);
  // One page was sent, so one page is counted.
  EXPECT_EQ(writer->PagesWritten(), 1u);
}

// Parts are spooled by worker threads when small and streamed by the
// sending thread when large; both kinds, deflated and stored, interleaved
// with small parts, come back as they were sent.
TEST(PackageWriter, LargeAndSmallPartsInterleavedComeBackIntact) {
  std::shared_ptr<pipeline::PackageWriter> writer = NewWriter();
  ASSERT_NE(writer, nullptr);
  CComPtr<IXpsDocumentConsumer> consumer = writer->Consumer();
  ASSERT_EQ(OpenDocument(consumer, u"/D.fdoc"), S_OK);
  // 9u << 20 is 9 MiB, 9437184 bytes.
  std::string large(9u << 20, '\0');
  // The 26-character path markup repeats with each byte XORed with i >> 16, so every 64 KiB block
  // differs from the one before: byte 65536 is '<' XOR 1.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>("<Path Data=\"M 1,2 L 3,4\"/>"[i % 26] ^ (i >> 16));
  std::string image = large;
  // Reversed, the image holds different bytes from the unknown part of the same size, so a mix-up
  // between the two would show.
  std::reverse(image.begin(), image.end());
  struct Sent {
    const char16_t* uri;
    PartKind kind;
    const std::string* bytes;
    const char* name;
  };
  const std::string small = "small";
  // Small parts sit between the large ones so that any reordering of spooled and streamed parts
  // would put bytes under the wrong name.
  const Sent sent[] = {{u"/a.bin", PartKind::Unknown, &small, "/a.bin"},
                       {u"/large.bin", PartKind::Unknown, &large, "/large.bin"},
                       {u"/b.bin", PartKind::Unknown, &small, "/b.bin"},
                       {u"/large.png", PartKind::Image, &image, "/large.png"},
                       {u"/c.bin", PartKind::Unknown, &small, "/c.bin"}};
  for (const Sent& part : sent) {
    // Only the image gets a content type; the unknown parts are sent with an empty one.
    const std::u16string type = part.kind == PartKind::Image ? u"image/png" : u"";
    ASSERT_EQ(consumer->SendXpsUnknown(MakePart(part.kind, part.uri, *part.bytes, type.c_str())), S_OK) << part.name;
  }
  ASSERT_EQ(consumer->CloseSender(), S_OK);
  TempDir dir;
  std::string message;
  ASSERT_EQ(writer->Commit(dir / "out.xps", &message), S_OK) << message;
  // Compared with == inside EXPECT_TRUE so that a failure does not print megabytes of bytes.
  for (const Sent& part : sent) EXPECT_TRUE(Part(dir / "out.xps", part.name) == *part.bytes) << part.name;
  // unzip -tqq checks every entry's CRC, and runs only where unzip is installed.
  if (HaveTool("unzip")) {
    EXPECT_EQ(QuietExitStatus("unzip -tqq " + Quote(dir / "out.xps")), 0);
  }
}

// More entries than a ZIP directory without ZIP64 records can count: the
// writer adds those records, and readers find every part.
TEST(PackageWriter, AJobOfMoreThan65535PartsGetsZip64Records) {
  std::shared_ptr<pipeline::PackageWriter> writer = NewWriter();
  ASSERT_NE(writer, nullptr);
  CComPtr<IXpsDocumentConsumer> consumer = writer->Consumer();
  ASSERT_EQ(OpenDocument(consumer, u"/D.fdoc"), S_OK);
  // 66000 entries cannot fit in the 16-bit entry counts of a classic ZIP end record, whose largest
  // value is 65535.
  constexpr int kParts = 66000;
  for (int n = 0; n < kParts; ++n) {
    const std::string name = "/u/" + std::to_string(n) + ".bin";
    ASSERT_EQ(consumer->SendXpsUnknown(MakePart(PartKind::Unknown, std::u16string(name.begin(), name.end()),
                                                std::to_string(n))),
              S_OK);
  }
  ASSERT_EQ(consumer->CloseSender(), S_OK);
  TempDir dir;
  std::string message;
  ASSERT_EQ(writer->Commit(dir / "out.xps", &message), S_OK) << message;
  const fs::path out = dir / "out.xps";
  // The ZIP64 end record counts the parts, the sequence, the document, the
  // content types and the package's relationships.
  const std::string bytes = ReadFile(out);
  // PK\x06\x06 is the signature of the ZIP64 end of central directory record; the last match is
  // taken.
  const size_t record = bytes.rfind(std::string("PK\x06\x06", 4));
  ASSERT_NE(record, std::string::npos);
  // The total entry count ends at byte 40 of the record, so at least 40 bytes must follow its
  // start.
  ASSERT_GE(bytes.size(), record + 40);
  uint64_t entries = 0;
  // The total entry count is eight little-endian bytes at offset 32, read highest byte first:
  // 66004 is 0x101D4, stored as D4 01 01 00 00 00 00 00.
  for (int i = 7; i >= 0; --i) entries = (entries << 8) | static_cast<unsigned char>(bytes[record + 32 + i]);
  // Four more than the parts: the sequence, the document, the content types and the package's
  // relationships.
  EXPECT_EQ(entries, static_cast<uint64_t>(kParts + 4));
  // Names on both sides of the 16-bit limit, and the last one sent.
  for (int n : {0, 65534, 65535, kParts - 1}) {
    const std::string name = "/u/" + std::to_string(n) + ".bin";
    EXPECT_EQ(Part(out, name.c_str()), std::to_string(n));
  }
  if (HaveTool("unzip")) {
    EXPECT_EQ(QuietExitStatus("unzip -tqq " + Quote(out)), 0);
  }
}

// What the writer keeps of each part goes to a file as the job runs. A part
// carried from the input that a filter replaces thousands of parts later, in
// a later document, is left out (its content type too), and each document
// lists its own pages.
TEST(PackageWriter, APartReplacedLongAfterItWasCarriedIsLeftOut) {
  std::shared_ptr<pipeline::PackageWriter> writer = NewWriter();
  ASSERT_NE(writer, nullptr);
  CComPtr<IXpsDocumentConsumer> consumer = writer->Consumer();
  auto page = [](const char16_t* name) { return As<IFixedPage>(MakePart(PartKind::FixedPage, name, kPage)); };
  ASSERT_EQ(OpenDocument(consumer, u"/1.fdoc"), S_OK);
  ASSERT_EQ(consumer->SendFixedPage(page(u"/A.fpage")), S_OK);
  // The stale part is carried in the first document, 5000 parts before the image that replaces it.
  ASSERT_EQ(consumer->SendXpsUnknown(MakePart(PartKind::Unknown, u"/Images/late.png", "stale")), S_OK);
  for (int n = 0; n < 5000; ++n) {
    const std::string name = "/u/" + std::to_string(n) + ".bin";
    ASSERT_EQ(consumer->SendXpsUnknown(MakePart(PartKind::Unknown, std::u16string(name.begin(), name.end()), "u")),
              S_OK);
  }
  ASSERT_EQ(consumer->SendFixedDocument(As<IFixedDocument>(MakePart(PartKind::FixedDocument, u"/2.fdoc"))), S_OK);
  CComPtr<IFixedPage> last = page(u"/B.fpage");
  // The second document's page brings an image with the stale part's name and new bytes and type.
  ASSERT_EQ(last->SetPagePart(MakePart(PartKind::Image, u"/Images/late.png", "fresh", u"image/png")), S_OK);
  ASSERT_EQ(consumer->SendFixedPage(last), S_OK);
  // Sent again: written once.
  ASSERT_EQ(consumer->SendXpsUnknown(MakePart(PartKind::Unknown, u"/u/17.bin", "again")), S_OK);
  ASSERT_EQ(consumer->CloseSender(), S_OK);
  TempDir dir;
  std::string message;
  ASSERT_EQ(writer->Commit(dir / "out.xps", &message), S_OK) << message;
  const fs::path out = dir / "out.xps";

  // The page's image wins over the earlier unknown part of its name, while a second unknown part
  // under a name already sent keeps the first bytes: u, not again.
  EXPECT_EQ(Part(out, "/Images/late.png"), "fresh");
  EXPECT_EQ(Part(out, "/u/17.bin"), "u");
  // A name is stored twice per entry: local header and directory.
  const std::string bytes = ReadFile(out);
  // Counting every occurrence of the name in the raw file: two means one entry, so the stale bytes
  // were not written as an entry of their own.
  size_t stored = 0;
  for (size_t at = bytes.find("Images/late.png"); at != std::string::npos; at = bytes.find("Images/late.png", at + 1))
    ++stored;
  EXPECT_EQ(stored, 2u);
  const std::string first = Part(out, "/1.fdoc");
  const std::string second = Part(out, "/2.fdoc");
  // Each document lists only the pages sent after it and before the next document.
  EXPECT_NE(first.find("\"/A.fpage\""), std::string::npos) << first;
  EXPECT_EQ(first.find("\"/B.fpage\""), std::string::npos) << first;
  EXPECT_NE(second.find("\"/B.fpage\""), std::string::npos) << second;
  EXPECT_EQ(second.find("\"/A.fpage\""), std::string::npos) << second;
  const std::string types = Part(out, "/[Content_Types].xml");
  // The png Default covers the fresh image; no Override naming late.png means the stale part left
  // no content type behind.
  EXPECT_NE(types.find("<Default Extension=\"png\" ContentType=\"image/png\"/>"), std::string::npos) << types;
  EXPECT_EQ(types.find("late.png"), std::string::npos) << types;
}

}  // namespace

namespace {

using namespace testsupport;
using pipeline::MakePart;
using pipeline::PartKind;

// Writes a one-page job whose page requires `font`; returns the package.
fs::path WriteJob(const TempDir& dir, const char* file, IUnknown* font) {
  // Failures are EXPECTs, not ASSERTs, so the path is returned even when the commit failed and the
  // caller's read of the part then shows it.
  std::shared_ptr<pipeline::PackageWriter> writer = NewWriter();
  CComPtr<IXpsDocumentConsumer> consumer = writer->Consumer();
  CComPtr<IUnknown> page = MakePart(PartKind::FixedPage, u"/P.fpage", kPage);
  // The font is attached to the page before anything is sent, so it is written as the page's
  // required resource.
  EXPECT_EQ(As<IFixedPage>(page)->SetPagePart(font), S_OK);
  EXPECT_EQ(OpenDocument(consumer, u"/D.fdoc"), S_OK);
  EXPECT_EQ(consumer->SendFixedPage(As<IFixedPage>(page)), S_OK);
  EXPECT_EQ(consumer->CloseSender(), S_OK);
  std::string message;
  EXPECT_EQ(writer->Commit(dir / file, &message), S_OK) << message;
  return dir / file;
}

TEST(PackageWriter, APlainFontFromAPackageIsObfuscatedWhenAFilterAsks) {
  const char16_t kName[] = u"/Fonts/6C3B2A1F-4E5D-4A7B-9C8D-0E1F2A3B4C5D.ttf";
  std::string font(100, '\0');
  for (size_t i = 0; i < font.size(); ++i) font[i] = static_cast<char>(i);
  TempDir dir;
  fs::path plain = WriteJob(dir, "plain.xps", MakePart(PartKind::Font, kName, font, u"application/vnd.ms-opentype"));
  // Without the option the font is stored exactly as it was given.
  ASSERT_EQ(Part(plain, "/Fonts/6C3B2A1F-4E5D-4A7B-9C8D-0E1F2A3B4C5D.ttf"), font);

  // The font as the reader hands it to a filter, which sets the option.
  std::unique_ptr<pipeline::PackageReader> reader;
  std::string error;
  ASSERT_EQ(pipeline::PackageReader::Open(plain, &reader, &error), S_OK) << error;
  CComPtr<IXpsDocumentProvider> provider = reader->Provider();
  CComPtr<IUnknown> part;
  // In the reader's order for this job (package, sequence, document, page) the fourth part is its
  // one page.
  for (int i = 0; i < 4; ++i) {
    part.Release();
    ASSERT_EQ(provider->GetXpsPart(&part), S_OK);
  }
  CComPtr<IUnknown> readFont;
  ASSERT_EQ(As<IFixedPage>(part)->GetPagePart(kName, &readFont), S_OK);
  // The option is set on the font the reader made, as a filter would before passing the page on.
  ASSERT_EQ(As<IPartFont>(readFont)->SetFontOptions(Font_Obfusticate), S_OK);

  fs::path obfuscated = WriteJob(dir, "obfuscated.xps", readFont);
  std::string stored = Part(obfuscated, "/Fonts/6C3B2A1F-4E5D-4A7B-9C8D-0E1F2A3B4C5D.ttf");
  EXPECT_NE(stored, font);
  ASSERT_EQ(pipeline::ObfuscateFont(kName, stored), S_OK);
  EXPECT_EQ(stored, font);
  EXPECT_NE(Part(obfuscated, "/[Content_Types].xml").find("application/vnd.ms-package.obfuscated-opentype"),
            std::string::npos);
}

}  // namespace
