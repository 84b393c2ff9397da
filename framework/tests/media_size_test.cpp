// Page media size: the record's ownership of its option name, the reader
// against hand-written tickets, the writer's exact output, its refusals, and
// round trips.
#include "fw/media_size.h"

#include <gtest/gtest.h>

#include "support/feature_tickets.h"
#include <testsupport/print_schema_fixture.h>

namespace {

using namespace feature_test;

// "PageMediaSizeData" with every sub-property; replacements change single
// values.
std::u16string MediaData(const std::u16string& unit = u"mm", const std::u16string& temp = u"256") {
  // Builds the private PageMediaSizeData property with all thirteen sub-properties. Callers vary
  // only the unit type and the paper temperature.
  return Property(
      u"P:PageMediaSizeData",
      Property(u"P:CustomUnitType", StringValue(unit)) + Property(u"P:TransverseMode", StringValue(u"Off")) +
          Property(u"P:ThicknessType", StringValue(u"Envelope")) + Property(u"P:UseFixedMargin", StringValue(u"Off")) +
          Property(u"P:DocMarginLeft", IntegerValue(u"11")) + Property(u"P:DocMarginRight", IntegerValue(u"12")) +
          Property(u"P:DocMarginTop", IntegerValue(u"13")) + Property(u"P:DocMarginBottom", IntegerValue(u"14")) +
          Property(u"P:OutMarginLeft", IntegerValue(u"-21")) + Property(u"P:OutMarginRight", IntegerValue(u"22")) +
          Property(u"P:OutMarginTop", IntegerValue(u"23")) + Property(u"P:OutMarginBottom", IntegerValue(u"24")) +
          Property(u"P:CustomPaperTemp", IntegerValue(temp)));
}

std::u16string Media(const std::u16string& option, const std::u16string& sizes) {
  // A PageMediaSize feature whose single option holds the given scored sizes.
  return Feature(u"K:PageMediaSize", Option(option, sizes));
}

std::u16string Sizes(const std::u16string& width, const std::u16string& height) {
  // Width and height given as fixed integers, not as parameter references.
  return Scored(u"K:MediaSizeWidth", IntegerValue(width)) + Scored(u"K:MediaSizeHeight", IntegerValue(height));
}

std::u16string Orientation(const std::u16string& option) { return Feature(u"K:PageOrientation", Option(option)); }

// The record MediaData() describes, on top of the defaults.
MediaRecord WithData(MediaRecord record) {
  // Only thickness and margins differ from a default record. The rows rely on MediaData's unit,
  // "Off" modes and temperature 256 reading as the defaults.
  record.thicknessType = CMediaSizeInfo::kEnvelope;
  // Margin order follows MediaData: the four document margins left, right, top, bottom, then the
  // four output margins.
  record.margins = {11, 12, 13, 14, -21, 22, 23, 24};
  return record;
}

MediaRecord Record(const std::u16string& option, int isPrivate, LONG width, LONG height, int orientation) {
  MediaRecord record;
  record.optionName = option;
  record.isPrivateOption = isPrivate;
  record.width = width;
  record.height = height;
  record.orientation = orientation;
  return record;
}

class MediaSizeTest : public ::testing::Test {
 protected:
  // The DOM is kept in dom_ so it outlives the ticket opened on it, and Xml() can read it
  // afterwards.
  std::unique_ptr<CPrintTicketDocument> Open(const std::u16string& body) {
    dom_ = testsupport::LoadDom(Render(body));
    return OpenTicket(dom_);
  }

  std::u16string Xml() {
    BSTR xml = nullptr;
    EXPECT_EQ(S_OK, dom_->get_xml(&xml));
    return testsupport::TakeBstr(xml);
  }

