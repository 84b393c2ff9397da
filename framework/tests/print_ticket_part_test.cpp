// New print-ticket parts written from ticket documents into the pipeline
// host's consumer.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pipeline/host.h>
#include <pipeline/observe.h>
#include <pipeline/parts.h>
#include <pipeline/testing.h>

#include "fw/print_ticket_part.h"
#include "standin/runtime.h"
#include "support/ticket_document_fake.h"

namespace {

using fwtest::FakeTicketDocument;
using fwtest::FakeTicketStream;

// A ticket of more than 0x10000 bytes whose every 64 KiB block differs.
std::string LargeTicket() {
  // The loop stops once the text reaches at least 0x2A345 bytes, so with the closing tag the
  // ticket holds two full 0x10000-byte blocks and a partial third; each feature carries its own
  // index i and option number i*7, so no two blocks repeat.
  std::string ticket = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><psf:PrintTicket>";
  for (int i = 0; ticket.size() < 0x2A345; ++i) {
    ticket += "<psf:Feature name=\"psk:F" + std::to_string(i) + "\"><psf:Option name=\"psk:\xC3\xA9" +
              std::to_string(i * 7) + "\"/></psf:Feature>";
  }
  return ticket + "</psf:PrintTicket>";
}

// Each test gets a fresh consumer and a frozen tick count, and the C runtime's random numbers
// start from a fixed seed, so part names of the form /PT_<tag>_<tick>_<number>.xml are known in
// advance.
class PrintTicketPartTest : public pipeline::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    // The record is shared with the consumer, so the tests can read back the parts the consumer
    // was given.
    consumer = pipeline::CreateConsumer({"consumer", nullptr, record});
    StandinFreezeTickCount(123456);
    crt_srand(7);  // the first two numbers are 61 and 17422
  }
  void TearDown() override {
    // Teardown runs in the reverse order of SetUp: the consumer is released before the pipeline
    // base tears down.
    StandinUnfreezeTickCount();
    record->Clear();
    consumer.Release();
    PipelineTest::TearDown();
  }

  CComPtr<FakeTicketStream> NewStream(const std::string& bytes) {
    CComPtr<FakeTicketStream> stream;
    // Attach adopts the reference that new starts with instead of adding another, so the returned
    // pointer is the stream's only owner.
    stream.Attach(new FakeTicketStream(bytes));
    return stream;
  }
  // A read failure counts as a failed expectation, and whatever bytes were read are still
  // returned.
  static std::string Content(IUnknown* part) {
    std::string bytes;
    EXPECT_EQ(pipeline::ReadAllContent(*pipeline::AsPipelinePart(part)->Content(), &bytes), S_OK);
    return bytes;
  }
  static std::u16string Uri(IUnknown* part) { return pipeline::AsPipelinePart(part)->Uri(); }

  std::shared_ptr<pipeline::ConsumerRecord> record = std::make_shared<pipeline::ConsumerRecord>();
  CComPtr<IXpsDocumentConsumer> consumer;
};

TEST_F(PrintTicketPartTest, CopiesALargeTicketByteForByteUnderItsName) {
  const std::string ticket = LargeTicket();
  auto stream = NewStream(ticket);
  auto document = FakeTicketDocument::Make(stream);

  CComPtr<IPartPrintTicket> part;
  ASSERT_EQ(CreatePrintTicketPart(consumer, document, kTicketTagLayout, &part), S_OK);
  EXPECT_EQ(Uri(part), u"/PT_LO_123456_61.xml");
  EXPECT_EQ(Content(part), ticket);
  // Rewound once, then read in blocks of 0x10000 bytes until a read is empty.
  EXPECT_EQ(stream->seeks, 1);
  // Worked numbers: 0x2A345 is 172869 bytes, and 172869 / 65536 is 2, plus 2 gives four reads: two
  // full blocks, the 41797-byte rest, and the empty read that ends the copy.
  EXPECT_EQ(stream->reads, std::vector<ULONG>(ticket.size() / 0x10000 + 2, 0x10000));

  // A second ticket in the same millisecond takes the next random number.
  CComPtr<IPartPrintTicket> second;
  ASSERT_EQ(CreatePrintTicketPart(consumer, document, kTicketTagScalingDocument, &second), S_OK);
  // The tick is unchanged, so only the random part of the name differs: 17422, the second number
  // from seed 7.
  EXPECT_EQ(Uri(second), u"/PT_SC_DOC_123456_17422.xml");
  EXPECT_EQ(record->NewParts().size(), 2u);
}

