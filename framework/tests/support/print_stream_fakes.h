// Pipeline read and write streams over memory for the framework's stream,
// writer and ticket-part tests: the read stream logs its seeks and can fail
// or over-report; the write stream records every WriteBytes call and answers
// from a script. Both are reference-counted heap objects; hold them in
// CComPtr (Make gives the first reference).
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <windows.h>
#include <atlcomcli.h>

#include <filterpipeline.h>

#include "fake_unknown.h"

namespace fwtest {

class FakeReadStream : public FakeUnknown<IPrintReadStream> {
 public:
  static CComPtr<FakeReadStream> Make(std::string bytes) {
    CComPtr<FakeReadStream> stream;
    stream.Attach(new FakeReadStream(std::move(bytes)));
    return stream;
  }

  HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* newPosition) override {
    seeks.push_back(origin);
    if (seekFailure != S_OK && seekFailureAfter-- <= 0) return seekFailure;
    LONGLONG base = origin == STREAM_SEEK_SET ? 0
                    : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(position)
                                                : static_cast<LONGLONG>(bytes.size());
    if (origin > STREAM_SEEK_END || base + move < 0) return E_INVALIDARG;
    position = static_cast<size_t>(base + move);
    if (newPosition != nullptr) *newPosition = position;
    return S_OK;
  }

  HRESULT ReadBytes(void* buffer, ULONG requested, ULONG* read, BOOL* endOfFile) override {
    ++reads;
    if (readFailure != S_OK) return readFailure;
    const size_t available = position < bytes.size() ? bytes.size() - position : 0;
    const size_t n = std::min<size_t>({available, requested, maxPerRead});
    if (n != 0) std::memcpy(buffer, bytes.data() + position, n);
    position += n;
    *read = static_cast<ULONG>(n) + overReport;
    *endOfFile = position >= bytes.size();
    return S_OK;
  }

  std::string bytes;
  size_t position = 0;
  std::vector<DWORD> seeks;        // origin of every Seek call
  int reads = 0;                   // ReadBytes calls
  HRESULT readFailure = S_OK;      // every ReadBytes fails with it
  HRESULT seekFailure = S_OK;      // Seek fails with it after seekFailureAfter calls
  int seekFailureAfter = 0;
  size_t maxPerRead = static_cast<size_t>(-1);
  ULONG overReport = 0;            // added to the count each read reports

 private:
  explicit FakeReadStream(std::string b) : bytes(std::move(b)) {}
};

class RecordingWriteStream : public FakeUnknown<IPrintWriteStream> {
 public:
  // What one WriteBytes call answers: its result and how many bytes it
  // accepts (and reports) from the count it was given.
  struct Answer {
    HRESULT hr = S_OK;
    std::function<ULONG(ULONG)> accepted = [](ULONG n) { return n; };
    std::function<ULONG(ULONG)> reported;  // empty: reports what it accepted
  };

  static CComPtr<RecordingWriteStream> Make() {
    CComPtr<RecordingWriteStream> stream;
    stream.Attach(new RecordingWriteStream());
    return stream;
  }

  HRESULT WriteBytes(const void* buffer, ULONG count, ULONG* written) override {
    calls.push_back(count);
    Answer answer = script.empty() ? Answer{} : script.front();
    if (!script.empty()) script.pop_front();
    if (FAILED(answer.hr)) {
      if (written != nullptr) *written = 0;
      return answer.hr;
    }
    const ULONG accepted = std::min(count, answer.accepted(count));
    data.append(static_cast<const char*>(buffer), accepted);
    if (written != nullptr) *written = answer.reported ? answer.reported(count) : accepted;
    return answer.hr;
  }

  void Close() override { ++closes; }

  std::string data;             // bytes accepted, in order
  std::vector<ULONG> calls;     // the count of every WriteBytes call
  std::deque<Answer> script;    // answers for the next calls; then full writes
  int closes = 0;

 private:
  RecordingWriteStream() = default;
};

}  // namespace fwtest
