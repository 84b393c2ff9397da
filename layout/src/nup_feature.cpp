/*
 * Reads and writes a print ticket's N-up job feature as a CNUpRecord. The nested
 * PresentationDirection and BorderLine option names map to record indices through two fixed name
 * tables, and back again. ReadNUp merges onto the caller's record, so options the ticket lacks
 * keep their values. WriteNUp removes every N-up feature before it appends a freshly built one at
 * the root's end. The table lookup throws CXDException when a BSTR cannot be allocated.
 */
#include "nup_feature.h"

#include <oleauto.h>

#include "fw/exception.h"
#include "fw/mirror_poster.h"
#include "ticket_edit.h"

namespace {

constexpr WCHAR kNUpFeature[] = u"JobNUpAllDocumentsContiguously";
constexpr LCID kUserDefaultLocale = 0x0400;
// A name's position in a table is the value stored in presentationDirection or borderLine, and the
// Name functions invert it.
const WCHAR* const kDirections[] = {u"RightBottom", u"BottomRight", u"LeftBottom", u"BottomLeft"};
const WCHAR* const kBorderLines[] = {u"None", u"SolidLine", u"BreakLine"};

// The index of name in the table (exact, case-sensitive), -1 when absent.
template <size_t N>
int IndexOf(const WCHAR* const (&table)[N], BSTR name) {
  for (size_t i = 0; i < N; ++i) {
    // Each row is copied into a BSTR because VarBstrCmp compares BSTRs; the copy is freed before a
    // match returns.
    BSTR row = SysAllocString(table[i]);
    if (row == nullptr) throw CXDException(E_OUTOFMEMORY);
    const HRESULT compared = VarBstrCmp(name, row, kUserDefaultLocale, 0);
    SysFreeString(row);
    if (compared == VARCMP_EQ) return static_cast<int>(i);
  }
  return -1;
}

struct CBstrHolder {
  BSTR text = nullptr;
  ~CBstrHolder() { SysFreeString(text); }
  // Frees any earlier text before handing out the slot, so reusing a holder as an out-parameter
  // does not leak.
  BSTR* Out() {
    SysFreeString(text);
    text = nullptr;
    return &text;
  }
};

}  // namespace

const WCHAR* PresentationDirectionName(int index) { return InRange(index, 0, 3) ? kDirections[index] : nullptr; }

const WCHAR* BorderLineName(int index) { return InRange(index, 0, 2) ? kBorderLines[index] : nullptr; }

HRESULT ReadNUp(CPrintTicketDocument& ticket, CNUpRecord* record, LONG* asked) {
  if (record == nullptr) return E_POINTER;
  return HResultFromBody([&]() -> HRESULT {
    bool found = false;
    HRESULT last = ticket.FeatureExists(kNUpFeature);
    // A missing feature goes on to the border read; any other failure ends the read.
    if (FAILED(last) && last != HRESULT_ERROR_NOT_FOUND) return last;
    if (last == S_OK) {
      LONG pages = 0;
      last = ticket.GetScoredPropertyInteger(kNUpFeature, u"PagesPerSheet", &pages);
      if (FAILED(last) && last != HRESULT_ERROR_NOT_FOUND) return last;
      if (SUCCEEDED(last)) {
        if (asked != nullptr) *asked = pages;
        record->pagesPerSheet = pages;
        CBstrHolder direction;
        last = ticket.GetSubFeatureOptionName(ticket.GetKeywordsPrefix(), kNUpFeature, ticket.GetKeywordsPrefix(),
                                              u"PresentationDirection", direction.Out());
        if (FAILED(last) && last != HRESULT_ERROR_NOT_FOUND) return last;
        // Example: PagesPerSheet 0 gives asked 0, but the record gets 1 and found stays false, so
        // the feature is treated as absent.
        if (record->pagesPerSheet <= 0) {
          record->pagesPerSheet = 1;
        } else {
          // Found even without a direction: the pages are imposed, so the
          // ticket handed on must say one page per sheet.
          found = true;
          if (SUCCEEDED(last)) {
            const int index = IndexOf(kDirections, direction.text);
            // An unknown direction name leaves the record's direction unchanged.
            if (index >= 0) record->presentationDirection = index;
          } else {
            record->presentationDirection = CNUpRecord::kRightBottom;
          }
        }
      }
    }
    // BorderLine is read even when there is no N-up feature or PagesPerSheet is 0 or less, so a
    // border alone can update the record without marking it found.
    CBstrHolder border;
    BOOL borderIsPrivate = FALSE;  // asking for it strips the private prefix
    const HRESULT borderRead =
        ticket.GetSubFeatureOptionName(ticket.GetKeywordsPrefix(), kNUpFeature, ticket.GetPrivatePrefix(),
                                       u"BorderLine", border.Out(), &borderIsPrivate);
    if (SUCCEEDED(borderRead)) {
      const int index = IndexOf(kBorderLines, border.text);
      if (index >= 0) record->borderLine = index;
    } else if (borderRead != HRESULT_ERROR_NOT_FOUND) {
      return borderRead;
    }
    last = borderRead;
    if (found) {
      record->found = 0;
      return S_OK;
    }
    // When nothing marked the record found and the border read succeeded, that success is returned
    // and record->found stays as the caller set it.
    if (last == HRESULT_ERROR_NOT_FOUND) {
      record->found = -1;
      return S_OK;
    }
    return last;
  });
}

