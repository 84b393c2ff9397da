// The markup writer base, XML escaping and UTF-8 output to pipeline streams.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fw/markup_writer.h"
#include "fw/stream_adapters.h"
#include "standin/runtime.h"
#include "support/print_stream_fakes.h"

namespace {

using fwtest::RecordingWriteStream;
using Answer = RecordingWriteStream::Answer;

// A page writer as the rewriters are: starts the page with the declaration.
class PageWriter : public CSaxMarkupWriter {
 public:
  using CSaxMarkupWriter::CSaxMarkupWriter;
  using CSaxMarkupWriter::BufferedLength;
  // Writes the XML declaration at the start of the document, which the base class's startDocument
  // does not do.
  HRESULT startDocument() override { return WriteXmlDeclaration(); }
};

// Owns one writer the way a page hook does and destroys it on demand.
struct WriterHolder {
  // The writer is reference counted, so it is created with new and later released rather than
  // deleted. The holder keeps the single creation reference.
  explicit WriterHolder(IPrintWriteStream* stream) : writer(new PageWriter(stream)) {}
  ~WriterHolder() { Destroy(); }
  void Destroy() {
    // Releasing the last reference destroys the writer, and its destructor flushes whatever is
    // still buffered.
    if (writer != nullptr) writer->Release();
    // Nulling the pointer makes a second Destroy do nothing, including the one the holder's
    // destructor makes.
    writer = nullptr;
  }
  PageWriter* operator->() const { return writer; }
  PageWriter* writer;
};

// Builds one scripted stream answer. Of the n bytes offered, the stream takes accepted(n) and
// returns hr.
Answer Accepting(ULONG (*accepted)(ULONG), HRESULT hr = S_OK) {
  Answer a;
  a.hr = hr;
  a.accepted = accepted;
  return a;
}

// The threshold check runs at the start of Write, on the length already buffered. An append that
// finds the buffer at the threshold flushes it first, then adds its own text.
TEST(SaxMarkupWriter, FlushesBeforeTheAppendThatFindsTheThreshold) {
  auto stream = RecordingWriteStream::Make();
  WriterHolder writer(stream);
  const std::u16string piece(100, u'p');
  // 3277 pieces make 327,700 characters, the first count at the threshold.
  for (int i = 0; i < 3277; ++i) ASSERT_EQ(writer->Write(piece.c_str()), S_OK);
  // At exactly 327,700 characters nothing has been written yet: reaching the threshold alone does
  // not flush.
  EXPECT_TRUE(stream->calls.empty());
  EXPECT_EQ(writer->BufferedLength(), 327700);

  ASSERT_EQ(writer->Write(piece.c_str()), S_OK);
  // The 3278th write finds the buffer at the threshold. It sends all 327,700 characters in one
  // stream call, then buffers its own 100.
  EXPECT_EQ(stream->calls, std::vector<ULONG>{327700});
  EXPECT_EQ(writer->BufferedLength(), 100);

  writer.Destroy();  // the backstop flush writes the rest
  EXPECT_EQ(stream->calls, (std::vector<ULONG>{327700, 100}));
  // 327,800 bytes in all, because each ASCII character is one UTF-8 byte.
  EXPECT_EQ(stream->data.size(), 327800u);
}

// Release of a writer on the stack, out of line: inlined, the compiler cannot
// tell that the count stays above zero and warns of deleting a stack object.
[[gnu::noinline]] ULONG ReleaseLocal(IUnknown* object) { return object->Release(); }

TEST(SaxMarkupWriter, SmallPageReachesTheStreamInOneWriteFromTheDestructor) {
  auto stream = RecordingWriteStream::Make();
  {
    // A local rewriter, as page hooks build them; the reader's reference
    // comes and goes.
    PageWriter writer(stream);
    // The writer starts with one reference, its own as a stack object. AddRef plays the reader
    // taking a second one, giving 2.
    EXPECT_EQ(writer.AddRef(), 2u);
    EXPECT_EQ(writer.startDocument(), S_OK);
    EXPECT_EQ(writer.Write(u"<FixedPage>"), S_OK);
    // A null text is accepted and adds nothing to the buffer.
    EXPECT_EQ(writer.Write(nullptr), S_OK);
    EXPECT_EQ(writer.Write(u"</FixedPage>"), S_OK);
    // Releasing through the ISAXContentHandler interface brings the count back to 1, so nothing is
    // deleted. The object ends only when it leaves scope.
    EXPECT_EQ(ReleaseLocal(static_cast<ISAXContentHandler*>(&writer)), 1u);
    // The page is far below the threshold, so nothing reaches the stream before destruction.
    EXPECT_TRUE(stream->calls.empty());
  }
  // The destructor sends the declaration and the page together in one write.
  EXPECT_EQ(stream->calls.size(), 1u);
  EXPECT_EQ(stream->data, "<?xml version=\"1.0\" encoding=\"utf-8\"?><FixedPage></FixedPage>");
  // The declaration's 38 characters are exactly the prefix of the expected data above.
  EXPECT_EQ(std::u16string(CSaxMarkupWriter::kXmlDeclaration).size(), 38u);
  // A count of 1 means only the test's own reference on the stream remains.
  EXPECT_EQ(stream->refs(), 1) << "the writer released its stream";
}

// Every SAX handler method of the base CSaxMarkupWriter returns S_OK and buffers nothing. Only
// derived writers produce output.
TEST(SaxMarkupWriter, HandlerMethodsWriteNothing) {
  auto stream = RecordingWriteStream::Make();
  // The writer is created with new because the last Release below deletes it.
  CSaxMarkupWriter* writer = new CSaxMarkupWriter(stream);
  EXPECT_EQ(writer->putDocumentLocator(nullptr), S_OK);
  EXPECT_EQ(writer->startDocument(), S_OK);
  EXPECT_EQ(writer->startPrefixMapping(u"x", 1, u"urn:x", 5), S_OK);
  EXPECT_EQ(writer->startElement(u"", 0, u"Path", 4, u"Path", 4, nullptr), S_OK);
  EXPECT_EQ(writer->characters(u"text", 4), S_OK);
  EXPECT_EQ(writer->ignorableWhitespace(u" ", 1), S_OK);
  EXPECT_EQ(writer->processingInstruction(u"pi", 2, u"d", 1), S_OK);
  EXPECT_EQ(writer->skippedEntity(u"e", 1), S_OK);
  EXPECT_EQ(writer->endElement(u"", 0, u"Path", 4, u"Path", 4), S_OK);
  EXPECT_EQ(writer->endPrefixMapping(u"x", 1), S_OK);
  EXPECT_EQ(writer->endDocument(), S_OK);
  void* handler = nullptr;
  ASSERT_EQ(writer->QueryInterface(IID_ISAXContentHandler, &handler), S_OK);
  // QueryInterface added a reference. The first Release leaves 1, and the second, through the
  // interface, reaches 0 and destroys the writer.
  EXPECT_EQ(writer->Release(), 1u);
  EXPECT_EQ(static_cast<ISAXContentHandler*>(handler)->Release(), 0u);
  // An empty buffer causes no stream call at all, not even a zero-length one.
  EXPECT_TRUE(stream->calls.empty());
}

TEST(SaxMarkupWriter, WritesUtf8WithoutMarkOrTerminator) {
  auto stream = RecordingWriteStream::Make();
  WriterHolder writer(stream);
  // Latin, a three-byte character and a surrogate pair (U+1F600).
  writer->Write(u"a\u00e9\u20ac\U0001F600z");
  // The explicit Flush makes the bytes observable before the holder's destructor would write them.
  EXPECT_EQ(writer->Flush(), S_OK);
  EXPECT_EQ(stream->data, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
  // Eleven bytes in one call: 1 + 2 + 3 + 4 + 1 for the five characters. No byte order mark comes
  // first and no terminating zero comes last.
  EXPECT_EQ(stream->calls, std::vector<ULONG>{11});
}

TEST(SaxMarkupWriter, FlushWritesEverythingOrReportsWhy) {
  const std::string text = "<Path Data=\"M 0,0 L 10,10\"/>";  // 28 bytes
  struct Row {
    const char* name;
    std::vector<Answer> script;
    HRESULT result;
    std::vector<ULONG> calls;
    std::string written;
  };
  // calls lists the byte counts offered to the stream. In "short writes go on" the stream takes 14
  // of 28, then 10 of the remaining 14, then the last 4 once the script runs out and answers are
  // full again. A write that takes nothing ends the loop with E_FAIL, and a stream error is
  // returned as it is.
  const Row rows[] = {
      {"one write", {}, S_OK, {28}, text},
      {"short writes go on",
       {Accepting([](ULONG n) { return n / 2; }), Accepting([](ULONG n) { return n - 4; })},
       S_OK,
       {28, 14, 4},
       text},
      {"no progress fails", {Accepting([](ULONG) { return 0u; })}, E_FAIL, {28}, ""},
      {"progress then none", {Accepting([](ULONG) { return 8u; }), Accepting([](ULONG) { return 0u; })},
       E_FAIL, {28, 20}, text.substr(0, 8)},
      {"failure passes through", {Accepting([](ULONG n) { return n; }, STG_E_MEDIUMFULL)}, STG_E_MEDIUMFULL, {28},
       ""},
  };
  for (const Row& row : rows) {
    auto stream = RecordingWriteStream::Make();
    stream->script.assign(row.script.begin(), row.script.end());
    WriterHolder writer(stream);
    writer->Write(std::u16string(text.begin(), text.end()).c_str());
    EXPECT_EQ(writer->Flush(), row.result) << row.name;
    EXPECT_EQ(stream->calls, row.calls) << row.name;
    EXPECT_EQ(stream->data, row.written) << row.name;
    // The buffer is emptied whatever happened: the destructor writes nothing.
    writer.Destroy();
    EXPECT_EQ(stream->calls, row.calls) << row.name;
  }

  // A stream that claims more than it was given: the count is held to the
  // bytes asked, so nothing is skipped or written twice.
  auto stream = RecordingWriteStream::Make();
  Answer overReporting;
  overReporting.accepted = [](ULONG n) { return n; };
  // The stream takes all 3 bytes of "abc" but claims 12. The writer counts only 3 and stops there,
  // so "abc" appears exactly once.
  overReporting.reported = [](ULONG n) { return n * 4; };
  stream->script.push_back(overReporting);
  WriterHolder writer(stream);
  writer->Write(u"abc");
  EXPECT_EQ(writer->Flush(), S_OK);
  EXPECT_EQ(stream->data, "abc");
}

// Write reports a failed threshold flush but still appends its own text. The text that failed to
// go out is dropped from the buffer.
TEST(SaxMarkupWriter, ThresholdFlushFailureIsReportedAndTheTextStillAppended) {
  auto stream = RecordingWriteStream::Make();
  stream->script.push_back(Accepting([](ULONG n) { return n; }, STG_E_MEDIUMFULL));
  WriterHolder writer(stream);
  const std::u16string big(CSaxMarkupWriter::kFlushThreshold, u'b');
  EXPECT_EQ(writer->Write(big.c_str()), S_OK);
  // The buffer already holds kFlushThreshold characters, so this Write flushes first and returns
  // the stream's STG_E_MEDIUMFULL.
  EXPECT_EQ(writer->Write(u"tail"), STG_E_MEDIUMFULL);
  // Only the 4 characters of "tail" remain: the big text was dropped with the failed flush.
  EXPECT_EQ(writer->BufferedLength(), 4);
  EXPECT_EQ(writer->Flush(), S_OK);
  // The second stream write is unscripted and succeeds, so only "tail" reaches the stream.
  EXPECT_EQ(stream->data, "tail");
}

// Without a stream, Flush still succeeds and empties the buffer instead of keeping the text.
TEST(SaxMarkupWriter, WithoutAStreamFlushDropsTheText) {
  WriterHolder writer(nullptr);
  writer->Write(u"dropped");
  EXPECT_EQ(writer->Flush(), S_OK);
  EXPECT_EQ(writer->BufferedLength(), 0);
}

// Values and their escaped forms, shared by EscapeXml and AppendAttribute.
struct EscapeRow {
  std::u16string value;
  std::u16string escaped;
};
const EscapeRow kEscapeRows[] = {
    {u"a&b<c'd", u"a&amp;b&lt;c&apos;d"},
    {u"&<>\"'", u"&amp;&lt;&gt;&quot;&apos;"},
    {u"&amp;", u"&amp;amp;"},
    {u"a\tb\nc\r\nd", u"a&#9;b&#10;c&#13;&#10;d"},
    {u"M 0,0 L 96.00,0 Z", u"M 0,0 L 96.00,0 Z"},
    {u"\u00e9\u20ac", u"\u00e9\u20ac"},
    {u"", u""},
};

TEST(SaxMarkupWriter, EscapeXml) {
  for (const EscapeRow& row : kEscapeRows) {
    // An empty value is passed as a null BSTR, which EscapeXml accepts and leaves null.
    BSTR text = row.value.empty() ? nullptr : SysAllocStringLen(row.value.data(), row.value.size());
    EXPECT_EQ(CSaxMarkupWriter::EscapeXml(&text), S_OK);
    // A null result is read back as the empty string.
    EXPECT_EQ(std::u16string(text ? text : u""), row.escaped);
    SysFreeString(text);
  }
  // An allocated empty BSTR keeps the same pointer: with nothing to escape, no new string is made.
  BSTR empty = SysAllocString(u"");
  const BSTR before = empty;
  EXPECT_EQ(CSaxMarkupWriter::EscapeXml(&empty), S_OK);
  EXPECT_EQ(empty, before);
  SysFreeString(empty);
  // A null pointer to the BSTR is refused with E_POINTER.
  EXPECT_EQ(CSaxMarkupWriter::EscapeXml(nullptr), E_POINTER);

  // The copy cannot be made: the BSTR stays as it was.
  BSTR text = SysAllocString(u"a&b");
  // Passing 0 makes the very next BSTR allocation fail.
  StandinFailSysAllocAfter(0);
  EXPECT_EQ(CSaxMarkupWriter::EscapeXml(&text), E_OUTOFMEMORY);
  StandinFailSysAllocAfter(-1);
  EXPECT_EQ(std::u16string(text), u"a&b");
  SysFreeString(text);
}

TEST(SaxMarkupWriter, AppendAttributeEscapesEveryValue) {
  for (const EscapeRow& row : kEscapeRows) {
    CHeapWideString markup(u"<Glyphs");
    // Counted strings as the SAX reader gives them: not terminated.
    const std::u16string name = u"UnicodeStringX";
    // "NOT PART" follows the counted value for the same reason.
    const std::u16string value = row.value + u"NOT PART";
    CSaxMarkupWriter::AppendAttribute(markup, name.data(), 13, value.data(), static_cast<int>(row.value.size()));
    // The result is the markup, a space, the name, and the escaped value in double quotes.
    EXPECT_EQ(std::u16string(markup.GetText()), u"<Glyphs UnicodeString=\"" + row.escaped + u"\"");
  }
  CHeapWideString markup;
  // A null value with length 0 gives an empty quoted value. The markup starts empty, so the result
  // begins with the space.
  CSaxMarkupWriter::AppendAttribute(markup, u"Fill", 4, nullptr, 0);
  EXPECT_EQ(std::u16string(markup.GetText()), u" Fill=\"\"");
}

// Puts an event's markup straight into the buffer, as the page rewriters do.
class DirectWriter : public PageWriter {
 public:
  using PageWriter::PageWriter;
  using CSaxMarkupWriter::Put;
  using CSaxMarkupWriter::PutAttribute;
  using CSaxMarkupWriter::PutEventMarkup;
};

// Each value builds the same Path element twice. One copy goes through AppendAttribute and Write,
// the other through Put and PutAttribute inside PutEventMarkup. Both buffered lengths and flushed
// bytes must be identical.
TEST(SaxMarkupWriter, PutAttributeWritesWhatTheBuiltMarkupWould) {
  const std::u16string eightPlain = u"M 10,20 ";
  std::vector<std::u16string> values;
  for (const EscapeRow& row : kEscapeRows) values.push_back(row.value);
  // Escaped, NUL and non-ASCII characters at every place of a run of eight
  // and beyond; surrogates paired, split over that place or alone.
  const std::vector<std::u16string> marks = {u"&",       u"\"",     u"'",           u"<",
                                            u">",       {u'\0'},   u"\t",         u"\n",
                                            u"\r",      u"\x1F",   u"\u00e9",      u"\U0001F600",
                                            u"\xD83D", u"\xDE00", u"\xD83D\xD83D"};
  for (const std::u16string& mark : marks) {
    // Positions 0 to 17 in a 24-character value of three eight-character runs put the mark in
    // every place of the first run, on the run boundaries, and into the third run.
    for (size_t at = 0; at <= 17; ++at) {
      std::u16string value = eightPlain + eightPlain + eightPlain;
      value.insert(at, mark);
      values.push_back(value);
      // The truncated copy ends right after the mark, so each mark is also tested as the value's
      // last characters. There, a lone high surrogate has nothing after it.
      values.push_back(value.substr(0, at + mark.size()));
    }
  }
  // The explicit length 10 keeps both NUL characters; a terminated literal would stop at the first
  // one.
  values.push_back(std::u16string(u"a\0b&c\0\u00e9d<e", 10));  // a NUL drops a run up to the next escaped character
  for (const std::u16string& value : values) {
    auto built = RecordingWriteStream::Make();
    auto put = RecordingWriteStream::Make();
    {
      WriterHolder reference(built);
      CHeapWideString markup(u"<Path");
      CSaxMarkupWriter::AppendAttribute(markup, u"Data", 4, value.data(), static_cast<int>(value.size()));
      markup.Append(u"/>");
      // The length is passed explicitly, so the markup's length decides what is written, not a
      // terminator.
      ASSERT_EQ(reference->Write(markup.GetText(), static_cast<size_t>(markup.GetLength())), S_OK);

      DirectWriter direct(put);
      ASSERT_EQ(direct.PutEventMarkup([&] {
        direct.Put(u"<Path");
        direct.PutAttribute(u"Data", value);
        direct.Put(u"/>");
        return S_OK;
      }),
                S_OK);
      EXPECT_EQ(direct.BufferedLength(), reference->BufferedLength());
      EXPECT_EQ(direct.Flush(), S_OK);
    }
    // The value is narrowed character by character only for the failure message.
    EXPECT_EQ(put->data, built->data) << std::string(value.begin(), value.end());
  }
}

TEST(SaxMarkupWriter, FailedEventMarkupIsTakenBack) {
  auto stream = RecordingWriteStream::Make();
  {
    DirectWriter writer(stream);
    // A high surrogate waits for its pair across the failed event.
    ASSERT_EQ(writer.Write(u"<a b=\"\xD83D", 7), S_OK);
    // The event puts markup, including 100,000 ampersands to escape, then returns E_INVALIDARG.
    // PutEventMarkup returns that result and takes back everything the event put.
    EXPECT_EQ(writer.PutEventMarkup([&]() -> HRESULT {
      writer.Put(u"\xDE00 more");
      writer.PutAttribute(u"x", std::u16string(100000, u'&'));
      return E_INVALIDARG;
    }),
              E_INVALIDARG);
    // The buffer is back to the 7 characters written before the event, the waiting high surrogate
    // included.
    EXPECT_EQ(writer.BufferedLength(), 7);
    // A CXDException thrown inside the event comes back as its HRESULT, and the event's markup is
    // taken back the same way.
    EXPECT_EQ(writer.PutEventMarkup([&]() -> HRESULT {
      writer.Put(u"\xDE00");
      throw CXDException(E_FAIL);
    }),
              E_FAIL);
    // Only this successful event's low surrogate joins the high surrogate left by the first Write.
    // Together they give the single four-byte character in the output.
    ASSERT_EQ(writer.PutEventMarkup([&] {
      writer.Put(u"\xDE00\"/>");
      return S_OK;
    }),
              S_OK);
    EXPECT_EQ(writer.Flush(), S_OK);
  }
  EXPECT_EQ(stream->data, "<a b=\"\xF0\x9F\x98\x80\"/>");

  // At the threshold the buffer is flushed first, as Write does; a failed
  // flush is reported and the event's markup is still kept.
  auto full = RecordingWriteStream::Make();
  full->script.push_back(Accepting([](ULONG n) { return n; }, STG_E_MEDIUMFULL));
  DirectWriter writer(full);
  const std::u16string big(CSaxMarkupWriter::kFlushThreshold, u'b');
  ASSERT_EQ(writer.Write(big.c_str(), big.size()), S_OK);
  // PutEventMarkup returns the failed flush's STG_E_MEDIUMFULL even though the event itself
  // returned S_OK.
  EXPECT_EQ(writer.PutEventMarkup([&] {
    writer.Put(u"tail");
    return S_OK;
  }),
            STG_E_MEDIUMFULL);
  // The 4 characters are "tail"; the threshold text was dropped with the failed flush.
  EXPECT_EQ(writer.BufferedLength(), 4);
  EXPECT_EQ(writer.Flush(), S_OK);
  EXPECT_EQ(full->data, "tail");
}

// A rewriter that re-emits every element with all its attributes, as the page
// rewriters do for the elements they keep.
class ReEmitter : public PageWriter {
 public:
  using PageWriter::PageWriter;
  // The start tag is left open until the next event decides between "/>" and a child. A still-open
  // previous tag is therefore closed with ">" first, and every attribute is escaped through
  // AppendAttribute.
  HRESULT startElement(const WCHAR*, int, const WCHAR*, int, const WCHAR* qName, int qNameLength,
                       ISAXAttributes* attributes) override {
    CHeapWideString markup;
    if (open_) markup.Append(u">");
    markup.Append(u"<");
    markup.Append(qName, static_cast<size_t>(qNameLength));
    int count = 0;
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_EQ(attributes->getLength(&count), S_OK);
    for (int i = 0; i < count; ++i) {
      const WCHAR* name = nullptr;
      const WCHAR* value = nullptr;
      int nameLength = 0;
      int valueLength = 0;
      EXPECT_EQ(attributes->getQName(i, &name, &nameLength), S_OK);
      EXPECT_EQ(attributes->getValue(i, &value, &valueLength), S_OK);
      // Names and values from the SAX attributes are counted, not terminated, so their lengths are
      // passed on.
      AppendAttribute(markup, name, nameLength, value, valueLength);
    }
    open_ = true;
    return Write(markup.GetText());
  }
  // An element with no child since its start tag becomes self-closing "/>". Any other element gets
  // a full end tag.
  HRESULT endElement(const WCHAR*, int, const WCHAR*, int, const WCHAR* qName, int qNameLength) override {
    CHeapWideString markup;
    if (open_) {
      markup.Append(u"/>");
    } else {
      markup.Append(u"</");
      markup.Append(qName, static_cast<size_t>(qNameLength));
      markup.Append(u">");
    }
    open_ = false;
    return Write(markup.GetText());
  }

 private:
  // True while the last start tag's closing ">" is still unwritten.
  bool open_ = false;
};

// Parses markup with the SAX reader from a pipeline read stream into a
// ReEmitter and returns what it wrote.
std::string ReEmit(const std::string& markup) {
  auto output = RecordingWriteStream::Make();
  auto input = fwtest::FakeReadStream::Make(markup);
  {
    ReEmitter rewriter(output);
    CComPtr<ISAXXMLReader> reader;
    // A COM apartment is needed to create the reader; the calling test initialises one.
    EXPECT_EQ(CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, IID_ISAXXMLReader,
                               reinterpret_cast<void**>(&reader)),
              S_OK);
    // Without a reader nothing is parsed. The empty result then makes the caller's comparisons
    // fail.
    if (reader == nullptr) return {};
    EXPECT_EQ(reader->putContentHandler(&rewriter), S_OK);
    CComPtr<ISequentialStream> source;
    // The fake read stream is wrapped as an ISequentialStream and handed to parse in a VT_UNKNOWN
    // VARIANT.
    EXPECT_EQ(CSequentialReadStream::Create(input, &source), S_OK);
    VARIANT variant;
    VariantInit(&variant);
    variant.vt = VT_UNKNOWN;
    // punkVal borrows source's reference. VariantClear is never called, so no extra Release
    // follows.
    variant.punkVal = source;
    EXPECT_EQ(reader->parse(variant), S_OK);
    // The reader is released before the rewriter leaves scope, dropping the reader's hold on its
    // content handler first.
    reader.Release();
    // Flush sends the buffered output while output is still in scope to be read afterwards.
    EXPECT_EQ(rewriter.Flush(), S_OK);
  }
  return output->data;
}

TEST(SaxMarkupWriter, ReEmittedMarkupStaysWellFormed) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  // Values with markup characters in any attribute come out escaped; values
  // without them come out as they were.
  const std::string page =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\">"
      "<Path Data=\"M 0,0 L 1.50,1 Z\" Fill=\"#FF000000\"/>"
      "<Glyphs UnicodeString=\"Q&amp;A &lt;b&gt; &quot;caf\xC3\xA9&quot; it&apos;s\" FontUri=\"/f.odttf\"/>"
      "<Canvas Name=\"a&amp;b&lt;c\"><Path Data=\"F1 M 0,0\"/></Canvas>"
      "<Glyphs UnicodeString=\"tab&#9;lf&#10;cr&#13;\"/>"
      "</FixedPage>";
  const std::string once = ReEmit(page);
  // The page comes back byte for byte. Its source already uses the single escaped form of each
  // character and the declaration that startDocument writes.
  EXPECT_EQ(once, page);
  EXPECT_EQ(ReEmit(once), page) << "the output parses again";

