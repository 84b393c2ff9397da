// The font and colour-profile callbacks over pipeline pages: waiting only
// for a part still being written, reading it whole, the job's cache, and
// every way they fail.
#include <gtest/gtest.h>
#include <pipeline/testing.h>
#include <standin/runtime.h>

#include <string>

#include "resource_callbacks.h"
#include "resource_part.h"
#include "support/converter_memory.h"
#include <testsupport/fake_parts.h>
#include <testsupport/trace_capture.h>

using namespace testsupport;

namespace {

using pipeline::MakePart;
using pipeline::PartKind;

// The 37 characters before the terminator are the length the cache test expects in ReadBytes(37)
// and counts through sizeof(kFontBytes) - 1.
constexpr char kFontBytes[] = "font bytes: glyph outlines and tables";

// Every test starts with one fixed page carrying a real font part and a real colour-profile part.
// Sleeps are made instant but still counted, so the waiting rows run at once and can check how
// often and how long the callbacks waited.
class ResourceCallbacksTest : public pipeline::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    StandinSetInstantSleep(true);
    // Clears sleeps from earlier tests, so a test that expects no wait starts from zero.
    StandinResetSleepCounts();
    page_ = MakePart(PartKind::FixedPage, u"/Documents/1/Pages/1.fpage");
    // An ASSERT in SetUp only leaves SetUp; gtest then skips the test body after this fatal
    // failure.
    ASSERT_EQ(AttachPart(page_, MakePart(PartKind::Font, u"/Resources/Font.odttf", kFontBytes)), S_OK);
    ASSERT_EQ(AttachPart(page_, MakePart(PartKind::ColorProfile, u"/Resources/Profile.icc", "icc profile")), S_OK);
  }
  void TearDown() override {
    StandinSetInstantSleep(false);
    // Undoes the ANSI code page that NonAsciiUrisAreUtf8 sets, so later tests run under the
    // default.
    StandinSetAcp(0);
    page_.Release();
    PipelineTest::TearDown();
  }
  IFixedPage* Page() {
    CComPtr<IFixedPage> page;
    // The local CComPtr gives up its reference on return. The raw pointer stays valid only while
    // page_ holds the page, which is until TearDown.
    page_->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page));
    return page;  // the test's reference keeps it alive
  }

  // A fake font part at /Resources/Fake.odttf.
  void AttachFake(FakeStreamSettings settings) {
    CComPtr<IUnknown> part;
    // Attach adopts the reference that new created without adding one, so the fake is freed once
    // the page and pipeline let it go.
    part.Attach(static_cast<IPartFont*>(new FakeFontPart(u"/Resources/Fake.odttf", std::move(settings))));
    ASSERT_EQ(AttachPart(page_, part), S_OK);
  }

  using Callback = int (*)(ConverterAllocFn, ConverterFreeFn, IFixedPage*, const char*, void*, void*, void**, LONG*);
  struct Outcome {
    int result;
    std::string bytes;
    LONG size;
  };
  Outcome Call(Callback callback, const char* uri) {
    // Both out-values are seeded with impossible values (1 and -1), so a failing callback is seen
    // to reset them to null and 0.
    void* data = reinterpret_cast<void*>(1);
    LONG size = -1;
    Outcome outcome{callback(&ConverterMemory::Allocate, &ConverterMemory::Release, Page(), uri, nullptr, nullptr,
                             &data, &size),
                    {}, size};
    if (outcome.result == 1) {
      outcome.bytes.assign(static_cast<const char*>(data), static_cast<size_t>(size));
      // Freed through the fixture's ConverterMemory so that memory_.live ends empty. For the real
      // font this copies 37 bytes.
      memory_.Free(data);
    } else {
      EXPECT_EQ(data, nullptr) << uri;
      EXPECT_EQ(size, 0) << uri;
    }
    return outcome;
  }

  CComPtr<IUnknown> page_;
  ConverterMemory memory_;
};

