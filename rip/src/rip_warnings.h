// The rip filter's warnings: what it leaves undone while the job goes on,
// one trace message number per kind (fw/module.h, TraceWarning). Why a job
// failed is logged with TraceError and left as the failing thread's error
// information (FailWithReason). docs/development.md has every filter's range.
#pragma once

#include <windows.h>

namespace rip {

enum Warning : USHORT {
  kWarnBagValue = 251,        // a property-bag value is not the number the filter needs: the default is used
  kWarnFontOrProfile = 252,   // a font or colour profile the converter asked for could not be given to it
  kWarnImage = 253,           // an image could not be given (missing, undecodable, over the raster limit)
};

}  // namespace rip
