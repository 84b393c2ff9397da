// Rewriters that re-serialise a source page into a sheet or around its own
// content. Each event builds its text first and writes it only when nothing
// failed, so a failed event leaves no half-written tag.
#include "page_markup.h"

#include <msvcrt.h>
#include <oleauto.h>

#include <fw/exception.h>
#include <fw/strings.h>

#include <optional>
#include <utility>
#include <vector>

#include "part_uri.h"
#include "placement.h"

namespace {

// The page root's local name, and the resources element that is renamed when it sits directly
// under it.
constexpr std::u16string_view kPageElement = u"FixedPage";
constexpr std::u16string_view kPageResources = u"FixedPage.Resources";

// Only prefixed declarations match; a default "xmlns" has no colon and is not carried onto the
// Canvas.
bool IsNamespaceDeclaration(std::u16string_view name) { return name.substr(0, 6) == u"xmlns:"; }

// Owns a BSTR for the length of an event.
struct ScopedBstr {
  BSTR text = nullptr;
  ~ScopedBstr() { SysFreeString(text); }
};

// Reads attribute i's qualified name and value. S_FALSE when the value
// cannot be read (the attribute is then left out); a failure when the name
// cannot be read.
HRESULT ReadAttribute(ISAXAttributes* attributes, int i, std::u16string_view* name, std::u16string_view* value) {
  const WCHAR* nameText = nullptr;
  int nameLength = 0;
  HRESULT hr = attributes->getQName(i, &nameText, &nameLength);
  if (FAILED(hr)) return hr;
  // A name read that reports success but gives no text or a negative length still aborts the
  // event.
  if (nameText == nullptr || nameLength < 0) return E_FAIL;
  *name = std::u16string_view(nameText, static_cast<size_t>(nameLength));
  const WCHAR* valueText = nullptr;
  int valueLength = 0;
  hr = attributes->getValue(i, &valueText, &valueLength);
  // An unreadable value only drops that attribute; the event continues.
  if (FAILED(hr) || valueLength < 0 || (valueText == nullptr && valueLength > 0)) return S_FALSE;
  *value = valueText == nullptr ? std::u16string_view() : std::u16string_view(valueText, static_cast<size_t>(valueLength));
  return S_OK;
}

std::u16string_view View(CHeapWideString& text) {
  return std::u16string_view(text.GetText(), static_cast<size_t>(text.GetLength()));
}

}  // namespace

CPageMarkupHandler::CPageMarkupHandler(IPrintWriteStream* writeStream, CPlacementBase* placementIn,
                                       HRESULT missingArgument)
    : CSaxMarkupWriter(writeStream), placement(placementIn) {
  // Each derived handler picks the error for a missing stream or placement: E_PENDING for the
  // embedder, E_POINTER for the wrapper.
  if (writeStream == nullptr || placementIn == nullptr) throw CXDException(missingArgument);
}

CPageMarkupHandler::~CPageMarkupHandler() = default;

CPageMarkupHandler::ElementInfo CPageMarkupHandler::Describe(std::u16string_view namespaceUri,
                                                             std::u16string_view localName,
                                                             std::u16string_view qualifiedName, int depth) const {
  ElementInfo info;
  // A page root is a FixedPage at depth 0 in a fixed-page namespace.
  info.isRoot = depth == 0 && localName == kPageElement && IsFixedPageNamespace(namespaceUri);
  // A name ends at a NUL, as a counted append ends it.
  if (const size_t nul = qualifiedName.find(u'\0'); nul != std::u16string_view::npos) {
    qualifiedName = qualifiedName.substr(0, nul);
  }
  // Example: "p:FixedPage.Resources" directly under a page root gives prefix "p:" and rest
  // "Canvas.Resources". The rename needs the qualified name to end in the local name.
  if (depth == 1 && rootIsPage_ && localName == kPageResources && IsFixedPageNamespace(namespaceUri) &&
      qualifiedName.ends_with(localName)) {
    info.prefix = qualifiedName.substr(0, qualifiedName.size() - localName.size());
    info.rest = u"Canvas.Resources";
  } else {
    info.prefix = qualifiedName;
  }
  return info;
}

