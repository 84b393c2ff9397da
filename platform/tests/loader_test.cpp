#include <gtest/gtest.h>
#include <windows.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string ExecutableDirectory() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

std::u16string ModulePath(HMODULE module) {
  std::vector<WCHAR> buffer(4096);
  const DWORD length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
  return std::u16string(buffer.data(), length);
}

template <class Fn>
Fn Proc(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(GetProcAddress(module, name));
}

// A scratch directory with copies of the test library, removed afterwards.
class Loader : public testing::Test {
 protected:
  void SetUp() override {
    source_ = ExecutableDirectory() + "/loadertest64.so";
    ASSERT_TRUE(fs::exists(source_)) << source_;
    char pattern[] = "/tmp/loader_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch_ = pattern;
  }
  void TearDown() override {
    SetDllDirectoryW(nullptr);
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }
  void CopyAs(const std::string& name) { fs::copy_file(source_, scratch_ + "/" + name); }

  std::string source_;
  std::string scratch_;
};

TEST_F(Loader, WindowsNamesMapToTheSharedObject) {
  struct Case {
    const char16_t* name;
    bool loads;
    const char16_t* file;  // the file looked for, as messages name it
  };
  const Case cases[] = {
      {u"loadertest64.DLL", true, u"loadertest64.so"},
      {u"loadertest64.dll", true, u"loadertest64.so"},
      {u"loadertest64.Dll", true, u"loadertest64.so"},
      {u"loadertest64", true, u"loadertest64.so"},
      {u"loadertest64.so", true, u"loadertest64.so"},
      {u"missing64.dll", false, u"missing64.so"},
      {u"loadertest64.drv", false, u"loadertest64.drv"},  // another extension is kept
      {u"LOADERTEST64.dll", false, u"LOADERTEST64.so"},   // the stem keeps its case on this file system
      {u"sub\\dir.x\\lib", false, u"sub/dir.x/lib.so"},  // a dot in a folder's name is no extension
  };
  // Held throughout, so every name that loads must give this same object.
  HMODULE held = LoadLibraryW(u"loadertest64.DLL");
  ASSERT_NE(held, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    EXPECT_EQ(PlatformLibraryFileName(c.name), c.file);
    SetLastError(0);
    HMODULE module = LoadLibraryW(reinterpret_cast<LPCWSTR>(c.name));
    if (!c.loads) {
      EXPECT_EQ(module, nullptr);
      EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
      continue;
    }
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module, held);  // found in the executable's directory each time
    EXPECT_EQ(ModulePath(module), Wide(source_));
    EXPECT_TRUE(FreeLibrary(module));
  }
  EXPECT_TRUE(FreeLibrary(held));
  EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Loader, DllDirectoryIsSearchedFirst) {
  CopyAs("copied64.so");
  CopyAs("loadertest64.so");
  EXPECT_EQ(LoadLibraryW(u"copied64.dll"), nullptr);
  ASSERT_TRUE(SetDllDirectoryW(Wide(scratch_).c_str()));
  HMODULE copied = LoadLibraryW(u"copied64.dll");
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(ModulePath(copied), Wide(scratch_ + "/copied64.so"));
  // A name present in both places comes from the DLL directory.
  HMODULE shadowing = LoadLibraryW(u"loadertest64.dll");
  ASSERT_NE(shadowing, nullptr);
  EXPECT_EQ(ModulePath(shadowing), Wide(scratch_ + "/loadertest64.so"));
  // An absolute name is loaded as given, backslashes or not.
  std::string absolute = source_.substr(0, source_.size() - 3) + ".DLL";
  for (char& c : absolute) {
    if (c == '/') c = '\\';
  }
  HMODULE direct = LoadLibraryW(Wide(absolute).c_str());
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(ModulePath(direct), Wide(source_));
  for (HMODULE module : {copied, shadowing, direct}) EXPECT_TRUE(FreeLibrary(module));
  // A file that is there but is no library is told from one that is not.
  std::ofstream(scratch_ + "/text64.so") << "not a library";
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(u"text64.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
  ASSERT_TRUE(SetDllDirectoryW(nullptr));
  EXPECT_EQ(LoadLibraryW(u"copied64.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(Loader, GetProcAddress) {
  HMODULE module = LoadLibraryW(u"loadertest64.dll");
  ASSERT_NE(module, nullptr);
  EXPECT_NE(GetProcAddress(module, "DllMain"), nullptr);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(1)), nullptr);  // ordinals unsupported
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  int notAModule = 0;
  EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(&notAModule), "DllMain"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(nullptr, "DllMain"), nullptr);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_FALSE(FreeLibrary(module));  // no reference left
  EXPECT_FALSE(FreeLibrary(nullptr));
}

