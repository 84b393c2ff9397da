// The pipeline filter base: InitializeFilter's handling of its arguments and
// of the property bag, FilterFinished sent once, and the opening of the
// print-ticket manager.
#include <fw/filter_base.h>
#include <pipeline/host.h>
#include <pipeline/testing.h>

#include <functional>
#include <string>

#include <testsupport/filter_bag.h>

namespace {

using pipeline::observe::EventTexts;

// The base with a StartOperation that does nothing, and its fields in view.
class BaseFilter : public CPipelineFilterBase {
 public:
  // Does no work, so these tests exercise only the base's initialization, shutdown and
  // ticket-manager code.
  HRESULT StartOperation() override { return S_OK; }

  // An unset printer name reads as "<null>", so rows can compare "never read" against a real
  // string in one EXPECT_EQ.
  std::u16string PrinterName() const { return printerName ? std::u16string(printerName) : u"<null>"; }
  LONG JobId() const { return jobId; }
  IPrintClassObjectFactory* ClassFactory() const { return classFactory; }
  std::u16string KeywordsNamespace() const { return keywordsNamespace; }
};

// A print class object factory that answers its interface and nothing else.
class FakeClassFactory : public CRefCountedInterface<IPrintClassObjectFactory> {
 public:
  FakeClassFactory() : CRefCountedInterface(IID_IPrintClassObjectFactory) {}
  // Clears the out pointer and refuses every request, so a row that stores this factory checks
  // only that the filter kept it, never that it was used.
  HRESULT GetPrintClassObject(const WCHAR*, REFIID, void** object) override {
    if (object) *object = nullptr;
    return E_NOTIMPL;
  }
};

// Adds a value of any type to the bag.
void AddValue(IPrintPipelinePropertyBag* bag, const WCHAR* name, VARTYPE vt, LONGLONG value) {
  // Writes the number into the 64-bit union member whatever vt says; this lets rows build variants
  // the pipeline helpers do not make, such as VT_I4 7 under "PrinterName" or VT_I8 2^32 under
  // "PrintJobId".
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.llVal = value;
  ASSERT_EQ(bag->AddProperty(name, &v), S_OK);
}

class FilterBaseTest : public pipeline::PipelineTest {
 protected:
  // The bag starts empty and the communicator joins a provider with only a sequence to a consumer
  // with no record; controls records every call the filter makes on the control.
  void SetUp() override {
    PipelineTest::SetUp();
    bag = pipeline::CreatePropertyBag();
    control = pipeline::CreateManagerControl(controls);
    auto job = pipeline::JobBuilder().Sequence();
    communicator = pipeline::CreateCommunicator(job.Provider(), pipeline::CreateConsumer({}));
    // Attach takes over the new filter's first reference without adding one, so the fixture holds
    // the only reference and its Release in TearDown destroys the filter.
    filter.Attach(new BaseFilter());
  }
  void TearDown() override {
    // The filter goes first because destroying an initialized filter can still send
    // FilterFinished, and the control it tells is released only after it.
    filter.Release();
    communicator.Release();
    control.Release();
    bag.Release();
    PipelineTest::TearDown();
  }
  HRESULT Initialize() { return filter->InitializeFilter(communicator, bag, control); }

