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
//   job_bench large [PAGES, default 30] [MB, default 4] [ROUNDS, default 5] [TICKET]
//     A job of PAGES pages of about MB megabytes of markup each (with TICKET
//     as its job ticket) through the default chain and through the chain
//     that ends with the rip filter (the build's example printer for both),
//     rounds alternating the two: the peak resident memory of each, best and
//     median, and their ratio.
//
//   job_bench small PAGES FILE | job_bench markup-job COPIES FILE | job_bench large-job PAGES MB FILE
//     Only writes the small-page, the markup-heavy or the large-page job to
//     FILE, for runs under /usr/bin/time -v, heaptrack or valgrind.
//
// Build with -DCMAKE_BUILD_TYPE=Release (or RelWithDebInfo) for meaningful
// figures.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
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

// A job of `pages` pages of about `bytes` of markup each, requiring the
// sample's font under the name the markup gives it.
bool MakeLargeJob(const fs::path& path, int pages, size_t bytes) {
  std::deque<std::string> keep;
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zip == nullptr) return false;
  bool ok = true;
  auto add = [&](const std::string& name, std::string content) {
    keep.push_back(std::move(content));
    zip_source_t* source = zip_source_buffer(zip, keep.back().data(), keep.back().size(), 0);
    const zip_int64_t index = zip_file_add(zip, name.c_str(), source, 0);
    if (index < 0) ok = false;
    else zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  };
  const std::string rels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  const std::string xps = "http://schemas.microsoft.com/xps/2005/06/";
  add("[Content_Types].xml", bench::SamplePart("job_bench", "/[Content_Types].xml"));
  add("_rels/.rels", rels + "<Relationship Id=\"R1\" Type=\"" + xps +
                         "fixedrepresentation\" Target=\"/FixedDocumentSequence.fdseq\"/></Relationships>");
  add("FixedDocumentSequence.fdseq",
      "<FixedDocumentSequence xmlns=\"http://schemas.microsoft.com/xps/2005/06\">"
      "<DocumentReference Source=\"/Documents/1/FixedDocument.fdoc\"/></FixedDocumentSequence>");
  add("Resources/f.odttf",
      bench::SamplePart("job_bench", "/Resources/Fonts/6C3B2A1F-4E5D-4A7B-9C8D-0E1F2A3B4C5D.odttf"));
  const std::string page = bench::MakePageMarkup(bytes);
  std::string document = "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">";
  for (int n = 1; n <= pages; ++n) {
    document += "<PageContent Source=\"Pages/" + std::to_string(n) + ".fpage\"/>";
    add("Documents/1/Pages/" + std::to_string(n) + ".fpage", page);
    add("Documents/1/Pages/_rels/" + std::to_string(n) + ".fpage.rels",
        rels + "<Relationship Id=\"R1\" Type=\"" + xps +
            "required-resource\" Target=\"/Resources/f.odttf\"/></Relationships>");
  }
  add("Documents/1/FixedDocument.fdoc", document + "</FixedDocument>");
  if (!ok || zip_close(zip) != 0) {
    zip_discard(zip);
    return false;
  }
  return true;
}

int Large(const fs::path& dir, const std::string& xpsfilter, int pages, int megabytes, int rounds,
          const std::string& ticket) {
  const fs::path job = dir / "large.xps";
  if (!InChild([&] { return MakeLargeJob(job, pages, static_cast<size_t>(megabytes) << 20); })) {
    std::fprintf(stderr, "job_bench: cannot make the job\n");
    return 1;
  }
  const std::string printer = (SelfDir().parent_path() / "printers" / "standard").string();
  std::vector<double> peaks[2];
  std::vector<std::string> common = {xpsfilter, "-q", "--printer", printer};
  if (!ticket.empty()) common.insert(common.end(), {"--ticket", ticket});
  auto command = [&](std::vector<std::string> tail) {
    std::vector<std::string> line = common;
    line.insert(line.end(), tail.begin(), tail.end());
    return line;
  };
  for (int round = 0; round < rounds; ++round) {
    const Run plain = RunChild(command({job.string(), "-o", (dir / "out.xps").string()}));
    const Run rip = RunChild(
        command({"--filters", "layout,prep,finish,order,rip", job.string(), "-o", (dir / "out.prn").string()}));
    peaks[0].push_back(plain.peakKb / 1024.0);
    peaks[1].push_back(rip.peakKb / 1024.0);
  }
  std::printf("job: %d pages of %d MB markup, %.1f MiB package%s%s\n", pages, megabytes,
              fs::file_size(job) / (1024.0 * 1024.0), ticket.empty() ? "" : ", ticket ", ticket.c_str());
  const char* names[2] = {"default chain", "chain ending in rip"};
  for (int i = 0; i < 2; ++i) {
    std::printf("%-20s peak memory best %7.1f MiB, median %7.1f MiB of %d runs\n", names[i],
                *std::min_element(peaks[i].begin(), peaks[i].end()), Median(peaks[i]), rounds);
  }
  std::printf("ratio rip / default: median %.2f, best %.2f\n", Median(peaks[1]) / Median(peaks[0]),
              *std::min_element(peaks[1].begin(), peaks[1].end()) / *std::min_element(peaks[0].begin(), peaks[0].end()));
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
  if (mode == "large-job" && argc == 5) {
    const bool made = MakeLargeJob(argv[4], std::max(1, std::atoi(argv[2])),
                                   static_cast<size_t>(std::max(1, std::atoi(argv[3]))) << 20);
    if (!made) std::fprintf(stderr, "job_bench: cannot make the job\n");
    return made ? 0 : 1;
  }
  if ((mode == "small" || mode == "markup-job") && argc == 4) {
    const int count = std::max(1, std::atoi(argv[2]));
    double markup = 0;
    const bool made = mode == "small" ? bench::MakeJob("job_bench", argv[3], count, 10)
                                      : MakeMarkupJob(argv[3], count, &markup);
    if (!made) std::fprintf(stderr, "job_bench: cannot make the job\n");
    return made ? 0 : 1;
  }
  if (mode != "memory" && mode != "markup" && mode != "large") {
    std::fprintf(stderr, "usage: job_bench memory [SMALL] [LARGE] [TICKETS] | markup [COPIES] [ROUNDS] | "
                 "large [PAGES] [MB] [ROUNDS] [TICKET] | small PAGES FILE | markup-job COPIES FILE | "
                 "large-job PAGES MB FILE\n");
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
  } else if (mode == "large") {
    rc = Large(dir, xpsfilter, argc > 2 ? std::max(1, std::atoi(argv[2])) : 30,
               argc > 3 ? std::max(1, std::atoi(argv[3])) : 4, argc > 4 ? std::max(1, std::atoi(argv[4])) : 5,
               argc > 5 ? argv[5] : "");
  } else {
    rc = Markup(dir, xpsfilter, argc > 2 ? std::max(1, std::atoi(argv[2])) : 20,
                argc > 3 ? std::max(1, std::atoi(argv[3])) : 5);
  }
  fs::remove_all(dir);
  return rc;
}