TEST_F(PrintTicketPartTest, CopiesWhatTheDomSerialises) {
  // The MSXML DOM needs a COM apartment; the inner block releases every interface before
  // CoUninitialize.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  {
    CComPtr<IXMLDOMDocument2> document;
    ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                               reinterpret_cast<void**>(&document)),
              S_OK);
    const std::string utf8 = LargeTicket().substr(38);  // without the declaration
    std::u16string text;
    for (size_t i = 0; i < utf8.size(); ++i) {
      // The ticket's only non-ASCII character is U+00E9, two bytes in UTF-8.
      if (static_cast<unsigned char>(utf8[i]) == 0xC3) {
        text += u'\u00e9';
        ++i;
      } else {
        text += static_cast<char16_t>(utf8[i]);
      }
    }
    // The psf and psk prefixes are declared on the root start tag, just before its first '>', so
    // that loadXML can resolve them.
    text.insert(text.find(u'>'), u" xmlns:psf=\"urn:psf\" xmlns:psk=\"urn:psk\"");
    BSTR xml = SysAllocString(text.c_str());
    VARIANT_BOOL loaded = VARIANT_FALSE;
    EXPECT_EQ(document->loadXML(xml, &loaded), S_OK);
    SysFreeString(xml);
    ASSERT_EQ(loaded, VARIANT_TRUE);

    CComPtr<IPartPrintTicket> part;
    ASSERT_EQ(CreatePrintTicketPart(consumer, document, kTicketTagOrder, &part), S_OK);

    // The document's own stream, read separately, gives the same bytes.
    CComPtr<IStream> stream;
    ASSERT_EQ(document->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream)), S_OK);
    std::string serialised;
    char buffer[4096];
    ULONG read = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &read)) && read != 0) serialised.append(buffer, read);
    EXPECT_GT(serialised.size(), 0x10000u);
    EXPECT_EQ(Content(part), serialised);
  }
  CoUninitialize();
}

// From seed 42995 rand gives 9370, 8348, 9370, 20547: the third part of one
// millisecond would take the first one's name. With a filter's record of the
// names it gave, it takes the next number; a new millisecond starts afresh.
TEST_F(PrintTicketPartTest, NamesGivenWithinOneTickAreNotGivenAgain) {
  auto document = FakeTicketDocument::Make(NewStream("<t/>"));
  CTicketPartNames names;
  crt_srand(42995);
  std::vector<std::u16string> made;
  // All three names go into the same record; the third number, 9370, matches the first name, so
  // the record moves it on to the next number, 20547.
  for (int i = 0; i < 3; ++i) {
    CComPtr<IPartPrintTicket> part;
    ASSERT_EQ(CreatePrintTicketPartFromBytes(consumer, "<t/>", kTicketTagLayout, &part, &names), S_OK);
    made.push_back(Uri(part));
    EXPECT_EQ(Content(part), "<t/>");
  }
  CComPtr<IPartPrintTicket> unrecorded;
  // Without the record, the next number, 1870, is used directly.
  ASSERT_EQ(CreatePrintTicketPart(consumer, document, kTicketTagLayout, &unrecorded), S_OK);
  made.push_back(Uri(unrecorded));
  StandinFreezeTickCount(123457);
  // After reseeding, the new tick 123457 takes 9370 again: the record only rules out names it gave
  // within one tick.
  crt_srand(42995);
  CComPtr<IPartPrintTicket> later;
  ASSERT_EQ(CreatePrintTicketPart(consumer, document, kTicketTagLayout, &later, &names), S_OK);
  made.push_back(Uri(later));
  EXPECT_EQ(made, (std::vector<std::u16string>{u"/PT_LO_123456_9370.xml", u"/PT_LO_123456_8348.xml",
                                               u"/PT_LO_123456_20547.xml", u"/PT_LO_123456_1870.xml",
                                               u"/PT_LO_123457_9370.xml"}));
  EXPECT_EQ(Content(later), "<t/>");
}

TEST_F(PrintTicketPartTest, NamesCarryEachFiltersTag) {
  const struct {
    const WCHAR* tag;
    std::u16string prefix;
  } rows[] = {
      {kTicketTagLayout, u"/PT_LO_"},          {kTicketTagScalingJob, u"/PT_SC_JOB_"},
      {kTicketTagScalingDocument, u"/PT_SC_DOC_"}, {kTicketTagScaling, u"/PT_SC_"},
      {kTicketTagFinisherJob, u"/PT_FI_JOB_"}, {kTicketTagFinisherDocument, u"/PT_FI_DOC_"},
      {kTicketTagFinisher, u"/PT_FI_"},        {kTicketTagOrder, u"/PT_OD_"},
  };
  auto document = FakeTicketDocument::Make(NewStream("<t/>"));
  for (const auto& row : rows) {
    CComPtr<IPartPrintTicket> part;
    ASSERT_EQ(CreatePrintTicketPart(consumer, document, row.tag, &part), S_OK);
    // Only the tag prefix and the frozen tick "123456_" (7 characters) are compared; the random
    // part varies from row to row.
    EXPECT_EQ(Uri(part).substr(0, row.prefix.size() + 7), row.prefix + u"123456_");
  }
}

