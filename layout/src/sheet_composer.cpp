// Sheet composition of the layout filter.
#include "sheet_composer.h"

#include <string>
#include <vector>

#include <objbase.h>
#include <oleauto.h>
#include <winbase.h>

#include <fw/exception.h>
#include <fw/job_info.h>
#include <fw/markup_writer.h>
#include <fw/media_size.h>
#include <fw/mirror_poster.h>
#include <fw/module.h>
#include <fw/print_schema.h>
#include <fw/print_ticket_part.h>
#include <fw/stream_adapters.h>
#include <fw/strings.h>
#include <fw/ticket_read_cache.h>

#include "geometry.h"
#include "input_bins.h"
#include "layout_passes.h"
#include "layout_warnings.h"
#include "nup_feature.h"
#include "page_markup.h"
#include "ticket_writers.h"

namespace {

constexpr const WCHAR* kFixedPageNamespace = u"http://schemas.microsoft.com/xps/2005/06";

double ToUnits(LONG microns) { return static_cast<double>(MicronsToDips(microns)); }

void AppendHead(CHeapWideString& markup, LONG width, LONG height) {
  CHeapWideString head;
  head.Format(u"%s<FixedPage Width=\"%.2f\" Height=\"%.2f\" xml:lang=\"en-US\" xmlns=\"%s\">",
              CSaxMarkupWriter::kXmlDeclaration, ToUnits(width), ToUnits(height), kFixedPageNamespace);
  markup.Append(head.GetText());
}

// The name of a new sheet part from the counter.
CHeapWideString SheetPartName(const WCHAR* format, CSheetPartCounter& counter) {
  CHeapWideString name;
  name.Format(format, static_cast<int>(counter.Next()));
  return name;
}

bool HasBorderLines(const CBorderLines& lines) {
  return lines.style != 0 && (!lines.horizontal.empty() || !lines.vertical.empty());
}

}  // namespace

UINT CSheetPartCounter::Next() {
  if (!seeded_) {
    next_ = GetTickCount();
    seeded_ = true;
  }
  return next_++;
}

CComposerVisitor::CComposerVisitor(IXpsDocumentConsumer* writer, const WCHAR* namespaceUri,
                                   CSheetPartCounter* counter)
    : writer_(writer), namespaceUri_(namespaceUri), counter_(counter) {}

CComposerVisitor::~CComposerVisitor() = default;

HRESULT CComposerVisitor::VisitSequence(CSequenceLayoutElement&) { return S_OK; }
HRESULT CComposerVisitor::VisitDocument(CDocumentLayoutElement&) { return S_OK; }

HRESULT CComposerVisitor::VisitPage(CPageLayoutElement& element) {
  pageVisited = true;
  const bool twoSided = element.duplex.kind != CDuplexInfo::kOneSided;
  const bool manual = element.duplex.duplexMode == CDuplexInfo::kModeManual ||
                      element.duplex.kind == CDuplexInfo::kShortEdgeManual ||
                      element.duplex.kind == CDuplexInfo::kLongEdgeManual;
  if (pendingBlank) {
    // After the last first-sheet side: an odd side count leaves the back of
    // that sheet free, which an empty side fills so the next sheet starts
    // on a front from the other bin.
    if (twoSided && (element.sheetSidesSent % 2) != 0) {
      element.gutterMatrixStale = 1;
      element.sheetSidesSent += 1;
      produceBlank = !manual;
    } else {
      isBlank = false;
    }
  } else if (isBlank) {
    // A planned blank side is counted whether or not an empty page is made;
    // only a two-sided job that the printer turns over itself gets one.
    element.sheetSidesSent += 1;
    element.gutterMatrixStale = 1;
    produceBlank = twoSided && !manual;
  } else {
    if (!posterTile && !element.binding.IsBooklet()) {
      if (element.gutterMatrixStale) {
        element.ComputeGutterShift();
        element.gutterMatrixStale = 0;
      }
      sheetMatrix.Multiply(element.gutterMatrix, Gdiplus::MatrixOrderPrepend);
    }
    if (completesSheet || isFlush) {
      element.sheetSidesSent += 1;
      element.gutterMatrixStale = 1;
    }
  }
  return S_OK;
}

