#include "preparation_page_rewriter.h"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include <msvcrt.h>
#include <oleauto.h>

#include <fw/exception.h>
#include <fw/media_size.h>
#include <fw/stream_adapters.h>

#include "prep_util.h"

namespace {

// The text of a BSTR-returning call, appended; a failure is thrown.
template <class Call>
void AppendText(CHeapWideString& markup, Call&& call) {
  prep::CBstrHolder text;
  ThrowIfFailed(call(text.Out()));
  if (text.Get() != nullptr) markup.Append(text.Get());
}

}  // namespace

CPreparationPageRewriter::CPreparationPageRewriter(IPrintWriteStream* writeStream, CPreparationSettings* settings)
    : CSaxMarkupWriter(writeStream) {
  if (writeStream == nullptr || settings == nullptr || settings->scaler == nullptr) throw CXDException(E_POINTER);
  watermark_ = settings->watermark.get();
  headerFooter_ = settings->headerFooter.get();
  scaler_ = settings->scaler.get();
  imageableX_ = settings->imageableX;
  imageableY_ = settings->imageableY;
  imageableWidth_ = settings->imageableWidth;
  imageableHeight_ = settings->imageableHeight;
}

HRESULT CPreparationPageRewriter::startDocument() { return WriteXmlDeclaration(); }

HRESULT CPreparationPageRewriter::startElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri,
                                               const WCHAR* pwchLocalName, int cchLocalName, const WCHAR* pwchQName,
                                               int cchQName, ISAXAttributes* pAttributes) {
  return HResultFromBody([&] {
    CHeapWideString& markup = ElementMarkup();
    BuildStartTag(pwchNamespaceUri, cchNamespaceUri, pwchLocalName, cchLocalName, pwchQName, cchQName, pAttributes,
                  markup);
    ++depth_;
    return Write(markup.GetText(), markup.GetLength());
  });
}

