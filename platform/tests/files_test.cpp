#include <gtest/gtest.h>
#include <windows.h>
#include <standin/files.h>
#include <standin/job_folders.h>
#include <standin/runtime.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Each test works in its own fresh directory; every control is reset after.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "files-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    StandinResetFileCalls();
    StandinUnfreezeTickCount();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::u16string In(const std::string& name) const { return Wide((dir_ / name).string()); }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    return names;
  }

  fs::path dir_;
};

// The variable is put back as found.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const char* value) {
    const char* old = std::getenv("TMPDIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value == nullptr) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", value, 1);
    }
  }
  ~ScopedTmpdir() {
    if (had_) {
      ::setenv("TMPDIR", old_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST_F(Files, TempPathComesFromTmpdirWithATrailingSlash) {
  struct Row {
    const char* tmpdir;
    const char* expected;
  };
  const Row rows[] = {{nullptr, "/tmp/"}, {"", "/tmp/"}, {"/var/spool/x", "/var/spool/x/"}, {"/srv/t/", "/srv/t/"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tmpdir == nullptr ? "unset" : row.tmpdir);
    ScopedTmpdir scoped(row.tmpdir);
    WCHAR buffer[MAX_PATH];
    const DWORD length = GetTempPathW(MAX_PATH, buffer);
    EXPECT_EQ(Narrow(buffer), row.expected);
    EXPECT_EQ(length, std::char_traits<char>::length(row.expected));
  }

  // Too small a buffer: the size needed with the terminator, the buffer untouched.
  ScopedTmpdir scoped("/abc");
  WCHAR exact[6] = {u'x', u'x', u'x', u'x', u'x', u'x'};
  EXPECT_EQ(GetTempPathW(5, exact), 6u);  // "/abc/" + NUL
  EXPECT_EQ(exact[0], u'x');
  EXPECT_EQ(GetTempPathW(0, nullptr), 6u);
  EXPECT_EQ(GetTempPathW(6, exact), 5u);
  EXPECT_EQ(Narrow(exact), "/abc/");
}

// Names are tried in an order nobody can foresee: names taken ahead of the
// clock do not matter, every number is tried once before the call gives up,
// and a name in use is never reused nor overwritten.
TEST_F(Files, TempFileNameCreatesAFreeNameInAnUnforeseeableOrder) {
  StandinFreezeTickCount(0x10001234);
  for (int i = 0x1234; i < 0x1234 + 64; ++i) {
    char taken[16];
    std::snprintf(taken, sizeof taken, "tem%04X.tmp", i);
    WriteBytes(dir_ / taken, "taken");
  }
  const std::u16string dir = Wide(dir_.string());
  WCHAR name[MAX_PATH];
  std::set<UINT> numbers;
  for (int i = 0; i < 8; ++i) {
    const UINT number = GetTempFileNameW(dir.c_str(), u"temp", 0, name);
    ASSERT_NE(number, 0u);
    char expected[16];
    std::snprintf(expected, sizeof expected, "tem%04X.tmp", number);
    EXPECT_EQ(Narrow(name), (dir_ / expected).string());
    EXPECT_TRUE(fs::is_regular_file(dir_ / expected));
    EXPECT_EQ(fs::file_size(dir_ / expected), 0u);
    numbers.insert(number);
  }
  EXPECT_EQ(numbers.size(), 8u);
  // Eight names in a row would be a count, not a draw.
  EXPECT_NE(*numbers.rbegin() - *numbers.begin(), 7u);
  EXPECT_EQ(fs::file_size(dir_ / "tem1234.tmp"), 5u);

  // With every name but one taken the call finds that one; with all taken it
  // fails with ERROR_FILE_EXISTS. A directory given with its slash gets no
  // second one.
  fs::create_directory(dir_ / "full");
  for (UINT i = 1; i <= 0xFFFF; ++i) {
    if (i == 0xBEEF) continue;
    char taken[16];
    std::snprintf(taken, sizeof taken, "qz%04X.tmp", i);
    std::FILE* file = std::fopen((dir_ / "full" / taken).c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
  }
  const std::u16string full = Wide((dir_ / "full").string() + "/");
  EXPECT_EQ(GetTempFileNameW(full.c_str(), u"qz", 0, name), 0xBEEFu);
  EXPECT_EQ(Narrow(name), (dir_ / "full" / "qzBEEF.tmp").string());
  SetLastError(0);
  EXPECT_EQ(GetTempFileNameW(full.c_str(), u"qz", 0, name), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  fs::remove_all(dir_ / "full");
}

TEST_F(Files, TempFileNameWithAGivenNumberOnlyMakesTheName) {
  WCHAR name[MAX_PATH];
  EXPECT_EQ(GetTempFileNameW(Wide(dir_.string()).c_str(), u"ab", 0x1ABCD, name), 0xABCDu);
  EXPECT_EQ(Narrow(name), (dir_ / "abABCD.tmp").string());
  EXPECT_TRUE(Entries().empty());
}

TEST_F(Files, TempFileNameFailures) {
  const std::u16string tooLong(MAX_PATH - 13, u'a');
  const std::u16string missing = In("missing");
  const std::u16string dir = Wide(dir_.string());
  WCHAR name[MAX_PATH];
  struct Row {
    const char* label;
    LPCWSTR path;
    LPWSTR out;
    DWORD error;
  };
  const Row rows[] = {
      {"no directory", nullptr, name, ERROR_INVALID_PARAMETER},
      {"no output", dir.c_str(), nullptr, ERROR_INVALID_PARAMETER},
      {"directory too long", tooLong.c_str(), name, ERROR_BUFFER_OVERFLOW},
      {"directory missing", missing.c_str(), name, ERROR_DIRECTORY},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SetLastError(0);
    EXPECT_EQ(GetTempFileNameW(row.path, u"tmp", 0, row.out), 0u);
    EXPECT_EQ(GetLastError(), row.error);
  }
  EXPECT_TRUE(Entries().empty());
}

TEST_F(Files, OpenReadAndCloseInBlocks) {
  std::string content(250000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  WriteBytes(dir_ / "data.bin", content);
  const HANDLE file = CreateFileW(In("data.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::vector<BYTE> block(100000);
  std::string read;
  std::vector<DWORD> counts;
  for (;;) {
    DWORD got = 0xDEADBEEF;
    ASSERT_TRUE(ReadFile(file, block.data(), 100000, &got, nullptr));
    counts.push_back(got);
    read.append(reinterpret_cast<const char*>(block.data()), got);
    if (got < 100000) break;
  }
  EXPECT_EQ(counts, (std::vector<DWORD>{100000, 100000, 50000}));
  LARGE_INTEGER size{};
  EXPECT_TRUE(GetFileSizeEx(file, &size));
  EXPECT_EQ(size.QuadPart, 250000);
  EXPECT_FALSE(GetFileSizeEx(file, nullptr));
  EXPECT_FALSE(GetFileSizeEx(INVALID_HANDLE_VALUE, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(read, content);
  DWORD got = 1;
  EXPECT_TRUE(ReadFile(file, block.data(), 10, &got, nullptr));  // at the end: success, nothing read
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(CloseHandle(file));
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(file));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(CloseHandle(nullptr));
}

// The last write time as a FILETIME: 100-nanosecond ticks since 1601.
TEST_F(Files, LastWriteTime) {
  WriteBytes(dir_ / "stamped.bin", "abc");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456700}};  // 2023-11-14T22:13:20.1234567Z
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "stamped.bin").c_str(), times, 0), 0);
  const HANDLE file = CreateFileW(In("stamped.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME written{};
  ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, &written));
  const unsigned long long ticks = (static_cast<unsigned long long>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  EXPECT_EQ(ticks, (1700000000ull + 11644473600ull) * 10000000ull + 1234567ull);
  EXPECT_TRUE(GetFileTime(file, nullptr, nullptr, nullptr));
  EXPECT_TRUE(CloseHandle(file));
  SetLastError(0);
  EXPECT_FALSE(GetFileTime(file, nullptr, nullptr, &written));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Files, CreateDispositions) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "sub");
  struct Row {
    const char* name;
    bool exists;  // a file of 3 bytes is made first
    DWORD access;
    DWORD disposition;
    DWORD error;        // the last error after the call
    bool opens;
    std::uintmax_t size;  // the file's size afterwards, when it exists
  };
  const Row rows[] = {
      {"a", true, GENERIC_READ, OPEN_EXISTING, 0xAA, true, 3},
      {"b", false, GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND, false, 0},
      {"nodir/c", false, GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND, false, 0},
      {"nodir/c", false, GENERIC_WRITE, CREATE_NEW, ERROR_PATH_NOT_FOUND, false, 0},
      {"d", true, GENERIC_WRITE, CREATE_NEW, ERROR_FILE_EXISTS, false, 3},
      {"e", false, GENERIC_WRITE, CREATE_NEW, 0xAA, true, 0},
      {"f", true, GENERIC_WRITE, CREATE_ALWAYS, ERROR_ALREADY_EXISTS, true, 0},
      {"g", false, GENERIC_WRITE, CREATE_ALWAYS, ERROR_SUCCESS, true, 0},
      {"h", true, GENERIC_READ, OPEN_ALWAYS, ERROR_ALREADY_EXISTS, true, 3},
      {"i", false, GENERIC_READ, OPEN_ALWAYS, ERROR_SUCCESS, true, 0},
      {"j", true, GENERIC_WRITE, TRUNCATE_EXISTING, 0xAA, true, 0},
      {"k", true, GENERIC_READ, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER, false, 3},
      {"l", true, GENERIC_READ, 0, ERROR_INVALID_PARAMETER, false, 3},
      {"m", true, GENERIC_READ, 6, ERROR_INVALID_PARAMETER, false, 3},
      {"sub", false, GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED, false, 0},
      {"fifo", false, GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED, false, 0},  // and does not block
      {"fifo", false, GENERIC_WRITE, OPEN_EXISTING, ERROR_ACCESS_DENIED, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " disposition " + std::to_string(row.disposition));
    if (row.exists) WriteBytes(dir_ / row.name, "abc");
    SetLastError(0xAA);
    const HANDLE file = CreateFileW(In(row.name).c_str(), row.access, FILE_SHARE_READ, nullptr, row.disposition,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, row.opens);
    EXPECT_EQ(GetLastError(), row.error);
    if (file != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(file));
    }
    if (fs::is_regular_file(dir_ / row.name)) {
      EXPECT_EQ(fs::file_size(dir_ / row.name), row.size);
    }
  }
}

TEST_F(Files, ReadRefusals) {
  WriteBytes(dir_ / "a", "abc");
  const HANDLE writeOnly = CreateFileW(In("a").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  const HANDLE readable = CreateFileW(In("a").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writeOnly, INVALID_HANDLE_VALUE);
  ASSERT_NE(readable, INVALID_HANDLE_VALUE);
  char buffer[4];
  DWORD got = 0;
  int dummy = 0;
  auto* overlapped = reinterpret_cast<LPOVERLAPPED>(&dummy);
  struct Row {
    const char* label;
    HANDLE file;
    LPVOID buffer;
    LPDWORD count;
    LPOVERLAPPED overlapped;
    DWORD error;
  };
  const Row rows[] = {
      {"not a handle", reinterpret_cast<HANDLE>(&dummy), buffer, &got, nullptr, ERROR_INVALID_HANDLE},
      {"no read access", writeOnly, buffer, &got, nullptr, ERROR_ACCESS_DENIED},
      {"overlapped", readable, buffer, &got, overlapped, ERROR_INVALID_PARAMETER},
      {"no count", readable, buffer, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"no buffer", readable, nullptr, &got, nullptr, ERROR_NOACCESS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    got = 77;
    EXPECT_FALSE(ReadFile(row.file, row.buffer, 3, row.count, row.overlapped));
    EXPECT_EQ(GetLastError(), row.error);
    if (row.count != nullptr) {
      EXPECT_EQ(got, 0u);
    }
  }
  EXPECT_TRUE(ReadFile(readable, buffer, 3, &got, nullptr));  // the refusals moved nothing
  EXPECT_EQ(std::string(buffer, got), "abc");
  EXPECT_TRUE(CloseHandle(writeOnly));
  EXPECT_TRUE(CloseHandle(readable));
}

// Writes go on from the file's position, whole; the refusals write nothing.
TEST_F(Files, WriteInPiecesAndRefusals) {
  WriteBytes(dir_ / "list.ini", "old content");
  const HANDLE file = CreateFileW(In("list.ini").c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr);
  const HANDLE readOnly = CreateFileW(In("list.ini").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
  DWORD put = 77;
  ASSERT_TRUE(WriteFile(file, "[FileList]\r\n", 12, &put, nullptr));
  EXPECT_EQ(put, 12u);
  const std::string big(200000, 'p');
  ASSERT_TRUE(WriteFile(file, big.data(), static_cast<DWORD>(big.size()), &put, nullptr));
  EXPECT_EQ(put, big.size());
  ASSERT_TRUE(WriteFile(file, nullptr, 0, &put, nullptr));
  EXPECT_EQ(put, 0u);

  int dummy = 0;
  struct Row {
    const char* label;
    HANDLE file;
    LPCVOID buffer;
    LPDWORD count;
    LPOVERLAPPED overlapped;
    DWORD error;
  } const rows[] = {
      {"not a handle", reinterpret_cast<HANDLE>(&dummy), "x", &put, nullptr, ERROR_INVALID_HANDLE},
      {"no write access", readOnly, "x", &put, nullptr, ERROR_ACCESS_DENIED},
      {"overlapped", file, "x", &put, reinterpret_cast<LPOVERLAPPED>(&dummy), ERROR_INVALID_PARAMETER},
      {"no count", file, "x", nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"no buffer", file, nullptr, &put, nullptr, ERROR_NOACCESS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    put = 77;
    EXPECT_FALSE(WriteFile(row.file, row.buffer, 1, row.count, row.overlapped));
    EXPECT_EQ(GetLastError(), row.error);
    if (row.count != nullptr) {
      EXPECT_EQ(put, 0u);
    }
  }
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_TRUE(CloseHandle(readOnly));
  std::ifstream in(dir_ / "list.ini", std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "[FileList]\r\n" + big);
}

TEST_F(Files, DeleteFile) {
  WriteBytes(dir_ / "a", "abc");
  fs::create_directory(dir_ / "sub");
  struct Row {
    std::u16string path;
    BOOL ok;
    DWORD error;
  };
  const Row rows[] = {
      {In("a"), TRUE, 0xAA},
      {In("a"), FALSE, ERROR_FILE_NOT_FOUND},
      {In("nodir/a"), FALSE, ERROR_PATH_NOT_FOUND},
      {In("sub"), FALSE, ERROR_ACCESS_DENIED},
      {u"", FALSE, ERROR_PATH_NOT_FOUND},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Narrow(row.path));
    SetLastError(0xAA);
    EXPECT_EQ(DeleteFileW(row.path.c_str()), row.ok);
    EXPECT_EQ(GetLastError(), row.error);
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
  EXPECT_FALSE(DeleteFileW(nullptr));
}

TEST_F(Files, GlobalAndLocalBlocks) {
  using Alloc = HANDLE (*)(UINT, SIZE_T);
  using Free = HANDLE (*)(HANDLE);
  struct Row {
    const char* label;
    Alloc alloc;
    Free free;
  };
  const Row rows[] = {{"global", GlobalAlloc, GlobalFree}, {"local", LocalAlloc, LocalFree}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto* zeroed = static_cast<BYTE*>(row.alloc(GPTR, 100000));
    ASSERT_NE(zeroed, nullptr);
    for (std::size_t i = 0; i < 100000; i += 997) EXPECT_EQ(zeroed[i], 0);
    void* empty = row.alloc(GMEM_FIXED, 0);  // a real, freeable block
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(row.free(zeroed), nullptr);  // NULL means freed
    EXPECT_EQ(row.free(empty), nullptr);
    EXPECT_EQ(row.free(nullptr), nullptr);
    SetLastError(0);
    EXPECT_EQ(row.alloc(0x0002 /* moveable */, 16), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(row.alloc(GMEM_FIXED, SIZE_MAX), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  }
}

// Each control makes exactly the armed call fail with the armed error; the
// call after it works again.
TEST_F(Files, ArmedFailures) {
  WriteBytes(dir_ / "a", "abc");
  const std::u16string dir = Wide(dir_.string());
  const std::u16string path = In("a");
  struct Row {
    StandinFileCall call;
    const char* label;
    bool (*attempt)(const std::u16string& dir, const std::u16string& path);
  };
  const Row rows[] = {
      {StandinFileCall::GetTempPath, "GetTempPathW",
       [](const std::u16string&, const std::u16string&) {
         WCHAR buffer[MAX_PATH];
         return GetTempPathW(MAX_PATH, buffer) != 0;
       }},
      {StandinFileCall::GetTempFileName, "GetTempFileNameW",
       [](const std::u16string& d, const std::u16string&) {
         WCHAR name[MAX_PATH];
         return GetTempFileNameW(d.c_str(), u"x", 0, name) != 0;
       }},
      {StandinFileCall::CreateFile, "CreateFileW",
       [](const std::u16string&, const std::u16string& p) {
         const HANDLE file = CreateFileW(p.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         return file != INVALID_HANDLE_VALUE && CloseHandle(file);
       }},
      {StandinFileCall::ReadFile, "ReadFile",
       [](const std::u16string&, const std::u16string& p) {
         const HANDLE file = CreateFileW(p.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         char buffer[3];
         DWORD got = 0;
         const bool ok = ReadFile(file, buffer, 3, &got, nullptr) != FALSE;
         CloseHandle(file);
         return ok;
       }},
      {StandinFileCall::CloseHandle, "CloseHandle",
       [](const std::u16string&, const std::u16string& p) {
         const HANDLE file = CreateFileW(p.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         const bool ok = CloseHandle(file) != FALSE;
         const DWORD error = GetLastError();
         EXPECT_FALSE(CloseHandle(file));  // closed either way
         SetLastError(error);
         return ok;
       }},
      {StandinFileCall::DeleteFile, "DeleteFileW",
       [](const std::u16string&, const std::u16string& p) {
         const bool ok = DeleteFileW(p.c_str()) != FALSE;
         const DWORD error = GetLastError();
         WriteBytes(Narrow(p), "abc");
         SetLastError(error);
         return ok;
       }},
      {StandinFileCall::WriteFile, "WriteFile",
       [](const std::u16string&, const std::u16string& p) {
         const HANDLE file = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         DWORD put = 0;
         const bool ok = WriteFile(file, "abc", 3, &put, nullptr) != FALSE;
         const DWORD error = GetLastError();
         CloseHandle(file);
         SetLastError(error);
         return ok;
       }},
      {StandinFileCall::LockJobFolder, "PlatformLockJobFolder",
       [](const std::u16string& d, const std::u16string&) {
         const int lock = PlatformLockJobFolder(Narrow(d).c_str());
         PlatformUnlockJobFolder(lock);
         return lock >= 0;
       }},
      {StandinFileCall::GlobalAlloc, "GlobalAlloc",
       [](const std::u16string&, const std::u16string&) {
         void* block = GlobalAlloc(GPTR, 8);
         GlobalFree(block);
         return block != nullptr;
       }},
      {StandinFileCall::LocalAlloc, "LocalAlloc",
       [](const std::u16string&, const std::u16string&) {
         void* block = LocalAlloc(LPTR, 8);
         LocalFree(block);
         return block != nullptr;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    StandinFailFileCallAfter(row.call, 1, ERROR_READ_FAULT);
    EXPECT_TRUE(row.attempt(dir, path));
    SetLastError(0);
    EXPECT_FALSE(row.attempt(dir, path));
    EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
    EXPECT_TRUE(row.attempt(dir, path));
  }
  // Only the two names the successful GetTempFileNameW calls made were created.
  std::size_t temps = 0;
  for (const std::string& name : Entries()) temps += name.rfind("x", 0) == 0 ? 1 : 0;
  EXPECT_EQ(temps, 2u);
}

}  // namespace
