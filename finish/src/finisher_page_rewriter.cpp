#include "finisher_page_rewriter.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>

#include <msvcrt.h>

#include <fw/exception.h>
#include <fw/media_size.h>

namespace {

// The element name to write: the page's resource dictionary moves into the
// transform Canvas, so its "FixedPage.Resources" becomes "Canvas.Resources"
// under the same prefix. Any other element keeps its name. A name ends at a
// NUL, as a counted append ends it.
struct ElementName {
  std::u16string_view prefix;
  std::u16string_view rest;
};
ElementName RenamedElement(bool pageResources, const WCHAR* localName, int localLength, const WCHAR* qName,
                           int qLength) {
  std::u16string_view local = Counted(localName, localLength);
  std::u16string_view qualified = Counted(qName, qLength);
  if (const size_t nul = qualified.find(u'\0'); nul != std::u16string_view::npos) qualified = qualified.substr(0, nul);
  if (pageResources && qualified.ends_with(local)) {
    return {qualified.substr(0, qualified.size() - local.size()), u"Canvas.Resources"};
  }
  return {qualified, {}};
}

// A box mapped through a matrix: the bounding box of its four corners.
CPageBox MapBox(const CFinisherMatrix& m, const CPageBox& box) {
  const float xs[2] = {box.x, box.x + box.width};
  const float ys[2] = {box.y, box.y + box.height};
  float left = 0, top = 0, right = 0, bottom = 0;
  bool first = true;
  for (float x : xs) {
    for (float y : ys) {
      const float px = m.m11 * x + m.m21 * y + m.dx;
      const float py = m.m12 * x + m.m22 * y + m.dy;
      if (first) {
        left = right = px;
        top = bottom = py;
        first = false;
      } else {
        left = std::min(left, px);
        right = std::max(right, px);
        top = std::min(top, py);
        bottom = std::max(bottom, py);
      }
    }
  }
  return {left, top, right - left, bottom - top};
}

// A size or box that is not a finite number (an overflowing or "nan" value
// in the source) cannot be written as page markup: the page fails, saying
// why.
void RequireFinite(std::initializer_list<float> values, const WCHAR* reason) {
  for (float value : values) {
    if (!std::isfinite(value)) throw CXDException(FailWithReason(E_INVALIDARG, reason));
  }
}

std::u16string_view View(CHeapWideString& text) {
  return std::u16string_view(text.GetText(), static_cast<size_t>(text.GetLength()));
}

CHeapWideString FormatBox(const WCHAR* format, const CPageBox& box) {
  CHeapWideString text;
  text.Format(format, double{box.x}, double{box.y}, double{box.width}, double{box.height});
  return text;
}

}  // namespace

CFinisherPageRewriter::CFinisherPageRewriter(IPrintWriteStream* writeStream, const CFinisherPageSettings& settings)
    : CSaxMarkupWriter(writeStream), settings_(settings) {
  if (writeStream == nullptr) throw CXDException(E_POINTER);
}

HRESULT CFinisherPageRewriter::startDocument() { return WriteXmlDeclaration(); }

bool CFinisherPageRewriter::IsPageResources(int depth, std::u16string_view uri, const WCHAR* localName,
                                            int localLength) const {
  return depth == 1 && rootIsFixedPage_ && Counted(localName, localLength) == u"FixedPage.Resources" &&
         (IsFixedPageNamespace(uri) || uri == rootNamespace_);
}

HRESULT CFinisherPageRewriter::startElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri,
                                            const WCHAR* pwchLocalName, int cchLocalName, const WCHAR* pwchQName,
                                            int cchQName, ISAXAttributes* pAttributes) {
  return PutEventMarkup([&] {
    BuildStartTag(Counted(pwchNamespaceUri, cchNamespaceUri), pwchLocalName, cchLocalName, pwchQName, cchQName,
                  pAttributes);
    ++depth_;
    return S_OK;
  });
}

