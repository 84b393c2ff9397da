// The PrintTicket API: merging and validating print tickets, print
// capabilities of a ticket, and the conversion of a ticket into a device mode,
// over the printers of the stand-in's registry (standin/printers.h).
#pragma once

#include "objidl.h"
#include "oleauto.h"
#include "wingdi.h"

struct HPTPROVIDER__;
using HPTPROVIDER = HPTPROVIDER__*;

enum EPrintTicketScope { kPTPageScope = 0, kPTDocumentScope = 1, kPTJobScope = 2 };
enum EDefaultDevmodeType { kUserDefaultDevmode = 0, kPrinterDefaultDevmode = 1 };

// Success of a merge: nothing had to be changed to make the ticket valid.
constexpr HRESULT S_PT_NO_CONFLICT = static_cast<HRESULT>(0x00040001u);
constexpr HRESULT S_PT_CONFLICT_RESOLVED = static_cast<HRESULT>(0x00040002u);
constexpr HRESULT E_PRINTTICKET_FORMAT = static_cast<HRESULT>(0x80040003u);
constexpr HRESULT E_PRINTCAPABILITIES_FORMAT = static_cast<HRESULT>(0x80040004u);
constexpr HRESULT E_DELTA_PRINTTICKET_FORMAT = static_cast<HRESULT>(0x80040005u);

// An unknown printer name, as the spooler reports it.
constexpr HRESULT HRESULT_ERROR_INVALID_PRINTER_NAME = static_cast<HRESULT>(0x80070709u);

// Opens a provider for a registered printer. maxVersion is the highest
// schema version the caller understands; 1 is the only one there is.
PLATFORM_API HRESULT PTOpenProvider(PCWSTR pszPrinterName, DWORD dwVersion, HPTPROVIDER* phProvider);
PLATFORM_API HRESULT PTCloseProvider(HPTPROVIDER hProvider);

// Merges the delta ticket onto the base ticket for the given scope and writes
// the result from the start of pResultTicket. Input streams are read from
// their start. Succeeds with S_PT_NO_CONFLICT; the stand-in does not validate
// the result against the printer's capabilities.
PLATFORM_API HRESULT PTMergeAndValidatePrintTicket(HPTPROVIDER hProvider, IStream* pBaseTicket, IStream* pDeltaTicket,
                                                   EPrintTicketScope scope, IStream* pResultTicket,
                                                   BSTR* pbstrErrorMessage);

// Writes the printer's print capabilities for the ticket from the start of
// pCapabilities; the stream is left positioned after the document.
PLATFORM_API HRESULT PTGetPrintCapabilities(HPTPROVIDER hProvider, IStream* pPrintTicket, IStream* pCapabilities,
                                            BSTR* pbstrErrorMessage);

// Makes a device mode from the ticket; the caller frees it with PTReleaseMemory.
PLATFORM_API HRESULT PTConvertPrintTicketToDevMode(HPTPROVIDER hProvider, IStream* pPrintTicket,
                                                   EDefaultDevmodeType baseDevmodeType, EPrintTicketScope scope,
                                                   ULONG* pcbDevmode, PDEVMODE* ppDevmode, BSTR* pbstrErrorMessage);

PLATFORM_API HRESULT PTReleaseMemory(PVOID pBuffer);
