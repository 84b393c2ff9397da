#include "driver_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include <nettle/sha2.h>

namespace testdriver {

namespace {

struct ControlState {
  std::mutex lock;
  std::vector<DriverCall> calls;
  std::map<std::string, int> counts;
  std::map<std::string, std::vector<int>> faults;
  std::string jobRecord;
  std::vector<std::string> devModes;
  std::vector<int> sinkResults;
  bool scripted = false;
  std::vector<SinkPiece> pieces;
  std::string duplexDirectory;
  std::vector<std::string> duplexFiles;
  std::function<void(const DriverCall&)> hook;
  bool sinkThread = false;
  std::chrono::milliseconds sinkDelay{0};
  // Off until a test resets the control, so a host running long jobs does
  // not collect every call.
  bool log = false;
};

// Read on every converter call, so kept apart from the locked state.
std::atomic<bool> silent{false};

// Destroyed when the library is unloaded: in a host that only loads the
// recording libraries (xpsfilter), that is when the filter frees them.
ControlState& State() {
  static ControlState state;
  return state;
}

std::string Little32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// Hands bytes to the sink as one call, recording what it answered; on a
// thread of the job's own when a test asks for one.
void Sink(JobState* job, const std::string& bytes) {
  if (job == nullptr || job->sink == nullptr) return;
  bool threaded = false;
  std::chrono::milliseconds delay{0};
  {
    ControlState& state = State();
    std::lock_guard guard(state.lock);
    threaded = state.sinkThread;
    delay = threaded ? state.sinkDelay : std::chrono::milliseconds(0);
  }
  const auto hand = [sink = job->sink, context = job->context, delay](const std::string& piece) {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    const int result = sink(piece.data(), static_cast<int>(piece.size()), context);
    ControlState& state = State();
    std::lock_guard guard(state.lock);
    if (state.log) state.calls.push_back({"Sink", {std::to_string(piece.size()), std::to_string(result)}});
    state.sinkResults.push_back(result);
  };
  // One piece at a time, in order.
  if (job->sinkThread.joinable()) job->sinkThread.join();
  if (threaded) {
    job->sinkThread = std::thread(hand, bytes);
  } else {
    hand(bytes);
  }
}

// A new file holding the text in the job's own folder, which is made in the
// temporary folder with the job's first page file: the folder is private to
// the user (0700) and each file readable by the user alone (0600), since
// page data is the user's. Empty when none can be made, with *why saying
// where and why.
std::string JobPageFile(JobState* job, const std::string& text, std::string* why) {
  if (job->duplexFolder.empty()) {
    const char* folder = std::getenv("TMPDIR");
    const std::string parent = folder != nullptr && *folder != '\0' ? folder : "/tmp";
    // The filter is told each file's path in UTF-16: a folder whose name is
    // not UTF-8 could not be named to it, and its files never removed.
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, parent.data(), static_cast<int>(parent.size()), nullptr,
                            0) <= 0) {
      *why = "the name of the temporary folder " + parent + " is not UTF-8";
      return {};
    }
    // The folders jobs killed before their end left behind go first.
    PlatformRemoveStaleJobFolders(parent.c_str(), &IsDuplexFolderName);
    std::string pattern = parent + "/" + kDuplexFolderPrefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      *why = "no folder can be made in " + parent + ": " + std::strerror(errno);
      return {};
    }
    // A folder that cannot be locked could be taken for a killed job's by
    // the next job: it is not used.
    const int lock = PlatformLockJobFolder(pattern.c_str());
    if (lock < 0) {
      const DWORD error = GetLastError();
      rmdir(pattern.c_str());
      *why = pattern + " cannot be locked: " +
             (error == ERROR_TOO_MANY_OPEN_FILES ? std::string("too many files are open")
              : error == ERROR_NOT_SUPPORTED     ? std::string("the file system does not support it")
                                                 : "error " + std::to_string(error));
      return {};
    }
    job->duplexFolder = pattern;
    job->duplexLock = lock;
  }
  const std::string path = job->duplexFolder + "/page-" + std::to_string(job->pagesSent) + ".prn";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = path + " cannot be made: " + std::strerror(errno);
    return {};
  }
  const ssize_t wrote = write(fd, text.data(), text.size());
  const int error = wrote < 0 ? errno : ENOSPC;
  close(fd);
  if (wrote != static_cast<ssize_t>(text.size())) {
    unlink(path.c_str());
    *why = path + " cannot be written: " + std::strerror(error);
    return {};
  }
  return path;
}

