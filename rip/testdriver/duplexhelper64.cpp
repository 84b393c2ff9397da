// The example driver's manual-duplex helper program. pagerip's
// StartManualDuplex starts it from pagerip's own folder with the command line
// "<language> <INI path>", the path quoted by the Windows rules, so the
// language identifier arrives as the first argument and the path, whatever
// blanks or quotes it holds, as the second.
//
// It reads the "FileList" section of the INI file (keys "1", "2", ... with
// the paths of the page data the printer-control library wrote), reports on
// standard output each file with its size, as a real helper would send the
// pages to the printer with a prompt to turn the paper over between passes,
// and then deletes the files, the INI file and the job's folder they were in
// ("xpsduplex-*", once empty), which are its to dispose of; it holds the
// folder's lock (shared, as every holder does) while it works in it.
// Exit status: 0 when every listed file was there, 1 when some were missing,
// 2 when the command line or the INI file could not be read (nothing is
// printed or deleted then).
//
// With the environment variable DUPLEXHELPER64_STOP_AFTER_FILE=N the helper
// stops itself (SIGSTOP) once it has disposed of file N, so that a test can
// stop or kill it part-way through its list.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  const std::string other(b);
  return a.size() == other.size() && std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The entries of [FileList] by their numeric keys; other keys are ignored.
bool ReadFileList(const std::string& path, std::map<unsigned long, std::string>* files) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  bool inSection = false;
  bool first = true;
  while (std::getline(in, line)) {
    if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    first = false;
    line = Trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[') {
      inSection = line.back() == ']' && EqualsIgnoringCase(Trim(line.substr(1, line.size() - 2)), "FileList");
      continue;
    }
    const size_t equals = line.find('=');
    if (!inSection || equals == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, equals));
    unsigned long number = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), number);
    if (error != std::errc() || end != key.data() + key.size()) continue;
    (*files)[number] = Trim(line.substr(equals + 1));
  }
  return true;
}

// The folder of a path, when it is a job's own folder of page files.
std::string JobFolder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  const std::string folder = path.substr(0, slash);
  const size_t name = folder.find_last_of('/');
  return folder.compare(name == std::string::npos ? 0 : name + 1, 10, "xpsduplex-") == 0 ? folder : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "duplexhelper64: expected \"<language> <INI path>\", got %d argument(s)\n", argc);
    return 2;
  }
  unsigned long language = 0;
  const std::string languageText = argv[0];
  std::from_chars(languageText.data(), languageText.data() + languageText.size(), language);
  const std::string iniPath = argv[1];

  std::map<unsigned long, std::string> files;
  if (!ReadFileList(iniPath, &files)) {
    std::fprintf(stderr, "duplexhelper64: cannot read %s\n", iniPath.c_str());
    return 2;
  }
  // The job's folder is locked while the helper works in it: a later job
  // removes only the folders no job holds.
  const std::string folder = JobFolder(iniPath);
  const int lock = folder.empty() ? -1 : open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock >= 0) flock(lock, LOCK_SH | LOCK_NB);
  const char* stopText = std::getenv("DUPLEXHELPER64_STOP_AFTER_FILE");
  const unsigned long stopAfter = stopText != nullptr ? std::strtoul(stopText, nullptr, 10) : 0;
  unsigned long done = 0;
  std::printf("manual duplex: language 0x%04lX, %zu file(s) from %s\n", language, files.size(), iniPath.c_str());
  int status = 0;
  for (const auto& [key, path] : files) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      std::printf("file %lu: %s (missing)\n", key, path.c_str());
      status = 1;
      continue;
    }
    std::printf("file %lu: %s (%lld bytes)\n", key, path.c_str(), static_cast<long long>(info.st_size));
    unlink(path.c_str());
    if (++done == stopAfter) {
      std::fflush(stdout);
      raise(SIGSTOP);
    }
  }
  std::fflush(stdout);
  unlink(iniPath.c_str());
  // The job's folder goes once nothing is left in it.
  for (const std::string& job : {folder, files.empty() ? std::string() : JobFolder(files.begin()->second)}) {
    if (!job.empty()) rmdir(job.c_str());
  }
  if (lock >= 0) close(lock);
  return status;
}
