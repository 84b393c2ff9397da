// CLayoutFilter: the layout filter. It passes every part on
// through the streaming filter's default hooks.
#pragma once

#include <fw/streaming_filter.h>

class CLayoutFilter : public CXpsStreamingFilter {
 public:
  CLayoutFilter() = default;
};