TEST(ModuleFileName, ExecutableAndTruncation) {
  const std::u16string executable = Wide(fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(ModulePath(nullptr), executable);
  // The executable's own handle, found from an address inside it.
  HMODULE self = PlatformModuleFromAddress(reinterpret_cast<const void*>(&ExecutableDirectory));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(ModulePath(self), executable);

  const DWORD length = static_cast<DWORD>(executable.size());
  struct Case {
    DWORD size;
    DWORD result;
    DWORD error;  // 0: not set
    size_t copied;
  };
  const Case cases[] = {
      {length + 1, length, 0, length},
      {length, length, ERROR_INSUFFICIENT_BUFFER, length - 1},
      {2, 2, ERROR_INSUFFICIENT_BUFFER, 1},
      {1, 1, ERROR_INSUFFICIENT_BUFFER, 0},
      {0, 0, ERROR_INSUFFICIENT_BUFFER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size);
    std::vector<WCHAR> buffer(length + 8, u'#');
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), c.size), c.result);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(std::u16string(buffer.data(), c.copied), executable.substr(0, c.copied));
    if (c.size != 0) {
      EXPECT_EQ(buffer[c.copied], u'\0');
    } else {
      EXPECT_EQ(buffer[0], u'#');
    }
  }
  int notAModule = 0;
  WCHAR buffer[8];
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(&notAModule), buffer, 8), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

HMODULE detachedModule = nullptr;
int detachCount = 0;
void RecordDetach(HMODULE module, DWORD reason) {
  EXPECT_EQ(reason, DLL_PROCESS_DETACH);
  detachedModule = module;
  ++detachCount;
}

TEST_F(Loader, DllMainAttachAndDetachWithTheLibrarysHandle) {
  CopyAs("mainentry64.so");  // a fresh object, whatever earlier tests loaded
  ASSERT_TRUE(SetDllDirectoryW(Wide(scratch_).c_str()));
  HMODULE module = LoadLibraryW(u"mainentry64.dll");
  ASSERT_NE(module, nullptr);
  auto attached = Proc<HMODULE (*)()>(module, "LoaderModuleAttachedHandle");
  auto attachCount = Proc<int (*)()>(module, "LoaderModuleAttachCount");
  auto setObserver = Proc<void (*)(void (*)(HMODULE, DWORD))>(module, "LoaderModuleSetDetachObserver");
  ASSERT_TRUE(attached && attachCount && setObserver);
  EXPECT_EQ(attached(), module);
  EXPECT_EQ(PlatformModuleFromAddress(reinterpret_cast<const void*>(attached)), module);

  // A second load shares the object: no second attach, no detach until the
  // last reference goes.
  HMODULE again = LoadLibraryW(u"mainentry64");
  EXPECT_EQ(again, module);
  EXPECT_EQ(attachCount(), 1);
  setObserver(&RecordDetach);
  detachCount = 0;
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_EQ(detachCount, 0);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(detachCount, 1);
  EXPECT_EQ(detachedModule, module);
  // The handle of an unloaded library is no longer accepted.
  EXPECT_EQ(GetProcAddress(module, "DllMain"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(ModuleFromAddress, OutsideAnyObject) {
  int onTheStack = 0;
  SetLastError(0);
  EXPECT_EQ(PlatformModuleFromAddress(&onTheStack), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(PlatformModuleFromAddress(nullptr), nullptr);
}

}  // namespace
