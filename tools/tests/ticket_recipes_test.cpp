// The ticket recipes of examples/tickets/: each runs through xpsfilter over
// the six numbered pages, its output opens in mutool, and it does what it
// asks for (a misspelt name in a ticket is silently ignored, so a recipe that
// does nothing would still "work"). docs/tickets.md shows every recipe with
// its picture. Every print ticket the filters write names everything with a
// prefix its root declares.
#include <sys/wait.h>
#include <zip.h>

#include <algorithm>
#include <map>
#include <regex>

#include <testsupport/package_test_util.h>

namespace {

using namespace testsupport;

// What a recipe does to pages6.xps.
struct Effect {
  size_t sheets;       // output sheets (the input has 6 pages)
  bool firstChanges;   // the first sheet looks different from a plain run's
  const char* inTicket = nullptr;  // text one of the output's sheet tickets holds
  bool standardPrinter = false;    // run with --printer build/printers/standard
};

const std::map<std::string, Effect>& Effects() {
  static const std::map<std::string, Effect> effects = {
      {"nup-2", {3, true}},
      {"nup-4", {2, true}},
      {"nup-4-bottomright", {2, true}},
      {"nup-4-leftbottom", {2, true}},
      {"nup-4-bottomleft", {2, true}},
      {"nup-9", {1, true}},
      {"nup-16", {1, true}},
      {"nup-25", {1, true}},
      {"poster-4", {24, true}},
      {"poster-4-cutline", {24, true}},
      {"poster-9-cutline", {54, true}},
      {"poster-16", {96, true}},
      {"poster-25-cutline", {150, true}},
      // Two pad pages make a multiple of four; the first sheet is a pad.
      {"booklet", {8, true}},
      {"booklet-reverse-flip", {8, true}},
      {"booklet-sets", {8, true}},
      {"gutter", {6, true}},
      {"input-bins", {6, false, "<psf:Option name=\"ns0000:Tray1\"/></psf:Feature><psf:Feature name=\"ns0000:JobInput2ndBin\"><psf:Option name=\"ns0000:Tray2\"/>"}},
      {"mirror", {6, true}},
      {"reverse", {6, true}},
      {"transverse", {6, true}},
      {"scaling", {6, true}},
      // pages6.xps has no bleed or content box: the whole page is fitted.
      {"scaling-bleed", {6, true}},
      {"scaling-content", {6, true}},
      {"scaling-custom", {6, true}},
      {"scaling-fit-to-paper", {6, true}},
      {"scaling-media", {6, true}},
      {"watermark", {6, true}},
      // The footer's day and month names come from the driver's language
      // library: the embedded default printer has the example driver's.
      {"header-footer", {6, true}},
  };
  return effects;
}

std::vector<fs::path> Recipes() {
  std::vector<fs::path> recipes;
  for (const fs::directory_entry& entry : fs::directory_iterator(SourceDir() / "examples" / "tickets"))
    if (entry.path().extension() == ".xml") recipes.push_back(entry.path());
  std::sort(recipes.begin(), recipes.end());
  return recipes;
}

size_t SheetCount(const fs::path& xps) {
  const std::string document = Part(xps, "/Documents/1/FixedDocument.fdoc");
  size_t count = 0;
  for (size_t at = document.find("<PageContent"); at != std::string::npos; at = document.find("<PageContent", at + 1))
    ++count;
  return count;
}

// The first sheet as a small grey map, or "" when mutool cannot draw it.
std::string FirstSheet(const fs::path& xps, const fs::path& folder) {
  const fs::path grey = folder / "first.pgm";
  if (QuietExitStatus("mutool draw -q -r 12 -o " + Quote(grey) + " " + Quote(xps) + " 1") != 0) return {};
  return ReadFile(grey);
}

// Every sheet ticket of the output, one after the other.
std::string SheetTickets(const fs::path& xps) {
  int error = 0;
  zip_t* zip = zip_open(xps.c_str(), ZIP_RDONLY, &error);
  if (zip == nullptr) return {};
  std::string tickets;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    const std::string name = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
    if (name.rfind("PT_LO_", 0) == 0) tickets += Part(xps, ("/" + name).c_str());
  }
  zip_close(zip);
  return tickets;
}

