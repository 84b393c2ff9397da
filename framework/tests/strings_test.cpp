// The framework's heap strings, page boxes and bounded copy.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fw/strings.h"
#include "standin/runtime.h"
#include <testsupport/comma_locale.h>

using namespace testsupport;

namespace {

// The code a callable throws as CXDException, S_OK when it returns.
template <class F>
HRESULT Thrown(F&& f) {
  try {
    f();
  } catch (const CXDException& e) {
    return e.GetHResult();
  }
  return S_OK;
}

std::u16string Text(CHeapWideString& s) { return std::u16string(s.GetText()); }

TEST(HeapWideString, CapacityStartsAt128AndDoubles) {
  struct Row {
    const char* name;
    std::vector<size_t> appends;  // lengths of successive appends
    size_t capacity;
  };
  const Row rows[] = {
      {"one character", {1}, 128},
      {"127 characters fit 128", {127}, 128},
      {"128 characters need 256", {128}, 256},
      {"200 characters", {200}, 256},
      {"200 then 56 (length 256)", {200, 56}, 512},
      {"grows twice in one step", {600}, 1024},
      {"many small pieces", std::vector<size_t>(100, 10), 1024},
  };
  for (const Row& row : rows) {
    CHeapWideString s;
    size_t total = 0;
    for (size_t n : row.appends) {
      s.Append(std::u16string(n, u'x').c_str());
      total += n;
    }
    EXPECT_EQ(s.GetCapacity(), row.capacity) << row.name;
    EXPECT_EQ(static_cast<size_t>(s.GetLength()), total) << row.name;
  }
}

TEST(HeapWideString, NeverUsedReadsAsEmptyAndMakesItsBlock) {
  CHeapWideString s;
  EXPECT_EQ(s.GetCapacity(), 0u);
  EXPECT_EQ(s.Find(u"a"), -1);
  EXPECT_EQ(s.GetCapacity(), 128u);
  EXPECT_EQ(Text(s), u"");

  CHeapWideString fromNull(nullptr);
  EXPECT_EQ(fromNull.GetCapacity(), 0u);
  EXPECT_EQ(fromNull.GetLength(), 0);
}

TEST(HeapWideString, CapacityOverflowAndFailedGrowthThrowOutOfMemory) {
  CHeapWideString s(u"kept");
  for (size_t n : {static_cast<size_t>(SIZE_MAX), SIZE_MAX / 2, SIZE_MAX / 2 + 1, CHeapWideString::kMaxLength + 1}) {
    EXPECT_EQ(Thrown([&] { s.Reserve(n); }), E_OUTOFMEMORY) << n;
  }
  EXPECT_EQ(Text(s), u"kept");
  EXPECT_EQ(s.GetCapacity(), 128u);

  // The next heap call fails: the growth throws and the old text stays.
  StandinFailHeapAllocAfter(0);
  EXPECT_EQ(Thrown([&] { s.Append(std::u16string(300, u'y').c_str()); }), E_OUTOFMEMORY);
  StandinFailHeapAllocAfter(-1);
  EXPECT_EQ(Text(s), u"kept");
  EXPECT_EQ(s.GetCapacity(), 128u);

  // A first block that cannot be made: GetLength answers 0 without throwing.
  CHeapWideString never;
  StandinFailHeapAllocAfter(0);
  EXPECT_EQ(never.GetLength(), 0);
  StandinFailHeapAllocAfter(-1);
  EXPECT_EQ(never.GetCapacity(), 0u);
}

TEST(HeapWideString, AssignAppendAndCompare) {
  CHeapWideString s(u"old");
  s.Assign(nullptr);
  EXPECT_EQ(Text(s), u"old");
  s.Assign(u"");
  EXPECT_EQ(Text(s), u"");
  s.Assign(u"new");
  s.Append(nullptr);
  s.Append(u"er text", 2);  // counted: two characters
  EXPECT_EQ(Text(s), u"newer");
  s.Append(u"a\0b", 3);  // a counted text stops at a NUL
  EXPECT_EQ(Text(s), u"newera");
  EXPECT_EQ(s.GetLength(), 6);

  EXPECT_TRUE(s.Equals(u"newera"));
  EXPECT_FALSE(s.Equals(u"Newera"));
  EXPECT_FALSE(s.Equals(u"newer"));
  EXPECT_EQ(Thrown([&] { s.Equals(nullptr); }), E_FAIL);
  EXPECT_EQ(Thrown([&] { s.AssignIfDifferent(nullptr); }), E_FAIL);
  s.AssignIfDifferent(u"other");
  EXPECT_EQ(Text(s), u"other");

  // Appending a string to itself reads from the block it grows.
  CHeapWideString self(std::u16string(100, u'z').c_str());
  self.Append(self.GetText());
  EXPECT_EQ(Text(self), std::u16string(200, u'z'));

  // Copies are independent values.
  CHeapWideString copy(s);
  copy.Append(u"!");
  EXPECT_EQ(Text(s), u"other");
  EXPECT_EQ(Text(copy), u"other!");
  s = copy;
  EXPECT_EQ(Text(s), u"other!");
}

TEST(HeapWideString, FindDeleteAndMid) {
  CHeapWideString s(u"abcdefg");
  struct FindRow {
    const WCHAR* text;
    int start;
    int expected;
  };
  const FindRow finds[] = {
      {u"cd", 0, 2}, {u"cd", 2, 2}, {u"cd", 3, -1}, {u"a", -1, -1},
      {u"g", 7, -1}, {u"", 7, 7},   {u"x", 0, -1},  {nullptr, 0, -1},
      {u"a", 8, -1},
  };
  for (const FindRow& row : finds) {
    EXPECT_EQ(s.FindFrom(row.text, row.start), row.expected) << row.start;
  }
  EXPECT_EQ(s.Find(u"efg"), 4);

  struct DeleteRow {
    int start;
    int count;
    HRESULT hr;
    std::u16string result;
  };
  const DeleteRow deletes[] = {
      {2, 3, S_OK, u"abfg"},     {5, 3, E_INVALIDARG, u"abcdefg"}, {-1, 2, S_OK, u"cdefg"},
      {2, -5, S_OK, u"abcdefg"}, {7, 0, S_OK, u"abcdefg"},         {8, 0, E_INVALIDARG, u"abcdefg"},
  };
  for (const DeleteRow& row : deletes) {
    CHeapWideString d(u"abcdefg");
    int length = -1;
    EXPECT_EQ(Thrown([&] { length = d.Delete(row.start, row.count); }), row.hr) << row.start << "," << row.count;
    EXPECT_EQ(Text(d), row.result);
    if (row.hr == S_OK) {
      EXPECT_EQ(length, static_cast<int>(row.result.size()));
    }
  }

  struct MidRow {
    int start;
    int count;
    HRESULT hr;
    std::u16string result;
  };
  const MidRow mids[] = {
      {0, 7, S_OK, u"abcdefg"}, {2, 3, S_OK, u"cde"},        {7, 0, S_OK, u""},
      {5, 3, E_INVALIDARG, u""}, {-1, 1, E_INVALIDARG, u""}, {0, -1, E_INVALIDARG, u""},
  };
  for (const MidRow& row : mids) {
    std::u16string got;
    EXPECT_EQ(Thrown([&] {
                CHeapWideString part = s.Mid(row.start, row.count);
                got = Text(part);
              }),
              row.hr)
        << row.start << "," << row.count;
    EXPECT_EQ(got, row.result);
  }
}

TEST(HeapWideString, ReplaceAll) {
  struct Row {
    const char* name;
    const WCHAR* text;
    const WCHAR* oldText;
    const WCHAR* newText;
    std::u16string expected;
    int count;
  };
  const Row rows[] = {
      {"ampersands", u"a&b&", u"&", u"&amp;", u"a&amp;b&amp;", 2},
      {"none found", u"abc", u"&", u"&amp;", u"abc", 0},
      {"empty search text", u"abc", u"", u"x", u"abc", 0},
      {"NULL search text", u"abc", nullptr, u"x", u"abc", 0},
      {"NULL replacement removes", u"a-b-c", u"-", nullptr, u"abc", 2},
      {"shrinking", u"xxAxxBxx", u"xx", u"y", u"yAyBy", 3},
      {"same length", u"abab", u"b", u"c", u"acac", 2},
      {"occurrences do not overlap", u"aaaaa", u"aa", u"b", u"bba", 2},
      {"inserted text is not searched again", u"a&", u"&", u"&&", u"a&&", 1},
      {"whole text", u"&", u"&", u"&amp;", u"&amp;", 1},
  };
  for (const Row& row : rows) {
    CHeapWideString s(row.text);
    EXPECT_EQ(s.ReplaceAll(row.oldText, row.newText), row.count) << row.name;
    EXPECT_EQ(Text(s), row.expected) << row.name;
    EXPECT_EQ(static_cast<size_t>(s.GetLength()), row.expected.size()) << row.name;
  }

  // Many replacements grow the block once, to the rule's capacity.
  CHeapWideString big(std::u16string(1000, u'&').c_str());
  EXPECT_EQ(big.ReplaceAll(u"&", u"&amp;"), 1000);
  EXPECT_EQ(big.GetLength(), 5000);
  EXPECT_EQ(big.GetCapacity(), 8192u);
}

TEST(HeapWideString, Tokenize) {
  struct Step {
    std::u16string token;
    int position;
  };
  struct Row {
    const char* name;
    const WCHAR* text;
    const WCHAR* delimiter;
    int start;
    std::vector<Step> steps;  // calls in turn; the call after the last throws
  };
  const Row rows[] = {
      {"runs and leading delimiters", u",a,,b", u",", 0, {{u"a", 3}, {u"b", 6}, {u"", -1}}},
      {"trailing delimiter", u"a,b,", u",", 0, {{u"a", 2}, {u"b", 4}, {u"", -1}}},
      {"whole-text delimiter", u"a::b:c", u"::", 0, {{u"a", 3}, {u"b:c", 8}, {u"", -1}}},
      {"empty text", u"", u",", 0, {{u"", -1}}},
      {"only delimiters", u",,,", u",", 0, {{u"", -1}}},
      {"position past the end", u"ab", u",", 40, {{u"", -1}}},
  };
  for (const Row& row : rows) {
    CHeapWideString s(row.text);
    int position = row.start;
    for (const Step& step : row.steps) {
      CHeapWideString token = s.Tokenize(row.delimiter, position);
      EXPECT_EQ(Text(token), step.token) << row.name;
      EXPECT_EQ(position, step.position) << row.name;
    }
    EXPECT_EQ(Thrown([&] { s.Tokenize(row.delimiter, position); }), E_INVALIDARG) << row.name;
  }

  CHeapWideString s(u"a,b");
  for (const WCHAR* delimiter : {static_cast<const WCHAR*>(u""), static_cast<const WCHAR*>(nullptr)}) {
    int position = 0;
    EXPECT_EQ(Thrown([&] { s.Tokenize(delimiter, position); }), E_INVALIDARG);
  }
}

TEST(HeapStrings, FormatIgnoresTheProcessLocale) {
  CommaDecimalLocale locale;
  if (!locale.active()) GTEST_SKIP() << "no comma-decimal locale could be set up";

  CHeapWideString wide;
  const int written = wide.Format(u"%ws|%s|%08X|%.2f", u"wide", u"also wide", 0xBEEFu, 3.14159);
  EXPECT_EQ(Text(wide), u"wide|also wide|0000BEEF|3.14");
  EXPECT_EQ(written, wide.GetLength());

  // A long result grows the block by the capacity rule.
  wide.Format(u"%ws", std::u16string(300, u'q').c_str());
  EXPECT_EQ(wide.GetLength(), 300);
  EXPECT_EQ(wide.GetCapacity(), 512u);

  CHeapNarrowString narrow;
  EXPECT_EQ(narrow.Format("%s|%08X|%.2f", "bytes", 0x1Au, -0.126), 20);
  EXPECT_STREQ(narrow.GetText(), "bytes|0000001A|-0.13");

  EXPECT_EQ(Thrown([&] { wide.Format(nullptr); }), E_INVALIDARG);
  EXPECT_EQ(Thrown([&] { narrow.Format(nullptr); }), E_INVALIDARG);
}

TEST(HeapNarrowString, AssignFromWideNeedsOneBytePerCharacter) {
  CHeapNarrowString s;
  s.AssignFromWide(u"Letter A4");
  EXPECT_STREQ(s.GetText(), "Letter A4");
  EXPECT_EQ(s.GetLength(), 9);

  s.AssignFromWide(u"");
  EXPECT_EQ(s.GetCapacity(), 0u);
  s.AssignFromWide(nullptr);
  EXPECT_EQ(s.GetCapacity(), 0u);

  // "é" is one byte in code page 1252 and two in UTF-8.
  s.AssignFromWide(u"caf\u00e9");
  EXPECT_EQ(s.GetLength(), 4);
  ASSERT_TRUE(StandinSetAcp(CP_UTF8));
  EXPECT_EQ(Thrown([&] { s.AssignFromWide(u"caf\u00e9"); }), E_FAIL);
  StandinSetAcp(0);
  EXPECT_EQ(s.GetLength(), 0);
}

TEST(PageBox, ParseBoxSkipsEmptyItems) {
  struct Row {
    const WCHAR* text;
    CPageBox expected;
  };
  const CPageBox start{-1, -2, -3, -4};
  const Row rows[] = {
      {u"1,,3,4", {1, 3, 4, -4}},
      {u"1.5,2", {1.5f, 2, -3, -4}},
      {u"", start},
      {nullptr, start},
      {u",,7", {7, -2, -3, -4}},
      {u"1,2,3,4,5", {1, 2, 3, 4}},
      {u" 10.25 ,20,abc,40", {10.25f, 20, 0, 40}},
  };
  for (const Row& row : rows) {
    CPageBox box = start;
    ParseBox(row.text, box);
    const std::string name = row.text ? std::string(row.text, row.text + std::char_traits<WCHAR>::length(row.text))
                                      : std::string("NULL");
    EXPECT_EQ(box.x, row.expected.x) << name;
    EXPECT_EQ(box.y, row.expected.y) << name;
    EXPECT_EQ(box.width, row.expected.width) << name;
    EXPECT_EQ(box.height, row.expected.height) << name;
  }
}

TEST(CopyWideTextChecked, FollowsTheBoundedCopyRules) {
  const HRESULT insufficient = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  struct Row {
    const char* name;
    size_t destinationCount;
    const WCHAR* source;
    size_t sourceCount;
    HRESULT hr;
    std::u16string written;  // the destination as a string afterwards
  };
  const Row rows[] = {
      {"fits", 8, u"abc", 3, S_OK, u"abc"},
      {"stops at the NUL", 8, u"ab", 5, S_OK, u"ab"},
      {"source count shorter", 8, u"abcdef", 2, S_OK, u"ab"},
      {"destination below source count", 2, u"abc", 3, insufficient, u"#######"},
      {"destination full", 3, u"abc", 3, insufficient, u"ab"},
      {"NULL source", 8, nullptr, 3, S_OK, u"#######"},
      {"source count 0", 8, u"abc", 0, S_OK, u"#######"},
  };
  for (const Row& row : rows) {
    WCHAR buffer[8];
    std::char_traits<WCHAR>::assign(buffer, 7, u'#');
    buffer[7] = u'\0';
    EXPECT_EQ(Thrown([&] { CopyWideTextChecked(buffer, row.destinationCount, row.source, row.sourceCount); }),
              row.hr)
        << row.name;
    EXPECT_EQ(std::u16string(buffer), row.written) << row.name;
  }
  EXPECT_EQ(Thrown([] { CopyWideTextChecked(nullptr, 4, u"a", 1); }), E_INVALIDARG);
  WCHAR one[1] = {u'#'};
  EXPECT_EQ(Thrown([&] { CopyWideTextChecked(one, 0x80000000u, u"a", 1); }), E_INVALIDARG);
}

}  // namespace
