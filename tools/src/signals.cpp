#include "signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <pipeline/chain.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "output.h"
#include "work_folder.h"

namespace xpsfilter {

namespace {

int gSignalPipe[2] = {-1, -1};
// Set by the handler: the watcher is ending the process.
std::atomic<bool> gStopCaught{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets it");

extern "C" void OnStopSignal(int signal) {
  // Only async-signal-safe calls here, and errno as the interrupted code
  // left it; the watcher thread does the rest.
  const int saved = errno;
  gStopCaught.store(true);
  const unsigned char number = static_cast<unsigned char>(signal);
  ssize_t ignored = ::write(gSignalPipe[1], &number, 1);
  (void)ignored;
  errno = saved;
}

extern "C" void OnWriteSignal(int) {}

// Whether the user left `signal` ignored (nohup, a background job of a
// shell without job control): it stays so.
bool LeftIgnored(int signal) {
  struct sigaction old = {};
  return ::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

// Ends the process by `signal`, so that its parent sees it stopped by that
// signal (a shell stops its loop) rather than a status it may take for the
// job's own.
[[noreturn]] void EndBySignal(int signal) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace

void WatchStopSignals() {
  std::vector<int> caught;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (!LeftIgnored(signal)) caught.push_back(signal);
  }
  if (caught.empty() || ::pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
  // The watcher starts with the stop signals blocked, so that they are taken
  // on another thread: taken on the watcher, they would interrupt the read
  // that waits for them (a thread sanitizer would hold the handler back
  // until that read returns, which it never would).
  sigset_t stops;
  sigset_t previous;
  sigemptyset(&stops);
  for (int signal : caught) sigaddset(&stops, signal);
  ::pthread_sigmask(SIG_BLOCK, &stops, &previous);
  try {
    std::thread([] {
      unsigned char number = 0;
      ssize_t got = 0;
      while ((got = ::read(gSignalPipe[0], &number, 1)) < 0 && errno == EINTR) {
      }
      if (got != 1) return;
      // The filters end their jobs first and remove what they made; then
      // the work folder goes, and a reader of the output FIFO is let go.
      pipeline::StopRunningChains(std::chrono::seconds(5));
      RemoveWorkFolderForGood();
      ReleaseFifoReader();
      EndBySignal(number);
    }).detach();
  } catch (const std::system_error&) {
    // No watcher: the signals keep their default, which ends the job at once.
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : caught) ::sigaction(signal, &action, nullptr);
}

void AwaitStopIfCaught() {
  if (!gStopCaught.load()) return;
  for (;;) ::pause();
}

void CatchWriteSignals() {
  // Caught rather than ignored: a caught signal is back at its default in
  // the programs the filters start (the driver's manual-duplex helper).
  for (int signal : {SIGPIPE, SIGXFSZ}) {
    if (LeftIgnored(signal)) continue;
    struct sigaction action = {};
    action.sa_handler = OnWriteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace xpsfilter
