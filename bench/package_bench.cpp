// Package benchmark: a generated job of N pages (500 unless given) read from
// its package, passed through the chain of the four pass-through filter
// libraries and written as a new package, against copying every part of the
// same package into a new ZIP with libzip. Prints pages per second, the
// process's peak memory and the ratio of the two times.
//
//   package_bench [PAGES]
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

namespace fs = std::filesystem;
using bench::Seconds;
using bench::SelfDir;

long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Reads every part of `input` and adds it to a new ZIP as libzip copies it.
bool CopyZip(const fs::path& input, const fs::path& output) {
  int code = 0;
  zip_t* in = zip_open(input.c_str(), ZIP_RDONLY, &code);
  if (in == nullptr) return false;
  zip_t* out = zip_open(output.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (out == nullptr) {
    zip_discard(in);
    return false;
  }
  bool ok = true;
  zip_int64_t count = zip_get_num_entries(in, 0);
  for (zip_int64_t i = 0; ok && i < count; ++i) {
    zip_source_t* source = zip_source_zip(out, in, static_cast<zip_uint64_t>(i), 0, 0, -1);
    ok = source != nullptr && zip_file_add(out, zip_get_name(in, static_cast<zip_uint64_t>(i), 0), source, 0) >= 0;
  }
  ok = ok && zip_close(out) == 0;
  if (!ok) zip_discard(out);
  zip_discard(in);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int pages = argc > 1 ? std::atoi(argv[1]) : 500;
  if (pages < 1) pages = 500;
  fs::path filters = SelfDir().parent_path() / "filters";
  std::vector<pipeline::ChainFilter> chain;
  for (auto [name, clsid] : {std::pair{"pagelayout", pipeline::CLSID_LayoutFilter},
                             std::pair{"pageprep", pipeline::CLSID_PrepFilter},
                             std::pair{"pagefinish", pipeline::CLSID_FinishFilter},
                             std::pair{"pageorder", pipeline::CLSID_OrderFilter}}) {
    std::string path = (filters / (std::string(name) + ".so")).string();
    if (!fs::exists(path)) {
      std::fprintf(stderr, "package_bench: %s is not built\n", path.c_str());
      return 1;
    }
    chain.push_back({name, std::u16string(path.begin(), path.end()), clsid, {}});
  }

  std::string pattern = (fs::temp_directory_path() / "package-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  fs::path dir = pattern;
  fs::path job = dir / "job.xps";
  if (!bench::MakeJob("package_bench", job, pages, 10)) {
    std::fprintf(stderr, "package_bench: cannot make the job\n");
    return 1;
  }
  long baseline = PeakRssKb();

  pipeline::PrinterProfile profile = pipeline::DefaultPrinterProfile();
  StandinRegisterPrinter(profile.printer);
  double chainSeconds = 0;
  std::string error;
  const HRESULT hr = bench::RunPackageChain(job, nullptr, chain, profile, dir / "out.xps", &chainSeconds, &error);
  long peak = PeakRssKb();

  const auto start = std::chrono::steady_clock::now();
  bool copied = CopyZip(job, dir / "copy.xps");
  double copySeconds = Seconds(start);
  StandinUnregisterPrinter(profile.printer.name.c_str());

  if (FAILED(hr) || !copied) {
    std::fprintf(stderr, "package_bench: %s\n", FAILED(hr) ? error.c_str() : "the libzip copy failed");
    fs::remove_all(dir);
    return 1;
  }
  std::printf("job: %d pages, %.1f KiB package\n", pages, fs::file_size(job) / 1024.0);
  std::printf("pass-through chain (read, 4 filters, write): %.3f s, %.0f pages/s\n", chainSeconds,
              pages / chainSeconds);
  std::printf("libzip copy of every part: %.3f s\n", copySeconds);
  std::printf("ratio chain / copy: %.1f\n", chainSeconds / copySeconds);
  std::printf("peak memory: %.1f MiB (%.1f MiB before the chain ran)\n", peak / 1024.0, baseline / 1024.0);
  fs::remove_all(dir);
  return 0;
}