namespace {

void AppendNumber(std::string& key, long long value) {
  key += std::to_string(value);
  key += ',';
}

void AppendMedia(std::string& key, const CMediaSizeInfo& media, const CMirrorInfo& mirror) {
  const UINT length = SysStringLen(media.optionName);
  AppendNumber(key, media.optionName != nullptr ? static_cast<long long>(length) : -1);
  for (UINT i = 0; i < length; ++i) AppendNumber(key, media.optionName[i]);
  for (long long value :
       {static_cast<long long>(media.isPrivateOption), static_cast<long long>(media.width),
        static_cast<long long>(media.height), static_cast<long long>(media.orientation),
        static_cast<long long>(media.customUnitType), static_cast<long long>(media.transverseMode),
        static_cast<long long>(media.thicknessType), static_cast<long long>(media.useFixedMargin),
        static_cast<long long>(media.docMarginLeft), static_cast<long long>(media.docMarginRight),
        static_cast<long long>(media.docMarginTop), static_cast<long long>(media.docMarginBottom),
        static_cast<long long>(media.outMarginLeft), static_cast<long long>(media.outMarginRight),
        static_cast<long long>(media.outMarginTop), static_cast<long long>(media.outMarginBottom),
        static_cast<long long>(media.customPaperTemp), static_cast<long long>(mirror.mirror),
        static_cast<long long>(mirror.reverse)}) {
    AppendNumber(key, value);
  }
}

// Everything WriteSheetTicket's edits take from outside the ticket, followed
// by the ticket's bytes.
std::string SheetTicketKey(const WCHAR* namespaceUri, const CLayoutEngine& engine, int flags,
                           const std::string& ticket) {
  std::string key;
  for (const WCHAR* c = namespaceUri; c != nullptr && *c != 0; ++c) AppendNumber(key, *c);
  key += ';';
  for (long long value : {static_cast<long long>(flags), static_cast<long long>(engine.firstSheetSides),
                          static_cast<long long>(engine.firstPageInputBin),
                          static_cast<long long>(engine.currentInputBin),
                          static_cast<long long>(engine.secondInputBin)}) {
    AppendNumber(key, value);
  }
  if ((flags & kSheetTicketMedia) != 0) {
    AppendMedia(key, engine.sheetMedia, engine.sheetMirror);
  } else if ((flags & kSheetTicketOpenMedia) != 0) {
    AppendMedia(key, engine.openSheetMedia, engine.openSheetMirror);
  }
  key += ';';
  key += ticket;
  return key;
}

}  // namespace

HRESULT CComposerVisitor::WriteSheetTicket(IFixedPage* page, IXMLDOMDocument2* ticket, CLayoutEngine& engine,
                                           int flags) {
  if (ticket == nullptr) return S_OK;
  if (page == nullptr) return E_POINTER;
  return HResultFromBody([&]() -> HRESULT {
    // The same edits of a ticket with the same bytes leave the same ticket:
    // it is taken from the last sheets instead of edited again.
    CSheetTicketEdit* kept = nullptr;
    {
      std::string serialised;
      const std::string* bytes = engine.KnownTicketBytes(ticket);
      if (bytes == nullptr && SUCCEEDED(SerializeTicket(ticket, &serialised))) bytes = &serialised;
      if (bytes != nullptr) {
        if (engine.ticketManager != nullptr) engine.sheetTicketCache.Follow(engine.ticketManager->ProviderGeneration());
        kept = &engine.sheetTicketCache.For(SheetTicketKey(namespaceUri_, engine, flags, *bytes));
      }
    }
    HRESULT hr = S_OK;
    bool wrote = false;
    if (kept != nullptr && kept->known) {
      hr = kept->hr;
      wrote = kept->wrote;
      if (!wrote || FAILED(hr)) return hr;
      // The part gets the kept bytes as they are; a ticket the engine holds
      // takes them when it is next read as a document, any other now.
      if (!engine.KnowTicketBytes(ticket, kept->ticket, true)) ThrowIfFailed(LoadTicketBytes(ticket, kept->ticket));
      CComPtr<IPartPrintTicket> part;
      hr = CreatePrintTicketPartFromBytes(writer_, kept->ticket, kTicketTagLayout, &part, &engine.ticketPartNames);
      if (SUCCEEDED(hr)) hr = page->SetPrintTicket(part);
      return hr;
    }
    ThrowIfFailed(engine.SettleTicket(ticket));
    hr = EditSheetTicket(ticket, engine, flags, &wrote);
    if (kept != nullptr && SUCCEEDED(hr)) {
      std::string edited;
      if (!wrote || SUCCEEDED(SerializeTicket(ticket, &edited))) *kept = CSheetTicketEdit{true, wrote, hr, edited};
      if (wrote && !edited.empty()) engine.KnowTicketBytes(ticket, edited, false);
    }
    if (!wrote || FAILED(hr)) return hr;
    CComPtr<IPartPrintTicket> part;
    hr = CreatePrintTicketPart(writer_, ticket, kTicketTagLayout, &part, &engine.ticketPartNames);
    if (SUCCEEDED(hr)) hr = page->SetPrintTicket(part);
    return hr;
  });
}

