#include "image_watermark.h"

#include <fw/exception.h>
#include <fw/module.h>

#include "decoration_cache.h"
#include "decoration_markup.h"
#include "prep_util.h"
#include "prep_warnings.h"

CImageWatermark::CImageWatermark(const CDecorationSettings& decorationSettings)
    : CPageDecoration(decorationSettings) {
  LONG kind = CDecorationSettings::kNothing;
  ThrowIfFailed(settings.GetDecorationKind(&kind));
  if (kind != CDecorationSettings::kImage) throw CXDException(E_INVALIDARG);
  prep::ImageLoader loader;
  if (CDecorationCache* cache = settings.cache) {
    // The job's PNG of the file, made once for its pages.
    loader = [cache](const std::u16string& path, std::shared_ptr<const prep::EncodedImage>* image,
                     prep::ImageFailure* failure) { return cache->EncodedImage(path, image, failure); };
  }
  image_ = std::make_unique<CImageResource>(settings.chosen.Filename.c_str(), std::move(loader));
}

CImageWatermark::~CImageWatermark() = default;

HRESULT CImageWatermark::Prepare(IXpsDocumentConsumer* consumer, IFixedPage* page, CResourcePartCache* cache) {
  if (consumer == nullptr || page == nullptr || cache == nullptr) return E_POINTER;
  imageUri_.clear();
  // The image is loaded and measured here, where a failure drops only the
  // watermark, also on pages whose part the job already has.
  float width = 0, height = 0;
  HRESULT hr = image_->GetImageSize(&width, &height);
  if (FAILED(hr)) {
    const unsigned code = static_cast<unsigned>(hr);
    const WCHAR* path = settings.chosen.Filename.c_str();
    switch (image_->Failure()) {
      case prep::ImageFailure::kFile:
        TraceWarning(prep::kWarnImageUnreadable,
                     u"the watermark is left out: its image \"%s\" cannot be read or is not an image (0x%08X)", path,
                     code);
        break;
      case prep::ImageFailure::kTooLarge:
        TraceWarning(prep::kWarnImageTooLarge,
                     u"the watermark is left out: its image \"%s\" of %u by %u pixels is too large; the limit is "
                     u"%llu pixels (%llu by %llu), and %u on a side",
                     path, image_->PixelWidth(), image_->PixelHeight(), prep::kMaxImagePixels, prep::kMaxImageSide,
                     prep::kMaxImageSide, kMaxImageSidePixels);
        break;
      case prep::ImageFailure::kTemporaryFile:
        TraceWarning(prep::kWarnImageTemporaryFile,
                     u"the watermark is left out: no temporary file can be had for the PNG copy of \"%s\" (0x%08X)",
                     path, code);
        break;
      default:
        TraceWarning(prep::kWarnWatermarkPart, u"the watermark is left out: its image \"%s\" cannot be used (0x%08X)",
                     path, code);
        break;
    }
    return hr;
  }
  hr = cache->AddImagePart(consumer, page, image_.get());
  if (FAILED(hr)) {
    TraceWarning(prep::kWarnWatermarkPart, u"the watermark is left out: its image cannot be added to the job (0x%08X)",
                 static_cast<unsigned>(hr));
    return hr;
  }
  return HResultFromBody([&] {
    prep::CBstrHolder name;
    ThrowIfFailed(image_->GetName(name.Out()));
    prep::CBstrHolder uri;
    const HRESULT result = cache->GetPartUri(ResourceKind::Image, name.Get(), uri.Out());
    if (SUCCEEDED(result)) imageUri_ = uri.Str();
    return result;
  });
}

HRESULT CImageWatermark::Render(float pageWidth, float pageHeight, float, float, float, float) {
  if (markupDocument == nullptr || imageUri_.empty()) return E_PENDING;
  return HResultFromBody([&]() -> HRESULT {
    float w = 0, h = 0;
    ThrowIfFailed(image_->GetImageSize(&w, &h));
    prep::CBstrHolder opacity;
    ThrowIfFailed(settings.GetOpacityText(opacity.Out()));

    const CWatermarkSettings& chosen = settings.chosen;
    float cx = 0, cy = 0;
    WatermarkCentre(pageWidth, pageHeight, &cx, &cy);
    // Read as signed, as the settings loader reads it (it makes no image
    // watermark of 0 percent or less).
    const float scaling = static_cast<float>(static_cast<SHORT>(chosen.Scaling));
    const float halfWidth = scaling * w / 100.0f * 0.5f;
    const float halfHeight = scaling * h / 100.0f * 0.5f;
    const float x0 = cx - halfWidth, x1 = cx + halfWidth, y0 = cy - halfHeight, y1 = cy + halfHeight;

    CHeapWideString viewbox;
    viewbox.Format(u"0,0,%.2f,%.2f", static_cast<double>(w), static_cast<double>(h));
    CHeapWideString viewport;
    viewport.Format(u"%.2f,%.2f,%.2f,%.2f", static_cast<double>(x0), static_cast<double>(y0),
                    static_cast<double>(x1 - x0), static_cast<double>(y1 - y0));

    prep::CMarkupPlan plan;
    const int path = plan.Element(u"Path", -1);
    plan.Attribute(path, u"Data", prep::PathData(x0, y0, x0, y1, x1, y1, x1, y0));
    const int fill = plan.Element(u"Path.Fill", path);
    const int brush = plan.Element(u"ImageBrush", fill);
    plan.Attribute(brush, u"ImageSource", imageUri_);
    plan.Attribute(brush, u"Opacity", opacity.Str());
    plan.Attribute(brush, u"ViewboxUnits", u"Absolute");
    plan.Attribute(brush, u"Viewbox", viewbox.GetText());
    plan.Attribute(brush, u"ViewportUnits", u"Absolute");
    plan.Attribute(brush, u"Viewport", viewport.GetText());
    Realize(plan, nullptr);
    return S_OK;
  });
}
