// Preparation benchmark: whole jobs through `xpsfilter --filters prep` on the
// standard example printer, each run in a child process, against what the
// same bytes cost plainly. Three comparisons, each measured in one run with
// its two sides alternating round by round:
//
//   text   1,000 small A4 pages (five Glyphs lines over one embedded font)
//          with a text watermark and a footer, against unzip plus `zip -1`
//          of the same job;
//   png    the same pages with a 600 x 300 PNG watermark, against unzip plus
//          `zip -1`;
//   photo  36 pages of examples/gs-job.xps with a 12-megapixel JPEG
//          watermark, against one page of it with the same watermark.
//
// Prints every round, the best and the median of each side and their ratios,
// and the machine's load average before and after.
//
//   prep_bench [text|png|photo|all] [ROUNDS, default 5] [PAGES, default 1000]
//   prep_bench keep [text|png|photo|all] [ROUNDS] [PAGES]
//     the same, leaving the jobs, tickets and images in the folder it names,
//     for runs under perf or valgrind.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "bench_support.h"

namespace {

namespace fs = std::filesystem;
using bench::SelfDir;
using Bytes = std::vector<unsigned char>;

constexpr char kProgram[] = "prep_bench";

// Runs the command in a child and waits for it: its wall time in seconds;
// the program ends when the command fails.
double RunChild(const std::vector<std::string>& command) {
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
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return bench::Seconds(start);
  }
  std::fprintf(stderr, "%s: %s failed\n", kProgram, command[0].c_str());
  std::exit(1);
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

bool WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A zip of named parts, deflated.
class ZipWriter {
 public:
  explicit ZipWriter(const fs::path& path) {
    int code = 0;
    zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  }
  void Add(const std::string& name, std::string bytes) {
    if (zip_ == nullptr) return;
    keep_.push_back(std::move(bytes));
    zip_source_t* source = zip_source_buffer(zip_, keep_.back().data(), keep_.back().size(), 0);
    const zip_int64_t index = zip_file_add(zip_, name.c_str(), source, 0);
    if (index < 0) {
      ok_ = false;
      return;
    }
    zip_set_file_compression(zip_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
  }
  bool Close() {
    if (zip_ == nullptr) return false;
    if (!ok_ || zip_close(zip_) != 0) {
      zip_discard(zip_);
      return false;
    }
    return true;
  }

 private:
  zip_t* zip_ = nullptr;
  bool ok_ = true;
  std::deque<std::string> keep_;
};

const char kRelsHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships "
    "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n";
const char kXps[] = "http://schemas.microsoft.com/xps/2005/06/";
const char kFont[] = "Resources/Fonts/6C3B2A1F-4E5D-4A7B-9C8D-0E1F2A3B4C5D.odttf";

// An A4 page of five lines of text in the sample's embedded font.
std::string TextPage(int number) {
  std::string page =
      "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"793.76\" Height=\"1122.56\" "
      "xml:lang=\"en-US\">\n";
  for (int line = 0; line < 5; ++line) {
    page += "  <Glyphs Fill=\"#FF000000\" FontUri=\"/" + std::string(kFont) +
            "\" FontRenderingEmSize=\"14\" OriginX=\"96\" OriginY=\"" + std::to_string(120 + 24 * line) +
            "\" UnicodeString=\"Page " + std::to_string(number) + ", line " + std::to_string(line + 1) +
            ": a short line of body text\"/>\n";
  }
  return page + "</FixedPage>\n";
}

bool MakeTextJob(const fs::path& path, int pages) {
  ZipWriter zip(path);
  zip.Add("[Content_Types].xml", bench::SamplePart(kProgram, "/[Content_Types].xml"));
  zip.Add("_rels/.rels", std::string(kRelsHead) + "<Relationship Id=\"R1\" Type=\"" + kXps +
                             "fixedrepresentation\" Target=\"/FixedDocumentSequence.fdseq\"/>\n</Relationships>\n");
  zip.Add("FixedDocumentSequence.fdseq",
          "<FixedDocumentSequence xmlns=\"http://schemas.microsoft.com/xps/2005/06\">"
          "<DocumentReference Source=\"/Documents/1/FixedDocument.fdoc\"/></FixedDocumentSequence>\n");
  std::string document = "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">\n";
  for (int n = 1; n <= pages; ++n) {
    document += "  <PageContent Source=\"Pages/" + std::to_string(n) + ".fpage\"/>\n";
    zip.Add("Documents/1/Pages/" + std::to_string(n) + ".fpage", TextPage(n));
    zip.Add("Documents/1/Pages/_rels/" + std::to_string(n) + ".fpage.rels",
            std::string(kRelsHead) + "<Relationship Id=\"R1\" Type=\"" + kXps + "required-resource\" Target=\"/" +
                kFont + "\"/>\n</Relationships>\n");
  }
  zip.Add("Documents/1/FixedDocument.fdoc", document + "</FixedDocument>\n");
  zip.Add(kFont, bench::SamplePart(kProgram, (std::string("/") + kFont).c_str()));
  return zip.Close();
}

// `pages` pages of examples/gs-job.xps, its three pages in turn.
bool MakeGsJob(const fs::path& path, int pages) {
  ZipWriter zip(path);
  for (const char* name : {"[Content_Types].xml", "_rels/.rels", "FixedDocumentSequence.fdseq",
                           "Documents/1/Resources/Images/0.tif", "Documents/1/Resources/Images/1.tif",
                           "Documents/1/Resources/Images/2.tif", "Documents/1/Resources/Profiles/Profile_0.icc"}) {
    zip.Add(name, bench::GsPart(kProgram, std::string("/") + name));
  }
  std::string document = "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">\n";
  for (int n = 1; n <= pages; ++n) {
    const std::string source = std::to_string((n - 1) % 3 + 1);
    document += "  <PageContent Source=\"Pages/" + std::to_string(n) + ".fpage\"/>\n";
    zip.Add("Documents/1/Pages/" + std::to_string(n) + ".fpage",
            bench::GsPart(kProgram, "/Documents/1/Pages/" + source + ".fpage"));
    zip.Add("Documents/1/Pages/_rels/" + std::to_string(n) + ".fpage.rels",
            bench::GsPart(kProgram, "/Documents/1/Pages/_rels/" + source + ".fpage.rels"));
  }
  zip.Add("Documents/1/FixedDocument.fdoc", document + "</FixedDocument>\n");
  return zip.Close();
}

// RGB pixels that compress like a photograph: smooth gradients under noise.
Bytes PhotoPixels(int width, int height) {
  Bytes pixels(static_cast<size_t>(width) * height * 3);
  unsigned state = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      state = state * 1103515245u + 12345u;
      const int noise = static_cast<int>((state >> 16) % 24);
      unsigned char* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = static_cast<unsigned char>(std::min(255, 60 + (x * 150) / width + noise));
      p[1] = static_cast<unsigned char>(std::min(255, 90 + (y * 120) / height + noise));
      p[2] = static_cast<unsigned char>(std::min(255, 40 + ((x + y) * 100) / (width + height) + noise));
    }
  }
  return pixels;
}

