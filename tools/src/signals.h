// SIGINT, SIGTERM and SIGHUP stop a job and leave nothing behind; SIGPIPE
// and SIGXFSZ never end it. A signal the user left ignored stays ignored.
#pragma once

namespace xpsfilter {

// Installs the handlers and starts the thread that, on a stop signal, stops
// the filters, removes the work folder, lets a reader of the output FIFO go
// and ends the process by that signal (its default action), so that the
// parent sees the job stopped by it (a shell's status 128 + the signal).
// A stop signal ignored at start (nohup, a background job of a shell
// without job control) stays ignored.
void WatchStopSignals();

// Once a stop signal has been caught the process ends by it, whatever the
// job came to meanwhile (a job that failed because the signal reached its
// helper too): called when the job is done, it waits for the watcher to end
// the process; it returns at once when no stop signal came.
void AwaitStopIfCaught();

// A write into a pipe nobody reads (a reader gone, standard error closed by
// "2>&1 | true") or past the file-size limit (ulimit -f) fails with EPIPE or
// EFBIG, which the job reports, instead of ending the process with its work
// folder left: the two signals are caught and do nothing.
void CatchWriteSignals();

}  // namespace xpsfilter
