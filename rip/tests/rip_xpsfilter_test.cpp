// End to end: xpsfilter runs sample jobs (and ghostscript's XPS output of a
// PDF) through all five filters on the example printer; the printer data,
// the recording converter's trace, holds every page's elements in document
// order, remote dictionaries fed where they are referenced.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <tuple>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <pipeline/package.h>

#include "support/rip_rig.h"

namespace rip_test {
namespace {

// Runs a command through the shell with its output and errors discarded; the exit code if it
// exited normally, otherwise -1 (for example, when a signal ended it).
int RunCommand(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Single quotes keep paths with spaces as one shell word.
std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

// Reads one part of the package by name; a failed read is a test failure that names the part, and
// the (possibly empty) bytes are still returned.
std::string Part(const fs::path& package, const std::string& name) {
  std::string bytes;
  std::string error;
  EXPECT_EQ(S_OK, pipeline::ReadPackagePart(package, name, &bytes, &error)) << name << ": " << error;
  return bytes;
}

// A part name relative to the part it is referenced from.
std::string Resolve(const std::string& from, const std::string& reference) {
  // An absolute reference is only normalised; a relative one is joined to the referring part's
  // folder, so "../../../Resources/Images/checker.png" from "/Documents/1/Pages/1.fpage" gives
  // "/Resources/Images/checker.png".
  if (!reference.empty() && reference[0] == '/') return fs::path(reference).lexically_normal().string();
  return (fs::path(from).parent_path() / reference).lexically_normal().string();
}

// An absent attribute gives an empty string, which the callers treat as no reference.
std::string Attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return text;
}

// The qualified names of a part's elements in document order, a remote
// dictionary's own elements following the element that refers to it.
void CollectElements(const fs::path& package, const std::string& partName, std::vector<std::string>* names,
                     int depth = 0) {
  const std::string bytes = Part(package, partName);
  // XML_PARSE_NONET keeps the parser from fetching anything over the network while reading test
  // data.
  xmlDoc* document = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), partName.c_str(), nullptr, XML_PARSE_NONET);
  // ASSERT in a void function returns early, leaving the names gathered so far.
  ASSERT_NE(nullptr, document) << partName;
  // Recursive lambda: walks siblings in order and descends into each element's children after
  // recording it, giving document (pre-order) order.
  std::function<void(xmlNode*)> walk = [&](xmlNode* node) {
    for (; node != nullptr; node = node->next) {
      if (node->type != XML_ELEMENT_NODE) continue;
      std::string name = reinterpret_cast<const char*>(node->name);
      // Elements in a prefixed namespace are recorded as "prefix:name"; default-namespace elements
      // keep their bare name, as the trace writes them.
      if (node->ns != nullptr && node->ns->prefix != nullptr) {
        name = std::string(reinterpret_cast<const char*>(node->ns->prefix)) + ":" + name;
      }
      names->push_back(name);
      const std::string source = Attribute(node, "Source");
      // The remote dictionary's elements go in right after the ResourceDictionary and before its
      // own children; the depth limit of 4 ends the recursion if dictionaries refer to each other
      // in a loop.
      if (name == "ResourceDictionary" && !source.empty() && depth < 4) {
        CollectElements(package, Resolve(partName, source), names, depth + 1);
      }
      walk(node->children);
    }
  };
  walk(xmlDocGetRootElement(document));
  xmlFreeDoc(document);
}

// The fixed pages of a package in order.
std::vector<std::string> PageNames(const fs::path& package) {
  std::vector<std::string> pages;
  // Gathers the resolved Source of each direct child of the root element with the given name; a
  // part that does not parse yields no references.
  auto references = [&](const std::string& partName, const char* element) {
    std::vector<std::string> found;
    const std::string bytes = Part(package, partName);
    xmlDoc* document = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), partName.c_str(), nullptr, 0);
    if (document == nullptr) return found;
    for (xmlNode* node = xmlDocGetRootElement(document)->children; node != nullptr; node = node->next) {
      if (node->type == XML_ELEMENT_NODE && std::string(reinterpret_cast<const char*>(node->name)) == element) {
        found.push_back(Resolve(partName, Attribute(node, "Source")));
      }
    }
    xmlFreeDoc(document);
    return found;
  };
  // The document sequence is read at the package root, then each document's PageContent entries in
  // order, so pages come out in reading order across documents.
  for (const std::string& document : references("/FixedDocumentSequence.fdseq", "DocumentReference")) {
    for (const std::string& page : references(document, "PageContent")) pages.push_back(page);
  }
  return pages;
}

