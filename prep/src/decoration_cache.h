// CDecorationCache: what the decorations of one job draw with, made once and
// shared by the pages while the ticket asks for the same: texts measured in
// their fonts with the faces embedded for them, the header/footer's stamp
// text, image files re-encoded as PNG with their sizes, and the decorations'
// serialised markup. The filter keeps one for the job; the settings of each
// page's decorations borrow it. Each kind keeps its few most recently used
// entries.
#pragma once

#include <windows.h>

#include <list>
#include <memory>
#include <string>
#include <utility>

#include "decoration_settings.h"
#include "font_resource.h"
#include "image_resource.h"

class CDecorationCache {
 public:
  // Entries kept of each kind; the least recently used goes first.
  static constexpr size_t kTexts = 8;
  static constexpr size_t kFaces = 4;
  static constexpr size_t kImages = 4;
  static constexpr size_t kStamps = 4;
  static constexpr size_t kMarkups = 8;

  CDecorationCache() = default;
  CDecorationCache(const CDecorationCache&) = delete;
  CDecorationCache& operator=(const CDecorationCache&) = delete;

  // The request's text measured in its font, with its face: a request met
  // before (text included) gets the same measurement, or the same failure
  // (the job's fonts do not change); a new text in a font met before is
  // measured without loading the face again. Failures as
  // prep::MeasureText's, E_OUTOFMEMORY.
  HRESULT MeasuredText(const prep::FontRequest& request, std::shared_ptr<const prep::MeasuredText>* measured);

  // The header/footer's stamp text (MakeStampText), made once while what it
  // is made from stays the same: the time, the formats, what names the user,
  // the printer, the token and the property bag (whose values, the driver
  // and its language library do not change within a job).
  HRESULT StampText(const CDecorationSettings& settings, std::u16string* text, CStampReport* report);

  // A decoration's markup serialised for a plan's key (prep::CMarkupPlan);
  // NULL when none is kept.
  std::shared_ptr<const std::u16string> FindMarkup(const std::u16string& key);
  void KeepMarkup(std::u16string key, std::shared_ptr<const std::u16string> markup);

  // The image file as PNG with its size: made once while the file keeps its
  // size and last write time; a file that could not be loaded fails the same
  // way until it changes (other failures are tried again). Failures as
  // prep::ReadFileStamp's and prep::EncodeImageFile's, E_OUTOFMEMORY.
  // `failure` (may be NULL) tells what a failure was at; after one, *image
  // may hold what was learnt of the image (prep::ImageLoader).
  HRESULT EncodedImage(const std::u16string& path, std::shared_ptr<const prep::EncodedImage>* image,
                       prep::ImageFailure* failure = nullptr);

 private:
  // A request held with its own face name.
  struct Request {
    explicit Request(const prep::FontRequest& request);
    prep::FontRequest Get() const;
    bool Equals(const prep::FontRequest& request) const;
    bool hasFace;
    std::u16string face;
    prep::FontRequest values;  // its face name is not used
  };
  struct TextEntry {
    Request request;
    HRESULT result;
    std::shared_ptr<const prep::MeasuredText> measured;
  };
  struct StampEntry {
    CDecorationSettings settings;
    HRESULT result;
    CStampReport report;
    std::u16string text;
  };
  struct ImageEntry {
    std::u16string path;
    prep::FileStamp stamp;
    HRESULT result;
    prep::ImageFailure failure;
    std::shared_ptr<const prep::EncodedImage> image;
  };

  std::shared_ptr<const prep::FontFace> FindFace(const prep::FontRequest& request);
  HRESULT FindOrEncode(const std::u16string& path, std::shared_ptr<const prep::EncodedImage>* image,
                       prep::ImageFailure* failure);

  std::list<TextEntry> texts_;
  std::list<std::pair<Request, std::shared_ptr<const prep::FontFace>>> faceEntries_;
  std::list<ImageEntry> images_;
  std::list<StampEntry> stamps_;
  std::list<std::pair<std::u16string, std::shared_ptr<const std::u16string>>> markups_;
};
