// CFinisherFilter: the finisher filter. It passes every part on
// through the streaming filter's default hooks.
#pragma once

#include <fw/streaming_filter.h>

class CFinisherFilter : public CXpsStreamingFilter {
 public:
  CFinisherFilter() = default;
};