// The element names of each page of the converter's trace.
std::vector<std::vector<std::string>> TracePages(const std::string& trace) {
  std::vector<std::vector<std::string>> pages;
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    // Each "page device" line opens a new page; element lines before the first one are ignored.
    if (line.rfind("page device", 0) == 0) {
      pages.emplace_back();
      continue;
    }
    const size_t start = line.find_first_not_of(' ');
    // Skips blank lines, lines not starting with '<' after indentation, and closing tags, so each
    // element is counted once, as in CollectElements.
    if (start == std::string::npos || line[start] != '<' || line.compare(start, 2, "</") == 0 || pages.empty()) {
      continue;
    }
    // The name ends at the first space, '/' or '>', so "  <Path Data=...>" and "<Canvas/>" give
    // "Path" and "Canvas".
    const size_t end = line.find_first_of(" />", start + 1);
    pages.back().push_back(line.substr(start + 1, end - start - 1));
  }
  return pages;
}

// Parameterised by the example file name under the source tree's examples folder.
class RipXpsfilterTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RipXpsfilterTest, AllFiveFiltersWritePrinterDataWithEveryPageInDocumentOrder) {
  TempDir out;
  const fs::path xpsfilter = BuildDir() / "bin/xpsfilter";
  const fs::path printer = BuildDir() / "printers/standard";
  const fs::path input = SourceDir() / "examples" / GetParam();
  const fs::path xps = out.path() / "four.xps";
  const fs::path data = out.path() / "printer-data.txt";
  // Both runs share the printer and input; they differ only in the filter list and the output
  // file.
  const std::string common = Quote(xpsfilter) + " --printer " + Quote(printer) + " " + Quote(input);
  // The job as the rip filter receives it: the other four filters' output.
  ASSERT_EQ(0, RunCommand(common + " --filters layout,prep,finish,order -o " + Quote(xps)));
  // Same job with rip added: the output is now the recording converter's trace instead of a
  // package.
  ASSERT_EQ(0, RunCommand(common + " --filters layout,prep,finish,order,rip -o " + Quote(data)));

