// The host's part objects: content and write streams, tickets, page
// resources and their iterator, new empty parts.
#include <pipeline/host.h>
#include <pipeline/testing.h>

#include <windows.h>

namespace pipeline {
namespace {

// Drives the host's part objects through their COM interfaces, using parts from MakePart, from a
// JobBuilder chain, or from a consumer's GetNewEmptyPart. Small helpers read a stream to its end,
// read a part's whole content as text, query a typed interface, and take ownership of returned
// BSTRs. The tests check that a write stream replaces content only at Close, while read streams
// opened earlier keep what they saw. They cover seeking and end reporting, print tickets, page
// resource lookup, replacement and iteration, which interfaces each kind answers, and the font,
// image and compression properties. Most calls are also checked for how they refuse null or
// invalid arguments.
class PartsTest : public PipelineTest {};

// Appends each chunk until ReadBytes reports the end; the bytes read in the final call are kept
// too, since end and data can arrive together.
std::string ReadAll(IPrintReadStream* stream) {
  std::string bytes;
  char buffer[7];  // small, so reads cross chunk borders
  for (;;) {
    ULONG read = 0xDEAD;
    BOOL end = 0x55;
    EXPECT_EQ(stream->ReadBytes(buffer, sizeof buffer, &read, &end), S_OK);
    bytes.append(buffer, read);
    if (end) return bytes;
    // A call that gives neither bytes nor the end would make the loop spin forever, so it fails
    // the test and returns what it has.
    if (read == 0) {
      ADD_FAILURE() << "no bytes and no end of file";
      return bytes;
    }
  }
}

// After a failed GetStream the expectation records the failure and an empty string is returned, so
// callers can still compare text.
std::string StreamText(IPartBase* part) {
  CComPtr<IPrintReadStream> stream;
  EXPECT_EQ(part->GetStream(&stream), S_OK);
  return stream ? ReadAll(stream) : std::string();
}

// Returns a null pointer when unknown is null or QueryInterface fails; the HRESULT is ignored, so
// callers check the pointer.
template <class I>
CComPtr<I> As(IUnknown* unknown) {
  CComPtr<I> typed;
  if (unknown != nullptr) unknown->QueryInterface(InterfaceId<I>::value, reinterpret_cast<void**>(&typed));
  return typed;
}

// Converts each UTF-16 unit to a single char, so non-ASCII names do not come through intact; the
// result only labels a trace.
std::string Narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }

// Takes ownership: the BSTR is freed here, so the caller must not use it afterwards. SysStringLen
// keeps any embedded null characters.
std::u16string BstrText(BSTR text) {
  std::u16string copy(text, SysStringLen(text));
  SysFreeString(text);
  return copy;
}

TEST_F(PartsTest, WriteStreamReplacesContentOnlyAtClose) {
  CComPtr<IFixedPage> page = As<IFixedPage>(MakePart(PartKind::FixedPage, u"/Documents/1/Pages/1.fpage", "old"));
  ASSERT_TRUE(page);
  // Opened before any write, so that it can later show that open readers keep the content they
  // started with.
  CComPtr<IPrintReadStream> before;
  ASSERT_EQ(page->GetStream(&before), S_OK);

  CComPtr<IPrintWriteStream> writer;
  ASSERT_EQ(page->GetWriteStream(&writer), S_OK);
  ULONG written = 0;
  ASSERT_EQ(writer->WriteBytes("new ", 4, &written), S_OK);
  EXPECT_EQ(written, 4u);
  // A null count pointer is accepted.
  ASSERT_EQ(writer->WriteBytes("content", 7, nullptr), S_OK);
  EXPECT_EQ(StreamText(page), "old") << "before Close the old content is read";

  writer->Close();
  EXPECT_EQ(StreamText(page), "new content");
  EXPECT_EQ(ReadAll(before), "old") << "a stream opened before Close keeps the old content";
  // Once closed, the writer refuses further writes, and the content stays as it was at Close.
  EXPECT_EQ(writer->WriteBytes("x", 1, &written), E_UNEXPECTED);
  writer->Close();  // a second Close changes nothing
  EXPECT_EQ(StreamText(page), "new content");

  // A write stream released without Close leaves the content as it was.
  CComPtr<IPrintWriteStream> abandoned;
  ASSERT_EQ(page->GetWriteStream(&abandoned), S_OK);
  ASSERT_EQ(abandoned->WriteBytes("lost", 4, nullptr), S_OK);
  abandoned.Release();
  EXPECT_EQ(StreamText(page), "new content");
}

// Written content reads back unchanged, from any place: held whole (small),
// in pieces (large), or in a temporary file (past the spill threshold).
TEST_F(PartsTest, WrittenContentReadsBackUnchangedWhateverItsSize) {
  struct Row {
    const char* name;
    size_t size;
    size_t write;  // bytes per WriteBytes
  };
  const Row rows[] = {
      {"one piece", 1000, 300},
      {"pieces", (700u << 10) + 13, 3001},
      {"temporary file", 18u << 20, 1u << 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The i / 251 term makes the bytes drift across each 256-byte cycle, so a misplaced or
    // repeated piece would not compare equal.
    std::string bytes(row.size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    CComPtr<IFixedPage> page = As<IFixedPage>(MakePart(PartKind::FixedPage, u"/p.fpage"));
    CComPtr<IPrintWriteStream> writer;
    ASSERT_EQ(page->GetWriteStream(&writer), S_OK);
    for (size_t at = 0; at < bytes.size(); at += row.write) {
      const size_t count = std::min(row.write, bytes.size() - at);
      ASSERT_EQ(writer->WriteBytes(bytes.data() + at, ULONG(count), nullptr), S_OK);
    }
    writer->Close();

    ContentPtr content = AsPipelinePart(page)->Content();
    // Size() is optional; value_or(0) turns an unknown size into a mismatch.
    ASSERT_EQ(content->Size().value_or(0), bytes.size());
    EXPECT_TRUE(StreamText(page) == bytes);
    CComPtr<IPrintReadStream> stream;
    ASSERT_EQ(page->GetStream(&stream), S_OK);
    // From two thirds in to the end, across any piece boundary.
    const size_t from = bytes.size() * 2 / 3 + 1;
    ULONGLONG position = 0;
    ASSERT_EQ(stream->Seek(static_cast<LONGLONG>(from) - static_cast<LONGLONG>(bytes.size()), STREAM_SEEK_END,
                           &position),
              S_OK);
    EXPECT_EQ(position, from);
    std::string tail(bytes.size() - from + 10, '\0');
    ULONG read = 0;
    BOOL end = FALSE;
    ASSERT_EQ(stream->ReadBytes(tail.data(), ULONG(tail.size()), &read, &end), S_OK);
    EXPECT_EQ(read, bytes.size() - from);
    EXPECT_TRUE(end);
    EXPECT_TRUE(tail.substr(0, read) == bytes.substr(from));
  }
}

TEST_F(PartsTest, ReadStreamSeeksAndReportsTheEnd) {
  CComPtr<IPartBase> part = As<IPartBase>(MakePart(PartKind::Image, u"/Resources/a.png", "0123456789"));
  CComPtr<IPrintReadStream> stream;
  ASSERT_EQ(part->GetStream(&stream), S_OK);
  // All rows share one stream in order, so each position depends on the row before. After "0123"
  // the position is 4, and +2 from the current position gives 6.
  struct Row {
    LONGLONG move;
    DWORD origin;
    HRESULT hr;
    ULONGLONG position;
    ULONG want;
    std::string bytes;
    BOOL end;
  };
  const Row rows[] = {
      {0, STREAM_SEEK_SET, S_OK, 0, 4, "0123", FALSE},   {2, STREAM_SEEK_CUR, S_OK, 6, 4, "6789", TRUE},
      {-3, STREAM_SEEK_END, S_OK, 7, 10, "789", TRUE},    {-1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 0, 0, "", FALSE},
      {20, STREAM_SEEK_SET, S_OK, 20, 4, "", TRUE},       {0, 7, STG_E_INVALIDFUNCTION, 0, 0, "", FALSE},
  };
  // Rows that expect a failed Seek stop there; the position and a read are not checked for them.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.move);
    ULONGLONG position = 99;
    ASSERT_EQ(stream->Seek(row.move, row.origin, &position), row.hr);
    if (FAILED(row.hr)) continue;
    EXPECT_EQ(position, row.position);
    std::string buffer(row.want, '\0');
    ULONG read = 0;
    BOOL end = 2;
    ASSERT_EQ(stream->ReadBytes(buffer.data(), row.want, &read, &end), S_OK);
    EXPECT_EQ(buffer.substr(0, read), row.bytes);
    EXPECT_EQ(end, row.end);
  }
  // A null buffer is refused even when the count and end outputs are also null.
  EXPECT_EQ(stream->ReadBytes(nullptr, 1, nullptr, nullptr), E_POINTER);
}

TEST_F(PartsTest, PrintTicketsOfSequenceDocumentAndPage) {
  JobBuilder job;
  // This yields four parts in order: the sequence with a ticket, the document without one, a page
  // with a ticket, and a page without.
  job.Sequence().Ticket("<job/>").Document().Page().Ticket("<page/>").Page();
  const auto& parts = job.Parts();
  ASSERT_EQ(parts.size(), 4u);

  CComPtr<IPartPrintTicket> ticket;
  ASSERT_EQ(As<IFixedDocumentSequence>(parts[0])->GetPrintTicket(&ticket), S_OK);
  EXPECT_EQ(StreamText(ticket), "<job/>");
  BSTR uri = nullptr;
  ASSERT_EQ(ticket->GetUri(&uri), S_OK);
  // The sequence's ticket reports this fixed name, even though the builder was given only its
  // content.
  EXPECT_EQ(BstrText(uri), u"/FixedDocumentSequence_PT.xml");
  ticket.Release();
  ASSERT_EQ(As<IFixedPage>(parts[2])->GetPrintTicket(&ticket), S_OK);
  EXPECT_EQ(StreamText(ticket), "<page/>");
  ticket.Release();

  // No ticket of its own: element not found, out pointer cleared.
  IPartPrintTicket* none = reinterpret_cast<IPartPrintTicket*>(0x1);
  EXPECT_EQ(As<IFixedDocument>(parts[1])->GetPrintTicket(&none), HRESULT_ERROR_NOT_FOUND);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(As<IFixedPage>(parts[3])->GetPrintTicket(&none), HRESULT_ERROR_NOT_FOUND);

  // SetPrintTicket attaches (replacing); NULL is refused.
  CComPtr<IPartPrintTicket> added = As<IPartPrintTicket>(MakePart(PartKind::PrintTicket, u"/PT_LO_1_2.xml", "<new/>"));
  CComPtr<IFixedDocument> document = As<IFixedDocument>(parts[1]);
  // The document had no ticket, so this attaches the first one. GetPrintTicket then hands back the
  // same object, not a copy.
  ASSERT_EQ(document->SetPrintTicket(added), S_OK);
  ASSERT_EQ(document->GetPrintTicket(&ticket), S_OK);
  EXPECT_EQ(ticket.Get(), added.Get());
  EXPECT_EQ(document->SetPrintTicket(nullptr), E_POINTER);
}

TEST_F(PartsTest, PageResourcesByUriAndIterator) {
  JobBuilder job;
  job.Document()
      .Page()
      .Resource(PartKind::Font, u"/Resources/Fonts/A.odttf", "font")
      .Resource(PartKind::Image, u"/Resources/Images/b.png", "png")
      .Resource(PartKind::ColorProfile, u"/Resources/c.icc", "icc")
      .Resource(PartKind::Font, u"/Resources/Caf%C3%A9 Bold.odttf", "escaped")
      .Resource(PartKind::Font, u"/Resources/\u00C9t\u00E9.odttf", "iri");
  // Parts()[0] is the document, so index 1 is the page that holds the resources.
  CComPtr<IFixedPage> page = As<IFixedPage>(job.Parts()[1]);
  ASSERT_TRUE(page);

  // Absolute and page-relative names, compared without ASCII case; a name
  // written with its characters (an IRI) and its percent-encoded form are
  // the same name.
  struct Lookup {
    const char16_t* uri;
    HRESULT hr;
    std::string content;
  };
  // Lookups cover case folding, paths relative to the page, percent-encoded and character forms of
  // one name, and two names that must not be found.
  const Lookup lookups[] = {
      {u"/Resources/Fonts/A.odttf", S_OK, "font"},
      {u"/resources/fonts/a.ODTTF", S_OK, "font"},
      {u"../../../Resources/Images/b.png", S_OK, "png"},
      {u"./../../../Resources/c.icc", S_OK, "icc"},
      {u"/Resources/missing.png", HRESULT_ERROR_NOT_FOUND, ""},
      {u"/Resources/Caf\u00E9 Bold.odttf", S_OK, "escaped"},
      {u"../../../Resources/caf%c3%a9%20bold.odttf", S_OK, "escaped"},
      {u"/Resources/%C3%89t%C3%A9.odttf", S_OK, "iri"},
      {u"/Resources/\u00C9t\u00E9.odttf", S_OK, "iri"},
      {u"/Resources/\u00E9t\u00E9.odttf", HRESULT_ERROR_NOT_FOUND, ""},  // only ASCII letters fold
      {u"/Resources%2Fc.icc", HRESULT_ERROR_NOT_FOUND, ""},                // an escaped '/' separates nothing
  };
  for (const Lookup& lookup : lookups) {
    SCOPED_TRACE(Narrow(lookup.uri));
    CComPtr<IUnknown> part;
    ASSERT_EQ(page->GetPagePart(lookup.uri, &part), lookup.hr);
    if (SUCCEEDED(lookup.hr)) {
      EXPECT_EQ(StreamText(As<IPartBase>(part)), lookup.content);
    }
  }
  // A non-null start lets the check below show that a refused call still clears the out pointer.
  IUnknown* junk = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(page->GetPagePart(nullptr, &junk), E_POINTER);
  EXPECT_EQ(junk, nullptr);

  // SetPagePart of an existing name replaces in place; a new name appends.
  CComPtr<IUnknown> newFont = MakePart(PartKind::Font, u"/Resources/Fonts/A.odttf", "font 2");
  CComPtr<IUnknown> dictionary = MakePart(PartKind::ResourceDictionary, u"/Resources/d.dict", "dict");
  // The font name already exists, so the new font takes the old one's place. The dictionary's name
  // is new, so it goes to the end.
  ASSERT_EQ(page->SetPagePart(newFont), S_OK);
  ASSERT_EQ(page->SetPagePart(dictionary), S_OK);
  EXPECT_EQ(page->SetPagePart(nullptr), E_POINTER);
  ASSERT_EQ(page->DeleteResource(u"/Resources/Images/b.png"), S_OK);
  // A second delete of the same name finds nothing.
  EXPECT_EQ(page->DeleteResource(u"/Resources/Images/b.png"), HRESULT_ERROR_NOT_FOUND);

  CComPtr<IXpsPartIterator> iterator;
  ASSERT_EQ(page->GetXpsPartIterator(&iterator), S_OK);
  std::vector<std::pair<std::u16string, std::string>> walked;
  for (int pass = 0; pass < 2; ++pass) {  // Reset starts over
    walked.clear();
    for (iterator->Reset(); !iterator->IsDone(); iterator->Next()) {
      BSTR uri = nullptr;
      CComPtr<IUnknown> part;
      ASSERT_EQ(iterator->Current(&uri, &part), S_OK);
      walked.emplace_back(BstrText(uri), StreamText(As<IPartBase>(part)));
    }
  }
  // Expected order: b.png is gone, the replaced font keeps first place, and the dictionary is
  // last. Each name is reported exactly as it was stored, encoded or not.
  const std::vector<std::pair<std::u16string, std::string>> expected = {
      {u"/Resources/Fonts/A.odttf", "font 2"},
      {u"/Resources/c.icc", "icc"},
      {u"/Resources/Caf%C3%A9 Bold.odttf", "escaped"},
      {u"/Resources/\u00C9t\u00E9.odttf", "iri"},
      {u"/Resources/d.dict", "dict"}};
  EXPECT_EQ(walked, expected);
  BSTR uri = nullptr;
  IUnknown* part = nullptr;
  // Once the walk is done, Current reports not found and clears both outputs.
  EXPECT_EQ(iterator->Current(&uri, &part), HRESULT_ERROR_NOT_FOUND);
  EXPECT_EQ(uri, nullptr);
  EXPECT_EQ(part, nullptr);
}

TEST_F(PartsTest, GetNewEmptyPartMakesThePartOfTheAskedKind) {
  auto record = std::make_shared<ConsumerRecord>();
  CComPtr<IXpsDocumentConsumer> consumer = CreateConsumer({"consumer", nullptr, record});
  struct Row {
    const IID* iid;
    HRESULT hr;
    PartKind kind;
  };
  // Seven IIDs make a part. The rest are refused with E_NOINTERFACE, including IPartBase, even
  // though every part kind but the XPS document answers it.
  const Row rows[] = {
      {&IID_IFixedPage, S_OK, PartKind::FixedPage},
      {&IID_IPartFont, S_OK, PartKind::Font},
      {&IID_IPartImage, S_OK, PartKind::Image},
      {&IID_IPartColorProfile, S_OK, PartKind::ColorProfile},
      {&IID_IPartResourceDictionary, S_OK, PartKind::ResourceDictionary},
      {&IID_IPartPrintTicket, S_OK, PartKind::PrintTicket},
      {&IID_IPartThumbnail, S_OK, PartKind::Thumbnail},
      {&IID_IXpsDocument, E_NOINTERFACE, PartKind::Unknown},
      {&IID_IPartBase, E_NOINTERFACE, PartKind::Unknown},
      {&IID_IPrintReadStream, E_NOINTERFACE, PartKind::Unknown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(PartKindName(row.kind));
    // Both outputs start non-null so a refused call can be seen to clear them.
    void* made = reinterpret_cast<void*>(0x1);
    IPrintWriteStream* stream = reinterpret_cast<IPrintWriteStream*>(0x1);
    ASSERT_EQ(consumer->GetNewEmptyPart(u"/PT_LO_5_6.xml", *row.iid, &made, &stream), row.hr);
    if (FAILED(row.hr)) {
      EXPECT_EQ(made, nullptr);
      EXPECT_EQ(stream, nullptr);
      continue;
    }
    CComPtr<IUnknown> part;
    // Attach takes over the references the call returned without adding one, so each is released
    // once when the loop iteration ends.
    part.Attach(static_cast<IUnknown*>(made));
    CComPtr<IPrintWriteStream> writer;
    writer.Attach(stream);
    ASSERT_EQ(AsPipelinePart(part)->Kind(), row.kind);
    CComPtr<IPartBase> base = As<IPartBase>(part);
    // While its write stream is open the new part is being written: a
    // reader finds no data and no end yet, and follows the part, so it
    // reads the data once the writer has closed.
    CComPtr<IPrintReadStream> early;
    ASSERT_EQ(base->GetStream(&early), S_OK);
    char byte = 0;
    ULONG read = 1;
    BOOL end = TRUE;
    EXPECT_EQ(early->ReadBytes(&byte, 1, &read, &end), S_OK);
    EXPECT_EQ(read, 0u);
    EXPECT_FALSE(end);
    ASSERT_EQ(writer->WriteBytes("<x/>", 4, nullptr), S_OK);
    writer->Close();
    EXPECT_EQ(StreamText(base), "<x/>");
    EXPECT_EQ(ReadAll(early), "<x/>");
  }
  // One new part for each row that succeeded; the refused rows add none.
  EXPECT_EQ(record->NewParts().size(), 7u);

  // A new part whose write stream goes without Close is whole and empty.
  {
    void* made = nullptr;
    IPrintWriteStream* stream = nullptr;
    ASSERT_EQ(consumer->GetNewEmptyPart(u"/abandoned.png", IID_IPartImage, &made, &stream), S_OK);
    CComPtr<IPartImage> image;
    image.Attach(static_cast<IPartImage*>(made));
    CComPtr<IPrintReadStream> early;
    ASSERT_EQ(image->GetStream(&early), S_OK);
    // Releasing the only reference to the write stream without Close ends the writing. The early
    // reader then sees the end instead of waiting.
    stream->Release();
    EXPECT_EQ(ReadAll(early), "");
    EXPECT_EQ(StreamText(image), "");
  }

  void* made = nullptr;
  IPrintWriteStream* stream = nullptr;
  EXPECT_EQ(consumer->GetNewEmptyPart(nullptr, IID_IFixedPage, &made, &stream), E_POINTER);
  EXPECT_EQ(consumer->GetNewEmptyPart(u"/a.fpage", IID_IFixedPage, nullptr, &stream), E_POINTER);
  EXPECT_EQ(consumer->GetNewEmptyPart(u"/a.fpage", IID_IFixedPage, &made, nullptr), E_POINTER);
  // A name without a leading '/' is refused as an invalid argument rather than a null pointer.
  EXPECT_EQ(consumer->GetNewEmptyPart(u"relative.fpage", IID_IFixedPage, &made, &stream), E_INVALIDARG);
  record->Clear();
}

TEST_F(PartsTest, KindsAnswerTheirOwnInterfacesOnly) {
  struct Row {
    PartKind kind;
    const IID* own;
    bool partBase;
  };
  const Row rows[] = {
      {PartKind::XpsDocument, &IID_IXpsDocument, false},
      {PartKind::FixedDocumentSequence, &IID_IFixedDocumentSequence, true},
      {PartKind::FixedDocument, &IID_IFixedDocument, true},
      {PartKind::FixedPage, &IID_IFixedPage, true},
      {PartKind::Font, &IID_IPartFont, true},
      {PartKind::PrintTicket, &IID_IPartPrintTicket, true},
      {PartKind::Unknown, &IID_IPartBase, true},
  };
  // Each kind must answer exactly one of these four container interfaces: its own. Unknown's own
  // IID is IPartBase, which is not in this list, so it answers none of them.
  const IID* loopOrder[] = {&IID_IXpsDocument, &IID_IFixedDocumentSequence, &IID_IFixedDocument, &IID_IFixedPage};
  for (const Row& row : rows) {
    SCOPED_TRACE(PartKindName(row.kind));
    // The XPS document is made with an empty name and is the only kind here that does not answer
    // IPartBase.
    CComPtr<IUnknown> part = MakePart(row.kind, row.kind == PartKind::XpsDocument ? u"" : u"/x");
    ASSERT_TRUE(part);
    for (const IID* iid : loopOrder) {
      CComPtr<IUnknown> answer;
      EXPECT_EQ(part->QueryInterface(*iid, reinterpret_cast<void**>(&answer)) == S_OK, iid == row.own);
    }
    CComPtr<IUnknown> base;
    EXPECT_EQ(part->QueryInterface(IID_IPartBase, reinterpret_cast<void**>(&base)) == S_OK, row.partBase);
  }
}

TEST_F(PartsTest, FontImageAndCompressionProperties) {
  CComPtr<IPartFont> font = As<IPartFont>(MakePart(PartKind::Font, u"/Resources/f.odttf"));
  BSTR type = SysAllocString(u"application/x-test-font");
  ASSERT_EQ(font->SetFontContent(type), S_OK);
  SysFreeString(type);
  ASSERT_EQ(font->SetFontOptions(Font_Obfusticate), S_OK);
  // A refused value leaves the options as they were, which the read below confirms: they are still
  // the ones set just before.
  EXPECT_EQ(font->SetFontOptions(static_cast<EXpsFontOptions>(7)), E_INVALIDARG);
  BSTR got = nullptr;
  EXpsFontOptions options = Font_Normal;
  ASSERT_EQ(font->GetFontProperties(&got, &options), S_OK);
  EXPECT_EQ(BstrText(got), u"application/x-test-font");
  EXPECT_EQ(options, Font_Obfusticate);
  EXPECT_EQ(font->SetFontContent(nullptr), E_POINTER);

  // The fourth argument is the content type that GetImageProperties reports back.
  CComPtr<IPartImage> image = As<IPartImage>(MakePart(PartKind::Image, u"/Resources/i.png", "", u"image/png"));
  ASSERT_EQ(image->GetImageProperties(&got), S_OK);
  EXPECT_EQ(BstrText(got), u"image/png");

  EXpsCompressionOptions compression = Compression_NotCompressed;
  ASSERT_EQ(image->GetPartCompression(&compression), S_OK);
  // A new image part starts at Compression_Normal, not at the value the variable was preset to.
  EXPECT_EQ(compression, Compression_Normal);
  ASSERT_EQ(image->SetPartCompression(Compression_Fast), S_OK);
  ASSERT_EQ(image->GetPartCompression(&compression), S_OK);
  EXPECT_EQ(compression, Compression_Fast);
  // A refused value fails with E_INVALIDARG, and a null out pointer fails with E_POINTER.
  EXPECT_EQ(image->SetPartCompression(static_cast<EXpsCompressionOptions>(4)), E_INVALIDARG);
  EXPECT_EQ(image->GetPartCompression(nullptr), E_POINTER);

  // The XPS document's thumbnail.
  CComPtr<IXpsDocument> xps = As<IXpsDocument>(MakePart(PartKind::XpsDocument, u""));
  IPartThumbnail* none = reinterpret_cast<IPartThumbnail*>(0x1);
  // A new XPS document has no thumbnail: it reports not found and clears the out pointer.
  EXPECT_EQ(xps->GetThumbnail(&none), HRESULT_ERROR_NOT_FOUND);
  EXPECT_EQ(none, nullptr);
  CComPtr<IPartThumbnail> thumbnail = As<IPartThumbnail>(MakePart(PartKind::Thumbnail, u"/t.png", "", u"image/png"));
  ASSERT_EQ(xps->SetThumbnail(thumbnail), S_OK);
  CComPtr<IPartThumbnail> got2;
  ASSERT_EQ(xps->GetThumbnail(&got2), S_OK);
  // The getter returns the object that was set, compared by identity.
  EXPECT_EQ(got2.Get(), thumbnail.Get());
  ASSERT_EQ(thumbnail->GetThumbnailProperties(&got), S_OK);
  EXPECT_EQ(BstrText(got), u"image/png");
}

}  // namespace
}  // namespace pipeline