HRESULT CComposerVisitor::EditSheetTicket(IXMLDOMDocument2* ticket, CLayoutEngine& engine, int flags, bool* wrote) {
  CPrintTicketDocument document(namespaceUri_, ticket);
  HRESULT hr = S_OK;
  *wrote = false;
  if ((flags & kSheetTicketMedia) != 0) {
    hr = WritePageMediaSize(document, engine.sheetMedia);
    if (SUCCEEDED(hr)) hr = WritePageMirrorImage(document, &engine.sheetMirror);
    *wrote = true;
  } else if ((flags & kSheetTicketOpenMedia) != 0) {
    hr = WritePageMediaSize(document, engine.openSheetMedia);
    if (SUCCEEDED(hr)) hr = WritePageMirrorImage(document, &engine.openSheetMirror);
    *wrote = true;
  }
  const bool bins = (flags & kSheetTicketBins) != 0;
  const bool ownPageBins = !bins && (flags & kSheetTicketOwnPage) != 0 && engine.firstSheetSides > 0;
  if (SUCCEEDED(hr) && (bins || ownPageBins)) {
    CInputBinSettings settings;
    hr = engine.firstSheetSides >= 1 ? engine.GetFirstSheetBins(&settings) : engine.GetOtherSheetBins(&settings);
    settings.invalidSecondBin = 1;
    if (SUCCEEDED(hr)) hr = WriteInputBins(document, &settings);
    if (SUCCEEDED(hr)) {
      // A job record that could not be read whole would be written back
      // with defaults in place of the job's data.
      CJobInfo jobInfo;
      hr = ReadJobInfo(document, &jobInfo);
      jobInfo.separateTrayMode = 0;
      if (SUCCEEDED(hr)) hr = WriteJobInfo(document, &jobInfo);
    }
    *wrote = true;
  }
  if (!*wrote || FAILED(hr)) return hr;
  CNUpRecord nup;
  nup.found = -1;
  nup.pagesPerSheet = 0;
  nup.presentationDirection = 0;
  nup.borderLine = 1;
  hr = ReadNUp(document, &nup);
  if (FAILED(hr)) return hr;
  if (nup.found != -1) {
    nup.pagesPerSheet = 1;
    hr = WriteNUp(document, nup);
  }
  return hr;
}

HRESULT CreateBlankSheet(IXpsDocumentConsumer* writer, LONG width, LONG height, IFixedPage** page,
                         CSheetPartCounter& counter) {
  if (page == nullptr) return E_POINTER;
  *page = nullptr;
  if (writer == nullptr) return E_PENDING;
  return HResultFromBody([&]() -> HRESULT {
    CHeapWideString name = SheetPartName(u"/LO_Empty_%d.xml", counter);
    CComPtr<IFixedPage> part;
    CComPtr<IPrintWriteStream> stream;
    HRESULT hr = writer->GetNewEmptyPart(name.GetText(), IID_IFixedPage, reinterpret_cast<void**>(&part), &stream);
    if (FAILED(hr)) return hr;
    if (part == nullptr || stream == nullptr) return E_FAIL;
    CHeapWideString markup;
    AppendHead(markup, width, height);
    markup.Append(u"</FixedPage>");
    hr = WriteWideStringAsUtf8(&markup, stream);
    stream->Close();
    if (SUCCEEDED(hr)) *page = part.Detach();
    return hr;
  });
}

