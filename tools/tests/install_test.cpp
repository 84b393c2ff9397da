// What `cmake --install` puts beside the command for its reader: README.md
// and docs/ with their pictures under share/doc/xpsfilter, every link in
// them holding there, and the documents the command's own messages name.
#include <sys/wait.h>

#include <cstdio>
#include <regex>

#include <testsupport/package_test_util.h>

namespace {

using namespace testsupport;

// A shell command line's standard output and error together, and its exit
// status in *status.
std::string Capture(const std::string& command, int* status) {
  std::string text;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, got);
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return text;
}

// The build installed into a fresh prefix, once for the test program.
class XpsfilterInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    installed_ = QuietExitStatus(std::string(XPS_CMAKE_COMMAND) + " --install " + Quote(BuildDir()) + " --prefix " +
                                 Quote(Prefix())) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
    ASSERT_TRUE(installed_) << "cmake --install failed";
  }
  static fs::path Prefix() { return dir_->path() / "prefix"; }
  static fs::path Docs() { return Prefix() / "share" / "doc" / "xpsfilter"; }

  static TempDir* dir_;
  static bool installed_;
};

TempDir* XpsfilterInstall::dir_ = nullptr;
bool XpsfilterInstall::installed_ = false;

// The targets of a markdown text's relative links, outside code: inline links
// and images, `](target)`, and reference definitions, `[name]: target`; a
// target's #fragment is dropped, and a link to a URL or to a heading of the
// same page is not relative.
std::vector<std::string> RelativeLinks(std::string text) {
  text = std::regex_replace(text, std::regex("```[\\s\\S]*?```"), "");
  text = std::regex_replace(text, std::regex("`[^`]*`"), "");
  std::vector<std::string> targets;
  const std::regex inlineLink("\\]\\(<?([^)\\s>]+)");
  const std::regex definition("(^|\\n) {0,3}\\[[^\\]\\n]+\\]:[ \\t]*<?([^\\s>]+)");
  for (std::sregex_iterator it(text.begin(), text.end(), inlineLink), end; it != end; ++it) {
    targets.push_back((*it)[1]);
  }
  for (std::sregex_iterator it(text.begin(), text.end(), definition), end; it != end; ++it) {
    targets.push_back((*it)[2]);
  }
  std::vector<std::string> relative;
  for (std::string target : targets) {
    if (target[0] == '#' || std::regex_search(target, std::regex("^[A-Za-z][A-Za-z0-9+.-]*:"))) continue;
    relative.push_back(target.substr(0, target.find('#')));
  }
  return relative;
}

// README.md and every file of docs/ (the pictures of docs/tickets/ too) are
// installed as they are, in the same places relative to each other, so that
// every relative link of every installed page leads to an installed file.
TEST_F(XpsfilterInstall, TheDocumentsComeWithTheirPicturesAndTheirLinksHold) {
  std::vector<fs::path> documents = {"README.md"};
  for (const auto& entry : fs::recursive_directory_iterator(SourceDir() / "docs")) {
    if (entry.is_regular_file()) documents.push_back(fs::relative(entry.path(), SourceDir()));
  }
  size_t pictures = 0, links = 0;
  for (const fs::path& document : documents) {
    SCOPED_TRACE(document.string());
    const fs::path installed = Docs() / document;
    ASSERT_TRUE(fs::is_regular_file(installed));
    EXPECT_TRUE(ReadFile(installed) == ReadFile(SourceDir() / document)) << "the installed copy differs";
    if (document.extension() == ".png") ++pictures;
    if (document.extension() != ".md") continue;
    for (const std::string& target : RelativeLinks(ReadFile(installed))) {
      const fs::path resolved = (installed.parent_path() / target).lexically_normal();
      const fs::path inside = resolved.lexically_relative(Docs());
      EXPECT_TRUE(!inside.empty() && *inside.begin() != ".." && fs::is_regular_file(resolved))
          << "the link " << target << " leads to nothing installed";
      ++links;
    }
  }
  EXPECT_GT(pictures, 0u);
  EXPECT_GT(links, 0u);
}

// The installed command's help and its warning of a --set key no filter
// reads name documents, and say where an installed tree keeps them; each is
// there.
TEST_F(XpsfilterInstall, TheDocumentsTheCommandNamesAreInstalled) {
  for (const char* library : {"pagelayout", "pageprep", "pagefinish", "pageorder"}) {
    if (!fs::exists(FilterLibrary(library))) GTEST_SKIP() << library << " is not built";
  }
  const fs::path program = Prefix() / "bin" / "xpsfilter";
  const std::string job = Quote(Sample("sample.xps")) + " -o " + Quote(dir_->path() / "out.xps");
  struct Row {
    const char* what;
    std::string command;
  };
  const Row rows[] = {
      {"--help", Quote(program) + " --help"},
      {"the --set warning", Quote(program) + " --set NoFilterReadsThis=1 " + job},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int status = -1;
    const std::string said = Capture(row.command, &status);
    ASSERT_EQ(status, 0) << said;
    EXPECT_NE(said.find("share/doc/xpsfilter"), std::string::npos) << said;
    const std::regex named("docs/[A-Za-z0-9_.-]+\\.md");
    size_t documents = 0;
    for (std::sregex_iterator it(said.begin(), said.end(), named), end; it != end; ++it, ++documents) {
      EXPECT_TRUE(fs::is_regular_file(Docs() / it->str())) << it->str() << " is not installed";
    }
    EXPECT_GT(documents, 0u) << said;
  }
}

}  // namespace
