// One xpsfilter job: the printer, the chain of filters and the output.
#pragma once

#include "options.h"

namespace xpsfilter {

// Runs the job the options describe; the exit status.
int Run(const Options& options);

}  // namespace xpsfilter
