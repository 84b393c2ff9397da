#include "image_resource.h"

#include <atlcomcli.h>

#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include <fw/markup_writer.h>
#include <fw/resource_part_cache.h>

#include "page_scaler.h"
#include "text_walk.h"

namespace {

constexpr DWORD kErrorFileTooLarge = 223;
constexpr DWORD kReadBlock = 100000;

// The last system error as an HRESULT for a failure path; E_ACCESSDENIED
// when it names no failure.
HRESULT DeniedFromLastError() {
  const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
  return FAILED(hr) ? hr : E_ACCESSDENIED;
}

// PNG keeps a resolution in whole pixels a metre, so a whole number of dots
// an inch comes back slightly off (300 dpi as 299.9994, 96 as 96.012). A
// value within that rounding of a whole number is taken as that number, so
// the size is the one the image was made with.
Gdiplus::REAL WholeDpiWhenQuantized(Gdiplus::REAL dpi) {
  constexpr double kHalfStep = 0.5 * 0.0254;  // half a pixel a metre, in dots an inch
  const double whole = std::round(static_cast<double>(dpi));
  return std::fabs(dpi - whole) <= kHalfStep + 1e-6 ? static_cast<Gdiplus::REAL>(whole) : dpi;
}

bool IsHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f'); }
int HexValue(char16_t c) { return c <= u'9' ? c - u'0' : (c | 0x20) - u'a' + 10; }

// What a part-name segment holds as it stands: RFC 3986 unreserved
// characters, sub-delimiters, '@', and escapes of bytes that may be escaped.
bool IsPlain(char16_t c) {
  if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) return true;
  return std::u16string_view(u"-._~!$&'()*+,;=@").find(c) != std::u16string_view::npos;
}
bool IsValidEscape(std::u16string_view text, size_t at) {
  if (at + 2 >= text.size() || !IsHex(text[at + 1]) || !IsHex(text[at + 2])) return false;
  const int byte = HexValue(text[at + 1]) * 16 + HexValue(text[at + 2]);
  // An escape must not stand for a character that needs none, nor for a
  // separator or NUL.
  return byte != 0 && byte != '/' && byte != '\\' && !(byte < 0x80 && IsPlain(static_cast<char16_t>(byte)));
}

void AppendEscapedByte(std::u16string& out, unsigned byte) {
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  out.push_back(u'%');
  out.push_back(kDigits[byte >> 4]);
  out.push_back(kDigits[byte & 0xF]);
}

// The base name as a part-name segment: a name that is already valid stays
// as it is; everything else is percent-encoded as UTF-8.
std::u16string EscapeForPartName(std::u16string_view name) {
  std::u16string out;
  for (size_t i = 0; i < name.size();) {
    const char16_t c = name[i];
    if (IsPlain(c) || (c == u'%' && IsValidEscape(name, i))) {
      out.push_back(c);
      ++i;
      continue;
    }
    const prep::TextCharacter character = prep::CharacterAt(name, i);
    const char32_t cp = character.codePoint;
    if (cp < 0x80) {
      AppendEscapedByte(out, cp);
    } else if (cp < 0x800) {
      AppendEscapedByte(out, 0xC0 | (cp >> 6));
      AppendEscapedByte(out, 0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      AppendEscapedByte(out, 0xE0 | (cp >> 12));
      AppendEscapedByte(out, 0x80 | ((cp >> 6) & 0x3F));
      AppendEscapedByte(out, 0x80 | (cp & 0x3F));
    } else {
      AppendEscapedByte(out, 0xF0 | (cp >> 18));
      AppendEscapedByte(out, 0x80 | ((cp >> 12) & 0x3F));
      AppendEscapedByte(out, 0x80 | ((cp >> 6) & 0x3F));
      AppendEscapedByte(out, 0x80 | (cp & 0x3F));
    }
    i += character.units;
  }
  return out;
}

// A bitmap and an image disposed with their owner.
template <class Image>
class ImageHolder {
 public:
  ImageHolder() = default;
  ~ImageHolder() {
    if (image_ != nullptr) Gdiplus::DllExports::GdipDisposeImage(image_);
  }
  ImageHolder(const ImageHolder&) = delete;
  ImageHolder& operator=(const ImageHolder&) = delete;
  Image** Out() { return &image_; }
  Image* Get() const { return image_; }

 private:
  Image* image_ = nullptr;
};

}  // namespace

