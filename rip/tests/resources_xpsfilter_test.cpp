// xpsfilter with all five filters and the example driver: the recording
// converter asks pagerip for every font, colour profile and image the pages
// name, and a printer whose device mode asks for manual duplex ends the job
// by running the helper program.
#include <sys/wait.h>

#include <pipeline/package.h>

#include <nettle/sha2.h>

#include <cstdio>
#include <regex>
#include <set>

#include "support/rip_rig.h"

namespace rip_test {
namespace {

std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

// Runs the command; its standard output (and its standard error too with
// `errors`) and exit status.
std::string Capture(const std::string& command, int* status, bool errors = false) {
  std::string output;
  FILE* pipe = popen((command + (errors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (size_t read; (read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, read);
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

std::vector<std::string> ResourceLines(const std::string& data) {
  std::vector<std::string> lines;
  std::istringstream in(data);
  for (std::string line; std::getline(in, line);) {
    const size_t start = line.find_first_not_of(' ');
    if (start != std::string::npos && line.compare(start, 9, "resource ") == 0) lines.push_back(line.substr(start));
  }
  return lines;
}

std::string RunFiveFilters(const fs::path& printer, const std::string& job, const fs::path& data, int* status,
                           bool errors = false) {
  return Capture(Quote(BuildDir() / "bin/xpsfilter") + " -q --printer " + Quote(printer) + " " +
                     Quote(SourceDir() / "examples" / job) + " --filters layout,prep,finish,order,rip -o " + Quote(data),
                 status, errors);
}

// Runs xpsfilter on the example printer of the build tree; its exit status.
int RunFilters(const std::string& filters, const fs::path& input, const fs::path& output,
               const std::string& ticket = {}) {
  int status = -1;
  Capture(Quote(BuildDir() / "bin/xpsfilter") + " -q --printer " + Quote(BuildDir() / "printers/standard") +
              (ticket.empty() ? std::string() : " --ticket " + Quote(ticket)) + " " + Quote(input) + " --filters " +
              filters + " -o " + Quote(output),
          &status);
  return status;
}

std::string Sha256(const std::string& bytes) {
  sha256_ctx hash;
  sha256_init(&hash);
  sha256_update(&hash, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&hash, sizeof digest, digest);
  std::string text;
  for (uint8_t byte : digest) {
    static const char kHex[] = "0123456789abcdef";
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

// The SHA-256 of every font the converter was handed, from the printer data.
std::set<std::string> FontHashes(const fs::path& data) {
  std::set<std::string> hashes;
  const std::regex line(R"(resource font [^:]*: \d+ bytes, sha256 ([0-9a-f]{64}))");
  for (const std::string& text : ResourceLines(ReadFile(data))) {
    std::smatch match;
    if (std::regex_match(text, match, line)) hashes.insert(match[1]);
  }
  return hashes;
}

// The plain fonts of a package: every obfuscated font part, restored.
std::set<std::string> PackageFontHashes(const fs::path& package) {
  std::set<std::string> hashes;
  int status = -1;
  std::istringstream names(Capture("unzip -Z1 " + Quote(package), &status));
  for (std::string name; std::getline(names, name);) {
    if (name.size() < 6 || name.compare(name.size() - 6, 6, ".odttf") != 0) continue;
    std::string bytes;
    std::string error;
    EXPECT_EQ(S_OK, pipeline::ReadPackagePart(package, "/" + name, &bytes, &error)) << error;
    const std::u16string uri = Wide("/" + name);
    EXPECT_EQ(S_OK, pipeline::ObfuscateFont(uri, bytes)) << name;
    hashes.insert(Sha256(bytes));
  }
  return hashes;
}

TEST(ResourcesXpsfilterTest, TheConverterGetsEveryResourceThePagesName) {
  struct Row {
    const char* job;
    std::vector<std::string> expected;  // patterns every one of which some line must match
  } const rows[] = {
      {"sample.xps",
       {R"(resource font /Resources/Fonts/6C3B2A1F-4E5D-4A7B-9C8D-0E1F2A3B4C5D\.odttf: 343140 bytes, sha256 [0-9a-f]{64})",
        R"(resource image \.\./\.\./\.\./Resources/Images/checker\.png: TITN \d+x\d+, [34] channels, colour type (1|9), .*)",
        R"(resource image /Resources/Images/photo\.jpg: TITN \d+x\d+, 3 channels, colour type 1, .*, sha256 [0-9a-f]{64})"}},
      {"gs-job.xps",
       {R"(resource image /Documents/1/Resources/Images/0\.tif: TITN \d+x\d+, .*)",
        R"(resource profile /Documents/1/Resources/Profiles/Profile_0\.icc: \d+ bytes, sha256 [0-9a-f]{64})"}},
  };
  for (const Row& row : rows) {
    TempDir out;
    int status = -1;
    RunFiveFilters(BuildDir() / "printers/standard", row.job, out.path() / "data.txt", &status);
    ASSERT_EQ(0, status) << row.job;
    const std::vector<std::string> lines = ResourceLines(ReadFile(out.path() / "data.txt"));
    ASSERT_FALSE(lines.empty()) << row.job;
    for (const std::string& line : lines) EXPECT_EQ(std::string::npos, line.find("failed")) << row.job << ": " << line;
    for (const std::string& pattern : row.expected) {
      const std::regex wanted(pattern);
      bool found = false;
      for (const std::string& line : lines) found = found || std::regex_match(line, wanted);
      EXPECT_TRUE(found) << row.job << ": nothing matches " << pattern;
    }
  }
}

// The converter is handed font files, the same bytes however the job got
// there: from the input package (stored obfuscated), from the preparation
// filter in the same chain, and from the preparation filter's output run
// through the rip filter alone.
TEST(ResourcesXpsfilterTest, TheConverterGetsPlainFontsHoweverTheJobGotThere) {
  TempDir out;
  const fs::path sample = SourceDir() / "examples/sample.xps";
  const std::string ticket = (SourceDir() / "examples/prep-ticket.xml").string();
  const std::set<std::string> packaged = PackageFontHashes(sample);
  ASSERT_EQ(1u, packaged.size());
  const std::string original = ReadFile("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
  if (!original.empty()) {
    EXPECT_EQ(*packaged.begin(), Sha256(original));
  }

  ASSERT_EQ(0, RunFilters("rip", sample, out.path() / "alone.txt"));
  EXPECT_EQ(packaged, FontHashes(out.path() / "alone.txt"));

  // The preparation filter adds the font of its watermark and footer.
  ASSERT_EQ(0, RunFilters("prep", sample, out.path() / "prepared.xps", ticket));
  std::set<std::string> prepared = PackageFontHashes(out.path() / "prepared.xps");
  ASSERT_GT(prepared.size(), packaged.size());
  ASSERT_EQ(0, RunFilters("prep,rip", sample, out.path() / "chain.txt", ticket));
  EXPECT_EQ(prepared, FontHashes(out.path() / "chain.txt"));
  ASSERT_EQ(0, RunFilters("rip", out.path() / "prepared.xps", out.path() / "two-steps.txt"));
  EXPECT_EQ(prepared, FontHashes(out.path() / "two-steps.txt"));
}

// A package that names its obfuscated font with the GUID's braces, percent-
// encoded as a ZIP item name and a URI hold them: the converter gets the
// plain font.
TEST(ResourcesXpsfilterTest, AnObfuscatedFontNamedWithEncodedBracesReachesTheConverterPlain) {
  TempDir out;
  const fs::path sample = SourceDir() / "examples/sample.xps";
  const fs::path unpacked = out.path() / "unpacked";
  const std::string guid = "6C3B2A1F-4E5D-4A7B-9C8D-0E1F2A3B4C5D";
  int status = -1;
  Capture("unzip -q " + Quote(sample) + " -d " + Quote(unpacked), &status);
  ASSERT_EQ(0, status);
  fs::rename(unpacked / ("Resources/Fonts/" + guid + ".odttf"), unpacked / ("Resources/Fonts/%7B" + guid + "%7D.odttf"));
  Capture("cd " + Quote(unpacked) + " && grep -rl " + guid + " . | xargs sed -i 's/" + guid + "/%7B" + guid +
              "%7D/g' && zip -q -X -r ../braces.xps '[Content_Types].xml' .",
          &status);
  ASSERT_EQ(0, status);
  ASSERT_EQ(0, RunFilters("rip", out.path() / "braces.xps", out.path() / "data.txt"));
  const std::set<std::string> plain = PackageFontHashes(sample);
  ASSERT_EQ(1u, plain.size());
  EXPECT_EQ(plain, FontHashes(out.path() / "data.txt"));
}

TEST(ResourcesXpsfilterTest, AManualDuplexPrinterRunsTheHelperAtTheEnd) {
  // The example printer with the device mode's manual-duplex flag set.
  TempDir out;
  const fs::path printer = out.path() / "printer";
  fs::create_directories(printer);
  fs::copy_file(BuildDir() / "printers/standard/default-ticket.xml", printer / "default-ticket.xml");
  std::string ini = ReadFile(BuildDir() / "printers/standard/printer.ini");
  ini = std::regex_replace(ini, std::regex("DevModePrivate=.*"), "DevModePrivate=50 52 56 00 03 00 00 00");
  ini = std::regex_replace(ini, std::regex("DriverDirectory=.*"), "DriverDirectory=" + DriverDirectory().string());
  std::ofstream(printer / "printer.ini") << ini;

  int status = -1;
  // The helper's listing goes to standard error.
  const std::string output = RunFiveFilters(printer, "sample.xps", out.path() / "data.txt", &status, true);
  EXPECT_EQ(0, status);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(output, match, std::regex("manual duplex: language 0x0409, (\\d+) file\\(s\\) from (.*)\n")))
      << output;
  const int files = std::stoi(match[1]);
  EXPECT_GE(files, 3) << output;
  const fs::path list = match[2].str();
  EXPECT_FALSE(fs::exists(list)) << "the helper deletes the list";
  // The pages and the list were in a folder of the job's own, which the
  // helper removed with them.
  EXPECT_EQ("xpsduplex-", list.parent_path().filename().string().substr(0, 10));
  EXPECT_FALSE(fs::exists(list.parent_path()));
  for (int key = 1; key <= files; ++key) {
    EXPECT_TRUE(std::regex_search(output, std::regex("file " + std::to_string(key) + ": " +
                                                     list.parent_path().string() + "/page-\\d+\\.prn \\(\\d+ bytes\\)")))
        << output;
  }
}

}  // namespace
}  // namespace rip_test