void CPreparationPageRewriter::BuildStartTag(const WCHAR* uri, int uriLength, const WCHAR* localName,
                                             int localLength, const WCHAR* qName, int qLength,
                                             ISAXAttributes* attributes, CHeapWideString& markup) {
  const std::u16string_view local = Counted(localName, localLength);
  const std::u16string_view qualified = Counted(qName, qLength);
  // Only the root and its children can be the page or its resources: deeper
  // tags skip the namespace test.
  const bool inFixedPageNamespace = depth_ <= 1 && IsFixedPageNamespace(Counted(uri, uriLength));
  const bool isRoot = depth_ == 0 && inFixedPageNamespace && local == u"FixedPage";

  if (startTagOpen_) markup.Append(u">");
  CHeapWideString name;
  if (depth_ == 1 && inFixedPageNamespace && local == u"FixedPage.Resources" && !rootName_.Equals(u"")) {
    if (resourcesCanvasOpen_) throw CXDException(FailSecondPageResources());
    // The resources open a Canvas that holds the rest of the content.
    const std::u16string_view prefix = qualified.substr(0, qualified.size() - local.size());
    markup.Append(u"<");
    markup.Append(rootPrefix_.GetText());
    markup.Append(u"Canvas>");
    name.Append(prefix.data(), prefix.size());
    name.Append(u"Canvas.Resources");
    resourcesCanvasOpen_ = true;
  } else {
    name.Append(qualified.data(), qualified.size());
  }
  markup.Append(u"<");
  markup.Append(name.GetText());
  elementName_ = name;
  startTagOpen_ = true;

  // The page becomes its media: one that cannot be a page fails the page
  // before anything of it is written.
  if (isRoot) ThrowIfFailed(scaler_->CheckTargetMedia());
  std::optional<float> width, height;
  CPageBox bleedBox{0, 0, 0, 0}, contentBox{0, 0, 0, 0};
  bool hasBleedBox = false, hasContentBox = false;
  int count = 0;
  if (attributes != nullptr && FAILED(attributes->getLength(&count))) count = 0;
  for (int i = 0; i < count; ++i) {
    const WCHAR *attributeUri = nullptr, *attributeLocal = nullptr, *attributeName = nullptr, *value = nullptr;
    int attributeUriLength = 0, attributeLocalLength = 0, nameLength = 0, valueLength = 0;
    if (FAILED(attributes->getName(i, &attributeUri, &attributeUriLength, &attributeLocal, &attributeLocalLength,
                                   &attributeName, &nameLength)) ||
        FAILED(attributes->getValue(i, &value, &valueLength)) || attributeName == nullptr) {
      continue;
    }
    const std::u16string_view attribute = Counted(attributeName, nameLength);
    if (isRoot && (attribute == u"Width" || attribute == u"Height" || attribute == u"BleedBox" ||
                   attribute == u"ContentBox")) {
      CHeapWideString text;
      text.Append(value != nullptr ? value : u"", value != nullptr && valueLength > 0 ? valueLength : 0);
      if (attribute == u"BleedBox" || attribute == u"ContentBox") {
        ParseBox(text.GetText(), attribute == u"BleedBox" ? bleedBox : contentBox);
        (attribute == u"BleedBox" ? hasBleedBox : hasContentBox) = true;
        continue;
      }
      const bool isWidth = attribute == u"Width";
      (isWidth ? width : height) = static_cast<float>(_wtof(text.GetText()));
      prep::CBstrHolder replaced;
      ThrowIfFailed(isWidth ? scaler_->GetPageWidthText(replaced.Out()) : scaler_->GetPageHeightText(replaced.Out()));
      if (replaced.Get() != nullptr && SysStringLen(replaced.Get()) != 0) {
        AppendAttribute(markup, attributeName, nameLength, replaced.Get(), static_cast<int>(SysStringLen(replaced.Get())));
      } else {
        AppendAttribute(markup, attributeName, nameLength, text.GetText(), text.GetLength());
      }
      continue;
    }
    AppendAttribute(markup, attributeName, nameLength, value != nullptr ? value : u"",
                    value != nullptr ? valueLength : 0);
  }
  if (!isRoot) return;

  rootName_ = name;
  rootPrefix_.Empty();
  if (const size_t colon = qualified.find(u':'); colon != std::u16string_view::npos) {
    rootPrefix_.Append(qualified.data(), colon + 1);
  }
  rootNamespace_.Empty();
  rootNamespace_.Append(uri, uriLength > 0 ? static_cast<size_t>(uriLength) : 0);
  // The filters' one range for a page side: under one unit, over 10 m or
  // not a number, the page cannot be placed or printed.
  ThrowIfFailed(CheckPageSideLengths(width, height));
  auto tooLong = [](float value) { return !(value >= -kMaxSideDips && value <= kMaxSideDips); };
  for (const CPageBox* box : {&bleedBox, &contentBox}) {
    if (std::isnan(box->x) || std::isnan(box->y) || std::isnan(box->width) || std::isnan(box->height)) {
      throw CXDException(FailWithReason(E_INVALIDARG, u"the page's BleedBox or ContentBox is not a number"));
    }
  }
  for (const CPageBox* box : {&bleedBox, &contentBox}) {
    if (tooLong(box->x) || tooLong(box->y) || tooLong(box->width) || tooLong(box->height)) {
      throw CXDException(FailWithReason(E_INVALIDARG, u"the page's BleedBox or ContentBox is longer than 10 m"));
    }
  }
  // A side the page does not give counts as 0.
  const float pageWidth = width.value_or(0.0f);
  const float pageHeight = height.value_or(0.0f);
  auto allZero = [](const CPageBox& box) { return box.x == 0 && box.y == 0 && box.width == 0 && box.height == 0; };
  // The content is clipped to the content box: one the page gives without
  // area shows nothing of the page, its decorations included.
  emptyContentBox_ = hasContentBox && !allZero(contentBox) && !(contentBox.width > 0 && contentBox.height > 0);
  if (!hasBleedBox) bleedBox = {0, 0, pageWidth, pageHeight};
  if (!hasContentBox) contentBox = {0, 0, pageWidth, pageHeight};
  if (allZero(bleedBox)) bleedBox = {0, 0, pageWidth, pageHeight};
  if (allZero(contentBox)) contentBox = {0, 0, pageWidth, pageHeight};
  if (emptyContentBox_) {
    CHeapWideString box;
    box.Format(u"%g,%g,%g,%g", static_cast<double>(contentBox.x), static_cast<double>(contentBox.y),
               static_cast<double>(contentBox.width), static_cast<double>(contentBox.height));
    contentBoxText_ = box.GetText();
  }
  scaler_->SetPageSize(pageWidth, pageHeight);
  scaler_->SetBleedBox({bleedBox.x, bleedBox.y, bleedBox.width, bleedBox.height});
  scaler_->SetContentBox({contentBox.x, contentBox.y, contentBox.width, contentBox.height});
  // The options that fit pages cut what they mean to; these two keep the
  // page's size, which may be larger than its media.
  const LONG option = scaler_->params.scaling.option;
  contentCut_ = (option == CPageScalingInfo::kNone || option == CPageScalingInfo::kCustomSquare) &&
                scaler_->CutsContent();
  markup.Append(u">");
  startTagOpen_ = false;

  CHeapWideString canvas;
  AppendText(canvas, [&](BSTR* out) { return scaler_->GetOpenCanvasMarkup(out); });
  if (!rootPrefix_.Equals(u"")) {
    // The scaler writes unprefixed Canvases; a prefixed page gets its own prefix.
    canvas.ReplaceAll(u"<Canvas ", (u"<" + std::u16string(rootPrefix_.GetText()) + u"Canvas ").c_str());
  }
  markup.Append(canvas.GetText());
  // The decorations are drawn inside the content's clip, in the page's own
  // coordinates: they keep to what of the page shows on the output page.
  const CPageArea visible = scaler_->GetVisibleArea();
  const CPageArea printable = scaler_->GetPrintableArea();
  for (CPageDecoration* decoration : {watermark_, headerFooter_}) {
    if (decoration == nullptr) continue;
    decoration->SetVisibleArea(visible);
    decoration->SetPrintableArea(printable);
  }
  if (watermark_ != nullptr) {
    ThrowIfFailed(watermark_->Render(scaler_->pageWidth, scaler_->pageHeight, imageableX_, imageableY_,
                                     imageableWidth_, imageableHeight_));
    if (watermark_->HasBackgroundMarkup()) {
      AppendDecoration(watermark_, CPageDecoration::kBack, markup);
    }
  }
  if (headerFooter_ != nullptr) {
    ThrowIfFailed(headerFooter_->Render(scaler_->pageWidth, scaler_->pageHeight, imageableX_, imageableY_,
                                        imageableWidth_, imageableHeight_));
  }
}

