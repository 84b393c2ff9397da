// The recording page converter (see driver_control.h). Its printer data is
// the page's device values and elements, indented by nesting:
//
//   page device 1 1 215900 279400 0 0 215900 279400 600 600 2 0 4 100 279400 279400 3 3 8
//   <FixedPage Height="1056" Width="816">
//     <Path Fill="#FF000000" Data="M 0,0 L 10,10"/>
//   </FixedPage>
#include <string>

#include "converter_resources.h"
#include "driver_control.h"

#define CONVERTER_EXPORT extern "C" __attribute__((visibility("default")))

using namespace testdriver;

namespace {

ConverterContext* Context(void* context) { return static_cast<ConverterContext*>(context); }

std::string Escaped(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      case '\t': out += "&#9;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Ends the start line of an element that has children.
void CloseOpenLine(ConverterContext* context) {
  if (context->openLine.empty()) return;
  context->page += context->openLine + ">\n";
  context->openLine.clear();
}

bool Recorded(DriverCall call) {
  const bool ok = RecordCall(call);
  RunConverterHook(call);
  return ok;
}

// The arguments are only put into words while calls are logged; faults
// count calls either way.
template <class Make>
std::vector<std::string> Args(Make make) {
  return CallLogOn() ? make() : std::vector<std::string>();
}
using Texts = std::vector<std::string>;

}  // namespace

CONVERTER_EXPORT int XpsSetConvResAPI(void* context, IFixedPage* page, ResourceDataFn font, ResourceDataFn icc,
                                      ImageDataFn image, void* zero1, void* zero2) {
  const bool ok = Recorded({"XpsSetConvResAPI",
                            {Pointer(context), Pointer(page), font != nullptr ? "font" : "null",
                             icc != nullptr ? "icc" : "null", image != nullptr ? "image" : "null", Pointer(zero1),
                             Pointer(zero2)}});
  if (context != nullptr) {
    ConverterContext* c = Context(context);
    c->fixedPage = page;
    c->fontData = font;
    c->iccData = icc;
    c->imageData = image;
  }
  return ok ? 1 : 0;
}

CONVERTER_EXPORT int XpsSetPageDevice(void* context, BYTE one, int one2, int width, int height, int zero1, int zero2,
                                      int width2, int height2, int resolutionX, int resolutionY, int rotation,
                                      int zero3, int four, int hundred, int height3, int height4, int planesCode,
                                      int outputPlanes, int outputBitsPixel) {
  std::vector<std::string> args = {Pointer(context)};
  for (int value : {static_cast<int>(one), one2, width, height, zero1, zero2, width2, height2, resolutionX,
                    resolutionY, rotation, zero3, four, hundred, height3, height4, planesCode, outputPlanes,
                    outputBitsPixel}) {
    args.push_back(std::to_string(value));
  }
  const bool ok = Recorded({"XpsSetPageDevice", args});
  if (context != nullptr) {
    std::string line = "page device";
    for (size_t i = 1; i < args.size(); ++i) line += " " + args[i];
    Context(context)->page += line + "\n";
  }
  return ok ? 1 : 0;
}

CONVERTER_EXPORT int XPSStartElem(const char* name, void* context) {
  if (SilentConverter()) return 1;
  const std::string text = name != nullptr ? name : "null";
  const bool ok = Recorded({"XPSStartElem", Args([&] { return Texts{text, Pointer(context)}; })});
  if (context != nullptr) {
    ConverterContext* c = Context(context);
    CloseOpenLine(c);
    c->openLine = std::string(static_cast<size_t>(2 * c->depth), ' ') + "<" + text;
    ++c->depth;
  }
  return ok ? 1 : 0;
}

CONVERTER_EXPORT int XPSReadAtt(const char* name, const void* value, void* context) {
  if (SilentConverter()) return 1;
  const std::string attribute = name != nullptr ? name : "null";
  std::string text = "null";
  if (value != nullptr) {
    text = attribute == "UnicodeString" ? Utf8(static_cast<const WCHAR*>(value)) : static_cast<const char*>(value);
  }
  const bool ok = Recorded({"XPSReadAtt", Args([&] { return Texts{attribute, text, Pointer(context)}; })});
  if (context != nullptr) {
    FetchAttributeResources(Context(context), attribute, text);
    Context(context)->openLine += " " + attribute + "=\"" + Escaped(text) + "\"";
  }
  return ok ? 1 : 0;
}

CONVERTER_EXPORT int XPSEndElem(const char* name, void* context) {
  if (SilentConverter()) return 1;
  const std::string text = name != nullptr ? name : "null";
  const bool ok = Recorded({"XPSEndElem", Args([&] { return Texts{text, Pointer(context)}; })});
  if (context != nullptr) {
    ConverterContext* c = Context(context);
    CloseOpenLine(c);
    if (c->depth > 0) --c->depth;
    c->page += std::string(static_cast<size_t>(2 * c->depth), ' ') + "</" + text + ">\n";
  }
  return ok ? 1 : 0;
}

CONVERTER_EXPORT int XPSEndCurElem(void* context) {
  if (SilentConverter()) return 1;
  const bool ok = Recorded({"XPSEndCurElem", Args([&] { return Texts{Pointer(context)}; })});
  if (context != nullptr) {
    ConverterContext* c = Context(context);
    if (!c->openLine.empty()) {
      c->page += c->openLine + "/>\n";
      c->openLine.clear();
    }
    if (c->depth > 0) --c->depth;
  }
  return ok ? 1 : 0;
}
