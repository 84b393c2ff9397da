/*
 * Turns the command line into an Options record for the rest of the program, and holds the help
 * text and the table of filters that can be chained. ParseArguments walks argv once, applying each
 * option as it comes and collecting the non-option words. It then checks the whole: exactly one
 * input, an output, and rip only at the end of the chain. Last, unless -q was given, it warns
 * about --set keys that no filter reads. It returns -1 when the job should run, or an exit status
 * to end with.
 */
#include "options.h"

#include <pipeline/chain.h>
#include <pipeline/profile.h>

#include <cstdio>
#include <optional>
#include <string_view>

#include "console.h"

#ifndef XPSFILTER_VERSION
// Used by --version when the build gives no version.
#define XPSFILTER_VERSION "unknown"
#endif

namespace xpsfilter {

// Printed as it stands by --help; the exit statuses it lists are the codes the program is
// documented to return.
const char kUsageText[] = R"(usage: xpsfilter [OPTIONS] INPUT.xps -o OUTPUT

Runs the XPS job INPUT.xps through a chain of print filters and writes the
job they hand on to OUTPUT (an XPS package; printer data when the chain ends
with the rip filter).

options:
  -o, --output FILE      where the result goes (required, once; not the
                         input, the ticket nor a file of the printer
                         profile). A file appears, or is replaced, only when
                         the whole job succeeded, keeping the permissions (and
                         where allowed the owner and group) of the file it
                         replaces; through a symbolic link the file it
                         names is, unless the link is another user's in a
                         sticky shared folder such as /tmp. A FIFO or a
                         device (a printer port) is written once the job
                         succeeded; "-" is standard output.
  --printer DIR          the printer profile folder (DIR/printer.ini, see
                         docs/printer-profile.md, in share/doc/xpsfilter
                         when installed); when not given, the embedded
                         default printer, whose driver folder is the
                         example printer's (see below)
  --ticket FILE          attach FILE as the job's print ticket (the fixed
                         document sequence's ticket), replacing any the
                         package has; ready tickets: examples/tickets/
                         (share/xpsfilter/tickets when installed)
  --filters LIST         comma-separated filters, in chain order, from
                         layout, prep, finish, order, rip
                         (default: layout,prep,finish,order)
  --set KEY=VALUE        add a property-bag value after the profile's; a
                         decimal integer becomes VT_I4, anything else
                         VT_BSTR; may be repeated; a key no filter reads
                         gives a warning
  -q, --quiet            no progress report and no warnings (what a filter
                         left undone, a --set key no filter reads)
  -h, --help             this text
  --version              the program's version
An option's value may also follow it after "=" (--printer=DIR), and -o's
right after it (-oFILE); a value may not be empty. "--" ends the options.

What a filter leaves undone while the job goes on (a decoration dropped, a
setting it does not offer) is one warning line on stderr, each once a job.
With XPS_TRACE set, the filters' trace messages, warnings and reasons
included, are printed as trace lines instead.

The filter libraries and the example printer are found from the folder of
this program: build/filters and build/printers/standard for
build/bin/xpsfilter; lib/xpsfilter/filters and
share/xpsfilter/printers/standard for an installed bin/xpsfilter.

exit status: 0 success, 2 usage error, 3 input missing, unreadable, not an
XPS package or broken, 4 a filter failed, 5 the output could not be written,
6 the printer profile or the ticket could not be loaded, 7 the job was
cancelled (the spooler deleted it; no output is written). SIGINT, SIGTERM or
SIGHUP stop the job, leave nothing behind and end it by that signal (a
shell's status 128 + the signal's number); one ignored at start (nohup)
stays ignored.
)";

// Each row pairs a name accepted by --filters with its library, class id and trace GUID; a
// --filters item is valid only if it matches a name here.
const FilterInfo kFilters[5] = {
    {"layout", "pagelayout.so", &pipeline::CLSID_LayoutFilter, &pipeline::TRACE_LayoutFilter},
    {"prep", "pageprep.so", &pipeline::CLSID_PrepFilter, &pipeline::TRACE_PrepFilter},
    {"finish", "pagefinish.so", &pipeline::CLSID_FinishFilter, &pipeline::TRACE_FinishFilter},
    {"order", "pageorder.so", &pipeline::CLSID_OrderFilter, &pipeline::TRACE_OrderFilter},
    {"rip", "pagerip.so", &pipeline::CLSID_RipFilter, &pipeline::TRACE_RipFilter},
};


namespace {

// The property-bag keys some filter reads (docs/printer-profile.md); a --set
// of any other key changes nothing.
constexpr const char* kKnownKeys[] = {
    "PrinterName",      "PrintJobId",     "PerUserPrintTicket", "LandscapeRotation", "PortraitRotation",
    "OutputBitsPixel",  "OutputPlanes",   "DataTimeID",         "LangDllName64",     "EncDllName64",
    "VeltFileName64",   "PrinterHandle",  "UserSecurityToken",  "ProgressReport",    "PrintClassFactory",
};

}  // namespace