  CComPtr<IPrintPipelinePropertyBag> bag;
  std::shared_ptr<pipeline::ControlRecord> controls = std::make_shared<pipeline::ControlRecord>();
  CComPtr<IPrintPipelineManagerControl> control;
  CComPtr<IInterFilterCommunicator> communicator;
  CComPtr<BaseFilter> filter;
};

TEST_F(FilterBaseTest, InitializeFilterReadsTheBagByType) {
  CComPtr<IPrintClassObjectFactory> factory;
  factory.Attach(new FakeClassFactory());
  // An unknown part gives an IUnknown that does not answer IPrintClassObjectFactory, for the row
  // where the factory slot holds some other object.
  CComPtr<IUnknown> notAFactory = pipeline::MakePart(pipeline::PartKind::Unknown, u"/Unknown/1.bin");

  struct Row {
    const char* name;
    std::function<void(IPrintPipelinePropertyBag*)> fill;
    HRESULT expected;
    std::u16string printerName;
    LONG jobId;
    bool hasFactory;
  };
  const Row rows[] = {
      {"all three supplied",
       [&](auto* b) {
         pipeline::AddStringProperty(b, u"PrinterName", u"Printer 1");
         pipeline::AddIntProperty(b, u"PrintJobId", 42);
         pipeline::AddUnknownProperty(b, u"PrintClassFactory", factory);
       },
       S_OK, u"Printer 1", 42, true},
      {"empty bag: GetProperty's own failure", [](auto*) {}, HRESULT_ERROR_NOT_FOUND, u"<null>", 0, false},
      {"printer name not a BSTR, job id still read",
       [](auto* b) {
         AddValue(b, u"PrinterName", VT_I4, 7);
         // The printer name fails with DISP_E_TYPEMISMATCH, yet the row expects job id 9, so that
         // failure does not stop the job id from being read.
         AddValue(b, u"PrintJobId", VT_UI8, 9);
       },
       DISP_E_TYPEMISMATCH, u"<null>", 9, false},
      {"job id of other integer types",
       [](auto* b) {
         pipeline::AddStringProperty(b, u"PrinterName", u"P");
         // A VT_I2 of -3 is accepted and keeps its sign, so the job id is not limited to VT_I4.
         AddValue(b, u"PrintJobId", VT_I2, -3);
       },
       S_OK, u"P", -3, false},
      {"job id as text counts as absent",
       [](auto* b) {
         pipeline::AddStringProperty(b, u"PrinterName", u"P");
         pipeline::AddStringProperty(b, u"PrintJobId", u"42");
       },
       S_OK, u"P", 0, false},
      {"job id beyond 32 bits",
       [](auto* b) {
         pipeline::AddStringProperty(b, u"PrinterName", u"P");
         // 0x100000000 is 2^32, one more than an unsigned 32-bit value can hold; the row expects
         // JobId to stay 0 and the call to return S_OK.
         AddValue(b, u"PrintJobId", VT_I8, 0x100000000LL);
       },
       S_OK, u"P", 0, false},
      {"factory that does not answer the interface, or no object",
       [&](auto* b) {
         pipeline::AddStringProperty(b, u"PrinterName", u"P");
         pipeline::AddUnknownProperty(b, u"PrintClassFactory", notAFactory);
       },
       S_OK, u"P", 0, false},
      {"factory of the wrong type",
       [](auto* b) {
         pipeline::AddStringProperty(b, u"PrinterName", u"P");
         AddValue(b, u"PrintClassFactory", VT_I4, 1);
       },
       S_OK, u"P", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh bag and filter, so nothing read in one row can pass for a value read
    // in the next.
    CComPtr<IPrintPipelinePropertyBag> rowBag = pipeline::CreatePropertyBag();
    row.fill(rowBag);
    CComPtr<BaseFilter> rowFilter;
    rowFilter.Attach(new BaseFilter());
    EXPECT_EQ(rowFilter->InitializeFilter(communicator, rowBag, control), row.expected);
    EXPECT_EQ(rowFilter->PrinterName(), row.printerName);
    EXPECT_EQ(rowFilter->JobId(), row.jobId);
    EXPECT_EQ(rowFilter->ClassFactory() != nullptr, row.hasFactory);
  }
  // Not one of the rows, including the two that fail, asks the control for a shutdown.
  EXPECT_EQ(controls->ShutdownCount(), 0);
}

TEST_F(FilterBaseTest, NullArgumentsReadNothingAndAskAKeptControlToShutDown) {
  pipeline::AddStringProperty(bag, u"PrinterName", u"P");
  // No control kept yet: only E_POINTER.
  EXPECT_EQ(filter->InitializeFilter(communicator, bag, nullptr), E_POINTER);
  // The first call has no control to ask, so nothing at all is recorded.
  EXPECT_EQ(controls->Texts(), std::vector<std::string>{});

  ASSERT_EQ(Initialize(), S_OK);
  // Recording starts after the good initialization, so any GetProperty event seen at the end could
  // only come from the four null-argument calls.
  pipeline::observe::StartRecording();
  const struct {
    bool communicator, bag, control;
  } rows[] = {{false, true, true}, {true, false, true}, {true, true, false}, {false, false, false}};
  for (const auto& row : rows) {
    EXPECT_EQ(filter->InitializeFilter(row.communicator ? communicator.Get() : nullptr, row.bag ? bag.Get() : nullptr,
                                       row.control ? control.Get() : nullptr),
              E_POINTER);
  }
  EXPECT_EQ(EventTexts({"GetProperty"}), std::vector<std::string>{});
  // All four rows ask for a shutdown with E_POINTER, even the ones whose own control is null,
  // because the control kept by the successful initialization is the one asked.
  EXPECT_EQ(controls->Texts(), std::vector<std::string>(4, "RequestShutdown(0x80004003)"));
  // The null-argument calls read nothing, so the name from the earlier successful initialization
  // is still there.
  EXPECT_EQ(filter->PrinterName(), u"P");
}

TEST_F(FilterBaseTest, FilterFinishedGoesOutOnce) {
  // Shut down before initialisation: no control to tell.
  EXPECT_EQ(filter->ShutdownOperation(), S_OK);
  ASSERT_EQ(Initialize(), HRESULT_ERROR_NOT_FOUND);  // empty bag; the objects are kept all the same
  EXPECT_EQ(filter->ShutdownOperation(), S_OK);
  EXPECT_EQ(filter->ShutdownOperation(), S_OK);
  // Two shutdowns after one initialization give a single FilterFinished; the shutdown before
  // initialization gave none.
  EXPECT_EQ(controls->FinishedCount(), 1);
  // A new initialisation starts a new run.
  Initialize();
  EXPECT_EQ(filter->ShutdownOperation(), S_OK);
  // Releasing a filter that was already shut down adds no third FilterFinished.
  filter.Release();
  EXPECT_EQ(controls->Texts(), (std::vector<std::string>{"FilterFinished", "FilterFinished"}));
}

TEST_F(FilterBaseTest, DestroyingAFilterThatNeverRanSendsFilterFinished) {
  Initialize();
  // This filter was initialized but never shut down, so its destruction sends the one
  // FilterFinished.
  filter.Release();
  EXPECT_EQ(controls->Texts(), std::vector<std::string>{"FilterFinished"});
}

TEST_F(FilterBaseTest, KeepsThePrivateKeywordsNamespace) {
  const std::u16string uri = filter->KeywordsNamespace();
  EXPECT_EQ(uri.substr(0, 7), u"http://");
  // Only the scheme and the 41-character path at the end are checked; whatever sits between them
  // is left open.
  EXPECT_EQ(uri.substr(uri.size() - 41), u"/tqv/printing/2006/11/printschemakeywords");
}

TEST_F(FilterBaseTest, InitializePrintTicketManager) {
  // Before InitializeFilter has given the filter a bag, the manager cannot be opened and E_PENDING
  // comes back.
  EXPECT_EQ(filter->InitializePrintTicketManager(), E_PENDING);

  CComPtr<IUnknown> ticket = testsupport::PerUserTicketFactory();
  const WCHAR* printer = testsupport::TestPrinterName();
  CComPtr<IUnknown> notAFactory = pipeline::MakePart(pipeline::PartKind::Unknown, u"/Unknown/1.bin");
  struct Row {
    const char* name;
    std::function<void(IPrintPipelinePropertyBag*)> fill;
    HRESULT expected;
  };
  const Row rows[] = {
      {"both supplied",
       [&](auto* b) {
         pipeline::AddUnknownProperty(b, u"PerUserPrintTicket", ticket);
         pipeline::AddStringProperty(b, u"PrinterName", printer);
       },
       S_OK},
      {"no per-user ticket", [&](auto* b) { pipeline::AddStringProperty(b, u"PrinterName", printer); },
       HRESULT_ERROR_NOT_FOUND},
      {"no printer name", [&](auto* b) { pipeline::AddUnknownProperty(b, u"PerUserPrintTicket", ticket); },
       HRESULT_ERROR_NOT_FOUND},
      {"per-user ticket of the wrong type",
       [&](auto* b) {
         pipeline::AddStringProperty(b, u"PerUserPrintTicket", u"<psf:PrintTicket/>");
         pipeline::AddStringProperty(b, u"PrinterName", printer);
       },
       DISP_E_TYPEMISMATCH},
      {"per-user ticket that is no stream factory",
       [&](auto* b) {
         pipeline::AddUnknownProperty(b, u"PerUserPrintTicket", notAFactory);
         pipeline::AddStringProperty(b, u"PrinterName", printer);
       },
       E_NOINTERFACE},
      {"printer name of the wrong type",
       [&](auto* b) {
         pipeline::AddUnknownProperty(b, u"PerUserPrintTicket", ticket);
         AddValue(b, u"PrinterName", VT_I4, 1);
       },
       DISP_E_TYPEMISMATCH},
      {"empty printer name",
       [&](auto* b) {
         pipeline::AddUnknownProperty(b, u"PerUserPrintTicket", ticket);
         pipeline::AddStringProperty(b, u"PrinterName", u"");
       },
       E_INVALIDARG},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CComPtr<IPrintPipelinePropertyBag> rowBag = pipeline::CreatePropertyBag();
    row.fill(rowBag);
    CComPtr<BaseFilter> rowFilter;
    rowFilter.Attach(new BaseFilter());
    // The result is not checked because several rows leave PrinterName missing or of the wrong
    // type; what matters is that the bag is kept for InitializePrintTicketManager to read.
    rowFilter->InitializeFilter(communicator, rowBag, control);
    EXPECT_EQ(rowFilter->InitializePrintTicketManager(), row.expected);
  }

  // The stream factory's own failure is returned.
  pipeline::AddUnknownProperty(bag, u"PerUserPrintTicket", ticket);
  pipeline::AddStringProperty(bag, u"PrinterName", printer);
  // The shared bag holds both properties, so initialization succeeds and the failing GetStream
  // call is the only cause of the error.
  ASSERT_EQ(Initialize(), S_OK);
  ASSERT_TRUE(pipeline::observe::FailCall("GetStream", 1, E_ACCESSDENIED));
  EXPECT_EQ(filter->InitializePrintTicketManager(), E_ACCESSDENIED);
}

}  // namespace
