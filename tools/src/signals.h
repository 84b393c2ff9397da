// SIGINT, SIGTERM and SIGHUP stop a job and leave nothing behind.
#pragma once

namespace xpsfilter {

// Installs the handlers and starts the thread that, on a stop signal,
// removes the work folder and ends the process with 128 + the signal.
void WatchStopSignals();

}  // namespace xpsfilter
