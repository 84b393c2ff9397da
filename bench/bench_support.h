// What the benchmark programs share: where the build and the sample are, a
// generated job made of the sample's first page, and a run of a package
// through a chain of filters into a new package.
#pragma once

#include <pipeline/chain.h>
#include <pipeline/package.h>
#include <pipeline/profile.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

// The folder of the running program.
inline fs::path SelfDir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : self.parent_path();
}

inline fs::path SourceDir() {
  const char* dir = std::getenv("XPS_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path(__FILE__).parent_path().parent_path();
}

// A part of one of the example packages; the program (named in the message)
// ends when it cannot be read.
inline std::string ExamplePart(const char* program, const char* package, const std::string& name) {
  std::string bytes, error;
  if (FAILED(pipeline::ReadPackagePart(SourceDir() / "examples" / package, name, &bytes, &error))) {
    std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    std::exit(1);
  }
  return bytes;
}

// A part of the sample package.
inline std::string SamplePart(const char* program, const char* name) {
  return ExamplePart(program, "sample.xps", name);
}

// A part of examples/gs-job.xps, a tool's job of dense Path markup.
inline std::string GsPart(const char* program, const std::string& name) {
  return ExamplePart(program, "gs-job.xps", name);
}

// Writes the gs job's parts with its three pages repeated `copies` times;
// each page's markup is handed to `onPage` as it is added.
template <class OnPage>
bool MakeGsJob(const char* program, const fs::path& path, int copies, OnPage onPage) {
  std::deque<std::string> keep;
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zip == nullptr) return false;
  bool ok = true;
  auto add = [&](const std::string& name, std::string bytes) {
    keep.push_back(std::move(bytes));
    zip_source_t* source = zip_source_buffer(zip, keep.back().data(), keep.back().size(), 0);
    zip_int64_t index = zip_file_add(zip, name.c_str(), source, 0);
    if (index < 0) ok = false;
    else zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
  };
  for (const char* name : {"[Content_Types].xml", "_rels/.rels", "FixedDocumentSequence.fdseq",
                           "Documents/1/Resources/Images/0.tif", "Documents/1/Resources/Images/1.tif",
                           "Documents/1/Resources/Images/2.tif", "Documents/1/Resources/Profiles/Profile_0.icc"}) {
    add(name, GsPart(program, std::string("/") + name));
  }
  std::string document = "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">\n";
  for (int n = 1; n <= 3 * copies; ++n) {
    const std::string source = std::to_string((n - 1) % 3 + 1);
    document += "  <PageContent Source=\"Pages/" + std::to_string(n) + ".fpage\"/>\n";
    std::string page = GsPart(program, "/Documents/1/Pages/" + source + ".fpage");
    onPage(page);
    add("Documents/1/Pages/" + std::to_string(n) + ".fpage", std::move(page));
    add("Documents/1/Pages/_rels/" + std::to_string(n) + ".fpage.rels",
        GsPart(program, "/Documents/1/Pages/_rels/" + source + ".fpage.rels"));
  }
  add("Documents/1/FixedDocument.fdoc", document + "</FixedDocument>\n");
  if (!ok || zip_close(zip) != 0) {
    zip_discard(zip);
    return false;
  }
  return true;
}

// Writes a job of `pages` copies of the sample's first page, each requiring
// the sample's font and image. With a ticket interval k above 0, the
// sequence carries the sample's job ticket and every kth page (the 1st,
// k+1th, ...) a ticket part of its own with the same content; 0: no tickets.
inline bool MakeJob(const char* program, const fs::path& path, int pages, int ticketEvery) {
  const bool tickets = ticketEvery > 0;
  const char* font = "Resources/Fonts/6C3B2A1F-4E5D-4A7B-9C8D-0E1F2A3B4C5D.odttf";
  std::deque<std::string> keep;
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zip == nullptr) return false;
  auto add = [&](const std::string& name, std::string bytes) {
    keep.push_back(std::move(bytes));
    zip_source_t* source = zip_source_buffer(zip, keep.back().data(), keep.back().size(), 0);
    zip_int64_t index = zip_file_add(zip, name.c_str(), source, 0);
    if (index >= 0) zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
    return index >= 0;
  };
  const std::string relsHead =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n";
  const std::string xps = "http://schemas.microsoft.com/xps/2005/06/";
  bool ok = add("[Content_Types].xml", SamplePart(program, "/[Content_Types].xml"));
  ok = ok && add("_rels/.rels", relsHead + "<Relationship Id=\"R1\" Type=\"" + xps +
                                    "fixedrepresentation\" Target=\"/FixedDocumentSequence.fdseq\"/>\n</Relationships>\n");
  ok = ok && add("FixedDocumentSequence.fdseq",
                 "<FixedDocumentSequence xmlns=\"http://schemas.microsoft.com/xps/2005/06\">"
                 "<DocumentReference Source=\"/Documents/1/FixedDocument.fdoc\"/></FixedDocumentSequence>\n");
  const std::string ticket = tickets ? SamplePart(program, "/Metadata/Job_PT.xml") : std::string();
  if (tickets) {
    ok = ok && add("_rels/FixedDocumentSequence.fdseq.rels",
                   relsHead + "<Relationship Id=\"R1\" Type=\"" + xps +
                       "printticket\" Target=\"/Metadata/Job_PT.xml\"/>\n</Relationships>\n");
    ok = ok && add("Metadata/Job_PT.xml", ticket);
  }
  std::string document = "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">\n";
  for (int n = 1; n <= pages; ++n) document += "  <PageContent Source=\"Pages/" + std::to_string(n) + ".fpage\"/>\n";
  ok = ok && add("Documents/1/FixedDocument.fdoc", document + "</FixedDocument>\n");
  const std::string page = SamplePart(program, "/Documents/1/Pages/1.fpage");
  for (int n = 1; ok && n <= pages; ++n) {
    std::string rels = relsHead + "<Relationship Id=\"R1\" Type=\"" + xps + "required-resource\" Target=\"/" + font +
                       "\"/>\n<Relationship Id=\"R2\" Type=\"" + xps +
                       "required-resource\" Target=\"/Resources/Images/checker.png\"/>\n";
    if (tickets && (n - 1) % ticketEvery == 0) {
      const std::string ticketName = "Documents/1/Metadata/Page" + std::to_string(n) + "_PT.xml";
      rels += "<Relationship Id=\"R3\" Type=\"" + xps + "printticket\" Target=\"/" + ticketName + "\"/>\n";
      ok = ok && add(ticketName, ticket);
    }
    ok = ok && add("Documents/1/Pages/" + std::to_string(n) + ".fpage", page);
    ok = ok && add("Documents/1/Pages/_rels/" + std::to_string(n) + ".fpage.rels", rels + "</Relationships>\n");
  }
  ok = ok && add(font, SamplePart(program, (std::string("/") + font).c_str()));
  ok = ok && add("Resources/Images/checker.png", SamplePart(program, "/Resources/Images/checker.png"));
  if (!ok || zip_close(zip) != 0) {
    zip_discard(zip);
    return false;
  }
  return true;
}