namespace prep {

namespace {

// Loads the image and saves it as PNG into a new temporary file, whose name
// is left in tempName (nameMade tells whether the file was made).
HRESULT EncodeToTemporaryFile(const std::u16string& path, WCHAR (&tempName)[MAX_PATH], bool* nameMade,
                              FileStamp* stamp, EncodedImage* encoded, ImageFailure* failure) {
  // Only a regular file of a bounded size is read: CreateFileW refuses
  // anything else, as GDI+ does.
  *failure = ImageFailure::kFile;
  HRESULT hr = ReadFileStamp(path, stamp);
  if (FAILED(hr)) return hr;
  if (stamp->size > kMaxImageFileBytes) return HRESULT_FROM_WIN32(kErrorFileTooLarge);

  ImageHolder<Gdiplus::GpImage> image;
  if (Gdiplus::DllExports::GdipLoadImageFromFile(path.c_str(), image.Out()) != Gdiplus::Ok || image.Get() == nullptr) {
    return DeniedFromLastError();
  }
  // Measured before its pixels are asked for, so that an image too large
  // is refused as such.
  UINT pixelsWide = 0, pixelsHigh = 0;
  if (Gdiplus::DllExports::GdipGetImageWidth(image.Get(), &pixelsWide) == Gdiplus::Ok &&
      Gdiplus::DllExports::GdipGetImageHeight(image.Get(), &pixelsHigh) == Gdiplus::Ok) {
    encoded->pixelWidth = pixelsWide;
    encoded->pixelHeight = pixelsHigh;
    if (static_cast<ULONGLONG>(pixelsWide) * pixelsHigh > kMaxImagePixels || pixelsWide > kMaxImageSidePixels ||
        pixelsHigh > kMaxImageSidePixels) {
      *failure = ImageFailure::kTooLarge;
      return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
    }
  }
  *failure = ImageFailure::kOther;
  CLSID encoder{};
  if (CImageResource::GetPngEncoderClsid(&encoder) < 0) return DeniedFromLastError();
  *failure = ImageFailure::kTemporaryFile;
  WCHAR directory[MAX_PATH] = {};
  const DWORD length = GetTempPathW(MAX_PATH, directory);
  if (length == 0 || length >= MAX_PATH) return DeniedFromLastError();
  if (GetTempFileNameW(directory, u"temp", 0, tempName) == 0) return DeniedFromLastError();
  *nameMade = true;
  if (Gdiplus::DllExports::GdipSaveImageToFile(image.Get(), tempName, &encoder, nullptr) != Gdiplus::Ok) {
    return DeniedFromLastError();
  }
  *failure = ImageFailure::kNone;
  return S_OK;
}

HRESULT ReadWholeFile(const WCHAR* path, std::vector<BYTE>* bytes) {
  const HANDLE file = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return E_FAIL;
  auto* buffer = static_cast<BYTE*>(GlobalAlloc(GPTR, kReadBlock));
  HRESULT hr = buffer == nullptr ? E_OUTOFMEMORY : S_OK;
  while (SUCCEEDED(hr)) {
    DWORD read = 0;
    if (!ReadFile(file, buffer, kReadBlock, &read, nullptr)) {
      hr = E_FAIL;
      break;
    }
    try {
      bytes->insert(bytes->end(), buffer, buffer + read);
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    }
    if (read < kReadBlock) break;
  }
  GlobalFree(buffer);
  CloseHandle(file);
  return hr;
}

// The PNG's size in 1/96 inch, as GDI+ reads it.
HRESULT MeasurePng(const std::vector<BYTE>& png, float* width, float* height) {
  if (png.size() > 0xFFFFFFFFu) return E_OUTOFMEMORY;
  CComPtr<IStream> stream;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  if (FAILED(hr) || stream == nullptr) return E_FAIL;
  ULONG written = 0;
  hr = stream->Write(png.data(), static_cast<ULONG>(png.size()), &written);
  if (FAILED(hr)) return hr;
  LARGE_INTEGER start;
  start.QuadPart = 0;
  hr = stream->Seek(start, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  ImageHolder<Gdiplus::GpBitmap> bitmap;
  hr = HResultFromGdiplusStatus(Gdiplus::DllExports::GdipCreateBitmapFromStream(stream, bitmap.Out()));
  if (FAILED(hr)) return hr;
  UINT pixelsWide = 0, pixelsHigh = 0;
  Gdiplus::REAL xResolution = 0, yResolution = 0;
  Gdiplus::GpImage* image = bitmap.Get();
  hr = HResultFromGdiplusStatus(Gdiplus::DllExports::GdipGetImageWidth(image, &pixelsWide));
  if (SUCCEEDED(hr)) hr = HResultFromGdiplusStatus(Gdiplus::DllExports::GdipGetImageHeight(image, &pixelsHigh));
  if (SUCCEEDED(hr)) hr = HResultFromGdiplusStatus(Gdiplus::DllExports::GdipGetImageHorizontalResolution(image, &xResolution));
  if (SUCCEEDED(hr)) hr = HResultFromGdiplusStatus(Gdiplus::DllExports::GdipGetImageVerticalResolution(image, &yResolution));
  if (FAILED(hr)) return hr;
  xResolution = WholeDpiWhenQuantized(xResolution);
  yResolution = WholeDpiWhenQuantized(yResolution);
  if (xResolution > 0 && yResolution > 0) {
    *width = 96.0f / xResolution * static_cast<float>(pixelsWide);
    *height = 96.0f / yResolution * static_cast<float>(pixelsHigh);
  } else {
    *width = static_cast<float>(pixelsWide);
    *height = static_cast<float>(pixelsHigh);
  }
  return S_OK;
}

}  // namespace

HRESULT ReadFileStamp(const std::u16string& path, FileStamp* stamp) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return DeniedFromLastError();
  LARGE_INTEGER size{};
  const BOOL read = GetFileSizeEx(file, &size) && GetFileTime(file, nullptr, nullptr, &stamp->written);
  const HRESULT hr = read ? S_OK : DeniedFromLastError();
  CloseHandle(file);
  stamp->size = size.QuadPart;
  return hr;
}

HRESULT EncodeImageFile(const std::u16string& path, EncodedImage* image, FileStamp* stamp, ImageFailure* failure) {
  WCHAR tempName[MAX_PATH] = {};
  bool nameMade = false;
  ImageFailure stage = ImageFailure::kNone;
  HRESULT hr = EncodeToTemporaryFile(path, tempName, &nameMade, stamp, image, &stage);
  if (SUCCEEDED(hr)) {
    hr = ReadWholeFile(tempName, &image->png);
    if (FAILED(hr)) stage = hr == E_OUTOFMEMORY ? ImageFailure::kOther : ImageFailure::kTemporaryFile;
  }
  if (failure != nullptr) *failure = FAILED(hr) ? stage : ImageFailure::kNone;
  if (nameMade) DeleteFileW(tempName);
  if (FAILED(hr)) {
    image->png.clear();
    return hr;
  }
  image->stamp = *stamp;
  image->sizeResult = MeasurePng(image->png, &image->width, &image->height);
  return S_OK;
}

}  // namespace prep

