// SIGINT, SIGTERM and SIGHUP stop a job and leave nothing behind; SIGPIPE
// and SIGXFSZ never end it.
#pragma once

namespace xpsfilter {

// Installs the handlers and starts the thread that, on a stop signal,
// removes the work folder and ends the process with 128 + the signal.
void WatchStopSignals();

// A write into a pipe nobody reads (a reader gone, standard error closed by
// "2>&1 | true") or past the file-size limit (ulimit -f) fails with EPIPE or
// EFBIG, which the job reports, instead of ending the process with its work
// folder left: the two signals are caught and do nothing. A signal the user
// left ignored stays ignored.
void CatchWriteSignals();

}  // namespace xpsfilter
