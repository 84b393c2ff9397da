// The layout filter over whole jobs, its part loop run on a thread of its
// own: which sheets it sends, their markup and their tickets.
#include <gtest/gtest.h>

#include <pipeline/testing.h>

#include "support/layout_rig.h"

namespace {

using layout_test::CountOf;
using layout_test::LayoutRig;
using layout_test::LetterPage;
using layout_test::TicketBuilder;
using pipeline::JobBuilder;

using LayoutFilterTest = pipeline::PipelineTest;

TEST_F(LayoutFilterTest, FourUpOnAFullBleedPrinter) {
  LayoutRig rig("full-bleed");
  JobBuilder job;
  job.Sequence().Ticket(TicketBuilder().NUp(4, "RightBottom", "SolidLine").Xml()).Document();
  for (const char* mark : {"1", "2", "3", "4"}) {
    job.Page(LetterPage(mark)).Resource(pipeline::PartKind::Image, u"/Resources/image" + std::u16string(1, mark[0]) + u".png", "png");
  }
  ASSERT_EQ(rig.Run(job), S_OK);

  EXPECT_EQ(rig.SentKinds(), (std::vector<std::string>{
                                 "SendFixedDocumentSequence /FixedDocumentSequence.fdseq",
                                 "SendFixedDocument /Documents/1/FixedDocument.fdoc",
                                 "SendFixedPage /LO_NUpPage_*",
                             }));
  const auto pages = rig.Pages();
  ASSERT_EQ(pages.size(), 1u);
  const std::string sheet = layout_test::ContentOf(pages[0]);
  for (const char* transform :
       {"0.500000,0.000000,0.000000,0.500000,0.000,0.000", "0.500000,0.000000,0.000000,0.500000,408.005,0.000",
        "0.500000,0.000000,0.000000,0.500000,0.000,528.007", "0.500000,0.000000,0.000000,0.500000,408.005,528.007"}) {
    EXPECT_EQ(CountOf(sheet, std::string("RenderTransform=\"") + transform + "\""), 1) << transform << "\n" << sheet;
  }
  // Each page lands in its cell: page n is the nth embedded Canvas.
  for (int n = 1; n <= 4; ++n) {
    EXPECT_LT(sheet.find("Name=\"Mark" + std::to_string(n) + "\""),
              n < 4 ? sheet.find("Name=\"Mark" + std::to_string(n + 1) + "\"") : std::string::npos);
  }
  EXPECT_NE(sheet.find("<Path Stroke=\"#000000\" StrokeThickness=\"0.30\" "
                       "Data=\"M 0.00,528.01 H 816.01 M 408.01,0.00 V 1056.01 \" />"),
            std::string::npos)
      << sheet;
  EXPECT_EQ(sheet.rfind("</FixedPage>"), sheet.size() - 12);

  const std::string sequenceTicket = layout_test::TicketOf(rig.Sent()[0].part);
  EXPECT_NE(layout_test::TicketUriOf(rig.Sent()[0].part).find("/PT_LO_"), std::string::npos);
  const std::string onePerSheet =
      "<psf:ScoredProperty name=\"psk:PagesPerSheet\"><psf:Value xsi:type=\"xsd:integer\">1</psf:Value>";
  EXPECT_NE(sequenceTicket.find(onePerSheet), std::string::npos) << sequenceTicket;
  EXPECT_EQ(CountOf(sequenceTicket, "JobNUpAllDocumentsContiguously"), 1) << sequenceTicket;

  const std::string sheetTicket = layout_test::TicketOf(pages[0]);
  for (const char* feature : {"PageMediaSize", "PageOrientation", "PageMirrorImage", "PageReverseImage", "PageInputBin",
                              "JobInput2ndBin", "JobInfoData", "JobSettingData"}) {
    EXPECT_NE(sheetTicket.find(feature), std::string::npos) << feature << "\n" << sheetTicket;
  }
  EXPECT_NE(sheetTicket.find(onePerSheet), std::string::npos) << sheetTicket;
  EXPECT_NE(sheetTicket.find("<psf:Property name=\"ns0000:SeparateTrayMode\"><psf:Value "
                             "xsi:type=\"xsd:string\">Off</psf:Value>"),
            std::string::npos)
      << sheetTicket;
  EXPECT_EQ(layout_test::ResourceUrisOf(pages[0]),
            (std::vector<std::string>{"/Resources/image1.png", "/Resources/image2.png", "/Resources/image3.png",
                                      "/Resources/image4.png"}));
}

}  // namespace

namespace {

TEST(LandscapeRotation, OnlyIntegerValuesAreTaken) {
  struct Row {
    VARTYPE type;
    long long value;
    bool taken;
    int degrees;
  };
  const Row rows[] = {
      {VT_I4, 90, true, 90},     {VT_I2, 90, true, 90},       {VT_UI1, 90, true, 90},
      {VT_INT, -90, true, -90},  {VT_I8, 90, true, 90},       {VT_UI8, 90, true, 90},
      {VT_R8, 90, false, 270},   {VT_BOOL, 90, false, 270},   {VT_EMPTY, 0, false, 270},
      {VT_I8, 1LL << 40, false, 270},
  };
  for (const Row& row : rows) {
    VARIANT value;
    VariantInit(&value);
    value.vt = row.type;
    switch (row.type) {
      case VT_R8: value.dblVal = static_cast<double>(row.value); break;
      case VT_BOOL: value.boolVal = VARIANT_TRUE; break;
      case VT_I2: value.iVal = static_cast<SHORT>(row.value); break;
      case VT_UI1: value.bVal = static_cast<BYTE>(row.value); break;
      case VT_I8: value.llVal = row.value; break;
      case VT_UI8: value.ullVal = static_cast<ULONGLONG>(row.value); break;
      default: value.lVal = static_cast<LONG>(row.value); break;
    }
    int degrees = 270;
    EXPECT_EQ(ReadLandscapeRotation(value, &degrees), row.taken) << "type " << row.type;
    EXPECT_EQ(degrees, row.degrees) << "type " << row.type;
  }
}

}  // namespace
