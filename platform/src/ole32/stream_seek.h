// The position arithmetic of IStream::Seek, shared by the platform's memory
// streams.
#pragma once

#include "objidl.h"

// The position a Seek asks for: `move` from the start, the current position
// or the end, as `origin` says. False (STG_E_INVALIDFUNCTION for the caller)
// for another origin, a position before the start or beyond `limit`, or a sum
// that overflows; positions past the end are allowed.
inline bool SeekTarget(ULONGLONG position, ULONGLONG size, LARGE_INTEGER move, DWORD origin, ULONGLONG limit,
                       ULONGLONG* target) {
  LONGLONG base = 0;
  switch (origin) {
    case STREAM_SEEK_SET: break;
    case STREAM_SEEK_CUR: base = static_cast<LONGLONG>(position); break;
    case STREAM_SEEK_END: base = static_cast<LONGLONG>(size); break;
    default: return false;
  }
  LONGLONG sum = 0;
  if (__builtin_add_overflow(base, move.QuadPart, &sum) || sum < 0 || static_cast<ULONGLONG>(sum) > limit) {
    return false;
  }
  *target = static_cast<ULONGLONG>(sum);
  return true;
}
