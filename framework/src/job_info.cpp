// The driver's private job data and the divide-condition tracker.
#include "fw/job_info.h"

#include <iterator>
#include <utility>

#include "feature_reader_internal.h"

using feature_reader::IndexOfName;
using feature_reader::IsAbsent;
using feature_reader::PrivatePropertyQuery;

namespace {

BSTR AllocEmpty() {
  BSTR text = SysAllocString(u"");
  if (text == nullptr) throw CXDException(E_OUTOFMEMORY);
  return text;
}

enum class ValueKind { kString, kInteger, kBanding, kOnOff };

struct SubProperty {
  const WCHAR* name;
  ValueKind kind;
  BSTR CJobInfo::*text;
  int CJobInfo::*integer;
  USHORT CJobInfo::*banding;
};

const SubProperty kJobInfoData[] = {
    {u"DefaultUserName", ValueKind::kString, &CJobInfo::defaultUserName, nullptr, nullptr},
    {u"ComputerName", ValueKind::kString, &CJobInfo::computerName, nullptr, nullptr},
    {u"CodePage", ValueKind::kInteger, nullptr, &CJobInfo::codePage, nullptr},
};
const SubProperty kJobSettingData[] = {
    {u"SeparateTrayMode", ValueKind::kOnOff, nullptr, &CJobInfo::separateTrayMode, nullptr},
    {u"DivideCondition", ValueKind::kString, &CJobInfo::divideCondition, nullptr, nullptr},
    {u"BandingPortraitFlag", ValueKind::kBanding, nullptr, nullptr, &CJobInfo::bandingPortraitFlag},
    {u"BandingPortraitSize", ValueKind::kBanding, nullptr, nullptr, &CJobInfo::bandingPortraitSize},
    {u"BandingLandscapeFlag", ValueKind::kBanding, nullptr, nullptr, &CJobInfo::bandingLandscapeFlag},
    {u"BandingLandscapeSize", ValueKind::kBanding, nullptr, nullptr, &CJobInfo::bandingLandscapeSize},
};
const SubProperty kJobSecretFunctionData[] = {
    {u"HalftoneReduction", ValueKind::kOnOff, nullptr, &CJobInfo::halftoneReduction, nullptr},
    {u"DraftMode", ValueKind::kOnOff, nullptr, &CJobInfo::draftMode, nullptr},
};

struct Section {
  const WCHAR* name;
  const SubProperty* begin;
  const SubProperty* end;
};

const Section kSections[] = {
    {u"JobInfoData", std::begin(kJobInfoData), std::end(kJobInfoData)},
    {u"JobSettingData", std::begin(kJobSettingData), std::end(kJobSettingData)},
    {u"JobSecretFunctionData", std::begin(kJobSecretFunctionData), std::end(kJobSecretFunctionData)},
};

HRESULT ReadSubProperty(CPrintTicketDocument& ticket, CJobInfo& info, const SubProperty& sub) {
  const std::u16string query = PrivatePropertyQuery(ticket, sub.name);
  if (sub.kind == ValueKind::kInteger || sub.kind == ValueKind::kBanding) {
    LONG value = 0;
    const HRESULT hr = ticket.GetValueInteger(query.c_str(), &value);
    if (hr != S_OK) return hr;
    if (sub.kind == ValueKind::kInteger) {
      info.*sub.integer = value;
    } else {
      info.*sub.banding = static_cast<USHORT>(value & 0xFFFF);
    }
    return S_OK;
  }
  CBstr text;
  const HRESULT hr = ticket.GetValueString(query.c_str(), text.Out());
  if (hr != S_OK) return hr;
  if (sub.kind == ValueKind::kString) {
    SysFreeString(info.*sub.text);
    info.*sub.text = text.Detach();
  } else {
    const int found = IndexOfName(text.Get(), {u"Off", u"On"});
    if (found >= 0) info.*sub.integer = found;
  }
  return S_OK;
}

// Reads one section; absence of the section or of a sub-property is S_OK.
HRESULT ReadSection(CPrintTicketDocument& ticket, CJobInfo& info, const Section& section) {
  HRESULT hr = ticket.NodeExists(PrivatePropertyQuery(ticket, section.name).c_str());
  if (IsAbsent(hr)) return S_OK;
  if (FAILED(hr)) return hr;
  for (const SubProperty* sub = section.begin; sub != section.end; ++sub) {
    hr = ReadSubProperty(ticket, info, *sub);
    if (FAILED(hr) && !IsAbsent(hr)) return hr;
  }
  return S_OK;
}

}  // namespace

