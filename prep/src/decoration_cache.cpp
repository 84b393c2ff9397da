#include "decoration_cache.h"

#include <new>

namespace {

// Moves the entry to the front of its list and drops what lies past `keep`.
template <class List>
void Touch(List& list, typename List::iterator entry, size_t keep) {
  list.splice(list.begin(), list, entry);
  while (list.size() > keep) list.pop_back();
}

bool SameTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDayOfWeek == b.wDayOfWeek && a.wDay == b.wDay &&
         a.wHour == b.wHour && a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

std::u16string_view BstrView(BSTR text) {
  return text != nullptr ? std::u16string_view(text, SysStringLen(text)) : std::u16string_view();
}

// Whether two header/footer settings make the same stamp text.
bool SameStamp(const CDecorationSettings& a, const CDecorationSettings& b) {
  const CHeaderFooterInfo& x = a.headerFooter;
  const CHeaderFooterInfo& y = b.headerFooter;
  return a.kindFlag == b.kindFlag && a.printerHandle == b.printerHandle && a.userToken == b.userToken &&
         a.bag == b.bag && SameTime(a.time, b.time) && x.dateKind == y.dateKind && x.timeKind == y.timeKind &&
         x.idKind == y.idKind && x.dateStringFormat == y.dateStringFormat && x.dateDataFormat == y.dateDataFormat &&
         x.timeStringFormat == y.timeStringFormat && x.timeDataFormat == y.timeDataFormat &&
         x.customName == y.customName && BstrView(a.job.defaultUserName) == BstrView(b.job.defaultUserName);
}

}  // namespace

CDecorationCache::Request::Request(const prep::FontRequest& request)
    : hasFace(request.faceName != nullptr), face(hasFace ? request.faceName : u""), values(request) {
  values.faceName = nullptr;
}

prep::FontRequest CDecorationCache::Request::Get() const {
  prep::FontRequest request = values;
  request.faceName = hasFace ? face.c_str() : nullptr;
  return request;
}

bool CDecorationCache::Request::Equals(const prep::FontRequest& request) const {
  const prep::FontRequest mine = Get();
  return prep::SameFace(mine, request) && mine.italic == request.italic && mine.bold == request.bold &&
         mine.text == request.text;
}

std::shared_ptr<const prep::FontFace> CDecorationCache::FindFace(const prep::FontRequest& request) {
  for (auto it = faceEntries_.begin(); it != faceEntries_.end(); ++it) {
    if (!prep::SameFace(it->first.Get(), request)) continue;
    Touch(faceEntries_, it, kFaces);
    return faceEntries_.front().second;
  }
  return nullptr;
}

HRESULT CDecorationCache::MeasuredText(const prep::FontRequest& request,
                                       std::shared_ptr<const prep::MeasuredText>* measured) {
  if (measured == nullptr) return E_POINTER;
  measured->reset();
  try {
    for (auto it = texts_.begin(); it != texts_.end(); ++it) {
      if (!it->request.Equals(request)) continue;
      Touch(texts_, it, kTexts);
      *measured = texts_.front().measured;
      return texts_.front().result;
    }
    std::shared_ptr<const prep::FontFace> face = FindFace(request);
    const bool newFace = face == nullptr;
    auto made = std::make_shared<prep::MeasuredText>();
    const HRESULT hr = prep::MeasureText(request, std::move(face), made.get());
    if (SUCCEEDED(hr) && newFace && made->face != nullptr) {
      faceEntries_.emplace_front(Request(request), made->face);
      while (faceEntries_.size() > kFaces) faceEntries_.pop_back();
    }
    if (hr == E_OUTOFMEMORY) return hr;  // the next page tries again
    std::shared_ptr<const prep::MeasuredText> kept;
    if (SUCCEEDED(hr)) kept = std::move(made);
    texts_.push_front(TextEntry{Request(request), hr, kept});
    while (texts_.size() > kTexts) texts_.pop_back();
    *measured = std::move(kept);
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CDecorationCache::EncodedImage(const std::u16string& path, std::shared_ptr<const prep::EncodedImage>* image,
                                       prep::ImageFailure* failure) {
  if (image == nullptr) return E_POINTER;
  image->reset();
  prep::ImageFailure stage = prep::ImageFailure::kFile;
  const HRESULT hr = FindOrEncode(path, image, &stage);
  if (failure != nullptr) *failure = FAILED(hr) ? stage : prep::ImageFailure::kNone;
  return hr;
}

HRESULT CDecorationCache::FindOrEncode(const std::u16string& path, std::shared_ptr<const prep::EncodedImage>* image,
                                       prep::ImageFailure* failure) {
  try {
    prep::FileStamp stamp;
    HRESULT hr = prep::ReadFileStamp(path, &stamp);
    if (FAILED(hr)) return hr;
    for (auto it = images_.begin(); it != images_.end(); ++it) {
      if (it->path != path) continue;
      if (it->stamp == stamp) {
        Touch(images_, it, kImages);
        *image = images_.front().image;
        *failure = images_.front().failure;
        return images_.front().result;  // a failure kept is the file's own
      }
      images_.erase(it);  // the file changed
      break;
    }
    auto made = std::make_shared<prep::EncodedImage>();
    hr = prep::EncodeImageFile(path, made.get(), &stamp, failure);
    // Only the file's own failures last until it changes; the next page tries
    // the others again. A failure kept keeps what was learnt of the image.
    if (FAILED(hr) && *failure != prep::ImageFailure::kFile && *failure != prep::ImageFailure::kTooLarge) {
      *image = std::move(made);
      return hr;
    }
    std::shared_ptr<const prep::EncodedImage> kept = std::move(made);
    images_.push_front(ImageEntry{path, stamp, hr, *failure, kept});
    while (images_.size() > kImages) images_.pop_back();
    *image = std::move(kept);
    return hr;
  } catch (const std::bad_alloc&) {
    *failure = prep::ImageFailure::kOther;
    return E_OUTOFMEMORY;
  }
}

HRESULT CDecorationCache::StampText(const CDecorationSettings& settings, std::u16string* text, CStampReport* report) {
  if (text == nullptr || report == nullptr) return E_POINTER;
  try {
    for (auto it = stamps_.begin(); it != stamps_.end(); ++it) {
      if (!SameStamp(it->settings, settings)) continue;
      Touch(stamps_, it, kStamps);
      *text = stamps_.front().text;
      *report = stamps_.front().report;
      return stamps_.front().result;
    }
    const HRESULT hr = MakeStampText(settings, text, report);
    if (hr == E_OUTOFMEMORY) return hr;
    stamps_.push_front(StampEntry{settings, hr, *report, *text});
    while (stamps_.size() > kStamps) stamps_.pop_back();
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

std::shared_ptr<const std::u16string> CDecorationCache::FindMarkup(const std::u16string& key) {
  for (auto it = markups_.begin(); it != markups_.end(); ++it) {
    if (it->first != key) continue;
    Touch(markups_, it, kMarkups);
    return markups_.front().second;
  }
  return nullptr;
}

void CDecorationCache::KeepMarkup(std::u16string key, std::shared_ptr<const std::u16string> markup) {
  try {
    markups_.emplace_front(std::move(key), std::move(markup));
    while (markups_.size() > kMarkups) markups_.pop_back();
  } catch (const std::bad_alloc&) {
    // Not kept: the next page builds it again.
  }
}
