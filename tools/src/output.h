// Where xpsfilter's result goes: the output file, or a stream (a FIFO, a
// device, standard output) written once the job succeeded; and the byte
// stream printer data is written into.
#pragma once

#include <fw/ref_counted.h>
#include <filterpipeline.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "options.h"

namespace xpsfilter {

// Descriptors 0, 1 and 2 that are closed when the program starts are opened
// on /dev/null, so that no file of the job (the signal pipe, the output, a
// filter's file) takes one of their numbers and is read or written as a
// standard stream by mistake. Called first in main, before anything else is
// opened.
void HoldClosedStandardStreams();
// Whether standard descriptor `fd` was closed when the program started.
bool ClosedAtStart(int fd);

// What the output was when it was resolved: the job's end checks that it is
// still that before writing it.
struct OutputIdentity {
  bool existed = false;
  dev_t device = 0;
  ino_t inode = 0;
  // Whether `status` is of what was there.
  bool Matches(const struct stat& status) const {
    return existed && device == status.st_dev && inode == status.st_ino;
  }
};

// Why an output is not written when what is at its path is no longer what
// was resolved.
inline constexpr char kOutputReplaced[] =
    "another file or link took its place while the job ran; it is left as it is";

// Where the result goes. A file is replaced by renaming the finished file
// onto it (through symbolic links, the file they name); anything else that
// takes bytes (a FIFO, a device, standard output, a file reached through a
// descriptor link such as /dev/stdout) is opened and written once the job
// has succeeded.
struct OutputTarget {
  bool stream = false;
  std::filesystem::path file;    // not a stream: the file to replace, by a path with no symbolic link on it
  int descriptor = -1;           // a stream: this process's descriptor to write to, when it is one,
  std::filesystem::path device;  // else what is opened for writing, by the path resolved at the start
  bool throughLink = false;      // `device` is a /proc descriptor link, opened by following it
  bool truncate = false;         // a stream onto a regular file, emptied first
  OutputIdentity identity;       // of `file` or `device` when it was resolved
  std::string name;              // for messages: as given, or "standard output"
};

// A file the job reads (the input, the ticket, the printer profile's files),
// which the output may not be; `what` names it in the message ("the ticket").
struct KeptFile {
  std::filesystem::path path;
  std::string what;
};

// Follows the symbolic links of `path`, on every component of it, to the
// path they finally give, which has none left and may not exist yet. A link
// in a sticky world-writable folder is followed only when it is the user's
// or the folder owner's (else false, with the reason). *magic is set when
// the last link is one of /proc's descriptor links (/dev/stdout, /dev/fd/1),
// which name an open file rather than a path to rename onto; *descriptor to
// its number when it is one of this process's.
bool FollowLinks(std::filesystem::path path, std::filesystem::path* target, bool* magic, int* descriptor,
                 std::string* error);

// Works out where the output goes and takes its identity; refuses an output
// that is one of the `kept` files. -1 to go on, else the exit status after
// the message.
int ResolveOutput(const Options& options, const std::vector<KeptFile>& kept, OutputTarget* target);

// Copies the finished file into the stream target; "" when done, else why
// not. A FIFO's open waits for its reader. What is opened must still be what
// was resolved.
std::string CopyToStream(const std::filesystem::path& made, const OutputTarget& target);

// Before the finished file `made` replaces the regular file whose status is
// `replaced`: it takes that file's permission bits, and its owner and group
// where this user may set them, so that replacing a private file keeps it
// private. Set-user-ID and set-group-ID bits are not taken: the output is
// data, never a program to run with another's rights. False, with the
// system's reason, when the mode cannot be set.
bool TakeOverRights(const std::filesystem::path& made, const struct stat& replaced, std::string* error);

// The output as the command line names it, for ReleaseFifoReader until the
// output is resolved.
void NoteOutput(const std::string& output);

// After a failed or stopped job: a reader waiting on the FIFO that is the
// output (the one resolved at the start, else the one the command line
// names) gets its end of file (the FIFO is opened without waiting and closed
// at once); nothing happens when no one reads or the output is no FIFO. Safe
// from any thread.
void ReleaseFifoReader();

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
