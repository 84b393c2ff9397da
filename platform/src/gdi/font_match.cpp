// The font mapper over fontconfig: a LOGFONTW becomes a pattern (family,
// weight, slant, the character set as a language), fontconfig orders the
// installed faces, and the first acceptable one is read and opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <list>
#include <string_view>

#include <fontconfig/fontconfig.h>

#include "gdi/gdi_internal.h"
#include "kernel/utf.h"

namespace gdi {
namespace {

// Font files larger than this are refused rather than read into memory; the
// largest pan-Unicode and CJK collections are well below it.
constexpr off_t kMaxFontFileBytes = off_t{128} << 20;

std::mutex g_fontconfigMutex;

// The installed fonts' configuration, loaded on first use, and a test's own
// font set. Both are ours and destroyed at exit: fontconfig keeps its data
// with offsets rather than pointers, so a configuration left alive reads as a
// leak to the leak checker.
struct Configs {
  FcConfig* installed = nullptr;
  FcConfig* test = nullptr;
  ~Configs() {
    std::lock_guard<std::mutex> lock(g_fontconfigMutex);
    if (installed != nullptr) FcConfigDestroy(installed);
    if (test != nullptr) FcConfigDestroy(test);
    installed = test = nullptr;
  }
} g_configs;

// Called with g_fontconfigMutex held.
FcConfig* CurrentConfig() {
  if (g_configs.test != nullptr) return g_configs.test;
  if (g_configs.installed == nullptr) g_configs.installed = FcInitLoadConfigAndFonts();
  return g_configs.installed;
}

// The language fontconfig should prefer for a GDI character set; none for the
// Western, default, symbol and OEM sets.
const char* LanguageOf(BYTE charset) {
  switch (charset) {
    case SHIFTJIS_CHARSET: return "ja";
    case HANGUL_CHARSET:
    case JOHAB_CHARSET: return "ko";
    case GB2312_CHARSET: return "zh-cn";
    case CHINESEBIG5_CHARSET: return "zh-tw";
    case GREEK_CHARSET: return "el";
    case TURKISH_CHARSET: return "tr";
    case VIETNAMESE_CHARSET: return "vi";
    case HEBREW_CHARSET: return "he";
    case ARABIC_CHARSET: return "ar";
    case BALTIC_CHARSET: return "lt";
    case RUSSIAN_CHARSET: return "ru";
    case THAI_CHARSET: return "th";
    case EASTEUROPE_CHARSET: return "cs";
    default: return nullptr;
  }
}

// The face name up to its terminator (at most LF_FACESIZE units), without the
// "@" that asks for the vertical variant of a face.
std::string FamilyOf(const LOGFONTW& logfont) {
  std::size_t length = 0;
  while (length < LF_FACESIZE && logfont.lfFaceName[length] != 0) ++length;
  std::u16string_view name(logfont.lfFaceName, length);
  if (!name.empty() && name.front() == u'@') name.remove_prefix(1);
  return kernel::Utf16ToUtf8(name);
}

FcPattern* PatternOf(const LOGFONTW& logfont) {
  FcPattern* pattern = FcPatternCreate();
  if (pattern == nullptr) return nullptr;
  const std::string family = FamilyOf(logfont);
  // An empty face name asks for the default face.
  FcPatternAddString(pattern, FC_FAMILY,
                     reinterpret_cast<const FcChar8*>(family.empty() ? "sans-serif" : family.c_str()));
  if (logfont.lfWeight > 0) {
    const double weight = logfont.lfWeight > 1000 ? 1000.0 : static_cast<double>(logfont.lfWeight);
    FcPatternAddDouble(pattern, FC_WEIGHT, FcWeightFromOpenTypeDouble(weight));
  }
  FcPatternAddInteger(pattern, FC_SLANT, logfont.lfItalic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  if (const char* language = LanguageOf(logfont.lfCharSet)) {
    FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(language));
  }
  return pattern;
}

// Reads a whole font file, refusing anything but a regular file (a FIFO or a
// device would block or never end) and files over the size limit.
bool ReadFontFile(const char* path, std::vector<std::uint8_t>& bytes, DWORD& error) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND
            : errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED
                                                : ERROR_READ_FAULT;
    return false;
  }
  struct stat info {};
  bool ok = false;
  if (fstat(fd, &info) != 0) {
    error = ERROR_READ_FAULT;
  } else if (!S_ISREG(info.st_mode)) {
    error = ERROR_ACCESS_DENIED;
  } else if (info.st_size > kMaxFontFileBytes) {
    error = ERROR_FILE_TOO_LARGE;
  } else {
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // an error, or the file shrank under us
      done += static_cast<std::size_t>(got);
    }
    ok = done == bytes.size();
    if (!ok) error = ERROR_READ_FAULT;
  }
  close(fd);
  return ok;
}

// Realized fonts, as GDI keeps them: a LOGFONTW realized before is served
// again without asking the font mapper or reading the file. The most recently
// used few are kept (each holds its whole file); a change of the font set
// empties the cache.
class RealizedFonts {
 public:
  static constexpr std::size_t kCapacity = 16;