TEST_F(PrintTicketPartTest, ArgumentsAreCheckedBeforeAnyNameIsMade) {
  auto document = FakeTicketDocument::Make(NewStream("<t/>"));
  // The non-null sentinel shows that a failing call sets the out pointer to null.
  IPartPrintTicket* part = reinterpret_cast<IPartPrintTicket*>(0x1);
  // A missing consumer is reported as E_PENDING, while the other missing arguments give E_POINTER.
  EXPECT_EQ(CreatePrintTicketPart(nullptr, document, kTicketTagOrder, &part), E_PENDING);
  EXPECT_EQ(part, nullptr);
  part = reinterpret_cast<IPartPrintTicket*>(0x1);
  EXPECT_EQ(CreatePrintTicketPart(consumer, nullptr, kTicketTagOrder, &part), E_POINTER);
  EXPECT_EQ(part, nullptr);
  EXPECT_EQ(CreatePrintTicketPart(consumer, document, kTicketTagOrder, nullptr), E_POINTER);
  EXPECT_EQ(CreatePrintTicketPart(consumer, document, nullptr, &part), E_POINTER);
  EXPECT_TRUE(record->NewParts().empty());
  // Seed 7 yields 61 first, so none of the failed calls above used up a random number.
  EXPECT_EQ(crt_rand(), 61) << "no random number was taken";
}

TEST_F(PrintTicketPartTest, FailuresAreReturnedAndTheWriteStreamClosedAfterAnyCopy) {
  // 0x8007001F is an HRESULT made from a Win32 error code; every failure injected below uses it,
  // so each row can check that it is passed through unchanged.
  const HRESULT kFailure = static_cast<HRESULT>(0x8007001Fu);
  const std::string ticket = LargeTicket();
  struct Row {
    const char* name;
    bool noStream;         // the document answers no IStream
    const char* failCall;  // a host call made to fail (nth 1)
    HRESULT seekFailure;
    int failReadAt;
    HRESULT endResult;
    HRESULT result;
    bool partMade;
    int closes;
    size_t bytesKept;  // bytes the part holds afterwards
  };
  // Rows that failed after the part was made close its write stream once and keep what was copied
  // so far: one block when the second read fails, nothing when the first write fails. When the
  // rewind fails, the stream is never closed. An S_FALSE from the final empty read becomes the
  // overall result, and the whole ticket is still copied.
  const Row rows[] = {
      {"no IStream", true, nullptr, S_OK, -1, S_OK, E_NOINTERFACE, false, 0, 0},
      {"no new part", false, "GetNewEmptyPart", S_OK, -1, S_OK, kFailure, false, 0, 0},
      {"rewind fails: not closed", false, nullptr, kFailure, -1, S_OK, kFailure, true, 0, 0},
      {"second read fails", false, nullptr, S_OK, 1, S_OK, kFailure, true, 1, 0x10000},
      {"first write fails", false, "WriteBytes", S_OK, -1, S_OK, kFailure, true, 1, 0},
      {"end read answers S_FALSE", false, nullptr, S_OK, -1, S_FALSE, S_FALSE, true, 1, ticket.size()},
  };
  for (const Row& row : rows) {
    pipeline::observe::Reset();
    pipeline::observe::StartRecording();
    auto stream = NewStream(ticket);
    stream->seekFailure = row.seekFailure;
    stream->failReadAt = row.failReadAt;
    stream->readFailure = kFailure;
    stream->endResult = row.endResult;
    // A null stream makes the fake document answer no IStream, which gives E_NOINTERFACE before
    // any part is requested.
    auto document = FakeTicketDocument::Make(row.noStream ? nullptr : stream.Get());
    if (row.failCall != nullptr) {
      // Only the first call of the named host method fails; later calls behave as usual.
      ASSERT_TRUE(pipeline::observe::FailCall(row.failCall, 1, kFailure));
    }

    IPartPrintTicket* part = reinterpret_cast<IPartPrintTicket*>(0x1);
    EXPECT_EQ(CreatePrintTicketPart(consumer, document, kTicketTagFinisher, &part), row.result) << row.name;
    if (SUCCEEDED(row.result)) {
      ASSERT_NE(part, nullptr);
      part->Release();
    } else {
      EXPECT_EQ(part, nullptr) << row.name;
    }
    const auto newParts = record->NewParts();
    ASSERT_EQ(newParts.size(), row.partMade ? 1u : 0u) << row.name;
    // Close events counted since StartRecording show how many times the part's write stream was
    // closed in this row.
    EXPECT_EQ(pipeline::observe::EventTexts({"Close"}).size(), static_cast<size_t>(row.closes)) << row.name;
    if (row.partMade) {
      EXPECT_EQ(Content(newParts[0]), ticket.substr(0, row.bytesKept)) << row.name;
    }
    // The record is cleared after each row so the next row's count of new parts starts from zero.
    record->Clear();
  }
  pipeline::observe::Reset();
}

}  // namespace
