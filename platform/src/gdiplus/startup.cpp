// GdiplusStartup and GdiplusShutdown: counted sessions with unique tokens.
#include <mutex>
#include <new>
#include <unordered_set>

#include "gdiplus.h"
#include "standin/gdiplus.h"

namespace Gdiplus {
namespace {

struct Sessions {
  std::mutex lock;
  std::unordered_set<ULONG_PTR> live;
  ULONG_PTR nextToken = 1;
  int failuresLeft = 0;
  Status failure = GenericError;
  StandinGdiplusCounts counts{};
};

// Never destroyed: filter objects may be released from library destructors
// at process exit.
Sessions& State() {
  static Sessions* sessions = new Sessions;
  return *sessions;
}

// With the background thread suppressed the caller drives GDI+'s background
// work through these hooks; the stand-in has none to do.
Status NotificationHook(ULONG_PTR* token) {
  if (token == nullptr) return InvalidParameter;
  *token = 1;
  return Ok;
}
void NotificationUnhook(ULONG_PTR) {}

}  // namespace

// Checks as GDI+ does: both pointers given, a version from 1 to 3, and an
// output structure when the background thread is suppressed.
Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output) {
  if (token == nullptr) return InvalidParameter;
  *token = 0;
  if (input == nullptr) return InvalidParameter;
  if (input->GdiplusVersion < 1 || input->GdiplusVersion > 3) return UnsupportedGdiplusVersion;
  if (input->SuppressBackgroundThread && output == nullptr) return InvalidParameter;
  Sessions& sessions = State();
  std::lock_guard<std::mutex> guard(sessions.lock);
  if (sessions.failuresLeft > 0) {
    --sessions.failuresLeft;
    return sessions.failure;
  }
  const ULONG_PTR issued = sessions.nextToken;
  try {
    sessions.live.insert(issued);
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  ++sessions.nextToken;
  ++sessions.counts.live;
  ++sessions.counts.started;
  if (output != nullptr) {
    output->NotificationHook = &NotificationHook;
    output->NotificationUnhook = &NotificationUnhook;
  }
  *token = issued;
  return Ok;
}

void GdiplusShutdown(ULONG_PTR token) {
  Sessions& sessions = State();
  std::lock_guard<std::mutex> guard(sessions.lock);
  if (token == 0 || sessions.live.erase(token) == 0) {
    ++sessions.counts.ignoredShutdowns;
    return;
  }
  --sessions.counts.live;
  ++sessions.counts.shutDown;
}

}  // namespace Gdiplus

void StandinGdiplusFailStartups(int count, Gdiplus::Status status) {
  Gdiplus::Sessions& sessions = Gdiplus::State();
  std::lock_guard<std::mutex> guard(sessions.lock);
  sessions.failuresLeft = status == Gdiplus::Ok || count < 0 ? 0 : count;
  sessions.failure = status;
}

StandinGdiplusCounts StandinGdiplusGetCounts() {
  Gdiplus::Sessions& sessions = Gdiplus::State();
  std::lock_guard<std::mutex> guard(sessions.lock);
  return sessions.counts;
}
