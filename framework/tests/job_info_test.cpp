// Job data: a failure in any section is reported, never hidden behind a later
// section's success; the divide-condition tracker over a run of pages.
#include "fw/job_info.h"

#include <gtest/gtest.h>
#include <standin/runtime.h>

#include <map>

#include "support/feature_tickets.h"
#include <testsupport/print_schema_fixture.h>

namespace {

using namespace feature_test;

// Builds a ticket with the job info, job settings and secret-function sections all filled with
// fixed values. Only the divide condition varies, so pages built from it differ in that one value.
std::u16string JobTicket(const std::u16string& divideCondition) {
  return Render(Property(u"P:JobInfoData", Property(u"P:DefaultUserName", StringValue(u"bob")) +
                                               Property(u"P:ComputerName", StringValue(u"PC1")) +
                                               Property(u"P:CodePage", IntegerValue(u"1250"))) +
                Property(u"P:JobSettingData", Property(u"P:SeparateTrayMode", StringValue(u"On")) +
                                                  Property(u"P:DivideCondition", StringValue(divideCondition)) +
                                                  Property(u"P:BandingLandscapeSize", IntegerValue(u"9"))) +
                Property(u"P:JobSecretFunctionData", Property(u"P:DraftMode", StringValue(u"On"))));
}

// Runs body for n = 0, 1, ... until it succeeds; the n-th BSTR allocation
// after body calls its argument fails. body returns whether it succeeded.
template <class Body>
void ForEachFailingAllocation(Body body) {
  // The loop moves the injected failure one allocation later on each run. The cap of 5000 makes a
  // body that never succeeds end in a reported failure instead of looping on.
  for (long long n = 0; n < 5000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    const bool succeeded = body([&] { StandinFailSysAllocAfter(n); });
    // Passing -1 turns failure injection off again, before the next run or any assertion makes its
    // own allocation.
    StandinFailSysAllocAfter(-1);
    if (succeeded) {
      // Success on the first run (n = 0) would mean the body made no BSTR allocation after arm, so
      // no failure was ever injected.
      EXPECT_LT(0, n) << "no allocation failed";
      return;
    }
  }
  ADD_FAILURE() << "no run without a failed allocation";
}

TEST(JobInfoTest, EveryFailureIsReportedAndSuccessMeansEverythingWasRead) {
  testsupport::ComApartment apartment;
  CComPtr<IXMLDOMDocument2> dom = testsupport::LoadDom(JobTicket(u"Sales"));
  std::unique_ptr<CPrintTicketDocument> ticket = OpenTicket(dom);
  ASSERT_NE(nullptr, ticket);
  // This is the record that JobTicket(u"Sales") should read into. Each of its eight fields belongs
  // to one of the three sections compared below.
  JobRecord expected{u"bob", u"PC1", 1250, 1, u"Sales", {0, 0, 0, 9}, 0, 1};
  ForEachFailingAllocation([&](auto arm) {
    CJobInfo info;
    arm();
    // arm is called immediately before ReadJobInfo, so only allocations made by the read itself
    // count toward n.
    const HRESULT hr = ReadJobInfo(*ticket, &info);
    if (FAILED(hr)) {
      EXPECT_EQ(Hex(E_OUTOFMEMORY), Hex(hr));
      // The one failed allocation cuts short one section at most: the
      // sections after it are still read.
      const JobRecord read = FromInfo(info);
      // Each parenthesised group covers one section: job info, job settings, then secret-function
      // data. A bool adds as 0 or 1, so cutShort counts the damaged sections, from 0 to 3.
      const int cutShort =
          (read.defaultUserName != expected.defaultUserName || read.computerName != expected.computerName ||
           read.codePage != expected.codePage) +
          (read.separateTrayMode != expected.separateTrayMode || read.divideCondition != expected.divideCondition ||
           read.banding != expected.banding) +
          (read.halftoneReduction != expected.halftoneReduction || read.draftMode != expected.draftMode);
      // A failure inside job settings, for example, must still leave job info and secret-function
      // data as expected. That shows the sections after the failure were still read.
      EXPECT_GE(1, cutShort) << Describe(read);
      return false;
    }
    EXPECT_EQ(Hex(S_OK), Hex(hr));
    // Comparing the Describe text shows every field on a mismatch, not just the first one that
    // differs.
    EXPECT_EQ(Describe(expected), Describe(FromInfo(info)));
    return true;
  });
  // A null output record is refused with E_POINTER.
  EXPECT_EQ(E_POINTER, ReadJobInfo(*ticket, nullptr));
}

// One tracker runs through all the steps in order, so each row's expectation depends on the rows
// before it.
TEST(DivideConditionTrackerTest, ReportsChangesOnlyBetweenPagesThatWereRead) {
  testsupport::ComApartment apartment;
  CComPtr<IXMLDOMDocument2> a = testsupport::LoadDom(JobTicket(u"A"));
  CComPtr<IXMLDOMDocument2> b = testsupport::LoadDom(JobTicket(u"B"));
  CComPtr<IXMLDOMDocument2> lowerA = testsupport::LoadDom(JobTicket(u"a"));
  // This ticket has job info but no JobSettingData, for the row that reads an empty condition.
  CComPtr<IXMLDOMDocument2> noSettings =
      testsupport::LoadDom(Render(Property(u"P:JobInfoData", Property(u"P:CodePage", IntegerValue(u"1250")))));
  // Level 0 is a page ticket. As the row names say, 1 is a document ticket and 2 a sequence
  // ticket. result is the expected HRESULT, changed the flag expected after the call, and last the
  // condition kept afterwards.
  struct Step {
    const char* name;
    IXMLDOMDocument2* ticket;
    int level;
    HRESULT result;
    BYTE changed;
    const char16_t* last;  // nullptr: none kept
  };
  const Step steps[] = {
      {"no ticket to read", nullptr, 0, E_PENDING, 0, nullptr},
      {"first page A primes silently", a, 0, S_OK, 0, u"A"},
      {"A again", a, 0, S_OK, 0, u"A"},
      {"a document ticket with B is not a page", b, 1, S_OK, 0, u"A"},
      {"B starts a new set", b, 0, S_OK, 1, u"B"},
      {"B again", b, 0, S_OK, 0, u"B"},
      {"a failed read keeps B", nullptr, 0, E_PENDING, 0, u"B"},
      {"B after the failure", b, 0, S_OK, 0, u"B"},
      {"no JobSettingData reads the empty condition", noSettings, 0, S_OK, 1, u""},
      {"a sequence ticket only clears the flag", a, 2, S_OK, 0, u""},
      {"A after the empty condition", a, 0, S_OK, 1, u"A"},
      {"a differs from A only in case", lowerA, 0, S_OK, 1, u"a"},
  };
  // Once as read, once with the pages' reads kept per ticket (as a filter
  // keeps them per ticket bytes): a ticket met again takes its kept read.
  for (bool keeping : {false, true}) {
    SCOPED_TRACE(keeping ? "reads kept" : "every page read");
    CDivideConditionTracker tracker(kPrivateKeywordsNamespace);
    std::map<IXMLDOMDocument2*, CDivideConditionTracker::KeptCondition> kept;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      tracker.changed = 1;  // junk that every call must clear or set
      // In keeping mode, page tickets go through UpdatePage with a per-ticket cache taken from
      // kept. std::map::operator[] default-constructs an entry the first time a ticket is met.
      // Null tickets and non-page levels always go through Update.
      const HRESULT hr = keeping && step.level == 0 && step.ticket != nullptr
                             ? tracker.UpdatePage(step.ticket, &kept[step.ticket])
                             : tracker.Update(step.ticket, step.level);
      EXPECT_EQ(Hex(step.result), Hex(hr));
      EXPECT_EQ(step.changed, tracker.changed);
      if (step.last == nullptr) {
        // A null lastDivideCondition means nothing has been kept yet. It is distinct from the
        // empty string kept after the noSettings row.
        EXPECT_EQ(nullptr, tracker.lastDivideCondition);
      } else {
        EXPECT_EQ(Narrow(step.last), Narrow(Text(tracker.lastDivideCondition)));
      }
    }
    if (keeping) {
      // Both a and b were read as pages, so their kept entries must be marked known.
      EXPECT_TRUE(kept[a].known && kept[b].known);
    }
  }
}

