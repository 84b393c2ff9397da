// The layout filter's two page rewriters on page markup: the first byte
// chooses the embedder (a page placed on an N-up or poster sheet) or the
// wrapper (a page alone on its sheet) and the placement. A page a rewriter
// reports written must be well-formed (the embedder's Canvas inside a sheet's
// FixedPage), and a FixedPage's content must come out as it went in, inside
// the Canvas that carries the placement.
#include <pipeline/parts.h>

#include <fw/exception.h>
#include <fw/stream_adapters.h>

#include "fuzz_support.h"

using fuzz::Element;
#include "page_markup.h"
#include "part_uri.h"
#include "placement.h"

namespace {

constexpr char16_t kPageUri[] = u"/Documents/1/Pages/3.fpage";

// References move from the page's part to the sheet's: the embedder makes
// them absolute (its resolution is pinned by its own tests).
void ResolveReferences(Element& element) {
  for (auto& [name, value] : element.attributes) {
    const std::u16string wide = fuzz::Widen(value);
    value = fuzz::Narrow(ResolveAttributeValue(kPageUri, fuzz::Widen(name), wide));
  }
  for (Element& child : element.children) ResolveReferences(child);
}

// The embedder writes a page's content inside a sheet whose default
// namespace is the page namespace and carries only the root's prefixed
// declarations: under a prefixed root, content written without a prefix
// (in no namespace, or in another default namespace, neither of which is
// page content) takes the sheet's default. Such names are compared by their
// local part.
void LocalNamesWhenUnprefixed(Element& element) {
  if (!element.prefixed) element.name = "{?}" + element.local;
  for (Element& child : element.children) LocalNamesWhenUnprefixed(child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  fuzz::InputReader input(data, size);
  const uint8_t choice = input.Byte();
  const std::string markup(input.Rest());
  const bool embed = (choice & 1) != 0;

  CPagePlacement placement;
  CLayoutMatrix matrix;
  if (choice & 2) matrix.Scale(0.5f, 0.5f);
  if (choice & 4) matrix.Translate(408.0f, 12.5f);
  placement.SetMatrix(matrix);
  if (choice & 8) {
    placement.topLeft = CClipPoint{10, 20};
    placement.bottomRight = CClipPoint{400, 520};
  }

  CComPtr<IUnknown> part = pipeline::MakePart(pipeline::PartKind::FixedPage, kPageUri, markup);
  CComPtr<IFixedPage> page;
  part.QueryInterface(&page);
  auto output = std::make_shared<pipeline::OutputRecord>();
  CComPtr<IPrintWriteStream> stream = pipeline::CreateOutputStream(output);
  HRESULT hr = E_FAIL;
  try {
    if (embed) {
      CPageEmbedderHandler handler(stream, &placement, kPageUri);
      hr = ParseFixedPage(page, &handler);
      const HRESULT flushed = handler.Flush();
      if (SUCCEEDED(hr)) hr = flushed;
    } else {
      CPageWrapperHandler handler(stream, &placement);
      hr = ParseFixedPage(page, &handler);
      const HRESULT flushed = handler.Flush();
      if (SUCCEEDED(hr)) hr = flushed;
    }
  } catch (const CXDException& e) {
    fuzz::Fail("a rewriter threw " + std::to_string(e.GetHResult()));
  }
  {
    std::string sourceError;
    const std::optional<Element> source = fuzz::ParseTree(markup, &sourceError);
    if (source && fuzz::HasTwoPageResources(*source) && SUCCEEDED(hr)) {
      fuzz::Fail("the layout rewriter wrote a page with more than one FixedPage.Resources");
    }
  }
  if (FAILED(hr)) return 0;

  const char* const name = embed ? "the layout embedder" : "the layout wrapper";
  // The embedder writes into a sheet: its markup is checked inside one.
  const std::string written =
      embed ? "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\">" + output->Bytes() + "</FixedPage>"
            : output->Bytes();
  Element got = fuzz::ParseWritten(written, markup, name);
  std::string error;
  std::optional<Element> source = fuzz::ParseTree(markup, &error);
  if (!source || !fuzz::IsFixedPage(*source)) return 0;

  Element expected = *source;
  fuzz::RenamePageResources(expected, /*rootOnly=*/true);
  // The content inside one Canvas whose attributes (placement, clip, the
  // embedded page's namespace declarations) are the rewriter's own.
  Element canvas{"{xps}Canvas", {}, std::move(expected.children), "Canvas", true};
  if (got.children.size() == 1) canvas.attributes = got.children[0].attributes;
  expected.children.clear();
  expected.children.push_back(std::move(canvas));
  if (embed) {
    ResolveReferences(expected.children[0]);
    expected.name = "{xps}FixedPage";
    expected.attributes.clear();
    if (source->prefixed) {
      for (Element& child : expected.children[0].children) LocalNamesWhenUnprefixed(child);
      if (got.children.size() == 1) {
        for (Element& child : got.children[0].children) LocalNamesWhenUnprefixed(child);
      }
    }
  }
  fuzz::ExpectSameTree(expected, got, name);
  return 0;
}
