// Where xpsfilter's result goes: the output file, or a stream (a FIFO, a
// device, standard output) written once the job succeeded; and the byte
// stream printer data is written into.
#pragma once

#include <fw/ref_counted.h>
#include <filterpipeline.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "options.h"

namespace xpsfilter {

// Where the result goes. A file is replaced by renaming the finished file
// onto it (through symbolic links, the file they name); anything else that
// takes bytes (a FIFO, a device, standard output, a file reached through a
// descriptor link such as /dev/stdout) is opened and written once the job
// has succeeded.
struct OutputTarget {
  bool stream = false;
  std::filesystem::path file;    // not a stream: the file to replace
  int descriptor = -1;           // a stream: this process's descriptor to write to, when it is one,
  std::filesystem::path device;  // else what is opened for writing
  bool truncate = false;         // a stream onto a regular file, emptied first
  std::string name;              // for messages: as given, or "standard output"
};

// Follows the symbolic links of `path` to the name they finally give, which
// may not exist yet. *magic is set when a link on the way is one of /proc's
// descriptor links (/dev/stdout, /dev/fd/1), which name an open file rather
// than a path to rename onto; *descriptor to its number when it is one of
// this process's.
bool FollowLinks(std::filesystem::path path, std::filesystem::path* target, bool* magic, int* descriptor,
                 std::string* error);

// Works out where the output goes; -1 to go on, else the exit status after
// the message.
int ResolveOutput(const Options& options, OutputTarget* target);

// Copies the finished file into the stream target; "" when done, else why
// not. A FIFO's open waits for its reader.
std::string CopyToStream(const std::filesystem::path& made, const OutputTarget& target);

// Before the finished file `made` replaces the regular file `replaced`: it
// takes that file's mode, and its owner and group where this user may set
// them, so that replacing a private file keeps it private. Nothing changes
// when `replaced` does not exist yet (a new file has 0666 less the umask).
// False, with the system's reason, when the mode cannot be set.
bool TakeOverRights(const std::filesystem::path& made, const std::filesystem::path& replaced, std::string* error);

// After a failed job: a reader waiting on the FIFO that `output` names gets
// its end of file (the FIFO is opened without waiting and closed at once);
// nothing happens when no one reads or `output` is no FIFO.
void ReleaseFifoReader(const std::string& output);

// The pipeline's output byte stream when the chain ends with the rip filter:
// printer data goes to a temporary file that becomes the output when the job
// is done. After a failed write every later one fails at once, and the
// system's reason for the first is kept.
class FileOutputStream final : public CRefCountedInterface<IPrintWriteStream> {
 public:
  explicit FileOutputStream(FILE* file) : CRefCountedInterface(IID_IPrintWriteStream), file_(file) {}
  HRESULT WriteBytes(const void* buffer, ULONG size, ULONG* written) override {
    if (written != nullptr) *written = 0;
    if (buffer == nullptr && size > 0) return E_POINTER;
    if (closed_) return E_UNEXPECTED;
    if (error_ != 0) return STG_E_MEDIUMFULL;
    if (size > 0 && std::fwrite(buffer, 1, size, file_) != size) {
      error_ = errno != 0 ? errno : EIO;
      return STG_E_MEDIUMFULL;
    }
    if (written != nullptr) *written = size;
    return S_OK;
  }
  void Close() override { closed_ = true; }
  // errno of the first failed write, 0 when none failed.
  int Error() const { return error_; }

 private:
  ~FileOutputStream() = default;
  FILE* file_;
  bool closed_ = false;
  int error_ = 0;
};

}  // namespace xpsfilter
