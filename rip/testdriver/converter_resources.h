// The recording converter's use of pagerip's resource callbacks: the
// resources an attribute names are fetched as a real converter would fetch
// them, and each one is described in the page's printer data.
#pragma once

#include <string>

#include "driver_control.h"

namespace testdriver {

// For FontUri, ImageSource (with a colour-converted bitmap's profile) and
// any colour value "ContextColor <profile> ...", calls the callback
// XpsSetConvResAPI handed over and adds one line per resource to the page
// text, just before the element's own line:
//   resource font <uri>: <size> bytes, sha256 <hex>
//   resource profile <uri>: <size> bytes, sha256 <hex>
//   resource image <uri>: TITN <width>x<height>, <C> channels, colour type <t>, <x>x<y> dpi, profile <size> bytes,
//     sha256 <hex>   (on the same line; the hash is that of the whole record)
//   resource <kind> <uri>: failed
// The hash is that of the bytes the callback handed over, so they can be
// compared with the resource's source.
void FetchAttributeResources(ConverterContext* context, const std::string& attribute, const std::string& value);

}  // namespace testdriver
