// The printer-data sink: the record stream the printer-control library hands
// back. Each record is an 8-byte header (type in the low byte of the first
// little-endian word, data length in the second) and its data, which may be
// split over several sink calls. Type 0 is printer data for the pipeline's
// output stream, type 1 a file path of a manual-duplex job; other types are
// skipped.
#include <cstring>
#include <string>

#include <fw/markup_writer.h>
#include <fileapi.h>
#include <standin/job_folders.h>
#include <msvcrt.h>

#include "driver_directory.h"
#include "manual_duplex.h"
#include "rip_filter.h"

namespace {

DWORD ReadLittleEndian32(const BYTE* bytes) {
  return static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 | static_cast<DWORD>(bytes[2]) << 16 |
         static_cast<DWORD>(bytes[3]) << 24;
}

constexpr BYTE kPrinterDataRecord = 0;
constexpr BYTE kFilePathRecord = 1;

// The prefix of the names GetTempFileNameW reserves for the filter's own
// folders.
constexpr WCHAR kReservedPrefix[] = u"xpd";

// The temporary folder as GetTempPathW gives it (with its final separator),
// however long; empty when it cannot be had.
std::u16string TemporaryFolder() {
  std::u16string temporary(MAX_PATH + 1, u'\0');
  DWORD length = GetTempPathW(static_cast<DWORD>(temporary.size()), temporary.data());
  if (length >= temporary.size()) {
    temporary.assign(length, u'\0');
    length = GetTempPathW(static_cast<DWORD>(temporary.size()), temporary.data());
  }
  if (length == 0 || length >= temporary.size()) return {};
  temporary.resize(length);
  return temporary;
}

// A folder without its final separators.
std::u16string WithoutFinalSeparator(std::u16string folder) {
  while (folder.size() > 1 && (folder.back() == u'\\' || folder.back() == u'/')) folder.pop_back();
  return folder;
}

// A new folder of the job's own in the temporary folder, private to the
// job's user: "xpsduplex-" and the number GetTempFileNameW draws (it tries the
// numbers in an order nobody can foresee, and takes each with a file of its
// own while the folder is made, so no two jobs draw the same). Empty, with
// *error set, when none can be made: every name taken is an error, not a
// reason to reuse one. Folders a killed job left there go first.
std::u16string NewPrivateFolder(const std::u16string& temporary, DWORD* error) {
  *error = ERROR_PATH_NOT_FOUND;
  if (temporary.empty()) return {};
  PlatformRemoveStaleJobFolders(ToUtf8(temporary.data(), temporary.size()).c_str(), &IsDuplexFolderName);
  for (int attempt = 0; attempt < 100; ++attempt) {
    WCHAR reserved[MAX_PATH] = {};
    const UINT number = GetTempFileNameW(temporary.c_str(), kReservedPrefix, 0, reserved);
    if (number == 0) {
      *error = GetLastError();
      return {};
    }
    WCHAR name[32] = {};
    swprintf_s(name, 32, u"%s%04X", FromUtf8(kDuplexFolderPrefix, sizeof(kDuplexFolderPrefix) - 1).c_str(), number);
    const std::u16string folder = temporary + name;
    const BOOL made = CreateDirectoryW(folder.c_str(), nullptr);
    *error = made ? ERROR_SUCCESS : GetLastError();
    DeleteFileW(reserved);
    if (made) return folder;
    if (*error != ERROR_ALREADY_EXISTS) return {};
  }
  *error = ERROR_FILE_EXISTS;
  return {};
}

}  // namespace

int CRipFilter::SinkPrinterData(const void* data, int length, void* context) {
  if (context == nullptr) return E_POINTER;
  return static_cast<CRipFilter*>(context)->WritePrinterData(data, length);
}

int CRipFilter::ClearFlagCallback(BYTE* flag) {
  if (flag == nullptr) return 0;
  *flag = 0;
  return 1;
}

