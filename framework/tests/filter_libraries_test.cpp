// The four streaming filter libraries loaded into one process: each answers
// only its own class, keeps its own module state, and passes a job through
// unchanged.
#include <windows.h>

#include <pipeline/chain.h>
#include <pipeline/host.h>
#include <pipeline/testing.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <testsupport/filter_bag.h>

namespace {

using pipeline::JobBuilder;

struct LibraryRow {
  const char* name;
  CLSID clsid;
};
// CLSIDs as the pipeline configuration names them.
const LibraryRow kLibraries[] = {
    {"pagelayout", {0x565E8DF1, 0x288C, 0x4EAE, {0xBA, 0xAC, 0x6D, 0xAE, 0x50, 0x96, 0xC6, 0x3D}}},
    {"pageprep", {0xE16B816C, 0xD1FB, 0x43C8, {0x9B, 0x0F, 0x0D, 0x68, 0xAC, 0xAC, 0x1A, 0x40}}},
    {"pagefinish", {0xACF994F0, 0xC691, 0x4546, {0x81, 0x41, 0xA7, 0xF7, 0x94, 0xD3, 0xCE, 0x3E}}},
    {"pageorder", {0x0338B91C, 0xFB1A, 0x409B, {0xB1, 0x3C, 0xF0, 0xAE, 0x34, 0x02, 0x5A, 0x82}}},
};
const CLSID kRipClsid = {0x4048888E, 0x2F5E, 0x491B, {0x9A, 0xF4, 0x59, 0x63, 0xD0, 0x01, 0x1F, 0x0F}};

// Uses XPS_BUILD_DIR, or ".." when it is unset, and widens each char to char16_t, so only ASCII
// paths come through intact; with it unset, "pagelayout" gives "../filters/pagelayout.so".
std::u16string LibraryPath(const char* name) {
  const char* dir = std::getenv("XPS_BUILD_DIR");
  const std::string path = std::string(dir ? dir : "..") + "/filters/" + name + ".so";
  return std::u16string(path.begin(), path.end());
}

using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using DllCanUnloadNowFn = HRESULT (*)();

// One filter library, loaded for the lifetime of the object.
class Library {
 public:
  // A constructor cannot return failure, so it only records EXPECT failures; after a failed load
  // both function pointers stay null and Loaded reports false.
  explicit Library(const char* name) : module_(LoadLibraryW(LibraryPath(name).c_str())) {
    EXPECT_NE(module_, nullptr) << name << " did not load";
    if (module_ == nullptr) return;
    getClassObject = reinterpret_cast<DllGetClassObjectFn>(GetProcAddress(module_, "DllGetClassObject"));
    canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(GetProcAddress(module_, "DllCanUnloadNow"));
    EXPECT_NE(getClassObject, nullptr);
    EXPECT_NE(canUnloadNow, nullptr);
    // DllMain must be exported as well, though the tests never call it.
    EXPECT_NE(GetProcAddress(module_, "DllMain"), nullptr);
  }
  ~Library() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  // Copying is deleted because each copy would call FreeLibrary on the same module in its
  // destructor.
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool Loaded() const { return getClassObject != nullptr && canUnloadNow != nullptr; }

  DllGetClassObjectFn getClassObject = nullptr;
  DllCanUnloadNowFn canUnloadNow = nullptr;