CJobInfo::CJobInfo() {
  // Members are assigned one by one so that a failed allocation frees the
  // strings made before it.
  struct Strings {
    BSTR user = nullptr;
    BSTR computer = nullptr;
    BSTR condition = nullptr;
    ~Strings() {
      SysFreeString(user);
      SysFreeString(computer);
      SysFreeString(condition);
    }
  } strings;
  strings.user = AllocEmpty();
  strings.computer = AllocEmpty();
  strings.condition = AllocEmpty();
  defaultUserName = std::exchange(strings.user, nullptr);
  computerName = std::exchange(strings.computer, nullptr);
  divideCondition = std::exchange(strings.condition, nullptr);
}

CJobInfo::~CJobInfo() {
  SysFreeString(divideCondition);
  SysFreeString(computerName);
  SysFreeString(defaultUserName);
}

HRESULT ReadJobInfo(CPrintTicketDocument& ticket, CJobInfo* info) {
  if (info == nullptr) return E_POINTER;
  return HResultFromBody([&]() -> HRESULT {
    // Every section is read even after a failure, so that one bad section
    // does not hide the others; the first failure is the answer.
    HRESULT result = S_OK;
    for (const Section& section : kSections) {
      const HRESULT hr = HResultFromBody([&] { return ReadSection(ticket, *info, section); });
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    return result;
  });
}

CDivideConditionTracker::~CDivideConditionTracker() { SysFreeString(lastDivideCondition); }

HRESULT CDivideConditionTracker::Update(IXMLDOMDocument2* ticket, int level) {
  changed = 0;
  if (level != 0) return S_OK;
  return HResultFromBody([&]() -> HRESULT {
    std::u16string condition;
    bool isNull = false;
    const HRESULT hr = ReadCondition(ticket, &condition, &isNull);
    if (FAILED(hr)) return hr;
    Advance(condition, isNull);
    return hr;
  });
}

HRESULT CDivideConditionTracker::ReadCondition(IXMLDOMDocument2* ticket, std::u16string* condition,
                                               bool* isNull) const {
  return HResultFromBody([&]() -> HRESULT {
    CPrintTicketDocument document(keywordsNamespace, ticket);
    CJobInfo info;
    const HRESULT hr = ReadJobInfo(document, &info);
    if (FAILED(hr)) return hr;
    *isNull = info.divideCondition == nullptr;
    condition->assign(info.divideCondition != nullptr ? info.divideCondition : u"", SysStringLen(info.divideCondition));
    return hr;
  });
}

HRESULT CDivideConditionTracker::UpdatePage(IXMLDOMDocument2* ticket, KeptCondition* kept) {
  changed = 0;
  return HResultFromBody([&]() -> HRESULT {
    if (kept != nullptr && kept->known) {
      if (SUCCEEDED(kept->hr)) Advance(kept->condition, kept->isNull);
      return kept->hr;
    }
    std::u16string condition;
    bool isNull = false;
    const HRESULT hr = ReadCondition(ticket, &condition, &isNull);
    if (kept != nullptr && (SUCCEEDED(hr) || hr == HRESULT_ERROR_NOT_FOUND)) {
      *kept = KeptCondition{true, hr, condition, isNull};
    }
    if (FAILED(hr)) return hr;
    Advance(condition, isNull);
    return hr;
  });
}

void CDivideConditionTracker::Advance(const std::u16string& condition, bool isNull) {
  BSTR copy = nullptr;
  if (!isNull) {
    copy = SysAllocStringLen(condition.data(), static_cast<UINT>(condition.size()));
    if (copy == nullptr) throw CXDException(E_OUTOFMEMORY);
  }
  // Only a condition read from an earlier page counts: the first page read
  // primes the tracker without reporting a change.
  if (primed != 0 && lastDivideCondition != nullptr) {
    const std::u16string last(lastDivideCondition, SysStringLen(lastDivideCondition));
    changed = condition != last ? 1 : 0;
  }
  SysFreeString(lastDivideCondition);
  lastDivideCondition = copy;
  primed = 1;
}