// Each row gives the expected result, bytes, waits and releases. With maxPerRead 3, ten bytes take
// four reads. endsAt 7 fails after the buffer was taken, hence one release. writingReads 3 gives
// three 10 ms waits. 5000 "still being written" reads stop at 1000 waits. A reported size of
// 0x80000000 exceeds LONG and fails before any allocation.
TEST_F(ResourceCallbacksTest, PartsAreReadWhole) {
  struct Row {
    const char* name;
    FakeStreamSettings stream;  // unused when the URI names a pipeline part
    Callback callback;
    const char* uri;
    int result;
    std::string bytes;
    long long sleeps;
    int releases;
  } const rows[] = {
      {"whole at once", {}, XpsFontDataCallback, "/Resources/Font.odttf", 1, kFontBytes, 0, 0},
      {"relative URI", {}, XpsFontDataCallback, "../../../Resources/Font.odttf", 1, kFontBytes, 0, 0},
      {"colour profile", {}, XpsIccDataCallback, "/Resources/Profile.icc", 1, "icc profile", 0, 0},
      {"no such part", {}, XpsFontDataCallback, "/Resources/Missing.odttf", 0, "", 0, 0},
      {"a font is no colour profile", {}, XpsIccDataCallback, "/Resources/Font.odttf", 0, "", 0, 0},
      {"several reads", {.content = "abcdefghij", .maxPerRead = 3}, XpsFontDataCallback, "/Resources/Fake.odttf", 1,
       "abcdefghij", 0, 0},
      {"ends early", {.content = "abcdefghij", .maxPerRead = 3, .endsAt = 7}, XpsFontDataCallback,
       "/Resources/Fake.odttf", 0, "", 0, 1},
      {"being written, then whole", {.content = "abc", .writingReads = 3}, XpsFontDataCallback,
       "/Resources/Fake.odttf", 1, "abc", 3, 0},
      {"still being written after 1000 waits", {.content = "", .writingReads = 5000}, XpsFontDataCallback,
       "/Resources/Fake.odttf", 0, "", 1000, 0},
      {"whole and empty", {.content = ""}, XpsFontDataCallback, "/Resources/Fake.odttf", 0, "", 0, 0},
      {"more than its size says", {.content = "abc", .reportedSize = 2}, XpsFontDataCallback, "/Resources/Fake.odttf",
       0, "", 0, 0},
      {"size never readable", {.content = "abc", .endSeekFailure = E_FAIL}, XpsFontDataCallback,
       "/Resources/Fake.odttf", 0, "", 0, 0},
      {"larger than a signed 32-bit size", {.content = "abc", .reportedSize = 0x80000000ull}, XpsFontDataCallback,
       "/Resources/Fake.odttf", 0, "", 0, 0},
  };
  for (const Row& row : rows) {
    // Each row attaches another fake under the same name to the same page.
    AttachFake(row.stream);
    StandinResetSleepCounts();
    // Releases are counted as a difference because memory_ lasts for the whole test.
    const int releasesBefore = memory_.releases;
    memory_.requests.clear();
    const Outcome outcome = Call(row.callback, row.uri);
    EXPECT_EQ(outcome.result, row.result) << row.name;
    EXPECT_EQ(outcome.bytes, row.bytes) << row.name;
    EXPECT_EQ(StandinGetSleepCounts().calls, row.sleeps) << row.name;
    EXPECT_EQ(StandinGetSleepCounts().milliseconds, 10u * row.sleeps) << row.name;
    EXPECT_EQ(memory_.releases - releasesBefore, row.releases) << row.name;
    // Only a part with data to give asks the converter for memory.
    EXPECT_EQ(memory_.requests.empty(), row.result == 0 && row.releases == 0) << row.name;
    EXPECT_TRUE(memory_.live.empty()) << row.name;
  }
}

// A failed request says why.
TEST_F(ResourceCallbacksTest, AFailedRequestSaysWhy) {
  // Catches the log lines written while it lives; each failure below must add exactly one.
  TraceCapture trace;
  AttachFake({.content = ""});
  EXPECT_EQ(Call(XpsFontDataCallback, "/Resources/Fake.odttf").result, 0);
  EXPECT_EQ(Call(XpsIccDataCallback, "/Resources/Caf\xC3\xA9.icc").result, 0);
  // A URI with line breaks (character references in the markup) is quoted on one line.
  EXPECT_EQ(Call(XpsIccDataCallback, "/Resources/a\r\nb\x7F.icc").result, 0);
  // Control characters in a URI are written as \xNN escapes, so each message stays on one line.
  EXPECT_EQ(trace.Texts(), (std::vector<std::u16string>{
                               u"252 the font \"/Resources/Fake.odttf\" could not be given to the converter: the part "
                               u"is empty",
                               u"252 the colour profile \"/Resources/Caf\u00E9.icc\" could not be given to the "
                               u"converter: the page has no such part",
                               u"252 the colour profile \"/Resources/a\\x0D\\x0Ab\\x7F.icc\" could not be given to "
                               u"the converter: the page has no such part"}));
}