CImageResource::CImageResource(const WCHAR* fileName, prep::ImageLoader loader) : loader_(std::move(loader)) {
  if (fileName != nullptr) fileName_ = fileName;
}

HRESULT CImageResource::GetName(BSTR* name) {
  if (name == nullptr) return E_POINTER;
  *name = nullptr;
  const HRESULT hr = LoadAsPng();
  if (FAILED(hr)) return hr;
  try {
    const prep::FileStamp& stamp = encoded_->stamp;
    const ULONGLONG written =
        (static_cast<ULONGLONG>(stamp.written.dwHighDateTime) << 32) | stamp.written.dwLowDateTime;
    const std::string numbers = "\n" + std::to_string(stamp.size) + "\n" + std::to_string(written);
    const std::u16string key = fileName_ + std::u16string(numbers.begin(), numbers.end());
    *name = SysAllocStringLen(key.data(), static_cast<UINT>(key.size()));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return *name == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT CImageResource::GetPartName(const CResourcePartCache& cache, BSTR* name) {
  if (name == nullptr) return E_POINTER;
  *name = nullptr;
  try {
    const size_t separator = fileName_.find_last_of(u"/:\\");
    const std::u16string base =
        EscapeForPartName(separator == std::u16string::npos ? fileName_ : fileName_.substr(separator + 1));
    DWORD number = GetTickCount();
    for (;;) {
      std::u16string candidate = u"/WM_" + base + u"_";
      char digits[16];
      const int length = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(number));
      candidate.append(digits, digits + length);
      candidate += u".png";
      if (!cache.HasPartUri(candidate.c_str())) {
        *name = SysAllocStringLen(candidate.data(), static_cast<UINT>(candidate.size()));
        return *name == nullptr ? E_OUTOFMEMORY : S_OK;
      }
      ++number;
    }
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

int CImageResource::GetPngEncoderClsid(CLSID* clsid) {
  UINT count = 0;
  UINT size = 0;
  if (Gdiplus::DllExports::GdipGetImageEncodersSize(&count, &size) != Gdiplus::Ok || size == 0) return -1;
  std::vector<BYTE> buffer;
  try {
    buffer.resize(size);
  } catch (...) {
    return -1;
  }
  auto* encoders = reinterpret_cast<Gdiplus::ImageCodecInfo*>(buffer.data());
  if (Gdiplus::DllExports::GdipGetImageEncoders(count, size, encoders) != Gdiplus::Ok) return -1;
  const UINT fitting = static_cast<UINT>(size / sizeof(Gdiplus::ImageCodecInfo));
  for (UINT i = 0; i < count && i < fitting; ++i) {
    if (encoders[i].MimeType != nullptr && std::u16string_view(encoders[i].MimeType) == u"image/png") {
      if (clsid != nullptr) *clsid = encoders[i].Clsid;
      return static_cast<int>(i);
    }
  }
  return -1;
}

HRESULT CImageResource::LoadAsPng() {
  if (encoded_ != nullptr) return S_OK;
  failure_ = prep::ImageFailure::kNone;
  std::shared_ptr<const prep::EncodedImage> loaded;
  HRESULT hr = S_OK;
  try {
    if (loader_ != nullptr) {
      hr = loader_(fileName_, &loaded, &failure_);
    } else {
      auto encoded = std::make_shared<prep::EncodedImage>();
      prep::FileStamp stamp;
      hr = prep::EncodeImageFile(fileName_, encoded.get(), &stamp, &failure_);
      loaded = std::move(encoded);
    }
  } catch (const std::bad_alloc&) {
    failure_ = prep::ImageFailure::kOther;
    return E_OUTOFMEMORY;
  }
  if (loaded != nullptr) {
    pixelWidth_ = loaded->pixelWidth;
    pixelHeight_ = loaded->pixelHeight;
  }
  if (SUCCEEDED(hr)) encoded_ = std::move(loaded);
  return hr;
}

HRESULT CImageResource::GetImageSize(float* width, float* height) {
  if (width == nullptr || height == nullptr) return E_POINTER;
  *width = *height = 0;
  const HRESULT hr = LoadAsPng();
  if (FAILED(hr)) return hr;
  if (FAILED(encoded_->sizeResult)) return encoded_->sizeResult;
  *width = encoded_->width;
  *height = encoded_->height;
  return S_OK;
}

HRESULT CImageResource::WriteContent(IUnknown* part, IPrintWriteStream* stream) {
  if (part == nullptr || stream == nullptr) return E_POINTER;
  HRESULT hr = LoadAsPng();
  if (FAILED(hr)) return hr;
  hr = WriteBytesInChunks(stream, encoded_->png.data(), encoded_->png.size(), nullptr);
  CComPtr<IPartImage> image;
  if (FAILED(part->QueryInterface(IID_IPartImage, reinterpret_cast<void**>(&image))) || image == nullptr) {
    return E_NOINTERFACE;
  }
  if (FAILED(hr)) return hr;
  BSTR type = SysAllocString(u"image/png");
  if (type == nullptr) return E_OUTOFMEMORY;
  hr = image->SetImageContent(type);
  SysFreeString(type);
  return hr;
}
