// The page media record and its reader and writer: "PageMediaSize",
// "PageOrientation" and the private "PageMediaSizeData".
#include "fw/media_size.h"

#include <atlcomcli.h>

#include <iterator>

#include "feature_reader_internal.h"

using feature_reader::AppendChild;
using feature_reader::IndexOfName;
using feature_reader::IsAbsent;
using feature_reader::PrivatePropertyQuery;

namespace {

constexpr WCHAR kCustomMediaSize[] = u"CustomMediaSize";
constexpr WCHAR kWidthParameter[] = u"PageMediaSizeMediaSizeWidth";
constexpr WCHAR kHeightParameter[] = u"PageMediaSizeMediaSizeHeight";

const WCHAR* const kOrientationNames[] = {u"Landscape", u"Portrait", u"ReverseLandscape", u"ReversePortrait"};
const WCHAR* const kThicknessNames[] = {u"Regular", u"Thick", u"Envelope"};

BSTR CopyBstr(const BSTR text) {
  BSTR copy = SysAllocStringLen(text, SysStringLen(text));
  if (copy == nullptr) throw CXDException(E_OUTOFMEMORY);
  return copy;
}

const WCHAR* const kUnitNames[] = {u"mm", u"inch"};
const WCHAR* const kOnOffNames[] = {u"Off", u"On"};

// The sub-properties of "PageMediaSizeData", in their order: four texts,
// each naming a field's value by its index in a list, then eight integers,
// then "CustomPaperTemp".
struct TextSubProperty {
  const WCHAR* name;
  int CMediaSizeInfo::*field;
  const WCHAR* const* names;
  int count;
};
const TextSubProperty kTextSubProperties[] = {
    {u"CustomUnitType", &CMediaSizeInfo::customUnitType, kUnitNames, 2},
    {u"TransverseMode", &CMediaSizeInfo::transverseMode, kOnOffNames, 2},
    {u"ThicknessType", &CMediaSizeInfo::thicknessType, kThicknessNames, 3},
    {u"UseFixedMargin", &CMediaSizeInfo::useFixedMargin, kOnOffNames, 2},
};

struct IntegerSubProperty {
  const WCHAR* name;
  LONG CMediaSizeInfo::*field;
};
const IntegerSubProperty kIntegerSubProperties[] = {
    {u"DocMarginLeft", &CMediaSizeInfo::docMarginLeft}, {u"DocMarginRight", &CMediaSizeInfo::docMarginRight},
    {u"DocMarginTop", &CMediaSizeInfo::docMarginTop},   {u"DocMarginBottom", &CMediaSizeInfo::docMarginBottom},
    {u"OutMarginLeft", &CMediaSizeInfo::outMarginLeft}, {u"OutMarginRight", &CMediaSizeInfo::outMarginRight},
    {u"OutMarginTop", &CMediaSizeInfo::outMarginTop},   {u"OutMarginBottom", &CMediaSizeInfo::outMarginBottom},
};

constexpr WCHAR kCustomPaperTemp[] = u"CustomPaperTemp";

// A text sub-property: a text outside the list leaves the field.
HRESULT ReadTextSubProperty(CPrintTicketDocument& ticket, CMediaSizeInfo& info, const TextSubProperty& sub) {
  CBstr text;
  const HRESULT hr = ticket.GetValueString(PrivatePropertyQuery(ticket, sub.name).c_str(), text.Out());
  if (hr != S_OK) return hr;
  const std::u16string value = text.Str();
  for (int i = 0; i < sub.count; ++i) {
    if (value == sub.names[i]) info.*sub.field = i;
  }
  return S_OK;
}

HRESULT ReadIntegerSubProperty(CPrintTicketDocument& ticket, const WCHAR* name, LONG* value) {
  return ticket.GetValueInteger(PrivatePropertyQuery(ticket, name).c_str(), value);
}

HRESULT ReadMediaOption(CPrintTicketDocument& ticket, CMediaSizeInfo& info, bool* partial) {
  CBstr name;
  BOOL isPrivate = FALSE;
  HRESULT hr = ticket.GetSelectedOptionName(ticket.GetKeywordsPrefix(), u"PageMediaSize", name.Out(), &isPrivate);
  if (IsAbsent(hr)) *partial = true;
  if (hr != S_OK) return hr;
  LONG width = 0;
  LONG height = 0;
  hr = ticket.GetScoredPropertyInteger(u"PageMediaSize", u"MediaSizeWidth", &width);
  if (hr != S_OK) return hr;
  hr = ticket.GetScoredPropertyInteger(u"PageMediaSize", u"MediaSizeHeight", &height);
  if (hr != S_OK) return hr;
  info.SetMedia(name.InOut(), width, height, isPrivate ? 1 : 0);
  return S_OK;
}

HRESULT ReadOrientation(CPrintTicketDocument& ticket, CMediaSizeInfo& info, bool* partial) {
  CBstr name;
  const HRESULT hr = ticket.GetSelectedOptionName(ticket.GetKeywordsPrefix(), u"PageOrientation", name.Out());
  if (IsAbsent(hr)) *partial = true;
  if (hr != S_OK) return hr;
  const int found =
      IndexOfName(name.Get(), {kOrientationNames[0], kOrientationNames[1], kOrientationNames[2], kOrientationNames[3]});
  if (found >= 0) info.orientation = found;
  return S_OK;
}

HRESULT ReadPrivateData(CPrintTicketDocument& ticket, CMediaSizeInfo& info, bool* partial) {
  HRESULT hr = ticket.NodeExists(PrivatePropertyQuery(ticket, u"PageMediaSizeData").c_str());
  if (IsAbsent(hr)) {
    *partial = true;
    return S_OK;
  }
  if (FAILED(hr)) return hr;
  // Absence of a sub-property is remembered and the next one is read; any
  // other failure ends the section.
  auto absentOrFailed = [&](HRESULT result) {
    if (IsAbsent(result)) *partial = true;
    return FAILED(result) && !IsAbsent(result);
  };
  for (const TextSubProperty& sub : kTextSubProperties) {
    hr = ReadTextSubProperty(ticket, info, sub);
    if (absentOrFailed(hr)) return hr;
  }
  for (const IntegerSubProperty& sub : kIntegerSubProperties) {
    LONG value = 0;
    hr = ReadIntegerSubProperty(ticket, sub.name, &value);
    if (hr == S_OK) info.*sub.field = value;
    if (absentOrFailed(hr)) return hr;
  }
  LONG temp = 0;
  hr = ReadIntegerSubProperty(ticket, kCustomPaperTemp, &temp);
  if (hr == S_OK) info.customPaperTemp = static_cast<SHORT>(static_cast<USHORT>(temp & 0xFFFF));  // low 16 bits
  if (absentOrFailed(hr)) return hr;
  return S_OK;
}

HRESULT AppendParameterSize(CPrintTicketDocument& ticket, IXMLDOMNode* root, IXMLDOMNode* option,
                            const WCHAR* parameter, const WCHAR* property, LONG value) {
  CComPtr<IXMLDOMElement> reference;
  CComPtr<IXMLDOMElement> init;
  HRESULT hr = ticket.CreateIntegerParameter(parameter, value, &reference, &init);
  if (FAILED(hr)) return hr;
  CComPtr<IXMLDOMElement> scored;
  hr = ticket.CreateScoredPropertyWithChild(ticket.GetKeywordsPrefix(), property, reference, &scored);
  if (FAILED(hr)) return hr;
  hr = AppendChild(option, scored);
  if (FAILED(hr)) return hr;
  return AppendChild(root, init);
}

HRESULT AppendValueSize(CPrintTicketDocument& ticket, IXMLDOMNode* option, const WCHAR* property, LONG value) {
  CComPtr<IXMLDOMElement> scored;
  const HRESULT hr = ticket.CreateIntegerScoredProperty(ticket.GetKeywordsPrefix(), property, value, &scored);
  if (FAILED(hr)) return hr;
  return AppendChild(option, scored);
}

HRESULT AppendPrivateData(CPrintTicketDocument& ticket, IXMLDOMNode* root, const CMediaSizeInfo& info) {
  const WCHAR* const privatePrefix = ticket.GetPrivatePrefix();
  CComPtr<IXMLDOMElement> data;
  HRESULT hr = ticket.CreateProperty(privatePrefix, u"PageMediaSizeData", &data);
  if (FAILED(hr)) return hr;
  // Each sub-property is made, then appended to the data property.
  auto append = [&](HRESULT created, IXMLDOMElement* sub) {
    return FAILED(created) ? created : AppendChild(data, sub);
  };
  for (const TextSubProperty& sub : kTextSubProperties) {
    // A value outside the list is written as its first name.
    const int value = info.*sub.field;
    const WCHAR* const text = sub.names[value >= 0 && value < sub.count ? value : 0];
    CComPtr<IXMLDOMElement> element;
    const HRESULT created = ticket.CreateValueProperty(privatePrefix, sub.name, u"string", text, &element);
    hr = append(created, element);
    if (FAILED(hr)) return hr;
  }
  for (const IntegerSubProperty& sub : kIntegerSubProperties) {
    CComPtr<IXMLDOMElement> element;
    const HRESULT created = ticket.CreateIntegerProperty(privatePrefix, sub.name, info.*sub.field, &element);
    hr = append(created, element);
    if (FAILED(hr)) return hr;
  }
  CComPtr<IXMLDOMElement> element;
  const HRESULT created = ticket.CreateIntegerProperty(privatePrefix, kCustomPaperTemp, info.customPaperTemp, &element);
  hr = append(created, element);
  if (FAILED(hr)) return hr;
  return AppendChild(root, data);
}

HRESULT WriteMedia(CPrintTicketDocument& ticket, const CMediaSizeInfo& info) {
  CComPtr<IXMLDOMNode> root;
  HRESULT hr = ticket.GetRootElement(&root);
  if (hr == S_FALSE) return S_FALSE;
  if (FAILED(hr)) return hr;

  hr = ticket.DeleteFeature(u"PageMediaSize");
  if (SUCCEEDED(hr)) hr = ticket.DeleteFeature(u"PageOrientation");
  if (SUCCEEDED(hr)) hr = ticket.DeletePrivateProperty(u"PageMediaSizeData");
  if (SUCCEEDED(hr)) hr = ticket.DeleteParameterInit(kWidthParameter);
  if (SUCCEEDED(hr)) hr = ticket.DeleteParameterInit(kHeightParameter);
  if (FAILED(hr)) return hr;

  CComPtr<IXMLDOMElement> feature;
  CComPtr<IXMLDOMElement> option;
  hr = ticket.CreateFeatureWithOption(FALSE, u"PageMediaSize", info.isPrivateOption == 1, info.optionName, &feature,
                                      &option);
  if (FAILED(hr)) return hr;
  hr = AppendChild(root, feature);
  if (FAILED(hr)) return hr;
  const std::u16string optionName(info.optionName, SysStringLen(info.optionName));
  if (optionName == kCustomMediaSize) {
    hr = AppendParameterSize(ticket, root, option, kWidthParameter, u"MediaSizeWidth", info.width);
    if (FAILED(hr)) return hr;
    hr = AppendParameterSize(ticket, root, option, kHeightParameter, u"MediaSizeHeight", info.height);
  } else {
    hr = AppendValueSize(ticket, option, u"MediaSizeWidth", info.width);
    if (FAILED(hr)) return hr;
    hr = AppendValueSize(ticket, option, u"MediaSizeHeight", info.height);
  }
  if (FAILED(hr)) return hr;

  CComPtr<IXMLDOMElement> orientation;
  CComPtr<IXMLDOMElement> orientationOption;
  hr = ticket.CreateFeatureWithOption(FALSE, u"PageOrientation", FALSE, kOrientationNames[info.orientation],
                                      &orientation, &orientationOption);
  if (FAILED(hr)) return hr;
  hr = AppendChild(root, orientation);
  if (FAILED(hr)) return hr;

  hr = AppendPrivateData(ticket, root, info);
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace

CMediaSizeInfo::CMediaSizeInfo() : optionName(SysAllocString(u"NorthAmericaLetter")) {
  if (optionName == nullptr) throw CXDException(E_OUTOFMEMORY);
}

CMediaSizeInfo::CMediaSizeInfo(const CMediaSizeInfo& other)
    : optionName(CopyBstr(other.optionName)),
      isPrivateOption(other.isPrivateOption),
      width(other.width),
      height(other.height),
      orientation(other.orientation),
      customUnitType(other.customUnitType),
      transverseMode(other.transverseMode),
      thicknessType(other.thicknessType),
      useFixedMargin(other.useFixedMargin),
      docMarginLeft(other.docMarginLeft),
      docMarginRight(other.docMarginRight),
      docMarginTop(other.docMarginTop),
      docMarginBottom(other.docMarginBottom),
      outMarginLeft(other.outMarginLeft),
      outMarginRight(other.outMarginRight),
      outMarginTop(other.outMarginTop),
      outMarginBottom(other.outMarginBottom),
      customPaperTemp(other.customPaperTemp) {}

CMediaSizeInfo::~CMediaSizeInfo() { SysFreeString(optionName); }

CMediaSizeInfo& CMediaSizeInfo::Assign(const CMediaSizeInfo& other) {
  if (optionName != other.optionName) {
    BSTR copy = CopyBstr(other.optionName);
    SysFreeString(optionName);
    optionName = copy;
  }
  isPrivateOption = other.isPrivateOption;
  width = other.width;
  height = other.height;
  orientation = other.orientation;
  customUnitType = other.customUnitType;
  transverseMode = other.transverseMode;
  thicknessType = other.thicknessType;
  useFixedMargin = other.useFixedMargin;
  docMarginLeft = other.docMarginLeft;
  docMarginRight = other.docMarginRight;
  docMarginTop = other.docMarginTop;
  docMarginBottom = other.docMarginBottom;
  outMarginLeft = other.outMarginLeft;
  outMarginRight = other.outMarginRight;
  outMarginTop = other.outMarginTop;
  outMarginBottom = other.outMarginBottom;
  customPaperTemp = other.customPaperTemp;
  return *this;
}

int CMediaSizeInfo::SetMedia(BSTR* name, LONG newWidth, LONG newHeight, int isPrivate) {
  if (name == nullptr) return 1;
  if (*name == nullptr) return 1;
  // The caller hands its string over: the record keeps it as its name.
  if (*name != optionName) {
    SysFreeString(optionName);
    optionName = *name;
  }
  *name = nullptr;
  width = newWidth;
  height = newHeight;
  isPrivateOption = isPrivate;
  return 0;
}

HRESULT ReadPageMediaSize(CPrintTicketDocument& ticket, CMediaSizeInfo* info) {
  if (info == nullptr) return E_POINTER;
  return HResultFromBody([&]() -> HRESULT {
    bool partial = false;
    // Failures of the media option and the orientation are not reported:
    // the fields keep the caller's values.
    ReadMediaOption(ticket, *info, &partial);
    ReadOrientation(ticket, *info, &partial);
    const HRESULT hr = ReadPrivateData(ticket, *info, &partial);
    if (FAILED(hr)) return hr;
    return partial ? S_PARTIAL_FEATURE : S_OK;
  });
}

HRESULT WritePageMediaSize(CPrintTicketDocument& ticket, const CMediaSizeInfo& info) {
  if (info.orientation < 0 || info.orientation >= static_cast<int>(std::size(kOrientationNames)) ||
      info.thicknessType < 0 || info.thicknessType >= static_cast<int>(std::size(kThicknessNames)) ||
      SysStringLen(info.optionName) == 0) {
    return E_INVALIDARG;
  }
  return HResultFromBody([&] { return WriteMedia(ticket, info); });
}