HRESULT ReadNUp(CPrintTicketDocument& ticket, CNUpRecord* record) { return ReadNUp(ticket, record, nullptr); }

HRESULT WriteNUp(CPrintTicketDocument& ticket, const CNUpRecord& record) {
  const WCHAR* direction = PresentationDirectionName(record.presentationDirection);
  const WCHAR* border = BorderLineName(record.borderLine);
  // Checked before anything is removed. A record with no pages per sheet skips the check because
  // no option names are written.
  if (record.pagesPerSheet > 0 && (direction == nullptr || border == nullptr)) return E_INVALIDARG;
  return HResultFromBody([&]() -> HRESULT {
    CComPtr<IXMLDOMNode> root;
    HRESULT hr = GetTicketRoot(ticket, root);
    // S_FALSE, a ticket without a root, returns without changing anything.
    if (hr != S_OK) return hr;
    hr = RemoveNUpFeatures(ticket);
    if (FAILED(hr)) return hr;
    // Pages per sheet 0 or less means only the removal.
    if (record.pagesPerSheet <= 0) return S_OK;

    const WCHAR* keywords = ticket.GetKeywordsPrefix();
    // The feature is built apart from the ticket and attached to the root only at the end, so a
    // failure leaves the N-up removed but no partial feature.
    CComPtr<IXMLDOMElement> feature, option, pages, directionFeature, directionOption, borderFeature, borderOption;
    hr = ticket.CreateFeature(keywords, kNUpFeature, &feature);
    if (SUCCEEDED(hr)) hr = ticket.CreateOption(keywords, nullptr, &option);
    if (SUCCEEDED(hr))
      hr = ticket.CreateIntegerScoredProperty(keywords, u"PagesPerSheet", record.pagesPerSheet, &pages);
    if (SUCCEEDED(hr)) hr = AppendChild(option, pages);
    if (SUCCEEDED(hr)) hr = AppendChild(feature, option);
    if (SUCCEEDED(hr)) {
      hr = CreateFeatureWithNamedOption(ticket, ticket.GetKeywordsPrefix(), u"PresentationDirection",
                                        ticket.GetKeywordsPrefix(), direction, &directionFeature, &directionOption);
    }
    if (SUCCEEDED(hr)) hr = AppendChild(feature, directionFeature);
    if (SUCCEEDED(hr)) {
      hr = CreateFeatureWithNamedOption(ticket, ticket.GetPrivatePrefix(), u"BorderLine", ticket.GetPrivatePrefix(),
                                        border, &borderFeature, &borderOption);
    }
    if (SUCCEEDED(hr)) hr = AppendChild(feature, borderFeature);
    if (SUCCEEDED(hr)) hr = AppendChild(root, feature);
    // Success codes other than S_OK from the appends collapse to S_OK.
    return FAILED(hr) ? hr : S_OK;
  });
}