CPageMarkupHandler::ElementInfo CPageMarkupHandler::Enter(const WCHAR* namespaceUri, int namespaceLength,
                                                          const WCHAR* localName, int localLength,
                                                          const WCHAR* qualifiedName, int qualifiedLength) {
  const std::u16string_view qualified = Counted(qualifiedName, qualifiedLength);
  ElementInfo info = Describe(Counted(namespaceUri, namespaceLength), Counted(localName, localLength), qualified,
                              depth_);
  // rest is non-empty only for the renamed resources, and a page may hold one; a second one
  // throws.
  if (!info.rest.empty()) {
    if (pageResourcesSeen_) throw CXDException(FailSecondPageResources());
    pageResourcesSeen_ = true;
  }
  // A depth-0 element starts a new page. The flags reset and the root prefix is kept with its
  // colon ("p:FixedPage" gives "p:"), or left empty when the root is unprefixed or not a page.
  if (depth_ == 0) {
    rootIsPage_ = info.isRoot;
    pageResourcesSeen_ = false;
    const size_t colon = qualified.find(u':');
    rootPrefix.assign(info.isRoot && colon != std::u16string_view::npos ? qualified.substr(0, colon + 1)
                                                                        : std::u16string_view());
  }
  ++depth_;
  return info;
}

CPageMarkupHandler::ElementInfo CPageMarkupHandler::Leave(const WCHAR* namespaceUri, int namespaceLength,
                                                          const WCHAR* localName, int localLength,
                                                          const WCHAR* qualifiedName, int qualifiedLength) {
  // Decremented before Describe, so the end sees the same depth the start did; the guard keeps an
  // unbalanced end from going below 0.
  if (depth_ > 0) --depth_;
  ElementInfo info = Describe(Counted(namespaceUri, namespaceLength), Counted(localName, localLength),
                              Counted(qualifiedName, qualifiedLength), depth_);
  // An end counts as the root only when the opening root was a page.
  info.isRoot = info.isRoot && rootIsPage_;
  return info;
}

float CPageMarkupHandler::ParseLength(const WCHAR* value, int length) {
  if (value == nullptr || length <= 0) return 0.0f;
  // Copied so _wtof gets a terminated string; text without a leading number parses as 0.
  const std::u16string text(value, static_cast<size_t>(length));
  return static_cast<float>(_wtof(text.c_str()));
}

void CPageMarkupHandler::PutEndTag(const ElementInfo& element) {
  const std::u16string_view current = currentElement;
  // When this element's start tag is still open and the current element's name equals prefix plus
  // rest, the element had no content and is closed with "/>". Any other case gets a full end tag.
  if (startTagOpen && current.size() == element.prefix.size() + element.rest.size() &&
      current.starts_with(element.prefix) && current.ends_with(element.rest)) {
    Put(u"/>");
  } else {
    Put(u"</");
    Put(element.prefix);
    Put(element.rest);
    Put(u">");
  }
  startTagOpen = false;
}

CPageEmbedderHandler::CPageEmbedderHandler(IPrintWriteStream* writeStream, CPlacementBase* placementIn,
                                           std::u16string sourcePageUri)
    : CPageMarkupHandler(writeStream, placementIn, E_PENDING), sourcePageUri_(std::move(sourcePageUri)) {}

