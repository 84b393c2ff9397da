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

// The sub-properties of "PageMediaSizeData" in their order, each with the
// record field it fills.
enum class ValueKind { kUnitType, kOnOff, kThickness, kInteger, kShort };
struct SubProperty {
  const WCHAR* name;
  ValueKind kind;
};
constexpr SubProperty kSubProperties[] = {
    {u"CustomUnitType", ValueKind::kUnitType}, {u"TransverseMode", ValueKind::kOnOff},
    {u"ThicknessType", ValueKind::kThickness}, {u"UseFixedMargin", ValueKind::kOnOff},
    {u"DocMarginLeft", ValueKind::kInteger},   {u"DocMarginRight", ValueKind::kInteger},
    {u"DocMarginTop", ValueKind::kInteger},    {u"DocMarginBottom", ValueKind::kInteger},
    {u"OutMarginLeft", ValueKind::kInteger},   {u"OutMarginRight", ValueKind::kInteger},
    {u"OutMarginTop", ValueKind::kInteger},    {u"OutMarginBottom", ValueKind::kInteger},
    {u"CustomPaperTemp", ValueKind::kShort},
};

// The field of the record that sub-property number index fills.
int* TextField(CMediaSizeInfo& info, size_t index) {
  switch (index) {
    case 0:
      return &info.customUnitType;
    case 1:
      return &info.transverseMode;
    case 2:
      return &info.thicknessType;
    default:
      return &info.useFixedMargin;
  }
}

LONG* IntegerField(CMediaSizeInfo& info, size_t index) {
  LONG* const fields[] = {&info.docMarginLeft, &info.docMarginRight, &info.docMarginTop, &info.docMarginBottom,
                          &info.outMarginLeft, &info.outMarginRight, &info.outMarginTop, &info.outMarginBottom};
  return fields[index - 4];
}

// Reads one sub-property into the record; absence is answered as is.
HRESULT ReadSubProperty(CPrintTicketDocument& ticket, CMediaSizeInfo& info, size_t index) {
  const SubProperty& sub = kSubProperties[index];
  const std::u16string query = PrivatePropertyQuery(ticket, sub.name);
  if (sub.kind == ValueKind::kInteger || sub.kind == ValueKind::kShort) {
    LONG value = 0;
    const HRESULT hr = ticket.GetValueInteger(query.c_str(), &value);
    if (hr != S_OK) return hr;
    if (sub.kind == ValueKind::kShort) {
      info.customPaperTemp = static_cast<SHORT>(static_cast<USHORT>(value & 0xFFFF));
    } else {
      *IntegerField(info, index) = value;
    }
    return S_OK;
  }
  CBstr text;
  const HRESULT hr = ticket.GetValueString(query.c_str(), text.Out());
  if (hr != S_OK) return hr;
  int found = -1;
  switch (sub.kind) {
    case ValueKind::kUnitType:
      found = IndexOfName(text.Get(), {u"mm", u"inch"});
      break;
    case ValueKind::kOnOff:
      found = IndexOfName(text.Get(), {u"Off", u"On"});
      break;
    default:
      found = IndexOfName(text.Get(), {u"Regular", u"Thick", u"Envelope"});
      break;
  }
  if (found >= 0) *TextField(info, index) = found;
  return S_OK;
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
  for (size_t i = 0; i < std::size(kSubProperties); ++i) {
    hr = ReadSubProperty(ticket, info, i);
    if (IsAbsent(hr) || hr == S_FALSE) {
      *partial = true;
      continue;
    }
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Appends a ScoredProperty holding a ParameterRef to the option and the
// ParameterInit it names to the root.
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
  const WCHAR* const texts[] = {
      info.customUnitType == 1 ? u"inch" : u"mm",
      info.transverseMode == 1 ? u"On" : u"Off",
      kThicknessNames[info.thicknessType],
      info.useFixedMargin == 1 ? u"On" : u"Off",
  };
  const LONG integers[] = {info.docMarginLeft,   info.docMarginRight,  info.docMarginTop,
                           info.docMarginBottom, info.outMarginLeft,   info.outMarginRight,
                           info.outMarginTop,    info.outMarginBottom, info.customPaperTemp};
  for (size_t i = 0; i < std::size(kSubProperties); ++i) {
    CComPtr<IXMLDOMElement> sub;
    if (i < std::size(texts)) {
      hr = ticket.CreateValueProperty(privatePrefix, kSubProperties[i].name, u"string", texts[i], &sub);
    } else {
      hr = ticket.CreateIntegerProperty(privatePrefix, kSubProperties[i].name, integers[i - std::size(texts)], &sub);
    }
    if (FAILED(hr)) return hr;
    hr = AppendChild(data, sub);
    if (FAILED(hr)) return hr;
  }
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
