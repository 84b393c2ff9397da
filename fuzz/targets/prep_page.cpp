// The preparation filter's page rewriter on page markup, with the page
// scaler's option and alignment taken from the first byte (no decorations:
// they need fonts and images of their own). A page it reports written must be
// well-formed, keep the source root's other attributes, and hold every element
// of the source's content in order, with nothing added but Canvases (the
// scaler's and the one that carries the page's resources).
#include <pipeline/parts.h>

#include <fw/exception.h>
#include <fw/filter_base.h>
#include <fw/stream_adapters.h>

#include "fuzz_support.h"
#include "page_scaler.h"
#include "preparation_page_rewriter.h"
#include "preparation_settings.h"

using fuzz::Element;

namespace {

void PreOrder(const Element& element, std::vector<const Element*>& out) {
  for (const Element& child : element.children) {
    out.push_back(&child);
    PreOrder(child, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  fuzz::InputReader input(data, size);
  const uint8_t choice = input.Byte();
  const std::string markup(input.Rest());

  CPageScalingInfo scaling;
  scaling.option = (choice & 7) % CPageScalingInfo::kOptionCount;
  scaling.alignment = (choice >> 3) % CPageScalingInfo::kAlignmentCount;
  scaling.scale = (choice & 0x80) ? 50 : 100;
  CMediaSizeInfo media;
  const CImageableSizeInfo source{203200, 270933, 6350, 4233, 203200, 270933};
  const CImageableSizeInfo target{0, 0, 0, 0, 215900, 279400};
  CPreparationSettings settings(nullptr, SysAllocString(kPrivateKeywordsNamespace), nullptr);
  settings.scaler = std::make_unique<CPageScaler>(CPageScalerParams(scaling, media, source, target));

  CComPtr<IUnknown> part = pipeline::MakePart(pipeline::PartKind::FixedPage, u"/Documents/1/Pages/1.fpage", markup);
  CComPtr<IFixedPage> page;
  part.QueryInterface(&page);
  auto output = std::make_shared<pipeline::OutputRecord>();
  CComPtr<IPrintWriteStream> stream = pipeline::CreateOutputStream(output);
  HRESULT hr = E_FAIL;
  try {
    CPreparationPageRewriter rewriter(stream, &settings);
    hr = ParseFixedPage(page, &rewriter);
    const HRESULT flushed = rewriter.Flush();
    if (SUCCEEDED(hr)) hr = flushed;
  } catch (const CXDException& e) {
    fuzz::Fail("the rewriter threw " + std::to_string(e.GetHResult()));
  }
  if (FAILED(hr)) return 0;

  Element written = fuzz::ParseWritten(output->Bytes(), markup, "the preparation rewriter");
  std::string error;
  std::optional<Element> parsed = fuzz::ParseTree(markup, &error);
  if (!parsed || !fuzz::IsFixedPage(*parsed)) return 0;
  Element expected = *parsed;
  fuzz::RenamePageResources(expected, /*rootOnly=*/true);
  for (Element* root : {&expected, &written}) fuzz::DropAttributes(*root, {"Width", "Height", "BleedBox", "ContentBox"});
  if (expected.attributes != written.attributes) fuzz::Fail("the preparation rewriter changed the root's attributes");

  std::vector<const Element*> want, got;
  PreOrder(expected, want);
  PreOrder(written, got);
  size_t next = 0;
  for (const Element* element : got) {
    if (next < want.size() && element->name == want[next]->name && element->attributes == want[next]->attributes) {
      ++next;
    } else if (element->name != "{xps}Canvas") {
      fuzz::Fail("the preparation rewriter added or moved <" + element->name + ">\nexpected:\n" +
                 fuzz::Describe(expected).substr(0, 3000) + "written:\n" + fuzz::Describe(written).substr(0, 3000));
    }
  }
  if (next != want.size()) {
    fuzz::Fail("the preparation rewriter lost <" + want[next]->name + ">\nexpected:\n" +
               fuzz::Describe(expected).substr(0, 3000) + "written:\n" + fuzz::Describe(written).substr(0, 3000));
  }
  return 0;
}
