// The recording printer-control library (jobctl64) and page converter
// (xpsconv64) built for tests and for the example printer, and the control
// library that holds everything they share. xpsconv64 is loaded and freed for
// every page and every remote dictionary, so whatever must outlive one load
// lives here.
//
// By default the two libraries make printer data a person can read: for each
// page its device values, then the elements as the converter received them,
// indented, each with its attributes in the order received. jobctl64 hands a
// page's text to the data sink as one type-0 record when the next page's
// device mode arrives and when the conversion handle is closed.
//
// Tests read the log of every call and can make any call fail, script the
// record stream the sink receives, and switch manual duplex on. Nothing
// changes the default behaviour until a test asks; Reset undoes every setting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver_api.h"

namespace testdriver {

// One call that jobctl64 or xpsconv64 received, with its arguments as text:
// pointers as "null" or "%p", wide text as UTF-8, numbers in decimal.
struct DriverCall {
  std::string call;  // "PrnCtrlOpen", "XPSStartElem", ..., and "Sink" for each sink call jobctl64 made
  std::vector<std::string> args;

  // "call(arg1,arg2,...)".
  std::string Text() const;
};

// Forgets the log and every setting, and starts logging calls.
void Reset();

// The calls made so far, in order; CallTexts keeps those whose name is in
// `calls` (all when empty).
std::vector<DriverCall> Calls();
std::vector<std::string> CallTexts(const std::vector<std::string>& calls = {});

// The bytes of the job record as PrnCtrlOpen saw it, and of the device mode
// at each DevModeSet.
std::string JobRecordBytes();
std::vector<std::string> DevModeBytes();
// What each sink call returned.
std::vector<int> SinkResults();

// Makes the nth (1-based) later call of that name return null or 0 (after
// recording it). Calls without a result are not affected.
void FailCall(const std::string& call, int nth);

// Replaces the default printer data: each piece is handed to the sink, as
// one sink call, right after the nth call of `after` (a jobctl64 call name).
struct SinkPiece {
  std::string after;
  int nth = 1;
  std::string bytes;
};
void ScriptSink(std::vector<SinkPiece> pieces);

// Manual duplex: each page's printer data is written to a file of its own
// in `directory` (UTF-8) and its path handed to the sink as a type-1 record
// (UTF-16 with a terminating NUL). An empty directory switches it off.
// Without a test's setting, a job whose device mode asks for manual duplex
// (driver-private data "PRV\0" and a 32-bit flags word with bit 1, value 2,
// set) writes its pages to files of its own (0600) in a folder of its own
// ("xpsduplex-*", 0700, locked while the job runs) in the temporary folder,
// for the manual-duplex helper program to read and delete; the folder is
// removed at the job's close when the filter has deleted them, and such
// folders a killed job left are removed by a later job. With the environment
// variable JOBCTL64_STOP_AFTER_PAGE=N the process stops itself (SIGSTOP)
// once page N's file is handed to the filter, and holds that page a second
// more once continued, so that a test can stop or kill a job part-way.
void SetManualDuplex(const std::string& directory);
// The files written in manual duplex, in order.
std::vector<std::string> ManualDuplexFiles();

// Whether calls are kept in the log: off until Reset, on after it; faults
// still count calls while it is off.
void SetCallLog(bool on);
bool CallLogOn();

// A silent converter answers every element and attribute call with 1 at
// once and makes no printer data, records nothing and fetches nothing: what
// is left of a job's time is the filter's own. Off after Reset.
void SetSilentConverter(bool on);
bool SilentConverter();

// Whether jobctl64 hands each piece of printer data to the sink on a thread
// of its own, which it does not wait for until the next piece or the job's
// close: the filter goes on converting meanwhile. The thread holds each
// piece for `delay` first, as a slow library would, so that the filter is
// well on its way when the piece arrives. Off after Reset.
void SetSinkThread(bool on, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

// Runs after every converter call is recorded (on the converter's thread).
void OnConverterCall(std::function<void(const DriverCall&)> hook);

// A type-0 or type-1 record: the 8-byte header and the data.
std::string Record(uint32_t type, const std::string& data);

// --- Shared by the two recording libraries -------------------------------

struct ConverterContext;
// The state of one printer-control job.
struct JobState {
  PrinterDataSinkFn sink = nullptr;
  void* context = nullptr;
  ConverterContext* conversion = nullptr;
  int pagesSent = 0;
  bool manualDuplex = false;  // the device mode asked for it
  std::string duplexFolder;   // the job's own folder of page files, once made
  int duplexLock = -1;        // held on it while the job runs
  bool storageWarned = false; // a page could not be stored and the user was told
  std::thread sinkThread;     // the piece of printer data being handed over (SetSinkThread)
};
// The converter context: the conversion handle of a job.
struct ConverterContext {
  JobState* job = nullptr;
  // What the converter received for the current page: its text and the
  // start line of the element still collecting attributes.
  std::string page;
  std::string openLine;
  int depth = 0;
  // What XpsSetConvResAPI handed over, for the converter to call back.
  IFixedPage* fixedPage = nullptr;
  ResourceDataFn fontData = nullptr;
  ResourceDataFn iccData = nullptr;
  ImageDataFn imageData = nullptr;
  // Per resource URI: the bytes last handed over and their SHA-256.
  std::map<std::string, std::pair<std::string, std::string>> hashes;
};

// Records a call; false when it is to fail.
bool RecordCall(DriverCall call);
void RunConverterHook(const DriverCall& call);
void SetJobRecord(const void* bytes, size_t size);
void AddDevMode(const void* bytes, size_t size);

JobState* OpenJob(PrinterDataSinkFn sink, void* context);
void CloseJob(JobState* job);
ConverterContext* OpenConversion(JobState* job);
void CloseConversion(ConverterContext* conversion);
// Hands the page text collected so far to the sink (default printer data),
// then any scripted pieces due after this call of jobctl64.
void AfterJobCall(JobState* job, ConverterContext* conversion, const std::string& call);

std::string Pointer(const void* pointer);
// The SHA-256 of the bytes, in lower-case hexadecimal (here rather than in
// xpsconv64, which is loaded for every page).
std::string Sha256(const void* data, size_t size);
std::string Utf8(const WCHAR* text);

}  // namespace testdriver