 private:
  HMODULE module_;
};

using FilterLibrariesTest = pipeline::PipelineTest;

TEST_F(FilterLibrariesTest, EachLibraryAnswersOnlyItsOwnClass) {
  // All four libraries stay loaded together, so the test can see whether one library's objects
  // change another's unload answer.
  std::vector<std::unique_ptr<Library>> libraries;
  for (const LibraryRow& row : kLibraries) {
    libraries.push_back(std::make_unique<Library>(row.name));
    ASSERT_TRUE(libraries.back()->Loaded()) << row.name;
  }
  for (size_t i = 0; i < libraries.size(); ++i) {
    std::vector<CLSID> asked;
    for (const LibraryRow& row : kLibraries) asked.push_back(row.clsid);
    // kRipClsid sits at index 4, which never equals a library index, so every library must refuse
    // it.
    asked.push_back(kRipClsid);
    for (size_t k = 0; k < asked.size(); ++k) {
      SCOPED_TRACE(std::string(kLibraries[i].name) + " asked for class " + std::to_string(k));
      void* object = reinterpret_cast<void*>(0x1);  // junk the call must clear
      const HRESULT hr = libraries[i]->getClassObject(asked[k], IID_IPrintPipelineFilter, &object);
      if (k == i) {
        ASSERT_EQ(hr, S_OK);
        ASSERT_NE(object, nullptr);
        // Each library counts its own objects.
        for (size_t other = 0; other < libraries.size(); ++other) {
          // While the object lives, only the library that made it reports S_FALSE; the others
          // still say S_OK, so the object counts are not shared.
          EXPECT_EQ(libraries[other]->canUnloadNow(), other == i ? S_FALSE : S_OK) << kLibraries[other].name;
        }
        // The returned pointer is the only reference, so this release destroys the object and the
        // library can unload again.
        EXPECT_EQ(static_cast<IPrintPipelineFilter*>(object)->Release(), 0u);
        EXPECT_EQ(libraries[i]->canUnloadNow(), S_OK);
      } else {
        EXPECT_EQ(hr, CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(object, nullptr);
      }
    }
  }
}

TEST_F(FilterLibrariesTest, DllGetClassObjectHandsOutTheFilterItself) {
  Library library(kLibraries[0].name);
  ASSERT_TRUE(library.Loaded());
  REFCLSID clsid = kLibraries[0].clsid;
  struct Row {
    const char* name;
    IID iid;
    HRESULT expected;
  };
  const Row rows[] = {
      {"IPrintPipelineFilter", IID_IPrintPipelineFilter, S_OK},
      {"IUnknown", IID_IUnknown, S_OK},
      {"a class factory", IID_IClassFactory, E_NOINTERFACE},
      {"another interface", IID_IXpsDocumentProvider, E_NOINTERFACE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(library.getClassObject(clsid, row.iid, &object), row.expected);
    if (row.expected == S_OK) {
      ASSERT_NE(object, nullptr);
      auto* unknown = static_cast<IUnknown*>(object);
      // One reference, the caller's; the same object answers the filter interface.
      void* filter = nullptr;
      EXPECT_EQ(unknown->QueryInterface(IID_IPrintPipelineFilter, &filter), S_OK);
      EXPECT_EQ(filter, object);
      // The QueryInterface above added a reference, so releasing it leaves the caller's one, and
      // the object still blocks unloading.
      EXPECT_EQ(static_cast<IUnknown*>(filter)->Release(), 1u);
      EXPECT_EQ(library.canUnloadNow(), S_FALSE);
      EXPECT_EQ(unknown->Release(), 0u);
    } else {
      EXPECT_EQ(object, nullptr);
    }
    // Whatever was made is gone again.
    EXPECT_EQ(library.canUnloadNow(), S_OK);
  }
  // A null out pointer is refused and creates nothing, so the library can still unload.
  EXPECT_EQ(library.getClassObject(clsid, IID_IPrintPipelineFilter, nullptr), E_POINTER);
  EXPECT_EQ(library.canUnloadNow(), S_OK);
}

// A sequence, two documents of 3 and 1 pages and an unknown part go through
// each library in order and unchanged; the filter closes its writer and
// tells the pipeline it finished, once, and asks for no shutdown.
TEST_F(FilterLibrariesTest, EachLibraryPassesAJobThroughUnchanged) {
  for (const LibraryRow& row : kLibraries) {
    SCOPED_TRACE(row.name);
    // The library is scoped to one iteration and is freed only after the filter is released and
    // the results are read.
    Library library(row.name);
    ASSERT_TRUE(library.Loaded());
    JobBuilder job;
    job.Sequence().Document().Page().Page().Page().Document().Page().Unknown(u"/Unknown/1.bin", "bytes");

    CComPtr<IPrintPipelinePropertyBag> bag = pipeline::CreatePropertyBag();
    testsupport::FillFilterBag(bag);
    auto controls = std::make_shared<pipeline::ControlRecord>();
    CComPtr<IPrintPipelineManagerControl> control = pipeline::CreateManagerControl(controls);
    auto sent = std::make_shared<pipeline::ConsumerRecord>();
    CComPtr<IXpsDocumentConsumer> consumer = pipeline::CreateConsumer({.record = sent});
    CComPtr<IXpsDocumentProvider> provider = job.Provider();
    CComPtr<IInterFilterCommunicator> communicator = pipeline::CreateCommunicator(provider, consumer);

    IPrintPipelineFilter* filter = nullptr;
    ASSERT_EQ(library.getClassObject(row.clsid, IID_IPrintPipelineFilter, reinterpret_cast<void**>(&filter)), S_OK);
    ASSERT_EQ(filter->InitializeFilter(communicator, bag, control), S_OK);
    // Preset to E_UNEXPECTED so that a thread which never stored its result fails the check.
    HRESULT result = E_UNEXPECTED;
    // StartOperation runs on its own thread and is joined at once, so every part has been sent
    // before the checks below.
    std::thread([&] { result = filter->StartOperation(); }).join();
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(filter->Release(), 0u);

    const std::vector<pipeline::SentPart> out = sent->Sent();
    ASSERT_EQ(out.size(), job.Parts().size());
    int document = 0;
    int page = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].part.Get(), job.Parts()[i].Get()) << i;
      const pipeline::PipelinePart* part = pipeline::AsPipelinePart(out[i].part);
      ASSERT_NE(part, nullptr);
      // Documents and pages count from 1: a document part raises the document count and restarts
      // pages, so the one page of the second document is compared with DefaultPageMarkup(2, 1).
      if (part->Kind() == pipeline::PartKind::FixedDocument) {
        ++document;
        page = 0;
      } else if (part->Kind() == pipeline::PartKind::FixedPage) {
        std::string bytes;
        ASSERT_EQ(pipeline::ReadAllContent(*part->Content(), &bytes), S_OK);
        EXPECT_EQ(bytes, JobBuilder::DefaultPageMarkup(document, ++page)) << i;
      }
    }
    EXPECT_EQ(sent->SentTexts(),
              (std::vector<std::string>{"SendFixedDocumentSequence /FixedDocumentSequence.fdseq",
                                        "SendFixedDocument /Documents/1/FixedDocument.fdoc",
                                        "SendFixedPage /Documents/1/Pages/1.fpage",
                                        "SendFixedPage /Documents/1/Pages/2.fpage",
                                        "SendFixedPage /Documents/1/Pages/3.fpage",
                                        "SendFixedDocument /Documents/2/FixedDocument.fdoc",
                                        "SendFixedPage /Documents/2/Pages/1.fpage", "SendXpsUnknown /Unknown/1.bin"}));
    EXPECT_EQ(sent->CloseCount(), 1);
    EXPECT_EQ(controls->Texts(), std::vector<std::string>{"FilterFinished"});
    // The record is cleared so the parts it holds are released before the library is unloaded.
    sent->Clear();
  }
}

}  // namespace
