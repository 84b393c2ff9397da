// The converter's resource callbacks, handed to it with XpsSetConvResAPI at
// the start of every page and exported by pagerip as GetXPSFontData,
// GetXPSICCData and GetXPSImageData. Each returns 1 with the resource in a
// buffer from the converter's own allocate function, or 0 with the out
// pointers cleared and a warning that says why; no exception leaves them.
//
// The URI is UTF-8, as the page feeder hands every value to the converter.
// A part that is still being written is waited for; a whole one is read (or
// decoded) once, and a whole one that is empty or cannot be decoded fails at
// once. Fonts and colour profiles are kept for the job (CResourceCache) while
// a job's page is being fed.
#pragma once

#include "driver_api.h"

int XpsFontDataCallback(ConverterAllocFn allocate, ConverterFreeFn release, IFixedPage* page, const char* uri,
                        void* unused1, void* unused2, void** data, LONG* size);
int XpsIccDataCallback(ConverterAllocFn allocate, ConverterFreeFn release, IFixedPage* page, const char* uri,
                       void* unused1, void* unused2, void** data, LONG* size);
int XpsImageDataCallback(ConverterAllocFn allocate, ConverterFreeFn release, IFixedPage* page, const char* uri,
                         void* unused1, void* unused2, void** record);

// How often and how long a callback waits for a resource part that is still
// being written.
inline constexpr int kResourceRetries = 1000;
inline constexpr DWORD kResourceRetryMilliseconds = 10;
