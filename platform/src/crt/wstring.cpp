// Wide-string functions on char16_t. Comparisons are by UTF-16 code unit;
// the case-insensitive ones fold ASCII letters only, as the C locale does.
//
// NULL arguments fail cleanly instead of faulting: lengths of NULL are 0,
// NULL orders before every string in wcscmp/wcsncmp, the searches return
// NULL, and _wcsicmp/_wcsnicmp return _NLSCMPERROR as the MSVC runtime does.
// The _s functions return EINVAL/ERANGE and empty the destination where the
// MSVC runtime would also call its invalid-parameter handler.
#include <msvcrt.h>

#include <cerrno>
#include <climits>

namespace {

constexpr int kNlsCmpError = INT_MAX;  // _NLSCMPERROR

WCHAR FoldAscii(WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c - u'A' + u'a') : c; }

int Sign(int a, int b) { return a < b ? -1 : (a > b ? 1 : 0); }

template <bool kFold>
int Compare(const WCHAR* a, const WCHAR* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const WCHAR x = kFold ? FoldAscii(a[i]) : a[i];
    const WCHAR y = kFold ? FoldAscii(b[i]) : b[i];
    if (x != y) return Sign(x, y);
    if (x == 0) return 0;
  }
  return 0;
}

int CompareNullable(const WCHAR* a, const WCHAR* b, size_t count) {
  if (a == nullptr || b == nullptr) return Sign(a != nullptr, b != nullptr);
  return Compare<false>(a, b, count);
}

}  // namespace

size_t wcslen(const WCHAR* s) { return wcsnlen(s, static_cast<size_t>(-1)); }

size_t wcsnlen(const WCHAR* s, size_t maxCount) {
  if (s == nullptr) return 0;
  size_t n = 0;
  while (n < maxCount && s[n] != 0) ++n;
  return n;
}

int wcscmp(const WCHAR* a, const WCHAR* b) { return CompareNullable(a, b, static_cast<size_t>(-1)); }

int wcsncmp(const WCHAR* a, const WCHAR* b, size_t count) { return CompareNullable(a, b, count); }

int _wcsicmp(const WCHAR* a, const WCHAR* b) { return _wcsnicmp(a, b, static_cast<size_t>(-1)); }

int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t count) {
  if (count == 0) return 0;
  if (a == nullptr || b == nullptr) {
    errno = EINVAL;
    return kNlsCmpError;
  }
  return Compare<true>(a, b, count);
}

// Finding the terminator returns a pointer to it, as in C.
const WCHAR* wcschr(const WCHAR* s, WCHAR c) {
  if (s == nullptr) return nullptr;
  for (;; ++s) {
    if (*s == c) return s;
    if (*s == 0) return nullptr;
  }
}

const WCHAR* wcsrchr(const WCHAR* s, WCHAR c) {
  if (s == nullptr) return nullptr;
  const WCHAR* found = nullptr;
  for (;; ++s) {
    if (*s == c) found = s;
    if (*s == 0) return found;
  }
}

// An empty `find` matches at the start of s.
const WCHAR* wcsstr(const WCHAR* s, const WCHAR* find) {
  if (s == nullptr || find == nullptr) return nullptr;
  const size_t n = wcslen(find);
  for (; *s != 0 || n == 0; ++s) {
    if (Compare<false>(s, find, n) == 0) return s;
    if (*s == 0) break;
  }
  return nullptr;
}

errno_t wcsncpy_s(WCHAR* dest, size_t destCount, const WCHAR* src, size_t count) {
  if (dest == nullptr || destCount == 0) return count == 0 && dest == nullptr && destCount == 0 ? 0 : EINVAL;
  if (src == nullptr) {
    dest[0] = 0;
    return count == 0 ? 0 : EINVAL;
  }
  const size_t length = wcsnlen(src, count);
  if (length >= destCount) {
    if (count == _TRUNCATE) {
      for (size_t i = 0; i + 1 < destCount; ++i) dest[i] = src[i];
      dest[destCount - 1] = 0;
      return STRUNCATE;
    }
    dest[0] = 0;
    return ERANGE;
  }
  for (size_t i = 0; i < length; ++i) dest[i] = src[i];
  dest[length] = 0;
  return 0;
}

errno_t wcscpy_s(WCHAR* dest, size_t destCount, const WCHAR* src) {
  if (dest == nullptr || destCount == 0) return EINVAL;
  if (src == nullptr) {
    dest[0] = 0;
    return EINVAL;
  }
  const size_t length = wcslen(src);
  if (length >= destCount) {
    dest[0] = 0;
    return ERANGE;
  }
  for (size_t i = 0; i <= length; ++i) dest[i] = src[i];
  return 0;
}

errno_t wcsncat_s(WCHAR* dest, size_t destCount, const WCHAR* src, size_t count) {
  if (dest == nullptr || destCount == 0) return EINVAL;
  const size_t start = wcsnlen(dest, destCount);
  if (start == destCount) {  // no terminator within the buffer
    dest[0] = 0;
    return EINVAL;
  }
  if (src == nullptr) {
    if (count == 0) return 0;
    dest[0] = 0;
    return EINVAL;
  }
  const size_t length = wcsnlen(src, count);
  if (start + length >= destCount) {
    if (count == _TRUNCATE) {
      size_t i = start;
      for (; i + 1 < destCount; ++i) dest[i] = src[i - start];
      dest[i] = 0;
      return STRUNCATE;
    }
    dest[0] = 0;
    return ERANGE;
  }
  for (size_t i = 0; i < length; ++i) dest[start + i] = src[i];
  dest[start + length] = 0;
  return 0;
}

errno_t wcscat_s(WCHAR* dest, size_t destCount, const WCHAR* src) {
  if (src == nullptr) {
    if (dest != nullptr && destCount != 0) dest[0] = 0;
    return EINVAL;
  }
  // Without _TRUNCATE, a whole src that does not fit gives ERANGE.
  const errno_t result = wcsncat_s(dest, destCount, src, wcslen(src));
  return result;
}
