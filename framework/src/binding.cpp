// The job's binding setting ("JobBindAllDocuments" and the private binding
// settings) and the booklet rules that tie binding and duplex together.
#include "fw/binding.h"

#include <iterator>

#include "feature_reader_internal.h"

using feature_reader::BuildQuery;
using feature_reader::IndexOfName;
using feature_reader::IsAbsent;

namespace {

constexpr WCHAR kBindingFeature[] = u"JobBindAllDocuments";

struct BindingRow {
  const WCHAR* option;
  BOOL isPrivate;
};

// Indexed by kind.
constexpr BindingRow kBindingRows[] = {
    {u"BindBottom", FALSE}, {u"BindLeft", FALSE}, {u"BindRight", FALSE},
    {u"BindTop", FALSE},    {u"Booklet", FALSE},  {u"BookletReverseFlip", TRUE},
};

// Absence, however a lookup reports it, is no failure for this reader.
HRESULT AbsenceIsOk(HRESULT hr) { return (hr == S_FALSE || IsAbsent(hr)) ? S_OK : hr; }

// The text of the first private element of that kind below the binding
// feature; S_FALSE when there is none.
template <class Step>
HRESULT ReadTextBelowFeature(CPrintTicketDocument& ticket, Step step, BSTR* text) {
  const std::u16string query = BuildQuery(ticket, [&](CXPathQuery& q) {
    HRESULT hr = q.AddFeature(ticket.GetKeywordsPrefix(), kBindingFeature);
    return SUCCEEDED(hr) ? step(q) : hr;
  });
  return ticket.GetNodeValue(query.c_str(), text);
}

HRESULT ReadKindAndGutter(CPrintTicketDocument& ticket, CBindingInfo& info) {
  CBstr option;
  BOOL isPrivate = FALSE;
  HRESULT hr = ticket.GetSelectedOptionName(ticket.GetKeywordsPrefix(), kBindingFeature, option.Out(), &isPrivate);
  if (hr != S_OK) return AbsenceIsOk(hr);
  info.found = 0;
  const int kind = IndexOfName(option.Get(), {kBindingRows[0].option, kBindingRows[1].option, kBindingRows[2].option,
                                              kBindingRows[3].option, kBindingRows[4].option, kBindingRows[5].option});
  if (kind < 0) return S_OK;
  info.kind = kind;
  LONG gutter = 0;
  hr = ticket.GetScoredPropertyInteger(kBindingFeature, u"BindingGutter", &gutter);
  if (hr != S_OK) return AbsenceIsOk(hr);
  info.gutter = gutter;
  CBstr depend;
  hr = ReadTextBelowFeature(
      ticket, [&](CXPathQuery& q) { return q.AddScoredProperty(ticket.GetPrivatePrefix(), u"DependOnDuplex"); },
      depend.Out());
  if (hr != S_OK) return AbsenceIsOk(hr);
  info.dependOnDuplex = IndexOfName(depend.Get(), {u"False"}) == 0 ? 0 : 1;
  return S_OK;
}

// The option of a private feature nested in the binding feature, looked up
// in names; a name outside the list leaves the field.
HRESULT ReadSubFeature(CPrintTicketDocument& ticket, const WCHAR* feature, std::initializer_list<const WCHAR*> names,
                       LONG* field) {
  CBstr option;
  BOOL isPrivate = FALSE;
  const HRESULT hr = ticket.GetSubFeatureOptionName(ticket.GetKeywordsPrefix(), kBindingFeature,
                                                    ticket.GetPrivatePrefix(), feature, option.Out(), &isPrivate);
  if (hr != S_OK) return AbsenceIsOk(hr);
  const int found = IndexOfName(option.Get(), names);
  if (found >= 0) *field = found;
  return S_OK;
}

HRESULT ReadBinding(CPrintTicketDocument& ticket, CBindingInfo& info) {
  HRESULT status = ReadKindAndGutter(ticket, info);
  if (status == S_OK) status = ReadSubFeature(ticket, u"BindingGutterControl", {u"Off", u"On"}, &info.gutterControl);
  if (status == S_OK) status = ReadSubFeature(ticket, u"BindingUnit", {u"microns", u"inches"}, &info.unit);
  if (status == S_OK) {
    status =
        ReadSubFeature(ticket, u"BookletPrintingMethod", {u"AllPagesAtOnce", u"DivideIntoSets"}, &info.printingMethod);
  }
  if (status == S_OK) {
    const std::u16string query = BuildQuery(ticket, [&](CXPathQuery& q) {
      return q.AddParameterInit(ticket.GetPrivatePrefix(), u"JobBindBookletDivideSheets");
    });
    LONG sheets = 0;
    if (ticket.GetValueInteger(query.c_str(), &sheets) == S_OK) info.divideSheets = sheets;
  }
  // "BindingOptionControl" is read whatever happened before, and its result
  // is the answer.
  CBstr control;
  const HRESULT hr = ReadTextBelowFeature(
      ticket, [&](CXPathQuery& q) { return q.AddProperty(ticket.GetPrivatePrefix(), u"BindingOptionControl"); },
      control.Out());
  if (hr != S_OK) return AbsenceIsOk(hr);
  const int found = IndexOfName(control.Get(), {u"Off", u"On"});
  if (found >= 0) info.optionControl = found;
  return S_OK;
}

}  // namespace

const WCHAR* BindingOptionName(int kind) {
  if (kind < 0 || kind >= static_cast<int>(std::size(kBindingRows))) return nullptr;
  return kBindingRows[kind].option;
}

BOOL BindingOptionIsPrivate(int kind) {
  if (kind < 0 || kind >= static_cast<int>(std::size(kBindingRows))) return FALSE;
  return kBindingRows[kind].isPrivate;
}

HRESULT ReadBindingGutter(CPrintTicketDocument& ticket, CBindingInfo* info) {
  if (info == nullptr) return E_POINTER;
  return HResultFromBody([&] { return ReadBinding(ticket, *info); });
}

HRESULT ReconcileBindingAndDuplex(CDuplexInfo* duplex, CBindingInfo* binding, BYTE* duplexChanged,
                                  BYTE* bindingChanged) {
  if (duplex == nullptr || binding == nullptr || duplexChanged == nullptr || bindingChanged == nullptr) {
    return E_POINTER;
  }
  *duplexChanged = 0;
  *bindingChanged = 0;
  if (duplex->found == 0) {
    // A booklet needs two-sided printing on the short edge: with one-sided or
    // long-edge printing the job is bound on the left instead.
    const bool notShortEdge = duplex->kind == CDuplexInfo::kOneSided || duplex->kind == CDuplexInfo::kLongEdge ||
                              duplex->kind == CDuplexInfo::kLongEdgeManual;
    if (notShortEdge && binding->IsBooklet()) {
      binding->kind = CBindingInfo::kBindLeft;
      binding->gutterControl = 0;
      *bindingChanged = 1;
    }
  } else if (duplex->found == -1 && binding->found == 0 && binding->IsBooklet()) {
    // A booklet without any duplex setting is printed on both sides.
    duplex->found = 0;
    duplex->kind = CDuplexInfo::kShortEdge;
    *duplexChanged = 1;
  }
  return S_OK;
}
