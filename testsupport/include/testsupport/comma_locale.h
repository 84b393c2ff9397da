// A process locale whose decimal separator is a comma, for tests that show
// that formatting and parsing do not follow the process locale. Uses an
// installed comma-decimal locale when there is one, else compiles a minimal
// one (LC_NUMERIC only) with localedef into a temporary directory found
// through LOCPATH. Restores the previous numeric locale when destroyed.
#pragma once

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

namespace testsupport {

class CommaDecimalLocale {
 public:
  CommaDecimalLocale() {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    previous_ = previous != nullptr ? previous : "C";
    if (const char* locpath = std::getenv("LOCPATH")) {
      hadLocpath_ = true;
      previousLocpath_ = locpath;
    }
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8"}) {
      if (Select(name)) return;
    }
    BuildOwn();
  }
  ~CommaDecimalLocale() {
    std::setlocale(LC_NUMERIC, previous_.c_str());
    if (hadLocpath_) {
      setenv("LOCPATH", previousLocpath_.c_str(), 1);
    } else {
      unsetenv("LOCPATH");
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  bool active() const { return active_; }

 private:
  bool Select(const char* name) {
    if (std::setlocale(LC_NUMERIC, name) == nullptr) return false;
    active_ = std::localeconv()->decimal_point[0] == ',';
    if (!active_) std::setlocale(LC_NUMERIC, previous_.c_str());
    return active_;
  }

  void BuildOwn() {
    char pattern[] = "/tmp/fw_comma_locale_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    {
      std::ofstream source(dir_ + "/comma.src");
      source << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n";
    }
    const std::string command =
        "localedef -c -i '" + dir_ + "/comma.src' -f UTF-8 '" + dir_ + "/comma.UTF-8' >/dev/null 2>&1";
    (void)std::system(command.c_str());  // warns about the categories left out
    setenv("LOCPATH", dir_.c_str(), 1);
    Select("comma.UTF-8");
  }

  std::string previous_;
  std::string previousLocpath_;
  bool hadLocpath_ = false;
  std::string dir_;
  bool active_ = false;
};

}  // namespace testsupport