// A fixed page of roughly targetBytes: paths with geometry, brushes and
// transforms, nested canvases, property elements and some glyph runs whose
// text needs escaping.
inline std::string MakePageMarkup(size_t targetBytes) {
  std::string page =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<FixedPage Width=\"816\" Height=\"1056\" xmlns=\"http://schemas.microsoft.com/xps/2005/06\" "
      "xmlns:x=\"http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key\" xml:lang=\"en-us\">\n";
  char line[512];
  for (unsigned i = 0; page.size() < targetBytes; ++i) {
    const double x = (i % 97) * 8.25;
    const double y = (i % 131) * 7.5;
    std::snprintf(line, sizeof line, "<Canvas RenderTransform=\"1,0,0,1,%.2f,%.2f\" Opacity=\"0.%02u\">\n", x, y,
                  i % 100);
    page += line;
    for (unsigned j = 0; j < 8; ++j) {
      std::snprintf(line, sizeof line,
                    "<Path Data=\"M %.2f,%.2f L %.2f,%.2f L %.2f,%.2f C %.2f,%.2f %.2f,%.2f %.2f,%.2f Z\" "
                    "Fill=\"#FF%06X\" Stroke=\"#FF000000\" StrokeThickness=\"0.75\"/>\n",
                    x + j, y, x + 40.5, y + j, x + 40.5, y + 30.25, x + 20, y + 45, x + 10, y + 40, x, y + 30,
                    (i * 2654435761u + j) & 0xFFFFFF);
      page += line;
    }
    std::snprintf(line, sizeof line,
                  "<Path Data=\"F1 M 0,0 L %.2f,0 L %.2f,%.2f Z\"><Path.Fill><SolidColorBrush Color=\"#80%06X\"/>"
                  "</Path.Fill></Path>\n",
                  x + 100, x + 100, y + 50, i & 0xFFFFFF);
    page += line;
    if (i % 4 == 0) {
      std::snprintf(line, sizeof line,
                    "<Glyphs OriginX=\"%.2f\" OriginY=\"%.2f\" FontRenderingEmSize=\"12\" "
                    "FontUri=\"/Resources/f.odttf\" UnicodeString=\"Q&amp;A &lt;%u&gt; &quot;caf\xC3\xA9&quot;\" "
                    "Fill=\"#FF000000\"/>\n",
                    x, y + 12, i);
      page += line;
    }
    page += "</Canvas>\n";
  }
  page += "</FixedPage>\n";
  return page;
}

inline double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Reads the job's package (with jobTicket, when given, as its job ticket),
// runs it through the filters on the profile's printer, which must be
// registered, and commits the result to output. *seconds is the time from
// opening the job to the commit; *error says what failed.
inline HRESULT RunPackageChain(const fs::path& job, const char* jobTicket,
                               const std::vector<pipeline::ChainFilter>& filters,
                               const pipeline::PrinterProfile& profile, const fs::path& output, double* seconds,
                               std::string* error) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<pipeline::PackageReader> reader;
  std::shared_ptr<pipeline::PackageWriter> writer;
  HRESULT hr = pipeline::PackageReader::Open(job, &reader, error);
  if (SUCCEEDED(hr) && jobTicket != nullptr) hr = reader->SetJobTicket(jobTicket);
  pipeline::PackageWriterOptions options;
  if (SUCCEEDED(hr)) {
    options.keptRelationships = reader->KeptRelationships();
    hr = pipeline::PackageWriter::Create(options, &writer, error);
  }
  if (SUCCEEDED(hr)) {
    pipeline::ChainOptions run;
    run.filters = filters;
    run.source = reader->Provider();
    run.sink = writer->Consumer();
    run.bag = pipeline::CreatePropertyBag();
    pipeline::AddStringProperty(run.bag, u"PrinterName", profile.printer.name.c_str());
    pipeline::AddIntProperty(run.bag, u"PrintJobId", 1);
    pipeline::AddUnknownProperty(run.bag, u"PerUserPrintTicket",
                                 pipeline::CreateReadStreamFactory(pipeline::MemoryContent(profile.perUserTicket)));
    const pipeline::ChainResult result = pipeline::RunChain(run);
    hr = result.hr;
    if (FAILED(hr)) *error = "filter " + result.failedName + " failed";
  }
  if (SUCCEEDED(hr)) hr = writer->Commit(output, error);
  *seconds = Seconds(start);
  return hr;
}

}  // namespace bench
