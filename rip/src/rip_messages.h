// The rip filter's readable messages: the numbers of the warnings it logs
// (TraceWarning, fw/module.h) about what it leaves undone while the job goes
// on, one number per kind. Why a job failed is logged with TraceError and
// left as the failing thread's error information (FailWithReason).
#pragma once

#include <windows.h>

// The manual-duplex pages could not be handed to the helper program, or the
// helper did not print them.
inline constexpr USHORT kWarningManualDuplex = 250;
// A property-bag value the filter reads is not the number it needs; the
// default is used.
inline constexpr USHORT kWarningBagValue = 251;
// A font or colour profile the converter asked for could not be given to it.
inline constexpr USHORT kWarningFontOrProfile = 252;
// An image the converter asked for could not be given to it (missing,
// undecodable, or larger than a raster record may be).
inline constexpr USHORT kWarningImage = 253;
