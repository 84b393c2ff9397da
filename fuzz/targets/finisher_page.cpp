// The finisher's page rewriter on page markup, with the decisions taken from
// the first byte (turn, mirror, cut line, imageable area read). A page it
// reports written must be well-formed, and a FixedPage's content must come out
// as it went in, inside the transform and clip Canvases the decisions call
// for, with the cut marks beside the clipped content.
#include <pipeline/parts.h>

#include <fw/exception.h>
#include <fw/filter_base.h>
#include <fw/print_ticket_manager.h>
#include <fw/stream_adapters.h>

#include "finisher_page_rewriter.h"
#include "finisher_page_settings.h"
#include "fuzz_support.h"

using fuzz::Element;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  fuzz::InputReader input(data, size);
  const uint8_t choice = input.Byte();
  const std::string markup(input.Rest());

  CPrintTicketManager manager;
  CFinisherPageSettings settings(manager, kPrivateKeywordsNamespace);
  settings.rotationKind = (choice & 3) % 3;
  settings.mirrorKind = (choice >> 2) & 3;
  settings.cutLine = (choice >> 4) & 1;
  settings.imageableRead = ((choice >> 5) & 1) != 0;
  settings.imageable = {203200, 270933, 6350, 4233, 203200, 270933};

  CComPtr<IUnknown> part = pipeline::MakePart(pipeline::PartKind::FixedPage, u"/Documents/1/Pages/1.fpage", markup);
  CComPtr<IFixedPage> page;
  part.QueryInterface(&page);
  auto output = std::make_shared<pipeline::OutputRecord>();
  CComPtr<IPrintWriteStream> stream = pipeline::CreateOutputStream(output);
  HRESULT hr = E_FAIL;
  try {
    CFinisherPageRewriter rewriter(stream, settings);
    hr = ParseFixedPage(page, &rewriter);
    const HRESULT flushed = rewriter.Flush();
    if (SUCCEEDED(hr)) hr = flushed;
  } catch (const CXDException& e) {
    fuzz::Fail("the rewriter threw " + std::to_string(e.GetHResult()));
  }
  {
    std::string sourceError;
    const std::optional<Element> source = fuzz::ParseTree(markup, &sourceError);
    if (source && fuzz::HasTwoPageResources(*source) && SUCCEEDED(hr)) {
      fuzz::Fail("the finisher rewriter wrote a page with more than one FixedPage.Resources");
    }
  }
  if (FAILED(hr)) return 0;

  const Element written = fuzz::ParseWritten(output->Bytes(), markup, "the finisher");
  std::string error;
  std::optional<Element> source = fuzz::ParseTree(markup, &error);
  if (!source || !fuzz::IsFixedPage(*source)) return 0;

  // The expected page: the source's, with the boxes the finisher recomputes
  // left out and its content inside the Canvases.
  Element expected = *source;
  fuzz::RenamePageResources(expected, /*rootOnly=*/true);
  Element got = written;
  for (Element* root : {&expected, &got}) {
    fuzz::DropAttributes(*root, {"Width", "Height", "BleedBox", "ContentBox"});
  }
  std::vector<Element> content = std::move(expected.children);
  if (settings.DrawsCutLine()) {
    Element clip{"{xps}Canvas", {}, std::move(content), "Canvas", true};
    Element marks{"{xps}Path", {}, {}, "Path", true};
    content = {std::move(clip), std::move(marks)};
  }
  if (settings.HasTransform()) {
    Element transform{"{xps}Canvas", {}, std::move(content), "Canvas", true};
    content = {std::move(transform)};
  }
  expected.children = std::move(content);
  // The added elements' attributes are the finisher's own: taken from what
  // was written (their values are pinned by the finisher's tests).
  Element* expectedParent = &expected;
  const Element* writtenParent = &got;
  if (settings.HasTransform() && got.children.size() == 1) {
    expectedParent->children[0].attributes = got.children[0].attributes;
    expectedParent = &expectedParent->children[0];
    writtenParent = &got.children[0];
  }
  if (settings.DrawsCutLine() && writtenParent->children.size() == 2) {
    for (size_t i = 0; i < 2; ++i) expectedParent->children[i].attributes = writtenParent->children[i].attributes;
  }
  fuzz::ExpectSameTree(expected, got, "the finisher");
  return 0;
}