  // Entities written otherwise in the source come out in the one escaped form.
  EXPECT_EQ(ReEmit("<a b=\"&#38;&#x3C;x&gt;\" c='\"'/>"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><a b=\"&amp;&lt;x&gt;\" c=\"&quot;\"/>");
  CoUninitialize();
}

// Each stream Write is offered at most 0x10000 bytes (64 KiB).
TEST(WriteBytesInChunks, SplitsAt64KiBAndSurvivesBadCounts) {
  struct Row {
    const char* name;
    SIZE_T count;
    std::vector<Answer> script;
    HRESULT result;
    std::vector<ULONG> calls;
    SIZE_T written;
  };
  // In "short write goes on" the first call takes 0x8000 of 0x10000. The next offers the remaining
  // 0x8001, which fits in one chunk. Zero bytes still make one call of 0. In both failing rows,
  // written counts the 0x10000 bytes taken before the stop.
  const Row rows[] = {
      {"two full chunks", 0x20000, {}, S_OK, {0x10000, 0x10000}, 0x20000},
      {"one chunk and one byte", 0x10001, {}, S_OK, {0x10000, 1}, 0x10001},
      {"under one chunk", 5, {}, S_OK, {5}, 5},
      {"nothing", 0, {}, S_OK, {0}, 0},
      {"short write goes on",
       0x10001,
       {Accepting([](ULONG) { return 0x8000u; })},
       S_OK,
       {0x10000, 0x8001},
       0x10001},
      {"no progress", 0x20000, {Accepting([](ULONG n) { return n; }), Accepting([](ULONG) { return 0u; })}, E_FAIL,
       {0x10000, 0x10000}, 0x10000},
      {"failure", 0x30000, {Accepting([](ULONG n) { return n; }), Accepting([](ULONG n) { return n; }, E_ACCESSDENIED)},
       E_ACCESSDENIED, {0x10000, 0x10000}, 0x10000},
  };
  for (const Row& row : rows) {
    std::string bytes(row.count, '\0');
    // A varying byte pattern, so a skipped or repeated byte would show in data.
    for (SIZE_T i = 0; i < row.count; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    auto stream = RecordingWriteStream::Make();
    stream->script.assign(row.script.begin(), row.script.end());
    // Starting from 12345 proves written is set on every path, including zero bytes and failures.
    SIZE_T written = 12345;
    EXPECT_EQ(WriteBytesInChunks(stream, bytes.data(), row.count, &written), row.result) << row.name;
    EXPECT_EQ(stream->calls, row.calls) << row.name;
    EXPECT_EQ(written, row.written) << row.name;
    EXPECT_EQ(stream->data, bytes.substr(0, row.written)) << row.name;
  }

  auto stream = RecordingWriteStream::Make();
  Answer overReporting;
  // The stream claims 0x10000 more than it took. written stays at the true 0x10001, and the second
  // call offers the 1 byte left.
  overReporting.reported = [](ULONG n) { return n + 0x10000; };
  stream->script.push_back(overReporting);
  const std::string bytes(0x10001, 'o');
  SIZE_T written = 0;
  EXPECT_EQ(WriteBytesInChunks(stream, bytes.data(), bytes.size(), &written), S_OK);
  EXPECT_EQ(stream->calls, (std::vector<ULONG>{0x10000, 1}));
  EXPECT_EQ(written, bytes.size());
  EXPECT_EQ(stream->data, bytes);

  // A null stream or null data is refused with E_POINTER.
  EXPECT_EQ(WriteBytesInChunks(nullptr, bytes.data(), 1, &written), E_POINTER);
  EXPECT_EQ(WriteBytesInChunks(stream, nullptr, 1, &written), E_POINTER);
}

TEST(Utf8Output, ConvertAndWriteWideString) {
  CHeapWideString empty;
  CUtf8Buffer emptyBuffer(empty);
  const BYTE* bytes = nullptr;
  SIZE_T count = 0;
  // An empty string cannot be converted and gives E_FAIL. A null output pointer gives E_POINTER.
  EXPECT_EQ(emptyBuffer.Convert(&bytes, &count), E_FAIL);
  EXPECT_EQ(emptyBuffer.Convert(nullptr, &count), E_POINTER);

  auto stream = RecordingWriteStream::Make();
  // Writing behaves the same way, and neither refusal reaches the stream.
  EXPECT_EQ(WriteWideStringAsUtf8(&empty, stream), E_FAIL);
  EXPECT_EQ(WriteWideStringAsUtf8(nullptr, stream), E_POINTER);
  EXPECT_TRUE(stream->calls.empty());

  // 0x8000 three-byte characters: 0x18000 bytes in two chunks.
  CHeapWideString sheet(std::u16string(0x8000, u'\u20ac').c_str());
  EXPECT_EQ(WriteWideStringAsUtf8(&sheet, stream), S_OK);
  EXPECT_EQ(stream->calls, (std::vector<ULONG>{0x10000, 0x8000}));
  EXPECT_EQ(stream->data.substr(0, 3), "\xE2\x82\xAC");

  // A second conversion frees the first bytes (checked by the leak checker).
  CUtf8Buffer twice(sheet);
  ASSERT_EQ(twice.Convert(&bytes, &count), S_OK);
  ASSERT_EQ(twice.Convert(&bytes, &count), S_OK);
  EXPECT_EQ(count, 0x18000u);

  // Passing 0 makes the next heap allocation fail, and Convert reports it as E_OUTOFMEMORY.
  StandinFailHeapAllocAfter(0);
  EXPECT_EQ(twice.Convert(&bytes, &count), E_OUTOFMEMORY);
  StandinFailHeapAllocAfter(-1);
}

}  // namespace
