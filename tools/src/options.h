// The command line of xpsfilter: its options, the help text and the filters
// it can chain.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace xpsfilter {

extern const char kUsageText[];

struct FilterInfo {
  const char* name;
  const char* library;
  const CLSID* clsid;
  const GUID* traceControl;
};
// The filters in the order --filters names them.
extern const FilterInfo kFilters[5];

struct Options {
  std::string input;
  std::string output;
  std::string printer;
  std::string ticket;
  std::vector<std::string> filters = {"layout", "prep", "finish", "order"};
  std::vector<std::pair<std::string, std::string>> sets;
  bool quiet = false;
};

// Parses the command line; returns -1 to go on, else the exit status (0 after
// --help or --version).
int ParseArguments(int argc, char** argv, Options* options);

}  // namespace xpsfilter
