#include "signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <pipeline/chain.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "work_folder.h"

namespace xpsfilter {

namespace {

int gSignalPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int signal) {
  const unsigned char number = static_cast<unsigned char>(signal);
  // Only async-signal-safe calls here; the watcher thread does the rest.
  ssize_t ignored = ::write(gSignalPipe[1], &number, 1);
  (void)ignored;
}

extern "C" void OnWriteSignal(int) {}

}  // namespace

void WatchStopSignals() {
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    unsigned char number = 0;
    while (::read(gSignalPipe[0], &number, 1) < 0 && errno == EINTR) {
    }
    // The filters end their jobs first and remove what they made.
    pipeline::StopRunningChains(std::chrono::seconds(5));
    RemoveWorkFolderForGood();
    ::_exit(128 + number);
  }).detach();
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void CatchWriteSignals() {
  // Caught rather than ignored: a caught signal is back at its default in
  // the programs the filters start (the driver's manual-duplex helper).
  for (int signal : {SIGPIPE, SIGXFSZ}) {
    struct sigaction old = {};
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = OnWriteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace xpsfilter
