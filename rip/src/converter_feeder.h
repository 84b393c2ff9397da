// CConverterPageFeeder: the SAX content handler that turns the parse of one
// fixed page into the page converter's element and attribute calls. Before
// the first element it gives the converter the page's device values and the
// resource callbacks; after each image brush it asks the spooler whether the
// job is being deleted; a resource dictionary kept in a part of its own is
// fed, through a second feeder, right after the element that refers to it.
//
// Text reaches the converter as NUL-terminated UTF-8, except the value of a
// "UnicodeString" attribute, which goes as the UTF-16 it is. Character data
// never reaches the converter.
//
// Error policy: a page the other filters refuse (a second
// FixedPage.Resources, a Width or Height under one unit or beyond 10 m) is
// refused with E_INVALIDARG and their reason; a converter call answering 0
// fails the element with E_FAIL (and so the page), and Failure() names the
// call; a job being deleted ends the page with 0x8007003F; a
// remote dictionary that cannot be opened or parsed, or that is already
// being fed further up its chain, is skipped without failing the page.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include <filterpipeline.h>
#include <fw/markup_writer.h>

#include "driver_api.h"

// The values XpsSetPageDevice passes for a page.
struct CPageDeviceValues {
  LONG mediaWidth = 0;   // microns
  LONG mediaHeight = 0;  // microns
  LONG resolutionX = 0;  // dots per inch
  LONG resolutionY = 0;
  LONG rotationCode = 0;
  LONG planesCode = 0;
  LONG outputPlanes = 0;
  LONG outputBitsPixel = 0;
};

class CConverterPageFeeder : public CSaxMarkupWriter {
 public:
  // Remote dictionaries nested deeper than this are not fed.
  static constexpr size_t kMaxDictionaryDepth = 16;

  // Loads the converter from the driver's library directory (or takes a
  // reference on `converter`, the job's loaded converter, when given) and,
  // when a printer name is given, opens the printer for the cancellation
  // check. pageFlag is 1 for a page's feeder, 0 for a remote dictionary's.
  CConverterPageFeeder(IFixedPage* page, const CPageDeviceValues& device, void* converterContext, int pageFlag,
                       const WCHAR* printerName, DWORD jobId, HMODULE converter = nullptr);
  ~CConverterPageFeeder() override;

  // Whether the converter loaded with all six entry points; no converter
  // call is made otherwise, and LoadFailure() says why.
  bool IsConverterLoaded() const { return converter_ != nullptr; }
  const std::u16string& LoadFailure() const { return loadFailure_; }
  // Why the feed failed, when a converter call refused what it was given
  // (naming the call and the element); empty otherwise.
  const std::u16string& Failure() const { return failure_; }
  // Asked at every element start: a failure it answers ends the feed there
  // (the printer data can no longer be written, say). It may be asked on
  // any thread the SAX reader calls back on; empty for none.
  void StopOn(std::function<HRESULT()> stop) { stop_ = std::move(stop); }

  HRESULT startDocument() override;
  HRESULT startElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri, const WCHAR* pwchLocalName,
                       int cchLocalName, const WCHAR* pwchQName, int cchQName, ISAXAttributes* pAttributes) override;
  HRESULT endElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri, const WCHAR* pwchLocalName,
                     int cchLocalName, const WCHAR* pwchQName, int cchQName) override;

  // Feeds the resource dictionary part named by source (relative to the
  // page) to the converter; returns the parse result. Dictionaries already
  // being fed further up the chain are skipped with S_FALSE.
  HRESULT FeedResourceDictionary(const std::u16string& source);

 private:
  // The part URIs of the remote dictionaries being fed, outermost first;
  // shared by a page's feeder and the dictionary feeders below it.
  using DictionaryChain = std::vector<std::u16string>;

  HRESULT StartElement(const WCHAR* name, int nameLength, ISAXAttributes* attributes);
  // The checks every filter makes of a page (a page feeder's): the root's
  // Width and Height within the filters' range, and one FixedPage.Resources
  // at most. A failure refuses the page with the framework's reason.
  HRESULT CheckPageMarkup(std::u16string_view uri, std::u16string_view local, ISAXAttributes* attributes);
  HRESULT EndElement(const WCHAR* name, int nameLength);
  // Asks the spooler whether the job is being deleted.
  bool IsJobDeleted() const;
  // Ends, innermost first, the elements a dictionary feeder started and did
  // not end: a dictionary whose parse fails part-way does not fail the page,
  // so the converter must not be left inside its elements.
  void EndOpenElements();

  CComPtr<IFixedPage> page_;
  HMODULE converter_ = nullptr;
  bool ownsConverter_ = false;  // converter_ is a reference of this feeder's to free
  XPSStartElemFn startElem_ = nullptr;
  XPSReadAttFn readAtt_ = nullptr;
  XPSEndElemFn endElem_ = nullptr;
  XPSEndCurElemFn endCurElem_ = nullptr;
  XpsSetConvResAPIFn setConvResApi_ = nullptr;
  XpsSetPageDeviceFn setPageDevice_ = nullptr;

  std::u16string currentName_;
  bool justOpened_ = false;
  int depth_ = 0;                   // elements started and not ended
  bool pageResourcesSeen_ = false;  // the page's FixedPage.Resources was met
  // A dictionary feeder's started elements not yet ended, outermost first.
  std::vector<std::u16string> open_;
  std::u16string dictionarySource_;
  bool remoteDictionary_ = false;
  int pageFlag_ = 0;
  CPageDeviceValues device_;
  void* converterContext_ = nullptr;
  HANDLE printer_ = nullptr;
  DWORD jobId_ = 0;
  std::shared_ptr<DictionaryChain> chain_;
  std::u16string loadFailure_;
  std::u16string failure_;
  std::function<HRESULT()> stop_;

  // Conversion buffers: short texts need no allocation.
  char nameBuffer_[512];
  char valueBuffer_[512];
};
