// xpsfilter: runs an XPS job through a chain of the filter libraries, the way
// the print filter pipeline does for a printer, and writes the result.
#include <exception>
#include <string>

#include "console.h"
#include "job.h"
#include "options.h"
#include "output.h"
#include "signals.h"

int main(int argc, char** argv) {
  using namespace xpsfilter;
  HoldClosedStandardStreams();
  WatchStopSignals();
  CatchWriteSignals();
  Options options;
  int status = 1;
  try {
    status = ParseArguments(argc, argv, &options);
    NoteOutput(options.output);
    if (status < 0) status = Run(options);
  } catch (const std::exception& e) {
    status = Error(1, std::string("unexpected failure: ") + e.what());
  }
  AwaitStopIfCaught();
  if (status != kOk) ReleaseFifoReader();
  return status;
}