HRESULT CRipFilter::WritePrinterData(const void* data, int length) {
  if (length <= 0) return S_OK;
  if (data == nullptr) return E_POINTER;
  return HResultFromBody([&]() -> HRESULT {
    const BYTE* bytes = static_cast<const BYTE*>(data);
    size_t left = static_cast<size_t>(length);
    // The first failure of the call is kept: a later success must not hide it.
    HRESULT result = S_OK;
    while (left > 0) {
      if (recordRemaining_ == 0) {
        // Fewer bytes than a header while no record is pending are dropped.
        if (left < 8) break;
        recordType_ = static_cast<BYTE>(ReadLittleEndian32(bytes) & 0xFF);
        recordRemaining_ = ReadLittleEndian32(bytes + 4);
        bytes += 8;
        left -= 8;
        pathRecord_.clear();
        if (recordRemaining_ == 0) continue;  // a record without data
      }
      const size_t chunk = std::min<size_t>(recordRemaining_, left);
      if (recordType_ == kPrinterDataRecord) {
        const HRESULT failed = writeFailure_;
        if (FAILED(failed)) {
          // After the first failed write nothing more is written: the job
          // fails, and what follows could only leave a corrupt stream.
          if (SUCCEEDED(result)) result = failed;
        } else if (writer_ == nullptr) {
          if (SUCCEEDED(result)) result = E_PENDING;
        } else {
          const HRESULT hr = WriteBytesInChunks(writer_, bytes, chunk, nullptr);
          if (FAILED(hr)) {
            FailSink(hr, u"the printer data could not be written; nothing more is converted");
            if (SUCCEEDED(result)) result = hr;
          }
        }
      } else if (recordType_ == kFilePathRecord) {
        // A path split over several calls is collected whole first.
        pathRecord_.append(reinterpret_cast<const char*>(bytes), chunk);
      }
      recordRemaining_ -= static_cast<DWORD>(chunk);
      bytes += chunk;
      left -= chunk;
      if (recordRemaining_ == 0 && recordType_ == kFilePathRecord) {
        std::u16string path(pathRecord_.size() / sizeof(WCHAR), u'\0');
        if (!path.empty()) std::memcpy(path.data(), pathRecord_.data(), path.size() * sizeof(WCHAR));
        pathRecord_.clear();
        const size_t end = path.find(u'\0');
        if (end != std::u16string::npos) path.resize(end);
        if (!path.empty()) {
          const HRESULT listed = AddFilePath(path);
          if (FAILED(listed) && SUCCEEDED(result)) result = listed;
        }
      }
    }
    return result;
  });
}