HRESULT CreateNUpSheet(IXpsDocumentConsumer* writer, LONG width, LONG height, CLayoutMatrix& sheetMatrix,
                       COutputSheet* sheet, CSheetPartCounter& counter) {
  if (sheet == nullptr) return E_POINTER;
  *sheet = COutputSheet();
  if (writer == nullptr) return E_PENDING;
  return HResultFromBody([&]() -> HRESULT {
    CHeapWideString name = SheetPartName(u"/LO_NUpPage_%d.xml", counter);
    HRESULT hr = writer->GetNewEmptyPart(name.GetText(), IID_IFixedPage, reinterpret_cast<void**>(&sheet->page),
                                         &sheet->writeStream);
    if (FAILED(hr)) *sheet = COutputSheet();
    if (FAILED(hr)) return hr;
    if (sheet->page == nullptr || sheet->writeStream == nullptr) return E_FAIL;
    CHeapWideString markup;
    AppendHead(markup, width, height);
    float elements[6] = {};
    if (!sheetMatrix.IsIdentity() && sheetMatrix.GetElements(elements) == Gdiplus::Ok) {
      const double w = ToUnits(width);
      const double h = ToUnits(height);
      CHeapWideString canvas;
      canvas.Format(u"<Canvas RenderTransform=\"%.2f,%.2f,%.2f,%.2f,%.2f,%.2f\" "
                    u"Clip=\"M 0,0 L %.2f,0 L %.2f,%.2f L 0, %.2f Z\">",
                    static_cast<double>(elements[0]), static_cast<double>(elements[1]),
                    static_cast<double>(elements[2]), static_cast<double>(elements[3]),
                    static_cast<double>(elements[4]), static_cast<double>(elements[5]), w, w, h, h);
      markup.Append(canvas.GetText());
      sheet->sheetCanvasOpen = 1;
    }
    return WriteWideStringAsUtf8(&markup, sheet->writeStream);
  });
}

HRESULT AppendSheetEnd(const COutputSheet& sheet, CHeapWideString& markup) {
  const CBorderLines& lines = sheet.borderLines;
  if (HasBorderLines(lines)) {
    CHeapWideString path;
    if (lines.style == 2) {
      path.Format(u"<Path Stroke=\"#000000\" StrokeDashArray=\"%.2f %.2f\" StrokeThickness=\"%.2f\" ",
                  static_cast<double>(lines.dashLength), static_cast<double>(lines.dashLength),
                  static_cast<double>(lines.lineWidth));
    } else {
      path.Format(u"<Path Stroke=\"#000000\" StrokeThickness=\"%.2f\" ", static_cast<double>(lines.lineWidth));
    }
    markup.Append(path.GetText());
    markup.Append(u"Data=\"");
    CHeapWideString segment;
    for (const auto& line : lines.horizontal) {
      segment.Format(u"M %.2f,%.2f H %.2f ", static_cast<double>(line.x), static_cast<double>(line.y),
                     static_cast<double>(line.end));
      markup.Append(segment.GetText());
    }
    for (const auto& line : lines.vertical) {
      segment.Format(u"M %.2f,%.2f V %.2f ", static_cast<double>(line.x), static_cast<double>(line.y),
                     static_cast<double>(line.end));
      markup.Append(segment.GetText());
    }
    markup.Append(u"\" />");
  }
  markup.Append(sheet.sheetCanvasOpen ? u"</Canvas></FixedPage>" : u"</FixedPage>");
  return S_OK;
}

HRESULT FinishSheet(IXpsDocumentConsumer* writer, COutputSheet& sheet) {
  if (writer == nullptr) return E_POINTER;
  if (sheet.writeStream == nullptr) return S_OK;
  const HRESULT hr = HResultFromBody([&]() -> HRESULT {
    CHeapWideString markup;
    AppendSheetEnd(sheet, markup);
    return WriteWideStringAsUtf8(&markup, sheet.writeStream);
  });
  sheet.writeStream->Close();
  return hr;
}

