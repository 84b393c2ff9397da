// CImageResource: the image of an image watermark. It loads the image file
// with GDI+, re-encodes it as PNG through a temporary file into memory,
// measures it in 1/96 inch, and writes the PNG into the job's image part
// (one per image file as loaded per job, through the resource-part cache).
// It encodes the file itself, or has a loader given to it do so (the
// decorations hand it the job's, which encodes a file once for its pages).
#pragma once

#include <windows.h>
#include <gdiplus.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fw/image_limits.h>
#include <fw/page_resource.h>

namespace prep {

// An image file's size and last write time: what tells a changed file.
struct FileStamp {
  LONGLONG size = 0;
  FILETIME written{};
  bool operator==(const FileStamp& other) const {
    return size == other.size && written.dwLowDateTime == other.written.dwLowDateTime &&
           written.dwHighDateTime == other.written.dwHighDateTime;
  }
};

// An image file re-encoded as PNG, with its size in 1/96 inch (or why the
// PNG could not be measured) and the stamp of the file as it was loaded.
struct EncodedImage {
  std::vector<BYTE> png;
  FileStamp stamp;
  // The image's size in pixels as GDI+ loaded it; also known when it was
  // refused as too large.
  UINT pixelWidth = 0;
  UINT pixelHeight = 0;
  HRESULT sizeResult = S_OK;
  float width = 0;
  float height = 0;
};

// What an image failed at.
enum class ImageFailure {
  kNone,
  kFile,           // the file: missing, unreadable, not a regular file, too large, no image GDI+ loads
  kTooLarge,       // an image of more than kMaxImagePixels, or a side over kMaxImageSidePixels
  kTemporaryFile,  // the PNG copy's temporary file: no folder or name, not saved, not read back
  kOther,          // no PNG encoder, no memory
};

// Image files larger than this are refused instead of loaded.
constexpr LONGLONG kMaxImageFileBytes = LONGLONG{64} << 20;
// Images of more pixels than this (8192 by 8192, a 256 MiB bitmap) are
// refused: their bitmap and its PNG copy would not be worth the memory for a
// watermark. So is an image with a side over kMaxImageSidePixels
// (fw/image_limits.h), which the rip filter could not print.
constexpr ULONGLONG kMaxImageSide = 8192;
constexpr ULONGLONG kMaxImagePixels = kMaxImageSide * kMaxImageSide;

// The stamp of a regular file; the last system error as an HRESULT
// (E_ACCESSDENIED when there is none) for a file that cannot be opened or
// is not a regular file.
HRESULT ReadFileStamp(const std::u16string& path, FileStamp* stamp);

// Loads the image file with GDI+, saves it as PNG into a new temporary file,
// reads that file back and deletes it, and measures the PNG. A file that is
// missing, unreadable, not a regular file or that GDI+ cannot save as PNG
// gives the last system error as an HRESULT (E_ACCESSDENIED when there is
// none); a file over kMaxImageFileBytes HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
// an image of more than kMaxImagePixels, or with a side over
// kMaxImageSidePixels, HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY) (kTooLarge,
// with its pixel size in `image`);
// the temporary file failing to open or read E_FAIL; no read buffer
// E_OUTOFMEMORY. `stamp` gets the file's stamp as it was loaded; `failure`
// (may be NULL) what a failure was at.
HRESULT EncodeImageFile(const std::u16string& path, EncodedImage* image, FileStamp* stamp,
                        ImageFailure* failure = nullptr);

// Gives the image file at a path as PNG, as prep::EncodeImageFile does,
// setting what a failure was at; after a failure `image` may hold what was
// learnt of the image (its pixel size), without a PNG.
using ImageLoader =
    std::function<HRESULT(const std::u16string& path, std::shared_ptr<const EncodedImage>* image, ImageFailure* failure)>;

}  // namespace prep

class CImageResource : public CPageResource {
 public:
  static constexpr LONGLONG kMaxFileBytes = prep::kMaxImageFileBytes;

  // The image file's path as the ticket gives it (NULL: none); without a
  // loader the resource encodes the file itself.
  explicit CImageResource(const WCHAR* fileName, prep::ImageLoader loader = nullptr);
  ~CImageResource() override = default;

  CImageResource(const CImageResource&) = delete;
  CImageResource& operator=(const CImageResource&) = delete;

  // Writes the PNG into the part and declares it "image/png". E_POINTER for a
  // NULL argument, E_NOINTERFACE for a part that is no image part, else the
  // first failure of loading, copying or SetImageContent.
  HRESULT WriteContent(IUnknown* part, IPrintWriteStream* stream) override;
  // The image part's key in the cache: the path as given, a line feed, the
  // file's size and its last write time (FILETIME ticks) as it was loaded,
  // separated by a line feed; so a file replaced during the job gets a part
  // of its own. Loads the image first (LoadAsPng's failures); E_POINTER for
  // NULL.
  HRESULT GetName(BSTR* name) override;
  // "/WM_<base name>_<number>.png": the file's base name (after its last '/',
  // ':' or '\') with every character a part name may not hold
  // percent-encoded as UTF-8, and GetTickCount counted up until no part of
  // the job has that name.
  HRESULT GetPartName(const CResourcePartCache& cache, BSTR* name) override;

  // The image's size in 1/96 inch: its pixel counts scaled by 96 over its
  // resolution, or the pixel counts when it has none. A resolution within
  // PNG's rounding (whole pixels a metre) of a whole number of dots an inch
  // counts as that number.
  HRESULT GetImageSize(float* width, float* height);
  // Makes sure the PNG exists: the failures of prep::EncodeImageFile. It is
  // kept only when the whole image was copied, and the temporary file is
  // deleted on every path.
  HRESULT LoadAsPng();
  // What the last LoadAsPng failed at.
  prep::ImageFailure Failure() const noexcept { return failure_; }
  // The image's size in pixels, once loaded (also when refused as too
  // large); 0 by 0 before.
  UINT PixelWidth() const noexcept { return pixelWidth_; }
  UINT PixelHeight() const noexcept { return pixelHeight_; }
  // The index of the encoder whose MIME type is "image/png", with its class
  // identifier; -1 when there is none.
  static int GetPngEncoderClsid(CLSID* clsid);

 private:
  std::u16string fileName_;
  prep::ImageLoader loader_;
  std::shared_ptr<const prep::EncodedImage> encoded_;
  prep::ImageFailure failure_ = prep::ImageFailure::kNone;
  UINT pixelWidth_ = 0;
  UINT pixelHeight_ = 0;
};