bool WritePng(const fs::path& path, int width, int height) {
  const Bytes pixels = PhotoPixels(width, height);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) std::exit(1);
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_pHYs(png, info, 3780, 3780, PNG_RESOLUTION_METER);  // 96 dots an inch
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) png_write_row(png, &pixels[static_cast<size_t>(y) * width * 3]);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

bool WriteJpeg(const fs::path& path, int width, int height) {
  const Bytes pixels = PhotoPixels(width, height);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  cinfo.density_unit = 1;  // 300 dots an inch: about 13 by 10 inches
  cinfo.X_density = 300;
  cinfo.Y_density = 300;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&pixels[size_t{cinfo.next_scanline} * width * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return std::fclose(file) == 0;
}

const char kTicketHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<psf:PrintTicket version=\"1\" "
    "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
    "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:ns0000=\"http://schemas.xpsdriver.invalid/tqv/printing/2006/11/printschemakeywords\">\n";

std::string Value(const std::string& name, const char* type, const std::string& value) {
  return "<psf:Property name=\"ns0000:" + name + "\"><psf:Value xsi:type=\"xsd:" + type + "\">" + value +
         "</psf:Value></psf:Property>";
}

// A watermark: the text "DRAFT" in bold Arial, or the image file.
std::string Watermark(const std::string& imageFile) {
  const bool image = !imageFile.empty();
  return "<psf:Feature name=\"psk:PageWatermark\"><psf:Option name=\"psk:On\"/>"
         "<psf:Feature name=\"ns0000:OverlayMethod\"><psf:Option name=\"ns0000:Transparent\"/></psf:Feature>"
         "</psf:Feature>\n<psf:Property name=\"ns0000:PageWatermarkData\">"
         "<psf:Property name=\"ns0000:WatermarkSettings\">" +
         Value("ID", "integer", "1") + Value("Type", "string", image ? "Bitmap" : "Text") +
         Value("PostionX", "integer", "0") + Value("PostionY", "integer", "0") +
         Value("FontColor", "integer", "12632256") + Value("FontSize", "integer", "96") +
         Value("Text", "string", "DRAFT") + Value("Angle", "integer", "45") + Value("FontName", "string", "Arial") +
         Value("FontItalicStyle", "integer", "0") + Value("FontBoldStyle", "integer", "1") +
         Value("Filename", "string", imageFile) + Value("Scaling", "integer", "50") +
         Value("SubData", "integer", "1") + Value("BmpLightness", "integer", "0") + "</psf:Property></psf:Property>\n";
}

// The footer of examples/tickets/header-footer.xml: date, time and user.
std::string Footer() {
  auto format = [](const char* feature, const char* string, const char* data) {
    return std::string("<psf:Feature name=\"ns0000:") + feature +
           "\"><psf:Option name=\"ns0000:Type1\"><psf:ScoredProperty name=\"ns0000:StringFormat\">"
           "<psf:Value xsi:type=\"xsd:string\">" +
           string +
           "</psf:Value></psf:ScoredProperty><psf:ScoredProperty name=\"ns0000:DataFormat\">"
           "<psf:Value xsi:type=\"xsd:string\">" +
           data + "</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>";
  };
  return "<psf:Feature name=\"ns0000:PageHeaderFooter\"><psf:Option name=\"ns0000:On\"/>" +
         format("DateFormat", "%ws, %ws %d, %d", "wMdy") + format("TimeFormat", "%d:%02d %ws", "HmA") +
         "<psf:Feature name=\"ns0000:IDPrint\"><psf:Option name=\"ns0000:UserName\"/></psf:Feature>"
         "<psf:Feature name=\"ns0000:PositionX\"><psf:Option name=\"ns0000:Center\"/></psf:Feature>"
         "<psf:Feature name=\"ns0000:PositionY\"><psf:Option name=\"ns0000:Bottom\"/></psf:Feature>"
         "</psf:Feature>\n";
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Side {
  std::string name;
  std::vector<std::string> command;
  std::vector<double> seconds;
};

// Both sides in turn, `rounds` times; prints the rounds and the ratio of the
// first side to the second.
void Compare(const char* title, Side& measured, Side& reference, int rounds, double limit) {
  std::printf("\n%s (load %s)\n", title, LoadAverage().c_str());
  for (int round = 0; round < rounds; ++round) {
    measured.seconds.push_back(RunChild(measured.command));
    reference.seconds.push_back(RunChild(reference.command));
    std::printf("  round %d: %-28s %8.3f s   %-28s %8.3f s   ratio %.2f\n", round + 1, measured.name.c_str(),
                measured.seconds.back(), reference.name.c_str(), reference.seconds.back(),
                measured.seconds.back() / reference.seconds.back());
  }
  const double best = *std::min_element(measured.seconds.begin(), measured.seconds.end()) /
                      *std::min_element(reference.seconds.begin(), reference.seconds.end());
  const double median = Median(measured.seconds) / Median(reference.seconds);
  std::printf("  %s: best %.3f s, median %.3f s; %s: best %.3f s, median %.3f s\n", measured.name.c_str(),
              *std::min_element(measured.seconds.begin(), measured.seconds.end()), Median(measured.seconds),
              reference.name.c_str(), *std::min_element(reference.seconds.begin(), reference.seconds.end()),
              Median(reference.seconds));
  std::printf("  ratio: best %.2f, median %.2f (asked: at most %.1f; load after %s)\n", best, median, limit,
              LoadAverage().c_str());
}

std::string UnzipZip(const fs::path& dir, const fs::path& job) {
  const std::string unpacked = (dir / "unpacked").string();
  const std::string zipped = (dir / "zipped.zip").string();
  return "rm -rf '" + unpacked + "' '" + zipped + "' && unzip -q '" + job.string() + "' -d '" + unpacked +
         "' && cd '" + unpacked + "' && zip -q -1 -r '" + zipped + "' .";
}

std::vector<std::string> Filter(const std::string& xpsfilter, const fs::path& ticket, const fs::path& job,
                                const fs::path& output) {
  // The build's standard printer (bin/ is beside printers/), whose driver
  // holds the language library the footer's names come from.
  return {xpsfilter, "-q", "--filters", "prep", "--printer",
          (bench::SelfDir().parent_path() / "printers" / "standard").string(), "--ticket", ticket.string(),
          job.string(), "-o", output.string()};
}

}  // namespace

int main(int argc, char** argv) {
  const bool keep = argc > 1 && std::string(argv[1]) == "keep";
  if (keep) {
    --argc;
    ++argv;
  }
  const std::string mode = argc > 1 ? argv[1] : "all";
  const int rounds = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 5;
  const int pages = argc > 3 && std::atoi(argv[3]) > 0 ? std::atoi(argv[3]) : 1000;
  if (mode != "all" && mode != "text" && mode != "png" && mode != "photo") {
    std::fprintf(stderr, "usage: prep_bench [keep] [text|png|photo|all] [ROUNDS] [PAGES]\n");
    return 2;
  }
  const std::string xpsfilter = (SelfDir() / "xpsfilter").string();
  if (!fs::exists(xpsfilter) || !fs::exists(SelfDir().parent_path() / "filters" / "pageprep.so")) {
    std::fprintf(stderr, "%s: xpsfilter or pageprep.so is not built\n", kProgram);
    return 1;
  }
  std::string pattern = (fs::temp_directory_path() / "prep-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  const fs::path out = dir / "out.xps";
  std::printf("prep_bench: %d rounds, load %s\n", rounds, LoadAverage().c_str());

  if (mode == "all" || mode == "text" || mode == "png") {
    const fs::path job = dir / "text.xps";
    if (!MakeTextJob(job, pages)) {
      std::fprintf(stderr, "%s: cannot make the job\n", kProgram);
      return 1;
    }
    std::printf("text job: %d pages, %.1f KiB\n", pages, fs::file_size(job) / 1024.0);
    if (mode != "png") {
      const fs::path ticket = dir / "text-ticket.xml";
      WriteFile(ticket, kTicketHead + Watermark("") + Footer() + "</psf:PrintTicket>\n");
      Side filter{"prep, text watermark+footer", Filter(xpsfilter, ticket, job, out), {}};
      Side zip{"unzip + zip -1", {"sh", "-c", UnzipZip(dir, job)}, {}};
      Compare("text watermark and footer", filter, zip, rounds, 3.0);
    }
    if (mode != "text") {
      const fs::path image = dir / "watermark.png";
      const fs::path ticket = dir / "png-ticket.xml";
      if (!WritePng(image, 600, 300)) return 1;
      WriteFile(ticket, kTicketHead + Watermark(image.string()) + "</psf:PrintTicket>\n");
      Side filter{"prep, 600x300 PNG watermark", Filter(xpsfilter, ticket, job, out), {}};
      Side zip{"unzip + zip -1", {"sh", "-c", UnzipZip(dir, job)}, {}};
      Compare("600 x 300 PNG watermark", filter, zip, rounds, 3.0);
    }
  }
  if (mode == "all" || mode == "photo") {
    const fs::path many = dir / "gs-36.xps";
    const fs::path one = dir / "gs-1.xps";
    const fs::path image = dir / "photo.jpg";
    const fs::path ticket = dir / "photo-ticket.xml";
    if (!MakeGsJob(many, 36) || !MakeGsJob(one, 1) || !WriteJpeg(image, 4000, 3000)) {
      std::fprintf(stderr, "%s: cannot make the jobs\n", kProgram);
      return 1;
    }
    WriteFile(ticket, kTicketHead + Watermark(image.string()) + "</psf:PrintTicket>\n");
    std::printf("photo: 4000 x 3000 JPEG, %.1f MiB\n", fs::file_size(image) / (1024.0 * 1024.0));
    Side filter{"36 pages", Filter(xpsfilter, ticket, many, out), {}};
    Side single{"1 page", Filter(xpsfilter, ticket, one, dir / "one.xps"), {}};
    Compare("12-megapixel JPEG watermark", filter, single, rounds, 1.6);
    std::printf("  output of 36 pages: %.1f MiB\n", fs::file_size(out) / (1024.0 * 1024.0));
  }
  if (keep) {
    std::printf("the jobs are kept in %s\n", dir.c_str());
  } else {
    fs::remove_all(dir);
  }
  return 0;
}