// During a job the bytes of a font are read once, whatever URI names it.
TEST_F(ResourceCallbacksTest, AJobReadsAFontOnce) {
  CResourceCache cache;
  // While the scope lives, the callbacks read and fill this cache; without it, every call would
  // read the part again.
  CResourceCacheScope scope(&cache);
  pipeline::observe::StartRecording();
  // An absolute, a relative and a differently cased URI all name the same part, and only the first
  // is read.
  for (const char* uri : {"/Resources/Font.odttf", "../../../Resources/Font.odttf", "/resources/font.ODTTF"}) {
    EXPECT_EQ(Call(XpsFontDataCallback, uri).bytes, kFontBytes) << uri;
  }
  EXPECT_EQ(Call(XpsIccDataCallback, "/Resources/Profile.icc").bytes, "icc profile");
  EXPECT_EQ(Call(XpsIccDataCallback, "/Resources/Profile.icc").bytes, "icc profile");
  // One look at the end of each part and one read of its data.
  EXPECT_EQ(pipeline::observe::EventTexts({"ReadBytes"}),
            (std::vector<std::string>{"/Resources/Font.odttf.ReadBytes(0)", "/Resources/Font.odttf.ReadBytes(37)",
                                      "/Resources/Profile.icc.ReadBytes(0)", "/Resources/Profile.icc.ReadBytes(11)"}));
  // The cache holds 37 font bytes plus the 11 of "icc profile", 48 in all, which shows each part
  // is stored once.
  EXPECT_EQ(cache.Size(), sizeof(kFontBytes) - 1 + 11);
}

// The URI comes back in UTF-8, as the feeder wrote it, whatever the ANSI code
// page; an IRI finds its part under the percent-encoded name and the other
// way round.
TEST_F(ResourceCallbacksTest, NonAsciiUrisAreUtf8) {
  ASSERT_EQ(AttachPart(page_, MakePart(PartKind::Font, u"/Resources/Caf%C3%A9.odttf", "escaped")), S_OK);
  ASSERT_EQ(AttachPart(page_, MakePart(PartKind::Font, u"/Resources/\u65E5\u672C.odttf", "iri")), S_OK);
  // Runs each lookup under both the 1252 and 65001 ANSI code pages. The results must not change,
  // because the URI is always decoded as UTF-8.
  for (UINT codePage : {1252u, 65001u}) {
    ASSERT_TRUE(StandinSetAcp(codePage));
    EXPECT_EQ(Call(XpsFontDataCallback, "/Resources/Caf\xC3\xA9.odttf").bytes, "escaped") << codePage;
    EXPECT_EQ(Call(XpsFontDataCallback, "/Resources/\xE6\x97\xA5\xE6\x9C\xAC.odttf").bytes, "iri") << codePage;
    EXPECT_EQ(Call(XpsFontDataCallback, "/Resources/%E6%97%A5%E6%9C%AC.odttf").bytes, "iri") << codePage;
    // The lone byte \xE9 is valid under code page 1252 but not as UTF-8, so the lookup fails even
    // there.
    EXPECT_EQ(Call(XpsFontDataCallback, "/Resources/Caf\xE9.odttf").result, 0) << codePage;  // not UTF-8
  }
}

TEST_F(ResourceCallbacksTest, BadArgumentsFailAtOnce) {
  void* data = reinterpret_cast<void*>(1);
  LONG size = -1;
  const char* uri = "/Resources/Font.odttf";
  const ConverterAllocFn allocate = &ConverterMemory::Allocate;
  const ConverterFreeFn release = &ConverterMemory::Release;
  for (Callback callback : {XpsFontDataCallback, XpsIccDataCallback}) {
    // Only the first call checks the out-values; the later rows check the result alone.
    EXPECT_EQ(callback(nullptr, release, Page(), uri, nullptr, nullptr, &data, &size), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(callback(allocate, nullptr, Page(), uri, nullptr, nullptr, &data, &size), 0);
    EXPECT_EQ(callback(allocate, release, nullptr, uri, nullptr, nullptr, &data, &size), 0);
    EXPECT_EQ(callback(allocate, release, Page(), nullptr, nullptr, nullptr, &data, &size), 0);
    EXPECT_EQ(callback(allocate, release, Page(), uri, nullptr, nullptr, nullptr, &size), 0);
    EXPECT_EQ(callback(allocate, release, Page(), uri, nullptr, nullptr, &data, nullptr), 0);
  }
  // No argument check may allocate or wait, so no requests and no sleeps are allowed.
  EXPECT_TRUE(memory_.requests.empty());
  EXPECT_EQ(StandinGetSleepCounts().calls, 0);
}

TEST_F(ResourceCallbacksTest, PipelineFailures) {
  struct Row {
    const char* call;
    int result;
  } const rows[] = {{"GetStream", 0}, {"ReadBytes", 0}};
  for (const Row& row : rows) {
    // Makes the first such call on the font part fail with E_FAIL; Reset clears it before the next
    // row.
    ASSERT_TRUE(pipeline::observe::FailCall(row.call, 1, E_FAIL, "/Resources/Font.odttf"));
    EXPECT_EQ(Call(XpsFontDataCallback, "/Resources/Font.odttf").result, row.result) << row.call;
    pipeline::observe::Reset();
  }
  // A read that fails after the allocation must still hand the memory back.
  EXPECT_TRUE(memory_.live.empty());
}

}  // namespace
