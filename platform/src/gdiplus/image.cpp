// GDI+ images: loading from files and streams, measuring, the encoder list
// and saving as PNG. Images are decoded whole when they are created (GDI+
// decodes lazily and keeps the file or stream; here neither is kept), except
// one larger than the decoders' pixel limit: as GDI+ makes an image it has
// not decoded yet, it is made from its header alone, measures, and fails
// with OutOfMemory where its pixels are needed (saving). Every image pointer
// is checked against the live images so that a disposed or foreign pointer
// gives InvalidParameter rather than a crash. Like the
// matrices, images need no GDI+ start-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "gdiplus.h"
#include "gdiplus/image_codecs.h"
#include "kernel/utf.h"
#include "standin/gdiplus.h"
#include "winbase.h"

namespace Gdiplus {
namespace {

using gdiplus_image::Bytes;
using gdiplus_image::Decoded;

// Encoded images larger than this are refused with OutOfMemory: room for an
// uncompressed image at the pixel limit and its headers.
constexpr std::size_t kMaxEncodedBytes = (std::size_t{1} << 28) + (std::size_t{1} << 20);

constexpr DWORD kErrorWriteFault = 29;  // ERROR_WRITE_FAULT
constexpr DWORD kErrorDiskFull = 112;   // ERROR_DISK_FULL

struct Image final : GpBitmap {
  Decoded decoded;
};

constexpr int kCallCount = static_cast<int>(StandinGdiplusImageCall::SaveImageToFile) + 1;

struct Registry {
  std::mutex lock;
  std::unordered_set<const GpImage*> live;
  int countdown[kCallCount] = {};  // calls left until the failing one; 0 = disarmed
  Status failure[kCallCount] = {};
};

// Never destroyed, as images may be disposed from library destructors.
Registry& State() {
  static Registry* registry = new Registry;
  return *registry;
}

// True when the test controls make this call fail; `status` then holds the failure.
bool InjectedFailure(StandinGdiplusImageCall call, Status* status) {
  Registry& registry = State();
  const int index = static_cast<int>(call);
  std::lock_guard<std::mutex> guard(registry.lock);
  if (registry.countdown[index] == 0) return false;
  if (--registry.countdown[index] != 0) return false;
  *status = registry.failure[index];
  return true;
}

Image* Find(GpImage* image) {
  if (image == nullptr) return nullptr;
  Registry& registry = State();
  std::lock_guard<std::mutex> guard(registry.lock);
  return registry.live.count(image) != 0 ? static_cast<Image*>(image) : nullptr;
}

// Decodes by the format's signature; anything else is not an image GDI+ reads.
Status Decode(const Bytes& bytes, Decoded& out) {
  const std::uint8_t* data = bytes.data();
  const std::size_t size = bytes.size();
  auto startsWith = [&](const char* signature, std::size_t length) {
    return size >= length && std::memcmp(data, signature, length) == 0;
  };
  if (startsWith("\x89PNG\r\n\x1a\n", 8)) return gdiplus_image::DecodePng(data, size, out);
  if (startsWith("\xff\xd8\xff", 3)) return gdiplus_image::DecodeJpeg(data, size, out);
  if (startsWith("GIF87a", 6) || startsWith("GIF89a", 6)) return gdiplus_image::DecodeGif(data, size, out);
  if (startsWith("II*\0", 4) || startsWith("MM\0*", 4)) return gdiplus_image::DecodeTiff(data, size, out);
  if (startsWith("BM", 2)) return gdiplus_image::DecodeBmp(data, size, out);
  return OutOfMemory;
}

// Registers a new image holding the decoded bytes.
Status MakeImage(const Bytes& bytes, Image** made) {
  *made = nullptr;
  Image* image = new (std::nothrow) Image;
  if (image == nullptr) return OutOfMemory;
  Status status = OutOfMemory;
  try {
    status = Decode(bytes, image->decoded);
  } catch (const std::bad_alloc&) {
    status = OutOfMemory;
  }
  if (status != Ok && image->decoded.sizeOnly) {
    image->decoded.pixels.clear();
    image->decoded.dpiX = image->decoded.dpiY = 96.0f;
    status = Ok;
  }
  if (status == Ok) {
    Registry& registry = State();
    std::lock_guard<std::mutex> guard(registry.lock);
    try {
      registry.live.insert(image);
    } catch (const std::bad_alloc&) {
      status = OutOfMemory;
    }
  }
  if (status != Ok) {
    delete image;
    return status;
  }
  *made = image;
  return Ok;
}

// Status and last error for a failed stat, open, read or write of a path,
// with the last errors the kernel's file calls give for the same errno.
Status FileFailure(int error, const std::string& path) {
  switch (error) {
    case ENOENT: {
      // A missing file in an existing folder, or a missing folder on the way.
      const std::size_t slash = path.find_last_of('/');
      struct stat folder;
      const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
      const bool folderExists = ::stat(parent.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
      SetLastError(folderExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
      return FileNotFound;
    }
    case ENOTDIR:
    case ELOOP:
      SetLastError(ERROR_PATH_NOT_FOUND);
      return FileNotFound;
    case ENAMETOOLONG:
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return FileNotFound;
    case ENOMEM:
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return OutOfMemory;
    case ENOSPC:
    case EDQUOT:
      SetLastError(kErrorDiskFull);
      return Win32Error;
    case EIO:
    case EMFILE:
    case ENFILE:
      SetLastError(error == EIO ? ERROR_GEN_FAILURE : ERROR_TOO_MANY_OPEN_FILES);
      return Win32Error;
    default:  // EACCES, EPERM, EISDIR, EROFS, ENXIO and the rest
      SetLastError(ERROR_ACCESS_DENIED);
      return AccessDenied;
  }
}

// An empty path names no file, as CreateFile answers for "".
Status EmptyPath() {
  SetLastError(ERROR_PATH_NOT_FOUND);
  return FileNotFound;
}

Status NotRegularFile() {
  SetLastError(ERROR_ACCESS_DENIED);
  return AccessDenied;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, giving the error of the close (0 when it succeeded).
  int Close() {
    const int result = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::string NativePath(const WCHAR* name) {
  return kernel::Utf16ToUtf8(std::u16string_view(name));
}

// Reads a whole regular file. A path that is not a regular file is refused
// before it is opened, so that a FIFO or a device never blocks the caller or
// sees a read; the check is repeated on the open descriptor.
Status ReadRegularFile(const std::string& path, Bytes& out) {
  if (path.empty()) return EmptyPath();
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return FileFailure(errno, path);
  if (!S_ISREG(info.st_mode)) return NotRegularFile();
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return FileFailure(errno, path);
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return NotRegularFile();
  if (static_cast<unsigned long long>(info.st_size) > kMaxEncodedBytes) return OutOfMemory;
  try {
    out.resize(static_cast<std::size_t>(info.st_size));
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::read(file.get(), out.data() + done, out.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FileFailure(errno, path);
    if (got == 0) break;  // the file shrank: decode what is there
    done += static_cast<std::size_t>(got);
  }
  out.resize(done);
  return Ok;
}

// Reads a stream from its position to its end.
Status ReadStream(IStream* stream, Bytes& out) {
  constexpr ULONG kBlock = 1u << 16;
  try {
    for (;;) {
      const std::size_t done = out.size();
      if (done > kMaxEncodedBytes) return OutOfMemory;
      out.resize(done + kBlock);
      ULONG got = 0;
      const HRESULT hr = stream->Read(out.data() + done, kBlock, &got);
      if (FAILED(hr) || got > kBlock) return OutOfMemory;
      out.resize(done + got);
      if (got == 0) return Ok;
    }
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
}

Status WriteWholeFile(const std::string& path, const Bytes& bytes) {
  if (path.empty()) return EmptyPath();
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return NotRegularFile();
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (file.get() < 0) return FileFailure(errno, path);
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return NotRegularFile();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return FileFailure(errno, path);
    if (put == 0) {
      SetLastError(kErrorWriteFault);
      return Win32Error;
    }
    done += static_cast<std::size_t>(put);
  }
  const int closeError = file.Close();
  if (closeError != 0) return FileFailure(closeError, path);
  return Ok;
}

// The one encoder: PNG, as GDI+ describes its built-in codec.
struct CodecText {
  const char16_t* codecName;
  const char16_t* formatDescription;
  const char16_t* filenameExtension;
  const char16_t* mimeType;
};
constexpr CodecText kPngText = {u"Built-in PNG Codec", u"PNG", u"*.PNG", u"image/png"};
constexpr BYTE kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr BYTE kPngMask[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr UINT kEncoderCount = 1;

std::size_t TextBytes(const char16_t* text) { return (std::char_traits<char16_t>::length(text) + 1) * sizeof(WCHAR); }

UINT EncodersSize() {
  return static_cast<UINT>(kEncoderCount * sizeof(ImageCodecInfo) + TextBytes(kPngText.codecName) +
                           TextBytes(kPngText.formatDescription) + TextBytes(kPngText.filenameExtension) +
                           TextBytes(kPngText.mimeType) + sizeof kPngSignature + sizeof kPngMask);
}

}  // namespace

namespace DllExports {

// Reads the file, then decodes it by its signature (not its name).
GpStatus GdipLoadImageFromFile(const WCHAR* filename, GpImage** image) {
  if (image == nullptr) return InvalidParameter;
  *image = nullptr;
  if (filename == nullptr) return InvalidParameter;
  Status status;
  if (InjectedFailure(StandinGdiplusImageCall::LoadImageFromFile, &status)) return status;
  std::string path;
  try {
    path = NativePath(filename);
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  Bytes bytes;
  status = ReadRegularFile(path, bytes);
  if (status != Ok) return status;
  Image* made = nullptr;
  status = MakeImage(bytes, &made);
  if (status == Ok) *image = made;
  return status;
}

GpStatus GdipCreateBitmapFromStream(IStream* stream, GpBitmap** bitmap) {
  if (bitmap == nullptr) return InvalidParameter;
  *bitmap = nullptr;
  if (stream == nullptr) return InvalidParameter;
  Status status;
  if (InjectedFailure(StandinGdiplusImageCall::CreateBitmapFromStream, &status)) return status;
  Bytes bytes;
  status = ReadStream(stream, bytes);
  if (status != Ok) return status;
  Image* made = nullptr;
  status = MakeImage(bytes, &made);
  if (status == Ok) *bitmap = made;
  return status;
}

GpStatus GdipGetImageWidth(GpImage* image, UINT* width) {
  const Image* found = Find(image);
  if (found == nullptr || width == nullptr) return InvalidParameter;
  Status status;
  if (InjectedFailure(StandinGdiplusImageCall::GetImageWidth, &status)) {
    *width = 0;
    return status;
  }
  *width = found->decoded.width;
  return Ok;
}

GpStatus GdipGetImageHeight(GpImage* image, UINT* height) {
  const Image* found = Find(image);
  if (found == nullptr || height == nullptr) return InvalidParameter;
  Status status;
  if (InjectedFailure(StandinGdiplusImageCall::GetImageHeight, &status)) {
    *height = 0;
    return status;
  }
  *height = found->decoded.height;
  return Ok;
}

GpStatus GdipGetImageHorizontalResolution(GpImage* image, REAL* resolution) {
  const Image* found = Find(image);
  if (found == nullptr || resolution == nullptr) return InvalidParameter;
  Status status;
  if (InjectedFailure(StandinGdiplusImageCall::GetImageHorizontalResolution, &status)) {
    *resolution = 0;
    return status;
  }
  *resolution = found->decoded.dpiX;
  return Ok;
}

GpStatus GdipGetImageVerticalResolution(GpImage* image, REAL* resolution) {
  const Image* found = Find(image);
  if (found == nullptr || resolution == nullptr) return InvalidParameter;
  Status status;
  if (InjectedFailure(StandinGdiplusImageCall::GetImageVerticalResolution, &status)) {
    *resolution = 0;
    return status;
  }
  *resolution = found->decoded.dpiY;
  return Ok;
}

GpStatus GdipGetImageEncodersSize(UINT* numEncoders, UINT* size) {
  if (numEncoders == nullptr || size == nullptr) return InvalidParameter;
  Status status;
  if (InjectedFailure(StandinGdiplusImageCall::GetImageEncodersSize, &status)) {
    *numEncoders = 0;
    *size = 0;
    return status;
  }
  *numEncoders = kEncoderCount;
  *size = EncodersSize();
  return Ok;
}

// The codec array first, then its strings and signature bytes, all inside
// the caller's buffer.
GpStatus GdipGetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo* encoders) {
  if (encoders == nullptr) return InvalidParameter;
  if (numEncoders != kEncoderCount || size != EncodersSize()) return GenericError;
  Status status;
  if (InjectedFailure(StandinGdiplusImageCall::GetImageEncoders, &status)) return status;
  BYTE* cursor = reinterpret_cast<BYTE*>(encoders + kEncoderCount);
  auto place = [&cursor](const void* data, std::size_t bytes) {
    std::memcpy(cursor, data, bytes);
    const BYTE* placed = cursor;
    cursor += bytes;
    return placed;
  };
  auto placeText = [&place](const char16_t* text) {
    return reinterpret_cast<const WCHAR*>(place(text, TextBytes(text)));
  };
  ImageCodecInfo& png = encoders[0];
  png.Clsid = StandinGdiplusPngEncoderClsid;
  png.FormatID = ImageFormatPNG;
  png.CodecName = placeText(kPngText.codecName);
  png.DllName = nullptr;
  png.FormatDescription = placeText(kPngText.formatDescription);
  png.FilenameExtension = placeText(kPngText.filenameExtension);
  png.MimeType = placeText(kPngText.mimeType);
  png.Flags = ImageCodecFlagsEncoder | ImageCodecFlagsDecoder | ImageCodecFlagsSupportBitmap |
              ImageCodecFlagsBuiltin | ImageCodecFlagsSystem;
  png.Version = 1;
  png.SigCount = 1;
  png.SigSize = sizeof kPngSignature;
  png.SigPattern = place(kPngSignature, sizeof kPngSignature);
  png.SigMask = place(kPngMask, sizeof kPngMask);
  return Ok;
}

// An encoder class identifier that names no encoder gives FileNotFound, as
// GDI+ finds no codec for it.
GpStatus GdipSaveImageToFile(GpImage* image, const WCHAR* filename, const CLSID* clsidEncoder,
                             const EncoderParameters*) {
  const Image* found = Find(image);
  if (found == nullptr || filename == nullptr || clsidEncoder == nullptr) return InvalidParameter;
  if (*clsidEncoder != StandinGdiplusPngEncoderClsid) return FileNotFound;
  Status status;
  if (InjectedFailure(StandinGdiplusImageCall::SaveImageToFile, &status)) return status;
  if (found->decoded.sizeOnly) return OutOfMemory;  // its pixels cannot be had
  try {
    Bytes png;
    status = gdiplus_image::EncodePng(found->decoded, png);
    if (status != Ok) return status;
    return WriteWholeFile(NativePath(filename), png);
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
}

GpStatus GdipDisposeImage(GpImage* image) {
  if (image == nullptr) return InvalidParameter;
  Registry& registry = State();
  {
    std::lock_guard<std::mutex> guard(registry.lock);
    if (registry.live.erase(image) == 0) return InvalidParameter;
  }
  delete static_cast<Image*>(image);
  return Ok;
}

}  // namespace DllExports
}  // namespace Gdiplus

void StandinGdiplusFailImageCall(StandinGdiplusImageCall call, int nth, Gdiplus::Status status) {
  const int index = static_cast<int>(call);
  if (index < 0 || index >= Gdiplus::kCallCount) return;
  Gdiplus::Registry& registry = Gdiplus::State();
  std::lock_guard<std::mutex> guard(registry.lock);
  registry.countdown[index] = nth > 0 && status != Gdiplus::Ok ? nth : 0;
  registry.failure[index] = status;
}

void StandinGdiplusResetImageFailures() {
  Gdiplus::Registry& registry = Gdiplus::State();
  std::lock_guard<std::mutex> guard(registry.lock);
  for (int& countdown : registry.countdown) countdown = 0;
}

long long StandinGdiplusLiveImages() {
  Gdiplus::Registry& registry = Gdiplus::State();
  std::lock_guard<std::mutex> guard(registry.lock);
  return static_cast<long long>(registry.live.size());
}