void CFinisherPageRewriter::BuildStartTag(std::u16string_view uri, const WCHAR* localName, int localLength,
                                          const WCHAR* qName, int qLength, ISAXAttributes* attributes) {
  const bool pageResources = IsPageResources(depth_, uri, localName, localLength);
  if (pageResources) {
    if (pageResourcesSeen_) throw CXDException(FailSecondPageResources());
    pageResourcesSeen_ = true;
  }
  const ElementName name = RenamedElement(pageResources, localName, localLength, qName, qLength);
  Put(startTagOpen_ ? u"><" : u"<");
  Put(name.prefix);
  Put(name.rest);

  // The document element is the page root whatever its prefix.
  const bool isRoot = depth_ == 0 && Counted(localName, localLength) == u"FixedPage";
  float width = 0;
  float height = 0;
  // A box with fewer than four items starts from zeros.
  CPageBox bleedBox;
  CPageBox contentBox;
  bool hasBleedBox = false;
  bool hasContentBox = false;

  int count = 0;
  if (attributes != nullptr && FAILED(attributes->getLength(&count))) count = 0;
  for (int i = 0; i < count; ++i) {
    const WCHAR* uri = nullptr;
    const WCHAR* local = nullptr;
    const WCHAR* qualified = nullptr;
    const WCHAR* value = nullptr;
    int uriLength = 0, localLength2 = 0, qualifiedLength = 0, valueLength = 0;
    if (FAILED(attributes->getName(i, &uri, &uriLength, &local, &localLength2, &qualified, &qualifiedLength))) continue;
    if (FAILED(attributes->getValue(i, &value, &valueLength))) continue;
    if (qualified == nullptr) continue;
    if (isRoot) {
      std::u16string_view attributeName = Counted(qualified, qualifiedLength);
      const bool isWidth = attributeName == u"Width";
      const bool isHeight = attributeName == u"Height";
      const bool isBleed = attributeName == u"BleedBox";
      const bool isContent = attributeName == u"ContentBox";
      if (isWidth || isHeight || isBleed || isContent) {
        CHeapWideString text;
        text.Append(value, static_cast<size_t>(std::max(valueLength, 0)));
        if (isWidth) width = static_cast<float>(_wtof(text.GetText()));
        if (isHeight) height = static_cast<float>(_wtof(text.GetText()));
        if (isBleed) {
          hasBleedBox = true;
          ParseBox(text.GetText(), bleedBox);
        }
        if (isContent) {
          hasContentBox = true;
          ParseBox(text.GetText(), contentBox);
        }
        continue;
      }
    }
    PutAttribute(Counted(qualified, qualifiedLength), Counted(value, valueLength));
  }

  startTagOpen_ = true;
  if (!isRoot) return;

  rootIsFixedPage_ = true;
  rootNamespace_.assign(uri);
  std::u16string_view qualified = Counted(qName, qLength);
  rootPrefix_.Empty();
  if (const size_t colon = qualified.find(u':'); colon != std::u16string_view::npos) {
    rootPrefix_.Append(qualified.data(), colon + 1);
  }
  // The boxes follow the content: each is mapped through the matrix of the
  // transform Canvas, which also turns the page size for transverse media.
  const CFinisherMatrix matrix = settings_.TransformMatrix(width, height);
  if (settings_.HasTransform()) {
    if (hasBleedBox) bleedBox = MapBox(matrix, bleedBox);
    if (hasContentBox) contentBox = MapBox(matrix, contentBox);
  }
  // The page keeps its size: one outside the range (a missing one, or not a
  // number, too) would be written as a page no renderer draws.
  if (!IsSideInRange(width) || !IsSideInRange(height)) {
    throw CXDException(FailWithReason(
        E_INVALIDARG, u"the page's Width or Height is missing, shorter than one unit (1/96 inch) or longer than 10 m"));
  }
  constexpr WCHAR kBoxReason[] = u"the page's BleedBox or ContentBox is not a finite number";
  if (hasBleedBox) RequireFinite({bleedBox.x, bleedBox.y, bleedBox.width, bleedBox.height}, kBoxReason);
  if (hasContentBox) RequireFinite({contentBox.x, contentBox.y, contentBox.width, contentBox.height}, kBoxReason);
  const bool turned = settings_.rotationKind == CFinisherPageSettings::kTurnPage;
  CHeapWideString size;
  size.Format(u" Width=\"%.2f\" Height=\"%.2f\"", double{turned ? height : width}, double{turned ? width : height});
  Put(View(size));
  if (hasBleedBox) {
    CHeapWideString box = FormatBox(u" BleedBox=\"%.2f,%.2f,%.2f,%.2f\"", bleedBox);
    Put(View(box));
  }
  if (hasContentBox) {
    CHeapWideString box = FormatBox(u" ContentBox=\"%.2f,%.2f,%.2f,%.2f\"", contentBox);
    Put(View(box));
  }
  Put(u">");
  startTagOpen_ = false;
  transformOpen_ = false;
  clipOpen_ = false;

  if (settings_.HasTransform()) {
    CHeapWideString transform;
    settings_.FormatTransform(width, height, transform);
    Put(u"<");
    Put(View(rootPrefix_));
    Put(u"Canvas RenderTransform=");
    Put(View(transform));
    Put(u">");
    transformOpen_ = true;
  }
  if (settings_.DrawsCutLine()) {
    CHeapWideString clip;
    settings_.FormatClipCanvas(clip, rootPrefix_.GetText());
    Put(View(clip));
    clipOpen_ = true;
  }
}

HRESULT CFinisherPageRewriter::endElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri,
                                          const WCHAR* pwchLocalName, int cchLocalName, const WCHAR* pwchQName,
                                          int cchQName) {
  return PutEventMarkup([&] {
    BuildEndTag(Counted(pwchNamespaceUri, cchNamespaceUri), pwchLocalName, cchLocalName, pwchQName, cchQName);
    if (depth_ > 0) --depth_;
    startTagOpen_ = false;
    return S_OK;
  });
}

void CFinisherPageRewriter::BuildEndTag(std::u16string_view uri, const WCHAR* localName, int localLength,
                                        const WCHAR* qName, int qLength) {
  // A start tag still open belongs to this element, which had no children.
  if (startTagOpen_ && !(depth_ == 1 && rootIsFixedPage_)) {
    Put(u"/>");
    return;
  }
  // The element ending is one level below the depth it opened.
  const ElementName name = RenamedElement(IsPageResources(depth_ - 1, uri, localName, localLength), localName,
                                          localLength, qName, qLength);
  if (depth_ == 1 && rootIsFixedPage_) PutRootEnd();
  if (startTagOpen_) {
    Put(u"/>");
  } else {
    Put(u"</");
    Put(name.prefix);
    Put(name.rest);
    Put(u">");
  }
}

void CFinisherPageRewriter::PutRootEnd() {
  CHeapWideString canvasEnd;
  canvasEnd.Append(u"</");
  canvasEnd.Append(rootPrefix_.GetText());
  canvasEnd.Append(u"Canvas>");
  // The cut marks lie inside the transform but outside the clip.
  if (clipOpen_) Put(View(canvasEnd));
  if (settings_.DrawsCutLine()) {
    CHeapWideString marks;
    settings_.FormatCutMarks(marks, rootPrefix_.GetText());
    Put(View(marks));
  }
  if (transformOpen_) Put(View(canvasEnd));
  clipOpen_ = false;
  transformOpen_ = false;
}