  std::shared_ptr<Font> Find(const LOGFONTW& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (std::memcmp(&it->first, &key, sizeof key) != 0) continue;
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().second;
    }
    return nullptr;
  }
  void Add(const LOGFONTW& key, std::shared_ptr<Font> font) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.emplace_front(key, std::move(font));
    if (entries_.size() > kCapacity) entries_.pop_back();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<LOGFONTW, std::shared_ptr<Font>>> entries_;
};

RealizedFonts& Realized() {
  static RealizedFonts* const realized = new RealizedFonts;  // outlives callers' static destructors
  return *realized;
}

// The request as a cache key: every field, and the face name up to its
// terminator (what follows it does not count).
LOGFONTW KeyOf(const LOGFONTW& logfont) {
  LOGFONTW key;
  std::memset(&key, 0, sizeof key);
  key.lfHeight = logfont.lfHeight;
  key.lfWidth = logfont.lfWidth;
  key.lfEscapement = logfont.lfEscapement;
  key.lfOrientation = logfont.lfOrientation;
  key.lfWeight = logfont.lfWeight;
  key.lfItalic = logfont.lfItalic;
  key.lfUnderline = logfont.lfUnderline;
  key.lfStrikeOut = logfont.lfStrikeOut;
  key.lfCharSet = logfont.lfCharSet;
  key.lfOutPrecision = logfont.lfOutPrecision;
  key.lfClipPrecision = logfont.lfClipPrecision;
  key.lfQuality = logfont.lfQuality;
  key.lfPitchAndFamily = logfont.lfPitchAndFamily;
  for (std::size_t i = 0; i < LF_FACESIZE && logfont.lfFaceName[i] != 0; ++i) key.lfFaceName[i] = logfont.lfFaceName[i];
  return key;
}

struct FontSetDeleter {
  void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};
struct PatternDeleter {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};

}  // namespace

// Takes the faces in fontconfig's order of preference, so a family that is not
// installed gets the best substitute as GDI's font mapper gives one. Under
// OUT_TT_ONLY_PRECIS only sfnt faces with TrueType outlines are acceptable and
// none gives ERROR_NOT_FOUND (Windows would fall back to other fonts; their
// data could not be served by GetFontData). A chosen face whose file cannot be
// read fails the call with the reason, ERROR_ACCESS_DENIED for a file that is
// not a regular file.
std::shared_ptr<Font> RealizeFont(const LOGFONTW& logfont) {
  const LOGFONTW key = KeyOf(logfont);
  if (std::shared_ptr<Font> known = Realized().Find(key)) return known;
  const bool trueTypeOnly = logfont.lfOutPrecision == OUT_TT_ONLY_PRECIS;
  struct Candidate {
    std::string path;
    int index;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard<std::mutex> lock(g_fontconfigMutex);
    FcConfig* config = CurrentConfig();
    std::unique_ptr<FcPattern, PatternDeleter> pattern(PatternOf(logfont));
    if (config == nullptr || !pattern) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    std::unique_ptr<FcFontSet, FontSetDeleter> sorted(FcFontSort(config, pattern.get(), FcFalse, nullptr, &result));
    for (int i = 0; sorted && i < sorted->nfont; ++i) {
      FcPattern* font = sorted->fonts[i];
      FcChar8* file = nullptr;
      int index = 0;
      if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) continue;
      if (FcPatternGetInteger(font, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
      FcChar8* format = nullptr;
      if (trueTypeOnly && (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) != FcResultMatch ||
                           std::string_view(reinterpret_cast<const char*>(format)) != "TrueType")) {
        continue;
      }
      candidates.push_back({reinterpret_cast<const char*>(file), index});
    }
  }
  for (const Candidate& candidate : candidates) {
    std::vector<std::uint8_t> bytes;
    DWORD error = ERROR_SUCCESS;
    if (!ReadFontFile(candidate.path.c_str(), bytes, error)) {
      SetLastError(error);
      return nullptr;
    }
    std::shared_ptr<Font> font = OpenFace(std::move(bytes), candidate.index, logfont, trueTypeOnly, error);
    if (font) {
      Realized().Add(key, font);
      return font;
    }
    if (error != ERROR_SUCCESS) {
      SetLastError(error);
      return nullptr;
    }
  }
  SetLastError(ERROR_NOT_FOUND);
  return nullptr;
}

}  // namespace gdi

BOOL StandinGdiUseFontFiles(const char* const* paths, size_t count) {
  FcConfig* config = nullptr;
  if (count > 0) {
    if (paths == nullptr) return FALSE;
    config = FcConfigCreate();
    if (config == nullptr) return FALSE;
    for (size_t i = 0; i < count; ++i) {
      struct stat info {};
      // fontconfig would open a FIFO and block: only regular files are offered.
      if (paths[i] == nullptr || stat(paths[i], &info) != 0 || !S_ISREG(info.st_mode) ||
          !FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(paths[i]))) {
        FcConfigDestroy(config);
        return FALSE;
      }
    }
  }
  std::lock_guard<std::mutex> lock(gdi::g_fontconfigMutex);
  if (gdi::g_configs.test != nullptr) FcConfigDestroy(gdi::g_configs.test);
  gdi::g_configs.test = config;
  gdi::Realized().Clear();
  return TRUE;
}
