// PTGetPrintCapabilities: the printer's media sizes and orientations, the
// features the printer description adds, and PageImageableSize computed for
// the ticket's media and orientation (see standin/printers.h for which way
// landscape turns the margins).
#include <algorithm>
#include <limits>

#include "kernel/utf.h"
#include "prntvpt/prntvpt_internal.h"

namespace prntvpt {
namespace {

constexpr char kRootOpen[] =
    "<psf:PrintCapabilities version=\"1\""
    " xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\""
    " xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n";
constexpr char kRootClose[] = "</psf:PrintCapabilities>\n";

constexpr LONG kLetterWidth = 215900;
constexpr LONG kLetterHeight = 279400;

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string IntegerValue(LONG value) {
  return "<psf:Value xsi:type=\"xsd:integer\">" + std::to_string(value) + "</psf:Value>";
}

std::string IntegerProperty(const char* name, LONG value, const char* indent) {
  return std::string(indent) + "<psf:Property name=\"psk:" + name + "\">" + IntegerValue(value) + "</psf:Property>\n";
}

std::string PickOne() {
  return "    <psf:Property name=\"psf:SelectionType\"><psf:Value xsi:type=\"xsd:QName\">psk:PickOne</psf:Value>"
         "</psf:Property>\n";
}

const StandinMediaSize* FindMedia(const StandinPrinter& printer, const TicketMedia& media) {
  if (media.option && media.option->uri == kKeywordsUri) {
    for (const StandinMediaSize& size : printer.mediaSizes) {
      if (kernel::Utf16ToUtf8(size.name) == media.option->local) return &size;
    }
  }
  if (media.width && media.height) {
    for (const StandinMediaSize& size : printer.mediaSizes) {
      if (size.width == *media.width && size.height == *media.height) return &size;
    }
  }
  return nullptr;
}

// What the two margins leave of a length, never below 0. Worked out in 64
// bits: a profile may give margins near the 32-bit limit.
LONG Extent(LONG length, LONG before, LONG after) {
  const long long extent = static_cast<long long>(length) - before - after;
  return static_cast<LONG>(std::clamp<long long>(extent, 0, std::numeric_limits<LONG>::max()));
}

std::string ImageableSize(const StandinPrinter& printer, const TicketMedia& media) {
  // The size comes from the ticket's MediaSizeWidth/Height; the media name
  // serves only when the ticket states no size, and the printer's first
  // media when the ticket names none.
  const bool sized = media.width && media.height && *media.width > 0 && *media.height > 0;
  const StandinMediaSize* known = FindMedia(printer, media);
  if (known == nullptr && !sized && !media.option && !printer.mediaSizes.empty()) known = &printer.mediaSizes.front();
  LONG width = kLetterWidth;
  LONG height = kLetterHeight;
  if (sized) {
    width = *media.width;
    height = *media.height;
  } else if (known != nullptr) {
    width = known->width;
    height = known->height;
  }
  LONG left = printer.defaultMarginLeft, top = printer.defaultMarginTop;
  LONG right = printer.defaultMarginRight, bottom = printer.defaultMarginBottom;
  if (known != nullptr) {
    left = known->marginLeft, top = known->marginTop, right = known->marginRight, bottom = known->marginBottom;
  }
  if (media.landscape) {
    // A quarter turn counter-clockwise: right edge to the top, top to the
    // left, left to the bottom, bottom to the right.
    std::swap(width, height);
    const LONG oldLeft = left;
    left = top;
    top = right;
    right = bottom;
    bottom = oldLeft;
  }
  const LONG extentWidth = Extent(width, left, right);
  const LONG extentHeight = Extent(height, top, bottom);
  return "  <psf:Property name=\"psk:PageImageableSize\">\n" + IntegerProperty("ImageableSizeWidth", width, "    ") +
         IntegerProperty("ImageableSizeHeight", height, "    ") +
         "    <psf:Property name=\"psk:ImageableArea\">\n" + IntegerProperty("OriginWidth", left, "      ") +
         IntegerProperty("OriginHeight", top, "      ") + IntegerProperty("ExtentWidth", extentWidth, "      ") +
         IntegerProperty("ExtentHeight", extentHeight, "      ") + "    </psf:Property>\n  </psf:Property>\n";
}

std::string Capabilities(const StandinPrinter& printer, const TicketMedia& media) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text += kRootOpen;
  text += "  <psf:Feature name=\"psk:PageMediaSize\">\n" + PickOne();
  for (const StandinMediaSize& size : printer.mediaSizes) {
    text += "    <psf:Option name=\"psk:" + Escape(kernel::Utf16ToUtf8(size.name)) + "\" constrained=\"psk:None\">\n";
    text += "      <psf:ScoredProperty name=\"psk:MediaSizeWidth\">" + IntegerValue(size.width) +
            "</psf:ScoredProperty>\n";
    text += "      <psf:ScoredProperty name=\"psk:MediaSizeHeight\">" + IntegerValue(size.height) +
            "</psf:ScoredProperty>\n    </psf:Option>\n";
  }
  text += "  </psf:Feature>\n  <psf:Feature name=\"psk:PageOrientation\">\n" + PickOne();
  for (const char* option : {"Portrait", "Landscape", "ReversePortrait", "ReverseLandscape"}) {
    text += std::string("    <psf:Option name=\"psk:") + option + "\" constrained=\"psk:None\"/>\n";
  }
  text += "  </psf:Feature>\n";
  if (printer.hasPageImageableSize) text += ImageableSize(printer, media);
  text += printer.extraCapabilities;
  if (!printer.extraCapabilities.empty() && printer.extraCapabilities.back() != '\n') text += '\n';
  text += kRootClose;
  return text;
}

}  // namespace

bool ExtraCapabilitiesWellFormed(const std::string& extra) {
  DocPtr doc = ParseXml(std::string(kRootOpen) + extra + kRootClose);
  return doc != nullptr;
}

}  // namespace prntvpt

using namespace prntvpt;

HRESULT PTGetPrintCapabilities(HPTPROVIDER hProvider, IStream* pPrintTicket, IStream* pCapabilities,
                               BSTR* pbstrErrorMessage) {
  ClearMessage(pbstrErrorMessage);
  if (HRESULT hr = InjectedFailure(StandinPtCall::Capabilities); FAILED(hr)) return hr;
  try {
    StandinPrinter printer;
    if (!ProviderPrinter(hProvider, &printer)) return E_HANDLE;
    if (pCapabilities == nullptr) return E_POINTER;
    // Without a ticket the capabilities are those of the printer's first media in portrait.
    TicketMedia media;
    if (pPrintTicket != nullptr) {
      DocPtr ticket;
      xmlNode* root = nullptr;
      if (HRESULT hr = ReadPrintTicket(pPrintTicket, &ticket, &root, pbstrErrorMessage); FAILED(hr)) return hr;
      media = ReadTicketMedia(root);
    }
    return WriteWholeStream(pCapabilities, Capabilities(printer, media));
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