  const std::vector<std::vector<std::string>> trace = TracePages(ReadFile(data));
  const std::vector<std::string> pages = PageNames(xps);
  ASSERT_FALSE(pages.empty());
  // One trace page per fixed page; a mismatch here would make the per-page comparison below
  // meaningless.
  ASSERT_EQ(pages.size(), trace.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(pages[i]);
    std::vector<std::string> expected;
    // The expected list comes from the four-filter package, the one rip actually reads, not from
    // the original example.
    CollectElements(xps, pages[i], &expected);
    EXPECT_EQ(expected, trace[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, RipXpsfilterTest,
                         ::testing::Values("sample.xps", "pages6.xps", "sample-oxps.xps", "gs-job.xps"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Test names must be identifiers, so "sample-oxps.xps" becomes
                           // "sample_oxps_xps".
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '.' || c == '-') c = '_';
                           }
                           return name;
                         });

// Runs a command; its exit status, with what it wrote to stderr.
int RunCapturingErrors(const std::string& command, std::string* errors) {
  // The process id in the file name keeps test processes running at once from sharing a stderr
  // file.
  const std::string file = (fs::temp_directory_path() / ("rip-stderr-" + std::to_string(getpid()))).string();
  const int status = std::system((command + " >/dev/null 2>'" + file + "'").c_str());
  *errors = ReadFile(file);
  fs::remove(file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A job the spooler is deleting stops at the next image brush, leaves no
// output and ends with one line and an exit status of its own.
TEST(RipXpsfilterFailures, AJobTheSpoolerDeletesLeavesNoOutputAndSaysCancelled) {
  TempDir out;
  const fs::path data = out.path() / "printer-data.txt";
  fs::create_directories(out.path() / "printer");
  std::string ini = ReadFile(BuildDir() / "printers/standard/printer.ini");
  // A copy of the standard profile with its Status value changed; "Status=0" is 8 characters and
  // "DriverDirectory=driver" 22, so exactly those texts are replaced. The driver directory is made
  // absolute because the copy lives elsewhere.
  ini.replace(ini.find("Status=0"), 8, "Status=0x4");
  ini.replace(ini.find("DriverDirectory=driver"), 22, "DriverDirectory=" + DriverDirectory().string());
  std::ofstream(out.path() / "printer/printer.ini") << ini;
  fs::copy_file(BuildDir() / "printers/standard/default-ticket.xml", out.path() / "printer/default-ticket.xml");
  std::string errors;
  EXPECT_EQ(7, RunCapturingErrors(Quote(BuildDir() / "bin/xpsfilter") + " --printer " + Quote(out.path() / "printer") +
                                      " " + Quote(SourceDir() / "examples/sample.xps") + " --filters rip -o " +
                                      Quote(data),
                                  &errors));
  EXPECT_EQ("xpsfilter: cancelled\n", errors);
  EXPECT_FALSE(fs::exists(data));
  // Only the printer folder remains in the temporary directory: neither the output nor any other
  // file is left behind.
  EXPECT_EQ(1, std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()));  // the profile alone
}

// The sample with an entry's CRC, or its declared size, changed in both its
// local and its central header.
std::string Damaged(const std::string& entry, bool size) {
  std::string zip = ReadFile(SourceDir() / "examples/sample.xps");
  // Each occurrence of the entry name is checked as a possible header file name; in the ZIP format
  // the fixed part of a local header is 30 bytes and of a central header 46, so the name begins
  // that far after the signature.
  for (size_t at = zip.find(entry); at != std::string::npos; at = zip.find(entry, at + 1)) {
    for (const auto& [header, signature, crc, length] :
         {std::tuple<size_t, const char*, size_t, size_t>{30, "PK\x03\x04", 14, 22}, {46, "PK\x01\x02", 16, 24}}) {
      // The at < header test keeps the subtraction from going below the start of the file; the
      // signature check rejects occurrences that are not header names.
      if (at < header || zip.compare(at - header, 4, signature) != 0) continue;
      char* field = zip.data() + at - header + (size ? length : crc);
      // ZIP fields are little-endian, so this changes the low byte: the CRC by 1, or the declared
      // size by 16, making the entry hold less data than declared.
      field[0] = static_cast<char>(field[0] + (size ? 16 : 1));
    }
  }
  return zip;
}

// Every failure names the part it is about, once, and its true reason; a
// resource that cannot be handed over is a warning that says why.
TEST(RipXpsfilterFailures, FailuresNameThePartAndTheReason) {
  TempDir out;
  const std::string font = "/Resources/Fonts/6C3B2A1F-4E5D-4A7B-9C8D-0E1F2A3B4C5D.odttf";
  const std::string image = "/Resources/Images/checker.png";
  const std::string page = "/Documents/1/Pages/1.fpage";
  // Unpacked, changed by a shell command and packed again.
  const auto edited = [&](const std::string& name, const std::string& change) {
    const fs::path folder = out.path() / name;
    EXPECT_EQ(0, RunCommand("unzip -q " + Quote(SourceDir() / "examples/sample.xps") + " -d " + Quote(folder) +
                            " && cd " + Quote(folder) + " && " + change + " && zip -q -X -r ../" + name +
                            ".xps '[Content_Types].xml' ."));
    return out.path() / (name + ".xps");
  };
  // Rows with status 0 expect the job to finish with only a warning; a resource that cannot be
  // read does not stop the page.
  const std::string warning = "xpsfilter: warning from pagerip: ";
  struct Row {
    const char* name;
    fs::path job;
    int status;
    std::string errors;
  } const rows[] = {
      {"a font with a wrong CRC", out.path() / "font-crc.xps", 0,
       warning + "the font \"" + font + "\" could not be given to the converter: cannot read part " + font +
           ": CRC error\n"},
      {"a font shorter than its size", out.path() / "font-size.xps", 0,
       warning + "the font \"" + font + "\" could not be given to the converter: cannot read part " + font +
           ": it holds less data than its declared size\n"},
      {"an image with a wrong CRC", out.path() / "image-crc.xps", 0,
       warning + "the image \"../../../Resources/Images/checker.png\" could not be given to the converter: cannot "
                 "read part " + image + ": CRC error\n"},
      {"an obfuscated font without a GUID name",
       edited("regular", "mv Resources/Fonts/*.odttf Resources/Fonts/Regular.odttf && grep -rl 6C3B2A1F . | xargs "
                         "sed -i 's/6C3B2A1F-4E5D-4A7B-9C8D-0E1F2A3B4C5D/Regular/g'"),
       0,
       warning + "the font \"/Resources/Fonts/Regular.odttf\" could not be given to the converter: cannot read part "
                 "/Resources/Fonts/Regular.odttf: an obfuscated font's name must be a GUID\n"},
      {"a page with a wrong CRC", out.path() / "page-crc.xps", 3,
       "xpsfilter: cannot read part " + page + ": CRC error (filter pagerip failed with HRESULT 0x80070570: " + page +
           ": cannot read part " + page + ": CRC error)\n"},
      {"a page with two FixedPage.Resources",
       edited("resources", "sed -i 's|</FixedPage>|<FixedPage.Resources/></FixedPage>|' Documents/1/Pages/1.fpage"), 4,
       "xpsfilter: filter pagerip failed with HRESULT 0x80070057: " + page +
           ": the page has more than one FixedPage.Resources\n"},
  };
  // Entry names in the archive have no leading slash, hence substr(1). These files are written
  // before the loop runs, while the edited rows were built when the array was made.
  std::ofstream(out.path() / "font-crc.xps", std::ios::binary) << Damaged(font.substr(1), false);
  std::ofstream(out.path() / "font-size.xps", std::ios::binary) << Damaged(font.substr(1), true);
  std::ofstream(out.path() / "image-crc.xps", std::ios::binary) << Damaged(image.substr(1), false);
  std::ofstream(out.path() / "page-crc.xps", std::ios::binary) << Damaged(page.substr(1), false);
  // Every row runs only the rip filter on the standard printer; stderr must match exactly, so a
  // reason repeated or missing fails the row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string errors;
    EXPECT_EQ(row.status, RunCapturingErrors(Quote(BuildDir() / "bin/xpsfilter") + " --printer " +
                                                 Quote(BuildDir() / "printers/standard") + " " + Quote(row.job) +
                                                 " --filters rip -o " + Quote(out.path() / "data.txt"),
                                             &errors));
    EXPECT_EQ(row.errors, errors);
  }

  // A driver folder without the page converter: the failure is the
  // converter's, about no part.
  fs::create_directories(out.path() / "printer/driver/3");
  fs::copy_file(DriverDirectory() / "3/jobctl64.so", out.path() / "printer/driver/3/jobctl64.so");
  fs::copy_file(BuildDir() / "printers/standard/printer.ini", out.path() / "printer/printer.ini");
  fs::copy_file(BuildDir() / "printers/standard/default-ticket.xml", out.path() / "printer/default-ticket.xml");
  std::string errors;
  EXPECT_EQ(4, RunCapturingErrors(Quote(BuildDir() / "bin/xpsfilter") + " --printer " + Quote(out.path() / "printer") +
                                      " " + Quote(SourceDir() / "examples/sample.xps") + " --filters rip -o " +
                                      Quote(out.path() / "data.txt"),
                                  &errors));
  // The message names the absolute driver folder of the copied profile, which the unchanged
  // printer.ini leads to.
  EXPECT_EQ("xpsfilter: filter pagerip failed with HRESULT 0x80004005: the page converter \"xpsconv64.so\" is not "
            "in \"" + (out.path() / "printer/driver/3").string() + "\"\n",
            errors);
}

TEST(RipXpsfilterFailures, APrinterWithoutItsLibrariesLeavesNoOutput) {
  TempDir out;
  const fs::path data = out.path() / "printer-data.txt";
  // A printer profile whose driver directory has no libraries.
  fs::create_directories(out.path() / "printer/driver/3");
  fs::copy_file(BuildDir() / "printers/standard/printer.ini", out.path() / "printer/printer.ini");
  fs::copy_file(BuildDir() / "printers/standard/default-ticket.xml", out.path() / "printer/default-ticket.xml");
  EXPECT_EQ(4, RunCommand(Quote(BuildDir() / "bin/xpsfilter") + " --printer " + Quote(out.path() / "printer") + " " +
                   Quote(SourceDir() / "examples/sample.xps") + " --filters rip -o " + Quote(data)));
  EXPECT_FALSE(fs::exists(data));
}

}  // namespace
}  // namespace rip_test