// Long options may take their value after "=", and -o may take it right after the letters. Every
// usage error returns at once through Error(kUsage, ...), so no partial Options is acted on.
int ParseArguments(int argc, char** argv, Options* options) {
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" is kept as a positional word, because its size is under 2. So is every word after
    // "--", even one that starts with "-".
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // "--name=value" is "--name value", and "-oFILE" is "-o FILE".
    std::optional<std::string> attached;
    // The split is at the first "=", so "--set=Key=5" becomes "--set" with the attached value
    // "Key=5".
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        attached = arg.substr(eq + 1);
        arg.resize(eq);
      }
    } else if (arg.rfind("-o", 0) == 0 && arg.size() > 2) {
      attached = arg.substr(2);
      arg.resize(2);
    }
    // An attached value is used first, even when it is empty ("--output="), so the callers check
    // for empty values themselves. Otherwise the next argv word is taken and i moves past it. This
    // fails only at the end of argv.
    auto value = [&](std::string* out) {
      if (attached) {
        *out = *attached;
        return true;
      }
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    const bool takesValue = arg == "-o" || arg == "--output" || arg == "--printer" || arg == "--ticket" ||
                            arg == "--filters" || arg == "--set";
    // This rejects a value given to an option that takes none, for example "--quiet=1" or
    // "--help=x".
    if (attached && !takesValue) return Error(kUsage, arg + " takes no value (see --help)");
    std::string text;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsageText, stdout);
      return kOk;
    } else if (arg == "--version") {
      std::printf("xpsfilter %s\n", XPSFILTER_VERSION);
      return kOk;
    } else if (arg == "-q" || arg == "--quiet") {
      options->quiet = true;
    } else if (arg == "-o" || arg == "--output") {
      // Empty values are refused below, so a non-empty output here can only mean that -o was
      // already given.
      if (!options->output.empty()) return Error(kUsage, "give -o only once (see --help)");
      if (!value(&options->output)) return Error(kUsage, arg + " needs a file name (see --help)");
      if (options->output.empty()) return Error(kUsage, arg + " needs a file name (see --help)");
    } else if (arg == "--printer") {
      // An empty value (an unset variable in a script) would silently mean
      // the default printer, or no ticket.
      if (!value(&options->printer) || options->printer.empty()) {
        return Error(kUsage, "--printer needs a folder (see --help)");
      }
    } else if (arg == "--ticket") {
      if (!value(&options->ticket) || options->ticket.empty()) {
        return Error(kUsage, "--ticket needs a file (see --help)");
      }
    } else if (arg == "--filters") {
      if (!value(&text)) return Error(kUsage, "--filters needs a list (see --help)");
      // A later --filters replaces the default list or an earlier --filters; it does not add to
      // it.
      options->filters.clear();
      if (text.empty()) return Error(kUsage, "--filters needs at least one filter");
      // Every name between commas counts: "layout," is a slip, not "layout".
      for (size_t begin = 0;;) {
        const size_t comma = text.find(',', begin);
        // When there is no comma left, the rest of the text is the item; otherwise its length is
        // the distance to the comma.
        const std::string item = text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        if (item.empty()) return Error(kUsage, "--filters " + text + " has an empty filter name");
        bool known = false;
        for (const FilterInfo& filter : kFilters) known = known || item == filter.name;
        if (!known) return Error(kUsage, "unknown filter \"" + item + "\" (layout, prep, finish, order, rip)");
        // A filter's work done twice is not what it offers: a mirror undone,
        // a footer drawn twice.
        for (const std::string& named : options->filters) {
          // This compares the item with the names already taken, so "prep,layout,prep" fails on
          // the second "prep".
          if (named == item) return Error(kUsage, "--filters names " + item + " twice: each filter runs once");
        }
        options->filters.push_back(item);
        if (comma == std::string::npos) break;
        begin = comma + 1;
      }
    } else if (arg == "--set") {
      if (!value(&text)) return Error(kUsage, "--set needs KEY=VALUE (see --help)");
      size_t eq = text.find('=');
      // eq == 0 is an empty key, as in "--set =5". The value may contain further "=" signs,
      // because only the first one splits.
      if (eq == std::string::npos || eq == 0) return Error(kUsage, "--set needs KEY=VALUE, got \"" + text + "\"");
      // The range test applies to what would become VT_I4, so "--set OutputPlanes=3000000000" is
      // refused instead of being stored.
      if (pipeline::IntegerOutOfRange(std::string_view(text).substr(eq + 1))) {
        return Error(kUsage, "--set " + text + ": a whole number must fit 32 bits (-2147483648 to 2147483647)");
      }
      // Pairs are kept in command-line order, and a key may appear more than once.
      options->sets.emplace_back(text.substr(0, eq), text.substr(eq + 1));
    } else {
      return Error(kUsage, "unknown option " + arg + " (see --help)");
    }
  }
  // Two words and no -o looks like "xpsfilter in.xps out.xps", so the message suggests the form
  // with -o.
  if (positional.size() == 2 && options->output.empty()) {
    // "xpsfilter in.xps out.xps"
    return Error(kUsage, "give exactly one input file: the output goes after -o (xpsfilter " + positional[0] + " -o " +
                             positional[1] + ")");
  }
  if (positional.size() != 1) return Error(kUsage, "give exactly one input file (see --help)");
  if (options->output.empty()) return Error(kUsage, "no output file: use -o OUTPUT (see --help)");
  options->input = positional[0];
  // The loop stops before the last index, so "order,rip" passes and "rip,order" fails at i = 0.
  for (size_t i = 0; i + 1 < options->filters.size(); ++i) {
    if (options->filters[i] == "rip") return Error(kUsage, "the rip filter can only be the last filter");
  }
  // This runs after the whole loop, so -q placed anywhere, even after --set, silences these
  // warnings.
  if (!options->quiet) {
    for (const auto& [key, value] : options->sets) {
      bool known = false;
      for (const char* name : kKnownKeys) known = known || key == name;
      if (!known) {
        gConsole.Line("warning: no filter reads the property-bag key \"" + key + "\" (--set " + key + "=" + value +
                      "); the keys are listed in docs/printer-profile.md (in share/doc/xpsfilter when installed)");
      }
    }
  }
  // -1 cannot be an exit status here; it tells the caller to go on and run the job.
  return -1;
}

}  // namespace xpsfilter