HRESULT CopyPageResources(IFixedPage* source, IFixedPage* target) {
  if (source == nullptr || target == nullptr) return E_POINTER;
  CComPtr<IXpsPartIterator> iterator;
  HRESULT hr = source->GetXpsPartIterator(&iterator);
  if (FAILED(hr)) return hr;
  if (iterator == nullptr) return E_FAIL;
  iterator->Reset();
  while (SUCCEEDED(hr) && !iterator->IsDone()) {
    BSTR uri = nullptr;
    CComPtr<IUnknown> part;
    hr = iterator->Current(&uri, &part);
    if (SUCCEEDED(hr)) hr = target->SetPagePart(part);
    SysFreeString(uri);
    if (SUCCEEDED(hr)) iterator->Next();
  }
  return hr;
}

namespace {

// A page's place on a sheet is planned from the media of its ticket (of the
// ticket in force when its sheet began); markup beyond that size is cut off
// by the place's clip. Told once a job, for the first such page: a job whose
// pages carry no tickets of their own is planned throughout from one media.
void TellPageBeyondItsPlace(CLayoutEngine& engine, const CPageEmbedderHandler& handler) {
  if (engine.pageBeyondCellTold) return;
  const CImageableSizeInfo planned = ImageableOrMedia(engine.pageMedia, engine.pageImageable);
  const float plannedWidth = MicronsToDips(planned.imageableWidth);
  const float plannedHeight = MicronsToDips(planned.imageableHeight);
  // Less than a unit over is rounding, not content.
  const float width = handler.PageWidth().value_or(0.0f);
  const float height = handler.PageHeight().value_or(0.0f);
  if (width <= plannedWidth + 1.0f && height <= plannedHeight + 1.0f) return;
  engine.pageBeyondCellTold = true;
  TraceWarning(layout::kWarnPageBeyondCell,
               u"page %d (%.2f x %.2f) is larger than the media of its print ticket (%.2f x %.2f), from which its "
               u"place on the sheet is planned: what lies beyond is cut off, on this and any later such page; give "
               u"the pages tickets with their own media size, or fit them to the media first with the preparation "
               u"filter's PageScaling",
               static_cast<int>(engine.pageNumber), static_cast<double>(width), static_cast<double>(height),
               static_cast<double>(plannedWidth), static_cast<double>(plannedHeight));
}

// Embeds the current page into the open sheet with the entry's placement.
HRESULT EmbedPage(CComposerVisitor& composer, CLayoutEngine& engine, IFixedPage* page, const CPageEntry& entry) {
  composer.placement.SetMatrix(entry.matrix);
  composer.placement.topLeft = CClipPoint{entry.clipRect.left, entry.clipRect.top};
  composer.placement.bottomRight = CClipPoint{entry.clipRect.right, entry.clipRect.bottom};
  BSTR uri = nullptr;
  HRESULT hr = page->GetUri(&uri);
  if (FAILED(hr)) return hr;
  std::u16string pageUri = uri != nullptr ? std::u16string(uri) : std::u16string();
  SysFreeString(uri);
  {
    CPageEmbedderHandler handler(engine.outputSheet.writeStream, &composer.placement, std::move(pageUri));
    hr = ParseFixedPage(page, &handler, engine.MarkupReader());
    const HRESULT flushed = handler.Flush();
    if (SUCCEEDED(hr)) hr = flushed;
    if (SUCCEEDED(hr) && !entry.isPosterTile) TellPageBeyondItsPlace(engine, handler);
  }
  if (SUCCEEDED(hr)) hr = CopyPageResources(page, engine.outputSheet.page);
  return hr;
}

// Rewrites a page that stands alone in its own part, inside a Canvas that
// carries the sheet matrix.
HRESULT WrapPage(CComposerVisitor& composer, CLayoutEngine& engine, IFixedPage* page) {
  composer.placement.SetMatrix(composer.sheetMatrix);
  CComPtr<IPrintWriteStream> stream;
  HRESULT hr = page->GetWriteStream(&stream);
  if (FAILED(hr)) return hr;
  if (stream == nullptr) return E_FAIL;
  {
    CPageWrapperHandler handler(stream, &composer.placement);
    hr = ParseFixedPage(page, &handler, engine.MarkupReader());
    const HRESULT flushed = handler.Flush();
    if (SUCCEEDED(hr)) hr = flushed;
  }
  // A failed rewrite must not replace the page's content with a fragment:
  // the stream is closed only after a complete rewrite.
  if (SUCCEEDED(hr)) stream->Close();
  return hr;
}

// Finishes the engine's open sheet and drops it from the engine; the sheet's
// page comes out when it may be sent.
HRESULT CloseOpenSheet(CComposerVisitor& composer, CLayoutEngine& engine, CComPtr<IFixedPage>& toSend) {
  COutputSheet sheet = engine.outputSheet;
  engine.ResetOutputSheet();
  if (sheet.page == nullptr || sheet.writeStream == nullptr) return S_OK;
  const HRESULT hr = FinishSheet(composer.Writer(), sheet);
  if (SUCCEEDED(hr)) toSend = sheet.page;
  return hr;
}

}  // namespace

