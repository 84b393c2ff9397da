// PTConvertPrintTicketToDevMode: a device mode filled from the ticket's
// media, orientation, copies, duplex and resolution, followed by the
// driver-private bytes of the printer description. The base device mode kind
// and the scope are accepted but change nothing: every device mode starts
// from the same defaults.
#include <algorithm>
#include <cstdlib>

#include "prntvpt/prntvpt_internal.h"

namespace prntvpt {
namespace {

struct PaperCode {
  const char* name;
  SHORT code;
};
constexpr PaperCode kPaperCodes[] = {
    {"NorthAmericaLetter", DMPAPER_LETTER},  {"NorthAmericaLegal", DMPAPER_LEGAL},
    {"NorthAmericaTabloid", DMPAPER_TABLOID}, {"NorthAmericaExecutive", DMPAPER_EXECUTIVE},
    {"ISOA3", DMPAPER_A3},                   {"ISOA4", DMPAPER_A4},
    {"ISOA5", DMPAPER_A5},                   {"JISB4", DMPAPER_B4},
    {"JISB5", DMPAPER_B5},
};

SHORT Clamp16(LONG value) { return static_cast<SHORT>(std::max<LONG>(-32768, std::min<LONG>(32767, value))); }

void Fill(xmlNode* root, DEVMODEW* dm) {
  TicketMedia media = ReadTicketMedia(root);
  if (media.option && media.option->uri == kKeywordsUri) {
    for (const PaperCode& paper : kPaperCodes) {
      if (media.option->local == paper.name) {
        dm->dmPaperSize = paper.code;
        dm->dmFields |= DM_PAPERSIZE;
      }
    }
  }
  if (media.width && media.height) {
    if ((dm->dmFields & DM_PAPERSIZE) == 0) {
      dm->dmPaperSize = DMPAPER_USER;
      dm->dmFields |= DM_PAPERSIZE;
    }
    dm->dmPaperWidth = Clamp16(*media.width / 100);  // tenths of a millimetre
    dm->dmPaperLength = Clamp16(*media.height / 100);
    dm->dmFields |= DM_PAPERWIDTH | DM_PAPERLENGTH;
  }
  if (SelectedOption(root, "PageOrientation")) {
    dm->dmOrientation = media.landscape ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
    dm->dmFields |= DM_ORIENTATION;
  }
  if (xmlNode* copies = FindChild(root, "ParameterInit", kKeywordsUri, "JobCopiesAllDocuments")) {
    if (xmlNode* value = FirstChildOfKind(copies, "Value")) {
      if (std::optional<LONG> count = ParseInteger(NodeText(value)); count && *count > 0) {
        dm->dmCopies = Clamp16(*count);
        dm->dmFields |= DM_COPIES;
      }
    }
  }
  std::optional<ExpandedName> duplex = SelectedOption(root, "JobDuplexAllDocumentsContiguously");
  if (!duplex) duplex = SelectedOption(root, "DocumentDuplex");
  if (duplex && duplex->uri == kKeywordsUri) {
    if (duplex->local == "OneSided") dm->dmDuplex = DMDUP_SIMPLEX;
    if (duplex->local == "TwoSidedLongEdge") dm->dmDuplex = DMDUP_VERTICAL;
    if (duplex->local == "TwoSidedShortEdge") dm->dmDuplex = DMDUP_HORIZONTAL;
    if (dm->dmDuplex != 0) dm->dmFields |= DM_DUPLEX;
  }
  xmlNode* resolution = nullptr;
  SelectedOption(root, "PageResolution", &resolution);
  if (resolution != nullptr) {
    auto axis = [&](const char* name) -> std::optional<LONG> {
      xmlNode* property = FindDescendant(resolution, "ScoredProperty", kKeywordsUri, name);
      std::optional<std::string> text = property != nullptr ? PropertyValue(root, property) : std::nullopt;
      return text ? ParseInteger(*text) : std::nullopt;
    };
    if (std::optional<LONG> x = axis("ResolutionX"); x && *x > 0) {
      dm->dmPrintQuality = Clamp16(*x);
      dm->dmFields |= DM_PRINTQUALITY;
    }
    if (std::optional<LONG> y = axis("ResolutionY"); y && *y > 0) {
      dm->dmYResolution = Clamp16(*y);
      dm->dmFields |= DM_YRESOLUTION;
    }
  }
}

}  // namespace
}  // namespace prntvpt

using namespace prntvpt;

HRESULT PTConvertPrintTicketToDevMode(HPTPROVIDER hProvider, IStream* pPrintTicket, EDefaultDevmodeType baseDevmodeType,
                                      EPrintTicketScope scope, ULONG* pcbDevmode, PDEVMODE* ppDevmode,
                                      BSTR* pbstrErrorMessage) {
  ClearMessage(pbstrErrorMessage);
  if (pcbDevmode != nullptr) *pcbDevmode = 0;
  if (ppDevmode != nullptr) *ppDevmode = nullptr;
  if (HRESULT hr = InjectedFailure(StandinPtCall::DevMode); FAILED(hr)) return hr;
  try {
    StandinPrinter printer;
    if (!ProviderPrinter(hProvider, &printer)) return E_HANDLE;
    if (pPrintTicket == nullptr || pcbDevmode == nullptr || ppDevmode == nullptr) return E_POINTER;
    DocPtr ticket;
    xmlNode* root = nullptr;
    if (HRESULT hr = ReadPrintTicket(pPrintTicket, &ticket, &root, pbstrErrorMessage); FAILED(hr)) return hr;
    const size_t extra = printer.devModePrivate.size();
    const size_t total = sizeof(DEVMODEW) + extra;
    std::unique_ptr<DEVMODEW, decltype(&std::free)> owned(static_cast<DEVMODEW*>(std::calloc(1, total)), &std::free);
    DEVMODEW* dm = owned.get();
    if (dm == nullptr) return E_OUTOFMEMORY;
    for (size_t i = 0; i + 1 < CCHDEVICENAME && i < printer.name.size(); ++i) dm->dmDeviceName[i] = printer.name[i];
    dm->dmSpecVersion = DM_SPECVERSION;
    dm->dmDriverVersion = printer.driverVersion;
    dm->dmSize = sizeof(DEVMODEW);
    dm->dmDriverExtra = static_cast<WORD>(extra);
    dm->dmScale = 100;
    dm->dmCopies = 1;
    dm->dmFields = DM_SCALE | DM_COPIES;
    if (extra != 0) std::memcpy(reinterpret_cast<BYTE*>(dm) + sizeof(DEVMODEW), printer.devModePrivate.data(), extra);
    Fill(root, dm);
    *pcbDevmode = static_cast<ULONG>(total);
    *ppDevmode = owned.release();
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
