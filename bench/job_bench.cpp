// Whole jobs through xpsfilter's default chain (layout, prep, finish, order),
// each run in a child process so that its peak memory and wall time are its
// own.
//
//   job_bench memory [SMALL, default 1000] [LARGE, default 20000] [TICKETS, default 10]
//     A job of SMALL and one of LARGE small pages (the sample's first page,
//     a ticket part of its own on every TICKETS-th page; 1: on every page)
//     with examples/job-ticket.xml: the peak resident memory of each run and
//     their ratio.
//
//   job_bench markup [COPIES, default 20] [ROUNDS, default 5]
//     A markup-heavy job, COPIES times the three pages of examples/gs-job.xps
//     (about 350 KB of dense path markup each), through the chain, against
//     unzip plus `zip -1` of the same job. Rounds alternate the two; the
//     figures are the medians.
//
//   job_bench small PAGES FILE | job_bench markup-job COPIES FILE
//     Only writes the small-page or the markup-heavy job to FILE, for runs
//     under /usr/bin/time -v, heaptrack or valgrind.
//
// Build with -DCMAKE_BUILD_TYPE=Release (or RelWithDebInfo) for meaningful
// figures.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

namespace fs = std::filesystem;
using bench::SelfDir;

struct Run {
  double seconds = -1;
  long peakKb = 0;
};

// Runs the command in a child and waits for it; exits when it fails.
Run RunChild(const std::vector<std::string>& command) {
  std::vector<char*> args;
  for (const std::string& arg : command) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::execvp(args[0], args.data());
    std::_Exit(127);
  }
  int status = 0;
  rusage usage{};
  Run run;
  if (child > 0 && ::wait4(child, &status, 0, &usage) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    run.seconds = bench::Seconds(start);
    run.peakKb = usage.ru_maxrss;
    return run;
  }
  std::fprintf(stderr, "job_bench: %s failed\n", command[0].c_str());
  std::exit(1);
}

// The gs job's parts with its three pages repeated `copies` times.
// Adds the size of the page markup to *markup.
bool MakeMarkupJob(const fs::path& path, int copies, double* markup) {
  return bench::MakeGsJob("job_bench", path, copies,
                          [&](const std::string& page) { *markup += static_cast<double>(page.size()); });
}

// Runs `make` in a child process: the memory it takes to build a job stays
// out of this process, whose size a child starts with (and a child's peak
// memory counts from its start, before it runs the filter program).
bool InChild(const std::function<bool()>& make) {
  const pid_t child = ::fork();
  if (child == 0) std::_Exit(make() ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int Memory(const fs::path& dir, const std::string& xpsfilter, int small, int large, int ticketEvery) {
  const std::string ticket = (bench::SourceDir() / "examples" / "job-ticket.xml").string();
  long peaks[2] = {0, 0};
  int i = 0;
  for (int pages : {small, large}) {
    const fs::path job = dir / ("job-" + std::to_string(pages) + ".xps");
    if (!InChild([&] { return bench::MakeJob("job_bench", job, pages, ticketEvery); })) {
      std::fprintf(stderr, "job_bench: cannot make the job\n");
      return 1;
    }
    const Run run = RunChild({xpsfilter, "-q", "--ticket", ticket, job.string(), "-o", (dir / "out.xps").string()});
    fs::remove(job);
    peaks[i++] = run.peakKb;
    std::printf("%6d small pages: %7.2f s, peak memory %7.1f MiB\n", pages, run.seconds, run.peakKb / 1024.0);
  }
  std::printf("peak at %d pages / peak at %d pages: %.2f\n", large, small,
              static_cast<double>(peaks[1]) / static_cast<double>(peaks[0]));
  return 0;
}

int Markup(const fs::path& dir, const std::string& xpsfilter, int copies, int rounds) {
  const fs::path job = dir / "job.xps";
  double markup = 0;
  for (int n = 1; n <= 3; ++n) {
    const std::string page = "/Documents/1/Pages/" + std::to_string(n) + ".fpage";
    markup += static_cast<double>(bench::GsPart("job_bench", page).size());
  }
  markup *= copies;
  if (!InChild([&] {
        double ignored = 0;
        return MakeMarkupJob(job, copies, &ignored);
      })) {
    std::fprintf(stderr, "job_bench: cannot make the job\n");
    return 1;
  }
  const std::string unpacked = (dir / "unpacked").string();
  const std::string script = "rm -rf '" + unpacked + "' '" + (dir / "zipped.zip").string() + "' && unzip -q '" +
                             job.string() + "' -d '" + unpacked + "' && cd '" + unpacked + "' && zip -q -1 -r '" +
                             (dir / "zipped.zip").string() + "' .";
  std::vector<double> chain, zip;
  long chainPeak = 0;
  for (int round = 0; round < rounds; ++round) {
    const Run filtered = RunChild({xpsfilter, "-q", job.string(), "-o", (dir / "out.xps").string()});
    chain.push_back(filtered.seconds);
    chainPeak = std::max(chainPeak, filtered.peakKb);
    zip.push_back(RunChild({"sh", "-c", script}).seconds);
  }
  std::printf("job: %d pages, %.1f MiB package, %.1f MiB of markup\n", 3 * copies,
              fs::file_size(job) / (1024.0 * 1024.0), markup / (1024.0 * 1024.0));
  std::printf("default chain:     median %.3f s of %d runs (peak memory %.1f MiB)\n", Median(chain), rounds,
              chainPeak / 1024.0);
  std::printf("unzip + zip -1:    median %.3f s of %d runs\n", Median(zip), rounds);
  std::printf("ratio chain / (unzip + zip -1): %.2f\n", Median(chain) / Median(zip));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "small" || mode == "markup-job") && argc == 4) {
    const int count = std::max(1, std::atoi(argv[2]));
    double markup = 0;
    const bool made = mode == "small" ? bench::MakeJob("job_bench", argv[3], count, 10)
                                      : MakeMarkupJob(argv[3], count, &markup);
    if (!made) std::fprintf(stderr, "job_bench: cannot make the job\n");
    return made ? 0 : 1;
  }
  if (mode != "memory" && mode != "markup") {
    std::fprintf(stderr, "usage: job_bench memory [SMALL] [LARGE] [TICKETS] | markup [COPIES] [ROUNDS] | small PAGES FILE | "
                 "markup-job COPIES FILE\n");
    return 2;
  }
  const std::string xpsfilter = (SelfDir() / "xpsfilter").string();
  if (!fs::exists(xpsfilter)) {
    std::fprintf(stderr, "job_bench: %s is not built\n", xpsfilter.c_str());
    return 1;
  }
  std::string pattern = (fs::temp_directory_path() / "job-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  int rc;
  if (mode == "memory") {
    rc = Memory(dir, xpsfilter, argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000,
                argc > 3 ? std::max(1, std::atoi(argv[3])) : 20000, argc > 4 ? std::max(1, std::atoi(argv[4])) : 10);
  } else {
    rc = Markup(dir, xpsfilter, argc > 2 ? std::max(1, std::atoi(argv[2])) : 20,
                argc > 3 ? std::max(1, std::atoi(argv[3])) : 5);
  }
  fs::remove_all(dir);
  return rc;
}