HRESULT ComposeSheets(CComposerVisitor& composer, CLayoutEngine& engine) {
  HRESULT hr = S_OK;
  // The entries' loop; hr carries the result of the entry that stopped it.
  hr = HResultFromBody([&]() -> HRESULT {
    std::vector<CPageEntry> entries;
    entries.swap(engine.pendingEntries);
    std::vector<CLayoutElement*> elements;
    engine.CollectValidElements(elements);
    CComPtr<IXMLDOMDocument2> ticket = engine.ticket;
    CComPtr<IXMLDOMDocument2> sheetTicket = engine.sheetTicket;
    CComPtr<IFixedPage> page = engine.page;
    IXpsDocumentConsumer* writer = composer.Writer();
    CSheetPartCounter& counter = *composer.Counter();

    size_t index = 0;
    while (index < entries.size() && SUCCEEDED(hr)) {
      const CPageEntry& entry = entries[index];
      composer.posterTile = false;
      composer.pageVisited = false;
      if (!composer.pendingBlank) {
        composer.isFlush = entry.isFlush != 0;
        composer.isBlank = entry.isBlank != 0;
        composer.posterTile = entry.isPosterTile != 0;
        composer.completesSheet = entry.endsSheet != 0 || entry.isPosterTile != 0;
      } else {
        composer.isBlank = true;
      }
      composer.sheetMatrix.Reset();
      composer.produceBlank = false;
      for (CLayoutElement* element : elements) {
        hr = element->Accept(composer);
        if (FAILED(hr)) break;
      }
      if (FAILED(hr)) break;

      CComPtr<IFixedPage> toSend;
      if (composer.isBlank && composer.produceBlank) {
        LONG width = 0;
        LONG height = 0;
        int flags = kSheetTicketOpenMedia;
        if (composer.pendingBlank) {
          width = engine.sheetImageable.imageableWidth;
          height = engine.sheetImageable.imageableHeight;
          flags = kSheetTicketMedia;
          composer.pendingBlank = false;
        } else if (entry.isPosterTile) {
          // The back of a poster tile has the tile sheet's size and media.
          const CImageableSizeInfo tile = ImageableOrMedia(engine.pageMedia, engine.pageImageable);
          width = tile.imageableWidth;
          height = tile.imageableHeight;
          flags = kSheetTicketMedia;
        } else {
          width = engine.openSheetImageable.imageableWidth;
          height = engine.openSheetImageable.imageableHeight;
        }
        hr = CreateBlankSheet(writer, width, height, &toSend, counter);
        if (SUCCEEDED(hr)) {
          // The back of a poster tile belongs to this page; any other blank
          // to the sheet whose first page's ticket is kept.
          IXMLDOMDocument2* blankTicket = sheetTicket != nullptr && !entry.isPosterTile
                                              ? static_cast<IXMLDOMDocument2*>(sheetTicket)
                                              : static_cast<IXMLDOMDocument2*>(ticket);
          hr = composer.WriteSheetTicket(toSend, blankTicket, engine, flags);
        }
      } else if (composer.pendingBlank || composer.isBlank) {
        // No empty side is needed or made; a blank entry never sends the
        // source page.
        composer.pendingBlank = false;
      } else if (composer.isFlush) {
        hr = CloseOpenSheet(composer, engine, toSend);
      } else {
        if (entry.startsSheet) {
          if (engine.outputSheet.page != nullptr && engine.outputSheet.writeStream != nullptr) {
            // A sheet still open here would otherwise be replaced and its
            // pages lost: it is finished and sent first.
            CComPtr<IFixedPage> previous;
            hr = CloseOpenSheet(composer, engine, previous);
            if (SUCCEEDED(hr) && previous != nullptr) {
              hr = writer->SendFixedPage(previous);
              engine.pageElement.sheetSidesSent += 1;
              engine.pageElement.gutterMatrixStale = 1;
            }
            if (FAILED(hr)) break;
          }
          const CImageableSizeInfo size =
              entry.isPosterTile ? ImageableOrMedia(engine.pageMedia, engine.pageImageable) : engine.sheetImageable;
          COutputSheet sheet;
          hr = CreateNUpSheet(writer, size.imageableWidth, size.imageableHeight, composer.sheetMatrix, &sheet,
                              counter);
          if (SUCCEEDED(hr) && ticket != nullptr) {
            hr = composer.WriteSheetTicket(sheet.page, ticket, engine, kSheetTicketMedia | kSheetTicketBins);
          }
          if (SUCCEEDED(hr) && HasBorderLines(entry.borderLines)) sheet.borderLines = entry.borderLines;
          if (sheet.page != nullptr && sheet.writeStream != nullptr) engine.outputSheet = sheet;
        }
        if (engine.outputSheet.page != nullptr && engine.outputSheet.writeStream != nullptr) {
          if (SUCCEEDED(hr)) hr = EmbedPage(composer, engine, page, entry);
          if (composer.completesSheet || FAILED(hr)) {
            // A failed sheet is still finished and dropped, but not sent.
            CComPtr<IFixedPage> finished;
            const HRESULT closed = CloseOpenSheet(composer, engine, finished);
            if (SUCCEEDED(hr)) hr = closed;
            if (SUCCEEDED(hr)) toSend = finished;
          }
        } else if (SUCCEEDED(hr)) {
          if (!composer.sheetMatrix.IsIdentity()) hr = WrapPage(composer, engine, page);
          if (SUCCEEDED(hr) && ticket != nullptr) {
            hr = composer.WriteSheetTicket(page, ticket, engine, kSheetTicketOwnPage);
          }
          if (SUCCEEDED(hr)) toSend = page;
        }
      }

      bool again = false;
      if (toSend != nullptr && SUCCEEDED(hr)) {
        hr = writer->SendFixedPage(toSend);
        if (engine.firstSheetSides >= 1) {
          engine.firstSheetSides -= 1;
          if (engine.firstSheetSides == 0) {
            composer.pendingBlank = composer.pageVisited;
            again = composer.pageVisited;
          }
        }
      }
      if (!again) ++index;
    }
    return hr;
  });
  // The ticket of a sheet's first page is kept for the sheet's blank backs.
  const CDocumentLayoutElement& document = engine.documentElement;
  const bool firstOfSheet = EffectivePagesPerSheet(document) < 2 || document.cellIndex == 1;
  if (SUCCEEDED(hr) && firstOfSheet && engine.ticket != nullptr) engine.SetSheetTicket(engine.ticket);
  if (engine.page != nullptr) {
    engine.page->Release();
    engine.page = nullptr;
  }
  engine.SetTicket(nullptr);
  return hr;
}

HRESULT FlushOpenSheet(CComposerVisitor& composer, CLayoutEngine& engine) {
  return HResultFromBody([&]() -> HRESULT {
    CComPtr<IFixedPage> finished;
    HRESULT hr = CloseOpenSheet(composer, engine, finished);
    if (SUCCEEDED(hr) && finished != nullptr) hr = composer.Writer()->SendFixedPage(finished);
    engine.SetSheetTicket(nullptr);
    engine.openSheetMedia = CMediaSizeInfo();
    engine.openSheetImageable = CImageableSizeInfo{};
    engine.openSheetMirror = CMirrorInfo{};
    return hr;
  });
}
