// The imageable area of a media from print capabilities.
#include "fw/imageable_size.h"

#include "feature_reader_internal.h"

using feature_reader::BuildQuery;

namespace {

// The first Property named `name` below "PageImageableSize" (and below its
// "ImageableArea" when inArea).
std::u16string ValueQuery(CPrintCapabilitiesDocument& capabilities, const WCHAR* name, bool inArea) {
  const WCHAR* const keywords = capabilities.GetKeywordsPrefix();
  return BuildQuery(capabilities, [&](CXPathQuery& query) {
    HRESULT hr = query.AddProperty(keywords, u"PageImageableSize");
    if (SUCCEEDED(hr) && inArea) hr = query.AddProperty(keywords, u"ImageableArea");
    if (SUCCEEDED(hr)) hr = query.AddProperty(keywords, name);
    return hr;
  });
}

}  // namespace

HRESULT ReadPageImageableSize(CPrintCapabilitiesDocument& capabilities, CImageableSizeInfo* info) {
  if (info == nullptr) return E_POINTER;
  return HResultFromBody([&]() -> HRESULT {
    const std::u16string sizeQuery = BuildQuery(capabilities, [&](CXPathQuery& query) {
      return query.AddProperty(capabilities.GetKeywordsPrefix(), u"PageImageableSize");
    });
    HRESULT hr = capabilities.NodeExists(sizeQuery.c_str());
    if (hr != S_OK) return hr;
    struct Value {
      const WCHAR* name;
      bool inArea;
      LONG* field;
    };
    const Value values[] = {
        {u"ImageableSizeWidth", false, &info->imageableWidth},
        {u"ImageableSizeHeight", false, &info->imageableHeight},
        {u"OriginWidth", true, &info->originWidth},
        {u"OriginHeight", true, &info->originHeight},
        {u"ExtentWidth", true, &info->extentWidth},
        {u"ExtentHeight", true, &info->extentHeight},
    };
    for (const Value& value : values) {
      LONG number = 0;
      hr = capabilities.GetValueInteger(ValueQuery(capabilities, value.name, value.inArea).c_str(), &number);
      if (hr != S_OK) return FAILED(hr) ? hr : HRESULT_ERROR_NOT_FOUND;
      *value.field = number;
    }
    return S_OK;
  });
}

CImageableSizeInfo WholeMediaArea(const CMediaSizeInfo& media) {
  const bool portrait =
      media.orientation == CMediaSizeInfo::kPortrait || media.orientation == CMediaSizeInfo::kReversePortrait;
  const LONG width = portrait ? media.width : media.height;
  const LONG height = portrait ? media.height : media.width;
  return CImageableSizeInfo{width, height, 0, 0, width, height};
}

CImageableSizeInfo ImageableOrMedia(const CMediaSizeInfo& media, const CImageableSizeInfo& imageable) {
  if (imageable.imageableWidth > 0 && imageable.imageableHeight > 0 && imageable.extentWidth > 0 &&
      imageable.extentHeight > 0) {
    return imageable;
  }
  return WholeMediaArea(media);
}
