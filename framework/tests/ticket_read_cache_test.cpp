// CTicketReadCache and the ticket bytes it is keyed by.
#include "fw/ticket_read_cache.h"

#include <gtest/gtest.h>

#include <string>

#include <testsupport/print_schema_fixture.h>

namespace {

using namespace testsupport;

TEST(TicketReadCache, KeepsTheMostRecentlyUsedTickets) {
  CTicketReadCache<int> cache(2);
  cache.For("a") = 1;
  cache.For("b") = 2;
  EXPECT_EQ(1, cache.For("a"));  // "a" is now the most recent
  EXPECT_EQ(0, cache.For("c"));  // a new entry starts empty and pushes "b" out
  EXPECT_EQ(2u, cache.Size());
  EXPECT_EQ(1, cache.For("a"));
  EXPECT_EQ(0, cache.For("b"));

  cache.Follow(7);  // another provider: nothing read before holds
  EXPECT_EQ(0u, cache.Size());
  cache.For("a") = 3;
  cache.Follow(7);
  EXPECT_EQ(3, cache.For("a"));
}

TEST(TicketReadCache, TicketBytesLoadBackIntoTheSameDocument) {
  ComApartment apartment;
  CComPtr<IXMLDOMDocument2> ticket = LoadDom(Ticket(u"<psf:Feature name=\"psk:PageOrientation\"/>"));
  std::string bytes;
  ASSERT_EQ(S_OK, SerializeTicket(ticket, &bytes));
  EXPECT_NE(std::string::npos, bytes.find("psk:PageOrientation"));

  CComPtr<IXMLDOMDocument2> other = LoadDom(Ticket(u""));
  IXMLDOMDocument2* const same = other;
  ASSERT_EQ(S_OK, LoadTicketBytes(other, bytes));
  EXPECT_EQ(same, other.Get());
  std::string again;
  ASSERT_EQ(S_OK, SerializeTicket(other, &again));
  EXPECT_EQ(bytes, again);

  EXPECT_EQ(E_FAIL, LoadTicketBytes(other, "not a ticket"));
  EXPECT_EQ(E_POINTER, SerializeTicket(nullptr, &bytes));
  EXPECT_EQ(E_POINTER, LoadTicketBytes(nullptr, bytes));
}

}  // namespace