// The page text collected so far, as the default printer data.
void SendPage(JobState* job, ConverterContext* conversion) {
  if (conversion == nullptr || conversion->page.empty()) return;
  if (!conversion->openLine.empty()) {
    conversion->page += conversion->openLine + ">\n";
    conversion->openLine.clear();
  }
  std::string text;
  text.swap(conversion->page);
  conversion->depth = 0;
  ++job->pagesSent;
  std::string directory;
  {
    ControlState& state = State();
    std::lock_guard guard(state.lock);
    if (state.scripted) return;
    directory = state.duplexDirectory;
  }
  std::string path;
  if (!directory.empty()) {
    path = directory + "/page-" + std::to_string(job->pagesSent) + ".txt";
    std::ofstream(path, std::ios::binary) << text;
  } else if (job->manualDuplex) {
    std::string why;
    path = JobPageFile(job, text, &why);
    // A page that cannot be stored is printed with the others, and the user
    // is told once a job: such pages are not printed on both sides.
    if (path.empty() && !job->storageWarned) {
      job->storageWarned = true;
      std::fprintf(stderr, "jobctl64: warning: manual duplex: page %d cannot be stored (%s); it and any other page "
                   "that cannot be stored are printed in the normal output\n", job->pagesSent, why.c_str());
    }
  }
  if (path.empty()) {
    Sink(job, Record(0, text));
    return;
  }
  {
    ControlState& state = State();
    std::lock_guard guard(state.lock);
    state.duplexFiles.push_back(path);
  }
  // The path's UTF-8 as the UTF-16 the filter reads.
  std::u16string wide;
  const int length = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  if (length > 0) {
    wide.resize(static_cast<size_t>(length));
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), length);
  }
  wide.push_back(u'\0');
  Sink(job, Record(1, std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(char16_t))));
  // A test holds a job stopped part-way, its files made and listed; once
  // continued, the library holds the page a second more, as a slow one
  // would, so that a signal sent meanwhile lands before the job ends.
  const char* stopAfter = std::getenv("JOBCTL64_STOP_AFTER_PAGE");
  if (job->manualDuplex && stopAfter != nullptr && std::atoi(stopAfter) == job->pagesSent) {
    raise(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

std::string DriverCall::Text() const {
  std::string text = call + "(";
  for (size_t i = 0; i < args.size(); ++i) text += (i > 0 ? "," : "") + args[i];
  return text + ")";
}

void Reset() {
  ControlState& state = State();
  std::lock_guard guard(state.lock);
  state.calls.clear();
  state.counts.clear();
  state.faults.clear();
  state.jobRecord.clear();
  state.devModes.clear();
  state.sinkResults.clear();
  state.scripted = false;
  state.pieces.clear();
  state.duplexDirectory.clear();
  state.duplexFiles.clear();
  state.hook = nullptr;
  state.sinkThread = false;
  state.sinkDelay = std::chrono::milliseconds(0);
  state.log = true;
  silent = false;
}

void SetSilentConverter(bool on) { silent = on; }

void SetSinkThread(bool on, std::chrono::milliseconds delay) {
  ControlState& state = State();
  std::lock_guard guard(state.lock);
  state.sinkThread = on;
  state.sinkDelay = delay;
}
bool SilentConverter() { return silent.load(std::memory_order_relaxed); }

void SetCallLog(bool on) {
  ControlState& state = State();
  std::lock_guard guard(state.lock);
  state.log = on;
}

bool CallLogOn() {
  ControlState& state = State();
  std::lock_guard guard(state.lock);
  return state.log;
}

std::vector<DriverCall> Calls() {
  ControlState& state = State();
  std::lock_guard guard(state.lock);
  return state.calls;
}

std::vector<std::string> CallTexts(const std::vector<std::string>& calls) {
  std::vector<std::string> texts;
  for (const DriverCall& call : Calls()) {
    bool wanted = calls.empty();
    for (const std::string& name : calls) wanted = wanted || name == call.call;
    if (wanted) texts.push_back(call.Text());
  }
  return texts;
}

std::string JobRecordBytes() {
  ControlState& state = State();
  std::lock_guard guard(state.lock);
  return state.jobRecord;
}

std::vector<std::string> DevModeBytes() {
  ControlState& state = State();
  std::lock_guard guard(state.lock);
  return state.devModes;
}

std::vector<int> SinkResults() {
  ControlState& state = State();
  std::lock_guard guard(state.lock);
  return state.sinkResults;
}

void FailCall(const std::string& call, int nth) {
  ControlState& state = State();
  std::lock_guard guard(state.lock);
  state.faults[call].push_back(state.counts[call] + nth);
}

void ScriptSink(std::vector<SinkPiece> pieces) {
  ControlState& state = State();
  std::lock_guard guard(state.lock);
  state.scripted = true;
  state.pieces = std::move(pieces);
}

void SetManualDuplex(const std::string& directory) {
  ControlState& state = State();
  std::lock_guard guard(state.lock);
  state.duplexDirectory = directory;
}

std::vector<std::string> ManualDuplexFiles() {
  ControlState& state = State();
  std::lock_guard guard(state.lock);
  return state.duplexFiles;
}

void OnConverterCall(std::function<void(const DriverCall&)> hook) {
  ControlState& state = State();
  std::lock_guard guard(state.lock);
  state.hook = std::move(hook);
}

std::string Record(uint32_t type, const std::string& data) {
  return Little32(type) + Little32(static_cast<uint32_t>(data.size())) + data;
}

bool RecordCall(DriverCall call) {
  ControlState& state = State();
  std::lock_guard guard(state.lock);
  const int count = ++state.counts[call.call];
  const auto found = state.faults.find(call.call);
  if (state.log) state.calls.push_back(std::move(call));
  if (found == state.faults.end()) return true;
  for (int nth : found->second) {
    if (nth == count) return false;
  }
  return true;
}

void RunConverterHook(const DriverCall& call) {
  std::function<void(const DriverCall&)> hook;
  {
    ControlState& state = State();
    std::lock_guard guard(state.lock);
    hook = state.hook;
  }
  if (hook) hook(call);
}

void SetJobRecord(const void* bytes, size_t size) {
  ControlState& state = State();
  std::lock_guard guard(state.lock);
  state.jobRecord.assign(static_cast<const char*>(bytes), size);
}

void AddDevMode(const void* bytes, size_t size) {
  ControlState& state = State();
  std::lock_guard guard(state.lock);
  state.devModes.emplace_back(static_cast<const char*>(bytes), size);
}

JobState* OpenJob(PrinterDataSinkFn sink, void* context) {
  auto* job = new JobState;
  job->sink = sink;
  job->context = context;
  return job;
}

void CloseJob(JobState* job) {
  if (job->sinkThread.joinable()) job->sinkThread.join();
  // The job's folder of page files goes once the filter has disposed of them
  // (a job it hands to the helper leaves them, and the helper removes it).
  if (!job->duplexFolder.empty()) rmdir(job->duplexFolder.c_str());
  PlatformUnlockJobFolder(job->duplexLock);
  delete job;
}

ConverterContext* OpenConversion(JobState* job) {
  auto* conversion = new ConverterContext;
  conversion->job = job;
  job->conversion = conversion;
  return conversion;
}

void CloseConversion(ConverterContext* conversion) {
  if (conversion->job != nullptr && conversion->job->conversion == conversion) conversion->job->conversion = nullptr;
  delete conversion;
}

void AfterJobCall(JobState* job, ConverterContext* conversion, const std::string& call) {
  if (call == "DevModeSet" || call == "PrnCtrlXPS2SPDLClose") SendPage(job, conversion);
  std::vector<std::string> due;
  {
    ControlState& state = State();
    std::lock_guard guard(state.lock);
    const int count = state.counts[call];
    for (const SinkPiece& piece : state.pieces) {
      if (piece.after == call && piece.nth == count) due.push_back(piece.bytes);
    }
  }
  for (const std::string& bytes : due) Sink(job, bytes);
}

std::string Sha256(const void* data, size_t size) {
  sha256_ctx hash;
  sha256_init(&hash);
  sha256_update(&hash, size, static_cast<const uint8_t*>(data));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&hash, sizeof digest, digest);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

std::string Pointer(const void* pointer) {
  if (pointer == nullptr) return "null";
  char text[32];
  std::snprintf(text, sizeof(text), "%p", pointer);
  return text;
}

std::string Utf8(const WCHAR* text) {
  std::string out;
  if (text == nullptr) return "null";
  for (; *text != u'\0'; ++text) {
    uint32_t c = *text;
    if (c >= 0xD800 && c < 0xDC00 && text[1] >= 0xDC00 && text[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[1]) - 0xDC00);
      ++text;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace testdriver