  testsupport::ComApartment apartment_;
  CComPtr<IXMLDOMDocument2> dom_;
};

TEST_F(MediaSizeTest, RecordKeepsItsOwnNameHandedBackAndCopiesOnAssign) {
  CMediaSizeInfo info;
  // A new record starts with NorthAmericaLetter as its option name.
  EXPECT_EQ(u"NorthAmericaLetter", Text(info.optionName));

  BSTR own = info.optionName;  // the record's own string handed to it again
  // The record's own string handed back: SetMedia returns 0, nulls the caller's pointer and keeps
  // the name intact. It still takes the width of 1 and the private flag.
  EXPECT_EQ(0, info.SetMedia(&own, 1, 2, 1));
  EXPECT_EQ(nullptr, own);
  EXPECT_EQ(u"NorthAmericaLetter", Text(info.optionName));
  EXPECT_EQ(1, info.width);
  EXPECT_EQ(1, info.isPrivateOption);

  BSTR none = nullptr;
  // A null name is refused with 1 and nothing changes; the width stays 1.
  EXPECT_EQ(1, info.SetMedia(&none, 3, 4, 0));
  EXPECT_EQ(1, info.width);

  BSTR other = SysAllocString(u"ISOA5");
  EXPECT_EQ(0, info.SetMedia(&other, 148000, 210000, 0));
  // On success SetMedia owns the caller's BSTR and nulls the pointer, so the caller must not free
  // it.
  EXPECT_EQ(nullptr, other);
  EXPECT_EQ(u"ISOA5", Text(info.optionName));

  CMediaSizeInfo copy(info);
  // The copy constructor gives the copy its own string.
  EXPECT_NE(info.optionName, copy.optionName);
  // Self-assignment must leave the copy intact; the later comparison would expose a freed name.
  copy.Assign(copy);
  info.docMarginTop = 77;
  // Assignment copies every field, the margin just changed included, into another separate string.
  copy = info;
  EXPECT_EQ(Describe(FromInfo(info)), Describe(FromInfo(copy)));
  EXPECT_NE(info.optionName, copy.optionName);
}

TEST_F(MediaSizeTest, ReadsHandWrittenTickets) {
  struct Row {
    const char* name;
    std::u16string body;
    MediaRecord expected;
    HRESULT result;
  };
  const MediaRecord defaults;
  // As the rows show, Landscape reads as 0, Portrait 1, ReverseLandscape 2 and ReversePortrait 3.
  // A private option gives isPrivateOption 1 and the name without its prefix. S_PARTIAL_FEATURE
  // means some part was absent, while the parts present were still read.
  const Row rows[] = {
      {"nothing", u"", defaults, S_PARTIAL_FEATURE},
      {"public option, every part present",
       Media(u"K:ISOA4", Sizes(u"210000", u"297000")) + Orientation(u"K:ReversePortrait") + MediaData(),
       WithData(Record(u"ISOA4", 0, 210000, 297000, 3)), S_OK},
      {"private option",
       Media(u"P:A4Long", Sizes(u"210000", u"330000")) + Orientation(u"K:ReverseLandscape") + MediaData(),
       WithData(Record(u"A4Long", 1, 210000, 330000, 2)), S_OK},
      {"option without a height keeps name, width and height",
       Media(u"K:ISOA4", Scored(u"K:MediaSizeWidth", IntegerValue(u"210000"))) + Orientation(u"K:Landscape") +
           MediaData(),
       WithData(Record(u"NorthAmericaLetter", 0, 215900, 279400, 0)), S_OK},
      {"custom size through parameters",
       Media(u"K:CustomMediaSize", Scored(u"K:MediaSizeWidth", ParameterRef(u"K:PageMediaSizeMediaSizeWidth")) +
                                       Scored(u"K:MediaSizeHeight", ParameterRef(u"K:PageMediaSizeMediaSizeHeight"))) +
           ParameterInit(u"K:PageMediaSizeMediaSizeHeight", u"200000") +
           ParameterInit(u"K:PageMediaSizeMediaSizeWidth", u"90000") + Orientation(u"K:Portrait") + MediaData(),
       WithData(Record(u"CustomMediaSize", 0, 90000, 200000, 1)), S_OK},
      {"private or unknown orientation is left",
       Media(u"K:ISOA4", Sizes(u"1", u"2")) + Orientation(u"P:Landscape") + MediaData(),
       WithData(Record(u"ISOA4", 0, 1, 2, 1)), S_OK},
      {"unit differing in case is left, temperature kept in 16 bits",
       Media(u"K:ISOA4", Sizes(u"1", u"2")) + Orientation(u"K:Portrait") + MediaData(u"Inch", u"70000"),
       [] {
         MediaRecord r = WithData(Record(u"ISOA4", 0, 1, 2, 1));
         // 70000 does not fit in 16 bits, and 70000 − 65536 = 4464 is what is kept. "Inch" differs
         // in case from the known unit, so the unit stays at its default.
         r.customPaperTemp = 4464;
         return r;
       }(),
       S_OK},
      {"a missing sub-property is absence, the others are read",
       Media(u"K:ISOA4", Sizes(u"1", u"2")) + Orientation(u"K:Portrait") +
           Replace(MediaData(), Property(u"P:DocMarginTop", IntegerValue(u"13")), u""),
       [] {
         MediaRecord r = WithData(Record(u"ISOA4", 0, 1, 2, 1));
         // -1 marks the missing DocMarginTop, index 2 in the margin order.
         r.margins[2] = -1;
         return r;
       }(),
       S_PARTIAL_FEATURE},
      {"no orientation is absence", Media(u"K:ISOA4", Sizes(u"1", u"2")) + MediaData(),
       WithData(Record(u"ISOA4", 0, 1, 2, 1)), S_PARTIAL_FEATURE},
      {"no media feature is absence", Orientation(u"K:Landscape") + MediaData(),
       WithData(Record(u"NorthAmericaLetter", 0, 215900, 279400, 0)), S_PARTIAL_FEATURE},
      {"an unnamed option is a failure that is not reported",
       u"<F:Feature name=\"K:PageMediaSize\"><F:Option name=\"\">" + Sizes(u"1", u"2") + u"</F:Option></F:Feature>" +
           Orientation(u"K:Landscape") + MediaData(),
       WithData(Record(u"NorthAmericaLetter", 0, 215900, 279400, 0)), S_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<CPrintTicketDocument> ticket = Open(row.body);
    ASSERT_NE(nullptr, ticket);
    CMediaSizeInfo info;
    // Each row opens a fresh ticket and compares the whole record, so fields a read leaves alone
    // must keep their defaults.
    EXPECT_EQ(Hex(row.result), Hex(ReadPageMediaSize(*ticket, &info)));
    EXPECT_EQ(Describe(row.expected), Describe(FromInfo(info)));
  }
  std::unique_ptr<CPrintTicketDocument> ticket = Open(u"");
  EXPECT_EQ(E_POINTER, ReadPageMediaSize(*ticket, nullptr));
}

TEST_F(MediaSizeTest, WritesCustomSizeAtTheEndOfTheRoot) {
  std::unique_ptr<CPrintTicketDocument> ticket =
      Open(Feature(u"K:JobCopiesAllDocuments", Option(u"K:One")) + Media(u"K:ISOA4", Sizes(u"1", u"2")) +
           ParameterInit(u"K:PageMediaSizeMediaSizeWidth", u"5") + Orientation(u"K:Landscape") + MediaData() +
           Feature(u"K:PageColor", Option(u"K:Monochrome")));
  CMediaSizeInfo info;
  BSTR name = SysAllocString(u"CustomMediaSize");
  // The old media feature, its width ParameterInit of 5, the orientation and the data property are
  // all replaced by this record's values.
  info.SetMedia(&name, 100000, 148000, 0);
  info.orientation = CMediaSizeInfo::kReverseLandscape;
  info.customUnitType = 1;
  info.transverseMode = 1;
  info.thicknessType = CMediaSizeInfo::kThick;
  info.docMarginLeft = 7;
  info.customPaperTemp = -1;
  ASSERT_EQ(S_OK, WritePageMediaSize(*ticket, info));

  auto text = [](const char16_t* name, const char16_t* value) {
    return u"psf:Property[name=ns0000:" + std::u16string(name) + u"](psf:Value[xsi:type=xsd:string](\"" + value +
           u"\"))";
  };
  auto integer = [](const char16_t* name, const char16_t* value) {
    return u"psf:Property[name=ns0000:" + std::u16string(name) + u"](psf:Value[xsi:type=xsd:integer](\"" + value +
           u"\"))";
  };
  // The rewritten elements come after the untouched PageColor feature, so they were removed and
  // appended at the end of the root. Unit 1 is written as "inch" and transverse 1 as "On". Margins
  // never set come out as -1.
  const std::u16string expected =
      u"psf:PrintTicket[version=1]("
      u"psf:Feature[name=psk:JobCopiesAllDocuments](psf:Option[name=psk:One]) "
      u"psf:Feature[name=psk:PageColor](psf:Option[name=psk:Monochrome]) "
      u"psf:Feature[name=psk:PageMediaSize](psf:Option[name=psk:CustomMediaSize]("
      u"psf:ScoredProperty[name=psk:MediaSizeWidth](psf:ParameterRef[name=psk:PageMediaSizeMediaSizeWidth]) "
      u"psf:ScoredProperty[name=psk:MediaSizeHeight](psf:ParameterRef[name=psk:PageMediaSizeMediaSizeHeight]))) "
      u"psf:ParameterInit[name=psk:PageMediaSizeMediaSizeWidth](psf:Value[xsi:type=xsd:integer](\"100000\")) "
      u"psf:ParameterInit[name=psk:PageMediaSizeMediaSizeHeight](psf:Value[xsi:type=xsd:integer](\"148000\")) "
      u"psf:Feature[name=psk:PageOrientation](psf:Option[name=psk:ReverseLandscape]) "
      u"psf:Property[name=ns0000:PageMediaSizeData](" +
      text(u"CustomUnitType", u"inch") + u" " + text(u"TransverseMode", u"On") + u" " +
      text(u"ThicknessType", u"Thick") + u" " + text(u"UseFixedMargin", u"Off") + u" " +
      integer(u"DocMarginLeft", u"7") + u" " + integer(u"DocMarginRight", u"-1") + u" " +
      integer(u"DocMarginTop", u"-1") + u" " + integer(u"DocMarginBottom", u"-1") + u" " +
      integer(u"OutMarginLeft", u"-1") + u" " + integer(u"OutMarginRight", u"-1") + u" " +
      integer(u"OutMarginTop", u"-1") + u" " + integer(u"OutMarginBottom", u"-1") + u" " +
      integer(u"CustomPaperTemp", u"-1") + u"))";
  CComPtr<IXMLDOMNode> root;
  ASSERT_EQ(S_OK, ticket->GetRootElement(&root));
  EXPECT_EQ(Narrow(expected), Narrow(testsupport::Describe(root)));
}

TEST_F(MediaSizeTest, WriterRefusesValuesOutsideItsTablesBeforeChangingAnything) {
  struct Row {
    const char* name;
    int orientation;
    int thicknessType;
    const char16_t* option;
  };
  const Row rows[] = {
      {"orientation 4", 4, 0, u"ISOA4"}, {"orientation -1", -1, 0, u"ISOA4"}, {"thickness 3", 1, 3, u"ISOA4"},
      {"thickness -2", 1, -2, u"ISOA4"}, {"empty option name", 1, 0, u""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<CPrintTicketDocument> ticket =
        Open(Media(u"K:ISOA4", Sizes(u"1", u"2")) + Orientation(u"K:Portrait") + MediaData());
    // The ticket's XML is captured before writing, to show a refused write changes nothing.
    const std::u16string before = Xml();
    CMediaSizeInfo info;
    BSTR name = SysAllocString(row.option);
    info.SetMedia(&name, 1, 2, 0);
    info.orientation = row.orientation;
    info.thicknessType = row.thicknessType;
    // Orientations 4 and -1, thicknesses 3 and -2, and an empty option name are each refused with
    // E_INVALIDARG.
    EXPECT_EQ(E_INVALIDARG, WritePageMediaSize(*ticket, info));
    // Comparing the whole XML shows every check runs before the first change to the ticket.
    EXPECT_EQ(Narrow(before), Narrow(Xml()));
  }
}

TEST_F(MediaSizeTest, RoundTripsAndWritingTwiceLeavesOneOfEach) {
  struct Row {
    const char* name;
    MediaRecord record;
  };
  // Every optional field gets a value other than its default, so the round trip checks each one.
  // The margins include 0, -1 and 70000.
  auto with = [](MediaRecord r, SHORT temp) {
    r.customPaperTemp = temp;
    r.customUnitType = 1;
    r.useFixedMargin = 1;
    r.transverseMode = 1;
    r.thicknessType = CMediaSizeInfo::kThick;
    r.margins = {0, 1, -1, 70000, 5, 6, 7, 8};
    return r;
  };
  const Row rows[] = {
      {"psk ISOA4", with(Record(u"ISOA4", 0, 210000, 297000, 0), 256)},
      {"private name", with(Record(u"A4Long", 1, 210000, 330000, 2), 0)},
      {"CustomMediaSize", with(Record(u"CustomMediaSize", 0, 123456, 654321, 3), 12)},
      {"private CustomMediaSize", with(Record(u"CustomMediaSize", 1, 99000, 88000, 1), 12)},
      {"CustomPaperTemp 70000", with(Record(u"ISOA4", 0, 1, 2, 1), static_cast<SHORT>(70000 & 0xFFFF))},
      {"CustomPaperTemp -1", with(Record(u"ISOA4", 0, 1, 2, 1), -1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The ticket starts with other media settings that the writer replaces.
    std::unique_ptr<CPrintTicketDocument> ticket = Open(
        Media(u"K:CustomMediaSize", Scored(u"K:MediaSizeWidth", ParameterRef(u"K:PageMediaSizeMediaSizeWidth")) +
                                        Scored(u"K:MediaSizeHeight", ParameterRef(u"K:PageMediaSizeMediaSizeHeight"))) +
        ParameterInit(u"K:PageMediaSizeMediaSizeWidth", u"5") + ParameterInit(u"K:PageMediaSizeMediaSizeHeight", u"6") +
        Orientation(u"K:Portrait") + MediaData());
    CMediaSizeInfo written;
    ToInfo(row.record, &written);
    ASSERT_EQ(S_OK, WritePageMediaSize(*ticket, written));
    // Writing a second time must replace the first write's elements rather than add to them, as
    // the counts below check.
    ASSERT_EQ(S_OK, WritePageMediaSize(*ticket, written));
    CMediaSizeInfo read;
    EXPECT_EQ(S_OK, ReadPageMediaSize(*ticket, &read));
    EXPECT_EQ(Describe(row.record), Describe(FromInfo(read)));

    // Only CustomMediaSize takes its size from ParameterInit elements. For any other option, the
    // two from the starting ticket must be gone.
    const bool custom = row.record.optionName == u"CustomMediaSize";
    for (const auto& [query, count] : std::initializer_list<std::pair<std::u16string, LONG>>{
             {u"//psf:Feature[@name='psk:PageMediaSize']", 1},
             {u"//psf:Feature[@name='psk:PageOrientation']", 1},
             {u"//psf:Property[@name='ns0000:PageMediaSizeData']", 1},
             {u"//psf:ParameterInit[@name='psk:PageMediaSizeMediaSizeWidth']", custom ? 1 : 0},
             {u"//psf:ParameterInit[@name='psk:PageMediaSizeMediaSizeHeight']", custom ? 1 : 0},
             {u"//psf:Property[@name='ns0000:CustomPaperTemp']", 1}}) {
      CComPtr<IXMLDOMNodeList> nodes;
      ASSERT_EQ(S_OK, ticket->SelectNodes(query.c_str(), &nodes));
      // Starting at -1 makes a failed get_length show up as a mismatch.
      LONG length = -1;
      nodes->get_length(&length);
      EXPECT_EQ(count, length) << Narrow(query);
    }
  }
}

}  // namespace