// A first page that fails must leave the tracker unprimed. The next good page then primes silently
// instead of reporting a change.
TEST(DivideConditionTrackerTest, AFirstPageThatFailsAnywhereLeavesTheNextOneAsTheFirst) {
  testsupport::ComApartment apartment;
  CComPtr<IXMLDOMDocument2> a = testsupport::LoadDom(JobTicket(u"A"));
  CComPtr<IXMLDOMDocument2> b = testsupport::LoadDom(JobTicket(u"B"));
  ForEachFailingAllocation([&](auto arm) {
    CDivideConditionTracker tracker(kPrivateKeywordsNamespace);
    arm();
    const HRESULT hr = tracker.Update(a, 0);
    if (SUCCEEDED(hr)) return true;
    // Injection is switched off here before the recovery read, because ForEachFailingAllocation
    // only resets it after body returns.
    StandinFailSysAllocAfter(-1);
    EXPECT_EQ(0, tracker.changed);
    EXPECT_EQ(nullptr, tracker.lastDivideCondition);
    EXPECT_EQ(S_OK, tracker.Update(b, 0));
    // The flag stays 0 because b counts as the first page, even though its condition differs from
    // the A that failed.
    EXPECT_EQ(0, tracker.changed);
    EXPECT_EQ("B", Narrow(Text(tracker.lastDivideCondition)));
    return false;
  });
}

}  // namespace
