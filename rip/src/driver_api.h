// What crosses the boundary between pagerip and the printer maker's two
// libraries, which live in the printer-driver directory's subdirectory "3":
// the printer-control library (jobctl64) and the page converter (xpsconv64).
// Both are looked up by name at run time; the types below are the shapes of
// their entry points and of the callbacks pagerip hands them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <windows.h>

#include <filterpipeline.h>
#include <standin/job_folders.h>
#include <wingdi.h>

// The job record handed to PrnCtrlOpen: 1548 bytes, little-endian, zero
// before its fields are set.
#pragma pack(push, 2)
struct CPrinterControlJobInfo {
  DWORD size;                 // 1548
  WCHAR printerName[256];     // NUL-terminated, at most 255 characters
  WCHAR documentName[256];    // the spooler's document name of the job
  DWORD jobId;
  DWORD one;                  // always 1
  WORD zero;                  // always 0
  BYTE reserved[510];
};
#pragma pack(pop)
static_assert(sizeof(CPrinterControlJobInfo) == 1548, "job record size");
static_assert(offsetof(CPrinterControlJobInfo, printerName) == 0x004 &&
                  offsetof(CPrinterControlJobInfo, documentName) == 0x204 &&
                  offsetof(CPrinterControlJobInfo, jobId) == 0x404 && offsetof(CPrinterControlJobInfo, one) == 0x408 &&
                  offsetof(CPrinterControlJobInfo, zero) == 0x40C &&
                  offsetof(CPrinterControlJobInfo, reserved) == 0x40E,
              "job record layout");

// Callbacks pagerip hands to the printer-control library.
using PrinterDataSinkFn = int (*)(const void* data, int length, void* context);
using ClearFlagFn = int (*)(BYTE* flag);

// jobctl64's entry points.
using PrnCtrlOpenFn = void* (*)(const WCHAR* name, int zero, const WCHAR* encoderPath, PrinterDataSinkFn sink,
                                void* context, CPrinterControlJobInfo* jobInfo, ClearFlagFn clearFlag);
using DevModeSetFn = int (*)(DEVMODEW* devMode, DWORD size, void* job);
using PrnCtrlCloseFn = int (*)(void* job);
using PrnCtrlXPS2SPDLOpenFn = void* (*)(ClearFlagFn clearFlag, void* job);
using PrnCtrlXPS2SPDLCloseFn = int (*)(void* conversion);
using GetConvCntFromSPDLCntFn = void* (*)(void* conversion);

// The converter's allocation functions, and the resource callbacks pagerip
// exports for the converter to call back (fonts and colour profiles:
// ResourceDataFn; images: ImageDataFn).
using ConverterAllocFn = void* (*)(std::uint32_t size);
using ConverterFreeFn = void (*)(void* buffer);
using ResourceDataFn = int (*)(ConverterAllocFn allocate, ConverterFreeFn release, IFixedPage* page, const char* uri,
                               void* unused1, void* unused2, void** data, LONG* size);
using ImageDataFn = int (*)(ConverterAllocFn allocate, ConverterFreeFn release, IFixedPage* page, const char* uri,
                            void* unused1, void* unused2, void** record);

// xpsconv64's entry points. Names and values are NUL-terminated UTF-8, except
// the value of "UnicodeString", which is NUL-terminated UTF-16.
using XpsSetConvResAPIFn = int (*)(void* context, IFixedPage* page, ResourceDataFn font, ResourceDataFn icc,
                                   ImageDataFn image, void* zero1, void* zero2);
using XpsSetPageDeviceFn = int (*)(void* context, BYTE one, int one2, int width, int height, int zero1, int zero2,
                                   int width2, int height2, int resolutionX, int resolutionY, int rotation, int zero3,
                                   int four, int hundred, int height3, int height4, int planesCode, int outputPlanes,
                                   int outputBitsPixel);
using XPSStartElemFn = int (*)(const char* name, void* context);
using XPSReadAttFn = int (*)(const char* name, const void* value, void* context);
using XPSEndElemFn = int (*)(const char* name, void* context);
using XPSEndCurElemFn = int (*)(void* context);

// File names as the libraries are asked for (the loader maps them to the
// shared objects of the same stem).
inline constexpr WCHAR kPrinterControlLibrary[] = u"jobctl64.DLL";
inline constexpr WCHAR kConverterLibrary[] = u"xpsconv64.DLL";

// The folders of a manual-duplex job's page files and list in the temporary
// folder, the printer-control library's and the filter's own: their names
// begin with this. Each is locked while its job runs; a later job removes
// those a killed job left (PlatformRemoveStaleJobFolders).
inline constexpr char kDuplexFolderPrefix[] = "xpsduplex-";
inline bool IsDuplexFolderName(std::string_view name) {
  return name.substr(0, sizeof(kDuplexFolderPrefix) - 1) == kDuplexFolderPrefix;
}
inline bool IsDuplexFolderName(std::u16string_view name) {
  constexpr size_t length = sizeof(kDuplexFolderPrefix) - 1;
  if (name.size() < length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (name[i] != static_cast<char16_t>(kDuplexFolderPrefix[i])) return false;
  }
  return true;
}
// Whether a folder's path (without a final separator) names a job's own
// folder of page files.
inline bool IsDuplexFolder(std::u16string_view folder) {
  const size_t separator = folder.find_last_of(u"\\/");
  return IsDuplexFolderName(separator == std::u16string_view::npos ? folder : folder.substr(separator + 1));
}