HRESULT CPreparationPageRewriter::endElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri,
                                             const WCHAR* pwchLocalName, int cchLocalName, const WCHAR* pwchQName,
                                             int cchQName) {
  const HRESULT hr = HResultFromBody([&] {
    --depth_;
    const std::u16string_view local = Counted(pwchLocalName, cchLocalName);
    const std::u16string_view qualified = Counted(pwchQName, cchQName);
    const bool inFixedPageNamespace = depth_ <= 1 && IsFixedPageNamespace(Counted(pwchNamespaceUri, cchNamespaceUri));
    CHeapWideString& markup = ElementMarkup();
    HRESULT result = S_OK;
    if (depth_ == 0 && inFixedPageNamespace && local == u"FixedPage" && !rootName_.Equals(u"")) {
      if (startTagOpen_) markup.Append(u">");
      result = BuildRootEnd(markup);
    } else {
      CHeapWideString name;
      if (depth_ == 1 && inFixedPageNamespace && local == u"FixedPage.Resources" && resourcesCanvasOpen_) {
        const std::u16string_view prefix = qualified.substr(0, qualified.size() - local.size());
        name.Append(prefix.data(), prefix.size());
        name.Append(u"Canvas.Resources");
      } else {
        name.Append(qualified.data(), qualified.size());
      }
      if (startTagOpen_ && name.Equals(elementName_.GetText())) {
        markup.Append(u"/>");
      } else {
        if (startTagOpen_) markup.Append(u">");
        markup.Append(u"</");
        markup.Append(name.GetText());
        markup.Append(u">");
      }
    }
    if (SUCCEEDED(result)) result = Write(markup.GetText(), markup.GetLength());
    return result;
  });
  startTagOpen_ = false;
  return hr;
}

void CPreparationPageRewriter::AppendDecoration(CPageDecoration* decoration, int which, CHeapWideString& markup) {
  CHeapWideString text;
  AppendText(text, [&](BSTR* out) { return decoration->GetMarkup(out, which); });
  if (!rootPrefix_.Equals(u"")) {
    // The decorations' elements carry no prefix: under a prefixed root they
    // would be in no namespace at all, so the outermost one declares the
    // root's namespace as the default.
    const std::u16string_view written(text.GetText(), static_cast<size_t>(text.GetLength()));
    const size_t nameEnd = written.find_first_of(u" \t\r\n/>", 1);
    const size_t tagEnd = written.find(u'>');
    if (!written.empty() && written.front() == u'<' && nameEnd != std::u16string_view::npos &&
        written.substr(0, tagEnd).find(u" xmlns=") == std::u16string_view::npos) {
      markup.Append(text.GetText(), nameEnd);
      markup.Append(u" xmlns=\"");
      markup.Append(rootNamespace_.GetText());
      markup.Append(u"\"");
      markup.Append(text.GetText() + nameEnd, written.size() - nameEnd);
      return;
    }
  }
  markup.Append(text.GetText());
}

HRESULT CPreparationPageRewriter::BuildRootEnd(CHeapWideString& markup) {
  if (resourcesCanvasOpen_) {
    markup.Append(u"</");
    markup.Append(rootPrefix_.GetText());
    markup.Append(u"Canvas>");
  }
  bool watermarkFailed = false;
  if (watermark_ != nullptr && watermark_->HasForegroundMarkup()) {
    CHeapWideString front;
    const HRESULT hr = HResultFromBody([&] {
      AppendDecoration(watermark_, CPageDecoration::kFront, front);
      return S_OK;
    });
    if (SUCCEEDED(hr)) {
      markup.Append(front.GetText());
    } else {
      watermarkFailed = true;
    }
  }
  if (!watermarkFailed && headerFooter_ != nullptr) {
    CHeapWideString front;
    if (SUCCEEDED(HResultFromBody([&] {
          AppendDecoration(headerFooter_, CPageDecoration::kFront, front);
          return S_OK;
        }))) {
      markup.Append(front.GetText());
    }
  }
  prep::CBstrHolder close;
  const HRESULT hr = scaler_->GetCloseCanvasMarkup(close.Out());
  if (FAILED(hr)) return hr;
  std::u16string closing = close.Str();
  if (!rootPrefix_.Equals(u"")) {
    for (size_t at = closing.find(u"</Canvas>"); at != std::u16string::npos; at = closing.find(u"</Canvas>", at + 2)) {
      closing.insert(at + 2, rootPrefix_.GetText());
    }
  }
  markup.Append(closing.c_str());
  markup.Append(u"</");
  markup.Append(rootName_.GetText());
  markup.Append(u">\n");
  return S_OK;
}