HRESULT CRipFilter::CreateFileList(const std::u16string& firstPath) {
  // Pages that no helper can be asked to print would be lost: the job fails
  // before more of them are converted.
  const WCHAR* unprinted = nullptr;
  if (!IsAsyncNotifySupported()) {
    unprinted = u"the platform has no asynchronous notifications to ask the printing user interface with";
  } else if (channel_ == nullptr) {
    unprinted = u"no notification channel to the printing user interface could be opened";
  }
  if (unprinted != nullptr) {
    const HRESULT failure = FAILED(channelResult_) ? channelResult_ : HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    FailSink(failure, u"manual duplex: the page file \"" + firstPath + u"\" cannot be handed to a helper program: " +
                          unprinted);
    return failure;
  }

  // The list goes in the first path's folder, which the printer-control
  // library made for the job; a path without one (no separator, or only a
  // leading one), or one in the shared temporary folder itself, or a folder
  // that takes no list, gets a folder of the job's own in the temporary
  // folder. The list is made private to the job's user: nobody else may add
  // a path for the helper to delete.
  const std::u16string temporary = TemporaryFolder();
  const size_t cut = firstPath.find_last_of(u"\\/");
  std::u16string folder;
  if (cut != std::u16string::npos && cut > 0) folder = firstPath.substr(0, cut);
  WCHAR created[MAX_PATH] = {};
  bool own = false;
  if (folder.empty() || WithoutFinalSeparator(folder) == WithoutFinalSeparator(temporary) ||
      GetTempFileNameW(folder.c_str(), u"qz", 0, created) == 0) {
    DWORD error = ERROR_SUCCESS;
    folder = NewPrivateFolder(temporary, &error);
    if (!folder.empty() && GetTempFileNameW(folder.c_str(), u"qz", 0, created) == 0) {
      error = GetLastError();
      RemoveDirectoryW(folder.c_str());
      folder.clear();
    }
    if (folder.empty()) {
      const std::u16string where =
          temporary.empty() ? std::u16string(u"the temporary folder") : u"\"" + temporary + u"\"";
      FailSink(HRESULT_FROM_WIN32(error), u"manual duplex: the list of the page files cannot be made in " + where +
                                              u": " + SystemErrorText(error));
      return HRESULT_FROM_WIN32(error);
    }
    own = true;
  }
  fileListFolder_ = folder;
  ownFolder_ = own;
  fileListPath_ = created;
  const HRESULT held = HoldJobFolder(folder);
  if (FAILED(held)) return held;
  // What keeps the helper from being asked is known now, with the list's path.
  const std::u16string problem = ManualDuplexHandOverProblem(helperName_, fileListPath_);
  if (!problem.empty()) {
    FailSink(E_INVALIDARG, u"manual duplex: " + problem + u"; the job's pages cannot be printed");
    return E_INVALIDARG;
  }
  // The list is written as the paths come, in the form the profile
  // functions give an INI file (UTF-8, lines ending in CR LF).
  listFile_ = CreateFileW(fileListPath_.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
  const char header[] = "[FileList]\r\n";
  DWORD written = 0;
  if (listFile_ == INVALID_HANDLE_VALUE ||
      !WriteFile(listFile_, header, static_cast<DWORD>(sizeof(header) - 1), &written, nullptr)) {
    const DWORD error = GetLastError();
    FailSink(HRESULT_FROM_WIN32(error), u"manual duplex: the list of the page files \"" + fileListPath_ +
                                            u"\" cannot be written: " + SystemErrorText(error));
    return HRESULT_FROM_WIN32(error);
  }
  return S_OK;
}

HRESULT CRipFilter::AddFilePath(const std::u16string& path) {
  std::lock_guard<std::mutex> guard(fileListLock_);
  // Listed at once, so that a failed job removes it whatever else happens.
  listedFiles_.push_back(path);
  // Without a list the pages would be removed unprinted: the job fails.
  if (FAILED(writeFailure_.load())) return writeFailure_;
  if (fileListPath_.empty()) {
    const HRESULT hr = CreateFileList(path);
    if (FAILED(hr)) return hr;
  }
  const size_t cut = path.find_last_of(u"\\/");
  if (cut != std::u16string::npos && cut > 0) {
    const HRESULT held = HoldJobFolder(path.substr(0, cut));
    if (FAILED(held)) return held;
  }
  ++fileListCounter_;
  const std::string line = std::to_string(fileListCounter_) + "=" + ToUtf8(path.data(), path.size()) + "\r\n";
  DWORD written = 0;
  if (listFile_ == INVALID_HANDLE_VALUE ||
      !WriteFile(listFile_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
    const DWORD error = listFile_ == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : GetLastError();
    FailSink(HRESULT_FROM_WIN32(error), u"manual duplex: the page file \"" + path + u"\" cannot be listed in \"" +
                                            fileListPath_ + u"\": " + SystemErrorText(error));
    return HRESULT_FROM_WIN32(error);
  }
  return S_OK;
}

HRESULT CRipFilter::HoldJobFolder(const std::u16string& folder) {
  if (!IsDuplexFolder(folder)) return S_OK;
  for (const auto& held : heldFolders_) {
    if (held.first == folder) return S_OK;
  }
  const int lock = PlatformLockJobFolder(ToUtf8(folder.data(), folder.size()).c_str());
  if (lock < 0) {
    const DWORD error = GetLastError();
    FailSink(HRESULT_FROM_WIN32(error), u"manual duplex: the folder \"" + folder +
                                            u"\" of the page files cannot be locked: " + SystemErrorText(error));
    return HRESULT_FROM_WIN32(error);
  }
  try {
    heldFolders_.emplace_back(folder, lock);
  } catch (...) {
    PlatformUnlockJobFolder(lock);
    throw;
  }
  return S_OK;
}

void CRipFilter::ReleaseJobFolders() noexcept {
  for (const auto& held : heldFolders_) PlatformUnlockJobFolder(held.second);
  heldFolders_.clear();
}

void CRipFilter::FailSink(HRESULT failure, std::u16string reason) {
  HRESULT none = S_OK;
  if (writeFailure_.compare_exchange_strong(none, failure)) NoteFailure(std::move(reason));
}