HRESULT CPageEmbedderHandler::startElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri,
                                           const WCHAR* pwchLocalName, int cchLocalName, const WCHAR* pwchQName,
                                           int cchQName, ISAXAttributes* pAttributes) {
  return PutEventMarkup([&]() -> HRESULT {
    const ElementInfo element =
        Enter(pwchNamespaceUri, cchNamespaceUri, pwchLocalName, cchLocalName, pwchQName, cchQName);
    const bool isPage = element.isRoot;
    // The parent's start tag was left open in case it stayed empty; a child means it must now be
    // closed.
    if (startTagOpen) Put(u">");
    bool tagOpened = false;
    // The FixedPage root tag itself is not written; its content goes inside a Canvas instead.
    if (!isPage) {
      Put(u"<");
      Put(element.prefix);
      Put(element.rest);
      tagOpened = true;
    }
    std::optional<float> width;
    std::optional<float> height;
    std::vector<std::pair<std::u16string, std::u16string>> declarations;
    int count = 0;
    if (pAttributes != nullptr && FAILED(pAttributes->getLength(&count))) count = 0;
    for (int i = 0; i < count; ++i) {
      std::u16string_view attributeName;
      std::u16string_view value;
      const HRESULT hr = ReadAttribute(pAttributes, i, &attributeName, &value);
      if (FAILED(hr)) return hr;
      if (hr != S_OK) continue;
      if (!isPage) {
        // Part references are resolved against the source page's URI, because the markup is
        // written into a different part.
        if (HoldsPartReference(attributeName, value)) {
          PutAttribute(attributeName, ResolveAttributeValue(sourcePageUri_, attributeName, value));
        } else {
          PutAttribute(attributeName, value);
        }
      } else if (attributeName == u"Width") {
        width = ParseLength(value.data(), static_cast<int>(value.size()));
      } else if (attributeName == u"Height") {
        height = ParseLength(value.data(), static_cast<int>(value.size()));
      } else if (IsNamespaceDeclaration(attributeName)) {
        declarations.emplace_back(attributeName, value);
      }
    }
    if (isPage) {
      // Checked before any Canvas text is built, so a failure writes nothing for this event.
      HRESULT hr = CheckPageSideLengths(width, height);
      if (FAILED(hr)) return hr;
      pageWidth_ = width;
      pageHeight_ = height;
      const float pageWidth = width.value_or(0.0f);
      const float pageHeight = height.value_or(0.0f);
      ScopedBstr matrix;
      hr = placement->GetMatrixText(&matrix.text);
      if (FAILED(hr)) return hr;
      // The clip is the placement's visible area; a degenerate one (an
      // unknown imageable area) would hide the page, so the whole page is
      // shown instead, and nothing is clipped when its size is unknown too.
      CHeapWideString clip;
      CClipPoint topLeft{0, 0};
      CClipPoint bottomRight{0, 0};
      ScopedBstr clipText;
      // Example: corners (10,10) and (10,500) give zero width, so the clip falls back to the whole
      // page when its size is known.
      if (SUCCEEDED(placement->GetClipCorners(&topLeft, &bottomRight)) && bottomRight.x > topLeft.x &&
          bottomRight.y > topLeft.y &&
          SUCCEEDED(CPlacementBase::FormatClipText(topLeft, bottomRight, &clipText.text))) {
        clip.Assign(clipText.text);
      } else if (pageWidth > 0.0f && pageHeight > 0.0f) {
        // Example: an 816 by 1056 page gives "M 0,0 L 816.00,0 L 816.00,1056.00 L 0,1056.00 Z".
        clip.Format(u"M 0,0 L %.2f,0 L %.2f,%.2f L 0,%.2f Z", static_cast<double>(pageWidth),
                    static_cast<double>(pageWidth), static_cast<double>(pageHeight), static_cast<double>(pageHeight));
      }
      CHeapWideString canvas;
      // A null matrix text writes an empty RenderTransform.
      canvas.Format(u"<Canvas RenderTransform=\"%s\"", matrix.text != nullptr ? matrix.text : u"");
      Put(View(canvas));
      if (clip.GetLength() > 0) {
        Put(u" Clip=\"");
        Put(View(clip));
        Put(u"\"");
      }
      // The page's prefixed declarations move onto the Canvas, so prefixes used inside the page
      // stay bound.
      for (const auto& [declName, declValue] : declarations) PutAttribute(declName, declValue);
      Put(u">");
    }
    SetCurrentElement(element);
    // The Canvas tag was already closed with ">", so only a non-root element is left open for a
    // possible "/>".
    startTagOpen = tagOpened;
    return S_OK;
  });
}

HRESULT CPageEmbedderHandler::endElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri,
                                         const WCHAR* pwchLocalName, int cchLocalName, const WCHAR* pwchQName,
                                         int cchQName) {
  return PutEventMarkup([&]() -> HRESULT {
    const ElementInfo element =
        Leave(pwchNamespaceUri, cchNamespaceUri, pwchLocalName, cchLocalName, pwchQName, cchQName);
    if (element.isRoot) {
      if (startTagOpen) Put(u">");
      // The root's end becomes the Canvas end, because the FixedPage tag itself was never written.
      Put(u"</Canvas>");
      startTagOpen = false;
    } else {
      PutEndTag(element);
    }
    return S_OK;
  });
}

