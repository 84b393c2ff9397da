// Print-ticket parts that a filter hands downstream: a changed ticket is
// written into a new part named "/PT_<tag>_<tick count>_<random>.xml", which
// the filter then attaches to the sequence, document or page.
#pragma once

#include <windows.h>
#include <msxml6.h>

#include <filterpipeline.h>

#include <string>
#include <unordered_set>

// The filters' tags, and what they attach the part to.
inline constexpr const WCHAR* kTicketTagLayout = u"LO";              // layout: job, document, every sheet
inline constexpr const WCHAR* kTicketTagScalingJob = u"SC_JOB";      // preparation: the sequence
inline constexpr const WCHAR* kTicketTagScalingDocument = u"SC_DOC"; // preparation: a document
inline constexpr const WCHAR* kTicketTagScaling = u"SC";             // preparation: a page
inline constexpr const WCHAR* kTicketTagFinisherJob = u"FI_JOB";     // finisher: the sequence
inline constexpr const WCHAR* kTicketTagFinisherDocument = u"FI_DOC"; // finisher: a document
inline constexpr const WCHAR* kTicketTagFinisher = u"FI";            // finisher: a page
inline constexpr const WCHAR* kTicketTagOrder = u"OD";               // order: a blank pad page

// The names one filter gave its print-ticket parts within the current tick
// count. The runtime's rand repeats a number within a few hundred calls, so
// two parts made within one millisecond could otherwise share a name, and
// downstream one would replace the other.
class CTicketPartNames {
 public:
  // Takes the name made at `tick`; false when it was given already within
  // that tick. Forgets the names of an earlier tick, and all of them once as
  // many were given within one tick as rand has numbers. Throws
  // std::bad_alloc.
  bool Take(DWORD tick, const WCHAR* name);

 private:
  DWORD tick_ = 0;
  std::unordered_set<std::u16string> names_;
};

// Asks the consumer for a new empty print-ticket part named from the tag,
// GetTickCount and the runtime's rand, and copies into it the bytes that the
// ticket document's own IStream gives (its serialisation), from the start,
// in reads of 0x10000 bytes. The part's write stream is closed also after a
// failed copy.
//
// E_POINTER for a NULL ticket, tag or out pointer; E_PENDING without a
// consumer. Otherwise the first failure of the stream query, the part's
// creation, the rewind, a read or a write; on success the success code of
// the read that found the end. The part comes out with one reference on
// success only. With `names`, a name already given within the same tick
// count is not used again: the next random number is taken instead.
HRESULT CreatePrintTicketPart(IXpsDocumentConsumer* consumer, IXMLDOMDocument2* ticket, const WCHAR* tag,
                              IPartPrintTicket** part, CTicketPartNames* names = nullptr) noexcept;

// The same with the ticket's serialisation given as bytes (as SerializeTicket
// gives them): the part holds exactly these bytes. E_POINTER for a NULL tag
// or out pointer, E_PENDING without a consumer; otherwise the first failure
// of the part's creation or a write.
HRESULT CreatePrintTicketPartFromBytes(IXpsDocumentConsumer* consumer, const std::string& bytes, const WCHAR* tag,
                                       IPartPrintTicket** part, CTicketPartNames* names = nullptr) noexcept;