// The names in the print tickets the filters wrote ("/PT_*.xml") that do not
// resolve: a "name" or "constrained" value, or the QName of a Value's
// xsi:type, whose prefix the ticket's root does not declare. Each as
// "part: value"; empty when every name is qualified.
std::vector<std::string> UnqualifiedNames(const fs::path& xps) {
  std::vector<std::string> found;
  int error = 0;
  zip_t* zip = zip_open(xps.c_str(), ZIP_RDONLY, &error);
  if (zip == nullptr) return {"(the package cannot be opened)"};
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i)
    names.push_back(zip_get_name(zip, static_cast<zip_uint64_t>(i), 0));
  zip_close(zip);
  const std::regex root("<[A-Za-z0-9_]+:PrintTicket\\b[^>]*>");
  const std::regex declaration("xmlns:([A-Za-z0-9_.-]+)=\"");
  const std::regex named("\\s(name|constrained|[A-Za-z0-9_]+:type)=\"([^\"]*)\"");
  for (const std::string& name : names) {
    if (name.rfind("PT_", 0) != 0 || name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0) continue;
    const std::string ticket = Part(xps, ("/" + name).c_str());
    std::smatch start;
    if (!std::regex_search(ticket, start, root)) {
      found.push_back(name + ": no PrintTicket root");
      continue;
    }
    std::vector<std::string> declared;
    const std::string rootTag = start.str();
    for (std::sregex_iterator it(rootTag.begin(), rootTag.end(), declaration), end; it != end; ++it)
      declared.push_back((*it)[1].str());
    for (std::sregex_iterator it(ticket.begin(), ticket.end(), named), end; it != end; ++it) {
      const std::string attribute = (*it)[1].str();
      const std::string value = (*it)[2].str();
      const size_t colon = value.find(':');
      const bool resolves =
          colon != std::string::npos &&
          std::find(declared.begin(), declared.end(), value.substr(0, colon)) != declared.end();
      const bool typeResolves = attribute.find(':') == std::string::npos ||
                                std::find(declared.begin(), declared.end(), attribute.substr(0, attribute.find(':'))) !=
                                    declared.end();
      if (!resolves || !typeResolves) found.push_back(name + ": " + attribute + "=\"" + value + "\"");
    }
  }
  return found;
}

TEST(TicketRecipes, EveryRecipeRunsOpensInMutoolAndDoesWhatItAsks) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  if (!HaveTool("mutool")) GTEST_SKIP() << "mutool is not installed";
  TempDir dir;
  const fs::path input = Sample("pages6.xps");
  const fs::path plain = dir / "plain.xps";
  ASSERT_EQ(QuietExitStatus(Quote(XpsfilterProgram()) + " -q " + Quote(input) + " -o " + Quote(plain)), 0);
  const std::string plainFirst = FirstSheet(plain, dir.path());
  ASSERT_FALSE(plainFirst.empty());

  const std::vector<fs::path> recipes = Recipes();
  ASSERT_FALSE(recipes.empty());
  for (const fs::path& recipe : recipes) {
    const std::string name = recipe.stem().string();
    SCOPED_TRACE(name);
    const auto effect = Effects().find(name);
    ASSERT_NE(effect, Effects().end()) << "a new recipe: say in this test what it does to pages6.xps";
    const fs::path output = dir / (name + ".xps");
    const std::string log = (dir / "log.txt").string();
    const std::string printer =
        effect->second.standardPrinter ? " --printer " + Quote(BuildDir() / "printers" / "standard") : "";
    const int status = QuietExitStatus(Quote(XpsfilterProgram()) + " -q" + printer + " --ticket " + Quote(recipe) +
                                       " " + Quote(input) + " -o " + Quote(output) + " 2>" + Quote(log));
    ASSERT_EQ(status, 0) << ReadFile(log);
    EXPECT_EQ(QuietExitStatus("mutool draw -q -r 12 -F pgm -o /dev/null " + Quote(output)), 0) << "mutool cannot draw it";
    EXPECT_EQ(SheetCount(output), effect->second.sheets);
    const std::string first = FirstSheet(output, dir.path());
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first != plainFirst, effect->second.firstChanges);
    if (effect->second.inTicket != nullptr) {
      EXPECT_NE(SheetTickets(output).find(effect->second.inTicket), std::string::npos);
    }
    // Every filter's tickets name everything in its namespace, whether or
    // not the recipe declares the private one.
    EXPECT_EQ(UnqualifiedNames(output), std::vector<std::string>());
  }
}

// docs/tickets.md names every recipe and shows a picture of each, and every
// picture it shows exists.
TEST(TicketRecipes, TheDocumentShowsEveryRecipeWithItsPicture) {
  const std::string doc = ReadFile(SourceDir() / "docs" / "tickets.md");
  ASSERT_FALSE(doc.empty());
  for (const fs::path& recipe : Recipes()) {
    const std::string name = recipe.stem().string();
    EXPECT_NE(doc.find("`" + name + ".xml`"), std::string::npos) << name << " is not in docs/tickets.md";
    EXPECT_NE(doc.find("(tickets/" + name + ".png)"), std::string::npos) << name << " has no picture";
  }
  const std::regex picture("\\]\\((tickets/[^)]+\\.png)\\)");
  for (std::sregex_iterator it(doc.begin(), doc.end(), picture), end; it != end; ++it)
    EXPECT_TRUE(fs::exists(SourceDir() / "docs" / (*it)[1].str())) << (*it)[1];
}

}  // namespace