CPageWrapperHandler::CPageWrapperHandler(IPrintWriteStream* writeStream, CPlacementBase* placementIn)
    : CPageMarkupHandler(writeStream, placementIn, E_POINTER) {}

// The wrapper writes a whole part, so it starts with the XML declaration; the embedder writes into
// a sheet and does not.
HRESULT CPageWrapperHandler::startDocument() { return WriteXmlDeclaration(); }

HRESULT CPageWrapperHandler::startElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri,
                                          const WCHAR* pwchLocalName, int cchLocalName, const WCHAR* pwchQName,
                                          int cchQName, ISAXAttributes* pAttributes) {
  return PutEventMarkup([&]() -> HRESULT {
    if (startTagOpen) Put(u">");
    const ElementInfo element =
        Enter(pwchNamespaceUri, cchNamespaceUri, pwchLocalName, cchLocalName, pwchQName, cchQName);
    const bool isPage = element.isRoot;
    // Unlike the embedder, the wrapper keeps every element, the root included, with all of its
    // readable attributes.
    Put(u"<");
    Put(element.prefix);
    Put(element.rest);
    std::optional<float> width;
    std::optional<float> height;
    int count = 0;
    if (pAttributes != nullptr && FAILED(pAttributes->getLength(&count))) count = 0;
    for (int i = 0; i < count; ++i) {
      std::u16string_view attributeName;
      std::u16string_view value;
      const HRESULT hr = ReadAttribute(pAttributes, i, &attributeName, &value);
      if (FAILED(hr)) return hr;
      if (hr != S_OK) continue;
      PutAttribute(attributeName, value);
      if (isPage && attributeName == u"Width") width = ParseLength(value.data(), static_cast<int>(value.size()));
      if (isPage && attributeName == u"Height") height = ParseLength(value.data(), static_cast<int>(value.size()));
    }
    bool tagOpen = true;
    // Carries the current state; only a page root turns it on here.
    bool canvas = canvasOpen_;
    if (isPage) {
      Put(u">");
      tagOpen = false;
      ScopedBstr matrix;
      HRESULT hr = CheckPageSideLengths(width, height);
      if (SUCCEEDED(hr)) hr = placement->GetMatrixText(&matrix.text);
      // Cleared on failure so the root's end does not write a Canvas end that was never opened.
      if (FAILED(hr)) {
        canvasOpen_ = false;
        return hr;
      }
      // The Canvas is written in the root's namespace, under its prefix.
      CHeapWideString wrapper;
      // Example: a root "p:FixedPage" gives "<p:Canvas", and an unprefixed root gives "<Canvas".
      wrapper.Format(u"<%sCanvas RenderTransform=\"%s\"", rootPrefix.c_str(),
                     matrix.text != nullptr ? matrix.text : u"");
      Put(View(wrapper));
      // The clip covers the whole page; without a page size it would hide
      // everything, so it is left out.
      if (width && height) {
        CHeapWideString clip;
        clip.Format(u" Clip=\"M 0,0 L %.2f,0 L %.2f,%.2f L 0, %.2f Z\"", static_cast<double>(*width),
                    static_cast<double>(*width), static_cast<double>(*height), static_cast<double>(*height));
        Put(View(clip));
      }
      Put(u">");
      canvas = true;
    }
    SetCurrentElement(element);
    startTagOpen = tagOpen;
    canvasOpen_ = canvas;
    return S_OK;
  });
}

HRESULT CPageWrapperHandler::endElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri,
                                        const WCHAR* pwchLocalName, int cchLocalName, const WCHAR* pwchQName,
                                        int cchQName) {
  return PutEventMarkup([&]() -> HRESULT {
    const ElementInfo element =
        Leave(pwchNamespaceUri, cchNamespaceUri, pwchLocalName, cchLocalName, pwchQName, cchQName);
    // The Canvas is closed before the root's own end tag so it nests inside the FixedPage;
    // PutEndTag then writes the full end tag, since nothing is left open.
    if (element.isRoot && canvasOpen_) {
      Put(u"</");
      Put(rootPrefix);
      Put(u"Canvas>");
      canvasOpen_ = false;
    }
    PutEndTag(element);
    return S_OK;
  });
}
