// COrderFilter: the order filter. It passes every part on
// through the streaming filter's default hooks.
#pragma once

#include <fw/streaming_filter.h>

class COrderFilter : public CXpsStreamingFilter {
 public:
  COrderFilter() = default;
};
