// Mirror and reverse, the poster feature, and removal of the N-up features.
#include "fw/mirror_poster.h"

#include <iterator>

#include "feature_reader_internal.h"

using feature_reader::IndexOfName;
using feature_reader::IsAbsent;
using feature_reader::PrivatePropertyQuery;

namespace {

const WCHAR* const kMirrorNames[] = {u"MirrorImageWidth", u"MirrorImageHeight", u"None"};

HRESULT ReadMirror(CPrintTicketDocument& ticket, CMirrorInfo& info) {
  CBstr name;
  // Without the private flag only a public name can match.
  if (ticket.GetSelectedOptionName(ticket.GetKeywordsPrefix(), u"PageMirrorImage", name.Out()) == S_OK) {
    const int found = IndexOfName(name.Get(), {kMirrorNames[0], kMirrorNames[1], kMirrorNames[2]});
    if (found >= 0) info.mirror = found;
  }
  BOOL isPrivate = FALSE;
  const HRESULT hr =
      ticket.GetSelectedOptionName(ticket.GetPrivatePrefix(), u"PageReverseImage", name.Out(), &isPrivate);
  if (IsAbsent(hr)) return S_OK;
  if (FAILED(hr)) return hr;
  if (isPrivate) {
    const int found = IndexOfName(name.Get(), {u"Off", u"On"});
    if (found >= 0) info.reverse = found;
  }
  return S_OK;
}

HRESULT ReadPoster(CPrintTicketDocument& ticket, CPosterInfo& info) {
  HRESULT hr = ticket.FeatureExists(u"PagePoster");
  if (hr == S_OK) {
    LONG sheets = 0;
    hr = ticket.GetScoredPropertyInteger(u"PagePoster", u"SheetsPerPage", &sheets);
    if (hr == S_OK) info.sheetsPerPage = sheets < 1 ? 0 : sheets;
  }
  if (hr == S_FALSE || IsAbsent(hr)) info.sheetsPerPage = 0;

  CBstr cutOut;
  BOOL isPrivate = FALSE;
  if (ticket.GetSubFeatureOptionName(ticket.GetKeywordsPrefix(), u"PagePoster", ticket.GetPrivatePrefix(),
                                     u"PagePrintCutOutLine", cutOut.Out(), &isPrivate) == S_OK) {
    const int found = IndexOfName(cutOut.Get(), {u"Off", u"On"});
    if (found >= 0) info.cutOutLine = found;
  }

  hr = ticket.NodeExists(PrivatePropertyQuery(ticket, u"PagePosterData").c_str());
  if (hr == S_OK) {
    LONG hideFlag = 0;
    hr = ticket.GetValueInteger(PrivatePropertyQuery(ticket, u"HideFlag").c_str(), &hideFlag);
    if (hr == S_OK) info.hideFlag = static_cast<BYTE>(hideFlag & 0xFF);
  }
  return IsAbsent(hr) ? S_OK : hr;
}

HRESULT RemoveNUp(CPrintTicketDocument& ticket) {
  for (const WCHAR* feature : {u"JobNUpAllDocumentsContiguously", u"DocumentNUp"}) {
    HRESULT hr = ticket.FeatureExists(feature);
    if (IsAbsent(hr)) continue;
    if (FAILED(hr)) return hr;
    // DeleteFeature answers S_FALSE once nothing of the name is left.
    hr = ticket.DeleteFeature(feature);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace

const WCHAR* MirrorOptionName(int mirror) {
  if (mirror < 0 || mirror >= static_cast<int>(std::size(kMirrorNames))) return nullptr;
  return kMirrorNames[mirror];
}

HRESULT ReadPageMirrorImage(CPrintTicketDocument& ticket, CMirrorInfo* info) {
  if (info == nullptr) return E_POINTER;
  return HResultFromBody([&] { return ReadMirror(ticket, *info); });
}

HRESULT ReadPagePoster(CPrintTicketDocument& ticket, CPosterInfo* info) {
  if (info == nullptr) return E_POINTER;
  return HResultFromBody([&] { return ReadPoster(ticket, *info); });
}

HRESULT RemoveNUpFeatures(CPrintTicketDocument& ticket) {
  return HResultFromBody([&] { return RemoveNUp(ticket); });
}
