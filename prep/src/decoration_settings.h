// CDecorationSettings: every value one decoration (a watermark or the
// header/footer) draws from, the kind test that decides whether and what it
// draws, the attribute texts shared by the decorations, and the text it
// draws (GetText, in stamp_text.cpp).
#pragma once

#include <windows.h>

#include <filterpipeline.h>

#include <string>

#include <fw/job_info.h>

#include "header_footer_settings.h"
#include "page_scaling.h"
#include "watermark_settings.h"

class CDecorationCache;

class CDecorationSettings {
 public:
  static constexpr LONG kHeaderFooter = 0;  // kind flags
  static constexpr LONG kWatermark = 1;
  static constexpr LONG kNothing = 0;  // decoration kinds
  static constexpr LONG kText = 1;
  static constexpr LONG kImage = 2;

  // A watermark's settings: the record read and the set this page draws with
  // (CustomWatermarkSettingsFirst on the job's first page and
  // CustomWatermarkSettingsOther on the others when CustomSettings is On,
  // WatermarkSettings otherwise). Adds a reference to the bag.
  CDecorationSettings(const CWatermarkInfo& watermark, LONG pageNumber, IPrintPipelinePropertyBag* bag);
  // The header/footer's settings; time may be NULL (then zero).
  CDecorationSettings(HANDLE printer, HANDLE userToken, const SYSTEMTIME* time, const CHeaderFooterInfo& headerFooter,
                      const CPageScalingInfo& scaling, const CJobInfo& job, IPrintPipelinePropertyBag* bag);
  CDecorationSettings(const CDecorationSettings& other);
  CDecorationSettings& operator=(const CDecorationSettings& other);
  virtual ~CDecorationSettings();

  // 0 nothing to draw, 1 text, 2 image. Always S_OK (E_POINTER for NULL).
  HRESULT GetDecorationKind(LONG* kind) const;

  // Attribute texts; each frees what *text held. E_POINTER for NULL,
  // E_OUTOFMEMORY when the string cannot be made.
  HRESULT GetOpacityText(BSTR* text) const;            // "1.00" or "0.50"
  HRESULT GetFillColorText(BSTR* text) const;          // "#RRGGBB"
  HRESULT GetBackgroundColorText(BSTR* text) const;    // "#RRGGBB"
  HRESULT GetStyleSimulationsText(BSTR* text) const;   // "None", "BoldSimulation", ...
  // The font size in 1/96 inch as "%d"; E_INVALIDARG for a size that cannot
  // be drawn: not positive, or longer than a page side may be (10 m).
  HRESULT GetFontRenderingEmSizeText(BSTR* text) const;
  // The same size as a number.
  HRESULT GetFontEmSize(LONG* em) const;

  // The text drawn: the watermark's Text, or the header/footer's stamp of
  // date, time and user name (made once for the job through the cache, when
  // there is one). Frees what *text held.
  HRESULT GetText(BSTR* text) const;

  LONG kindFlag = kWatermark;
  HANDLE printerHandle = nullptr;
  HANDLE userToken = nullptr;
  CWatermarkInfo watermark;
  CWatermarkSettings chosen;
  CHeaderFooterInfo headerFooter;
  CPageScalingInfo scaling;
  CJobInfo job;
  SYSTEMTIME time{};
  IPrintPipelinePropertyBag* bag = nullptr;
  // What the job's decorations draw with, made once for all its pages;
  // borrowed (the filter's), NULL: each decoration makes its own.
  CDecorationCache* cache = nullptr;

 private:
  void CopyFrom(const CDecorationSettings& other);
  LONG FontSize() const { return kindFlag == kWatermark ? chosen.FontSize : headerFooter.fontSize; }
};

// Copies the job data's strings and values.
void CopyJobInfo(const CJobInfo& from, CJobInfo& to);

// What making a stamp text found wrong, for the warnings that say so.
struct CStampReport {
  // The failure was a date or time format that does not fit the values its
  // DataFormat collects, or prints a character a page cannot hold.
  bool formatFault = false;
  // Any other failure (the driver's information, its language library, a
  // name the library lacks): what could not be had, naming the property-bag
  // key, its value or the library, and why. Empty after a success.
  std::u16string failure;
  // The user name held characters a page cannot hold (control characters,
  // half a surrogate pair, U+FFFE, U+FFFF): those characters, each once, and
  // the name as printed, with U+FFFD in their place. Empty otherwise.
  std::u16string replacedCharacters;
  std::u16string printedName;
};

// The header/footer's stamp of date, time and user name (empty after a
// failure), with what went wrong in *report.
HRESULT MakeStampText(const CDecorationSettings& settings, std::u16string* text, CStampReport* report);
