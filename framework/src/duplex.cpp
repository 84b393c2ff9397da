// The job's duplex setting: "JobDuplexAllDocumentsContiguously" and the
// private "JobDuplexData".
#include "fw/duplex.h"

#include <iterator>

#include "feature_reader_internal.h"

using feature_reader::IndexOfName;
using feature_reader::IsAbsent;
using feature_reader::PrivatePropertyQuery;

namespace {

constexpr WCHAR kDuplexFeature[] = u"JobDuplexAllDocumentsContiguously";

struct DuplexRow {
  const WCHAR* option;
  const WCHAR* mode;  // the "DuplexMode" text, NULL for one-sided
};

// Indexed by kind.
constexpr DuplexRow kDuplexRows[] = {
    {u"OneSided", nullptr},
    {u"TwoSidedShortEdge", u"Automatic"},
    {u"TwoSidedShortEdge", u"Manual"},
    {u"TwoSidedLongEdge", u"Automatic"},
    {u"TwoSidedLongEdge", u"Manual"},
};

bool Equals(const BSTR text, const WCHAR* name) { return IndexOfName(text, {name}) == 0; }

// Matches the option name against the rows; a two-sided row asks for
// "DuplexMode" to tell the automatic row from the manual one.
void ReadKind(CPrintTicketDocument& ticket, const BSTR option, CDuplexInfo& info) {
  for (int row = 0; row < static_cast<int>(std::size(kDuplexRows)); ++row) {
    if (!Equals(option, kDuplexRows[row].option)) continue;
    if (row == CDuplexInfo::kOneSided) {
      info.kind = CDuplexInfo::kOneSided;
      return;
    }
    info.kind = row <= CDuplexInfo::kShortEdgeManual ? CDuplexInfo::kShortEdge : CDuplexInfo::kLongEdge;
    info.duplexMode = CDuplexInfo::kModeNone;
    CBstr mode;
    if (ticket.GetScoredPropertyString(kDuplexFeature, u"DuplexMode", mode.Out()) != S_OK) return;
    if (Equals(mode.Get(), kDuplexRows[row].mode)) {
      info.kind = row;
      info.duplexMode = (row == CDuplexInfo::kShortEdge || row == CDuplexInfo::kLongEdge) ? CDuplexInfo::kModeAutomatic
                                                                                          : CDuplexInfo::kModeManual;
      return;
    }
  }
}

// Reads "JobDuplexData"; sets *firstPaper when the first sheet is fed on its
// own. Absence is S_OK.
HRESULT ReadDuplexData(CPrintTicketDocument& ticket, CDuplexInfo& info, bool* firstPaper) {
  HRESULT hr = ticket.NodeExists(PrivatePropertyQuery(ticket, u"JobDuplexData").c_str());
  if (IsAbsent(hr)) return S_OK;
  if (FAILED(hr)) return hr;

  CBstr text;
  hr = ticket.GetValueString(PrivatePropertyQuery(ticket, u"TraySeparationMode").c_str(), text.Out());
  if (hr == S_OK) {
    *firstPaper = Equals(text.Get(), u"DuplexPrintFirstPaper");
  } else if (!IsAbsent(hr)) {
    return hr;
  }

  hr = ticket.GetValueString(PrivatePropertyQuery(ticket, u"DuplexModeSubData").c_str(), text.Out());
  if (hr != S_OK) {
    info.modeSubData = CDuplexInfo::kModeNone;
    return IsAbsent(hr) ? S_OK : hr;
  }
  const int found = IndexOfName(text.Get(), {u"Automatic", u"Manual"});
  if (found >= 0) info.modeSubData = found + 1;
  return S_OK;
}

}  // namespace

const WCHAR* DuplexOptionName(int kind) {
  if (kind < 0 || kind >= static_cast<int>(std::size(kDuplexRows))) return nullptr;
  return kDuplexRows[kind].option;
}

const WCHAR* DuplexModeText(int kind) {
  if (kind < 0 || kind >= static_cast<int>(std::size(kDuplexRows))) return nullptr;
  return kDuplexRows[kind].mode;
}

HRESULT ReadDuplex(CPrintTicketDocument& ticket, CDuplexInfo* info) {
  if (info == nullptr) return E_POINTER;
  return HResultFromBody([&]() -> HRESULT {
    CBstr option;
    BOOL isPrivate = FALSE;
    HRESULT hr = ticket.GetSelectedOptionName(ticket.GetKeywordsPrefix(), kDuplexFeature, option.Out(), &isPrivate);
    if (IsAbsent(hr)) {
      info->found = -1;
    } else if (FAILED(hr)) {
      return hr;
    } else {
      info->found = 0;
      ReadKind(ticket, option.Get(), *info);
    }
    bool firstPaper = false;
    hr = ReadDuplexData(ticket, *info, &firstPaper);
    info->traySeparation = firstPaper ? 1 : 0;
    return FAILED(hr) ? hr : S_OK;
  });
}
