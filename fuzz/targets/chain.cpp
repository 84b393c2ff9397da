// A whole job in one process: a package built from a part list (see
// fuzz_support.h; the lines before the first part are the job ticket, none
// when empty) is opened by the package reader, run through one filter chosen
// by the first byte (finisher, layout or order), written by the package
// writer and opened again. Oracles: every failure is one line; a job that
// succeeded gives a package the reader opens again and reads whole, whose
// pages are well-formed (the reader does not parse pages when it opens a
// package, so a page passed on as it came is judged only when it came
// well-formed), and in which every part a page refers to is present when the
// input package held it.
#include <set>

#include <pipeline/host.h>
#include <pipeline/package.h>
#include <pipeline/parts.h>
#include <pipeline/profile.h>

#include "finisher_filter.h"
#include "fuzz_support.h"
#include "layout_filter.h"
#include "order_filter.h"

namespace {

CComPtr<IPrintPipelineFilter> MakeFilter(uint8_t choice) {
  CComPtr<IPrintPipelineFilter> filter;
  switch (choice % 3) {
    case 0:
      filter.Attach(new CFinisherFilter());
      break;
    case 1:
      filter.Attach(new CLayoutFilter());
      break;
    default:
      filter.Attach(new COrderFilter());
      break;
  }
  return filter;
}

// Whether the input held the part and its markup was not well-formed. The
// reader ends an archive's names at a NUL, as C strings end, so a name
// holding a NUL is the part named by what comes before it.
bool CameBroken(const std::vector<fuzz::ListedPart>& parts, const std::string& name) {
  for (const fuzz::ListedPart& part : parts) {
    std::string error;
    const std::string stored = "/" + part.name.substr(0, part.name.find('\0'));
    if (stored == name && !fuzz::ParseTree(part.bytes, &error)) return true;
  }
  return false;
}

std::set<std::string> PartNames(const std::vector<fuzz::ListedPart>& parts) {
  std::set<std::string> names;
  for (const fuzz::ListedPart& part : parts) names.insert("/" + part.name);
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  static const std::filesystem::path in = fuzz::ScratchPath("chain-in.xps");
  static const std::filesystem::path out = fuzz::ScratchPath("chain-out.xps");
  static const std::filesystem::path spool = fuzz::ScratchPath("spool");
  static const pipeline::PrinterProfile profile = pipeline::DefaultPrinterProfile();
  std::filesystem::create_directories(spool);

  fuzz::InputReader input(data, size);
  const uint8_t choice = input.Byte();
  std::string jobTicket;
  const std::vector<fuzz::ListedPart> parts = fuzz::ParsePartList(input.Rest(), &jobTicket);
  if (!fuzz::WriteZip(in, parts)) return 0;

  std::unique_ptr<pipeline::PackageReader> reader;
  std::string error;
  if (FAILED(pipeline::PackageReader::Open(in, &reader, &error))) {
    fuzz::ExpectOneLine(error, "opening the job");
    return 0;
  }
  if (!jobTicket.empty()) reader->SetJobTicket(jobTicket);

  pipeline::PackageWriterOptions options;
  options.flavour = reader->Flavour();
  options.keptRelationships = reader->KeptRelationships();
  options.spoolDirectory = spool;
  std::shared_ptr<pipeline::PackageWriter> writer;
  if (FAILED(pipeline::PackageWriter::Create(options, &writer, &error))) fuzz::Fail("no package writer: " + error);

  CComPtr<IPrintPipelinePropertyBag> bag = pipeline::CreatePropertyBag();
  pipeline::AddStringProperty(bag, u"PrinterName", profile.printer.name.c_str());
  pipeline::AddIntProperty(bag, u"PrintJobId", 1);
  CComPtr<IPrintReadStreamFactory> defaults =
      pipeline::CreateReadStreamFactory(pipeline::MemoryContent(profile.perUserTicket));
  pipeline::AddUnknownProperty(bag, u"PerUserPrintTicket", defaults);
  for (const pipeline::ProfileProperty& property : profile.properties) {
    VARIANT value;
    VariantInit(&value);
    pipeline::ProfilePropertyToVariant(property, &value);
    bag->AddProperty(property.name.c_str(), &value);
    VariantClear(&value);
  }
  auto controls = std::make_shared<pipeline::ControlRecord>();
  HRESULT hr = S_OK;
  {
    CComPtr<IPrintPipelineManagerControl> control = pipeline::CreateManagerControl(controls);
    CComPtr<IXpsDocumentProvider> provider = reader->Provider();
    CComPtr<IXpsDocumentConsumer> consumer = writer->Consumer();
    CComPtr<IInterFilterCommunicator> communicator = pipeline::CreateCommunicator(provider, consumer);
    CComPtr<IPrintPipelineFilter> filter = MakeFilter(choice);
    hr = filter->InitializeFilter(communicator, bag, control);
    if (FAILED(hr)) fuzz::Fail("the filter did not initialise");
    hr = filter->StartOperation();
    filter->ShutdownOperation();
  }
  if (controls->ShutdownCount() > 0 && SUCCEEDED(hr)) hr = E_FAIL;
  std::string sendError;
  if (FAILED(writer->SendError(&sendError))) fuzz::ExpectOneLine(sendError, "writing the output");
  if (!reader->ReadError().empty()) fuzz::ExpectOneLine(reader->ReadError(), "reading the job");
  if (FAILED(hr)) return 0;

  if (FAILED(writer->Commit(out, &error))) {
    fuzz::ExpectOneLine(error, "writing the output package");
    return 0;
  }
  std::unique_ptr<pipeline::PackageReader> again;
  if (FAILED(pipeline::PackageReader::Open(out, &again, &error))) {
    fuzz::Fail("the output package does not open again: " + error);
  }
  CComPtr<IXpsDocumentProvider> provider = again->Provider();
  if (FAILED(fuzz::DrainProvider(provider))) fuzz::Fail("the output package cannot be read whole: " + again->ReadError());

  const std::optional<std::vector<fuzz::ListedPart>> written = fuzz::ReadZip(out);
  if (!written) fuzz::Fail("the output is not a ZIP archive");
  const std::set<std::string> inputNames = PartNames(parts);
  const std::set<std::string> outputNames = PartNames(*written);
  for (const fuzz::ListedPart& part : *written) {
    if (!part.name.ends_with(".fpage")) continue;
    std::string parseError;
    const std::optional<fuzz::Element> page = fuzz::ParseTree(part.bytes, &parseError);
    if (!page) {
      if (CameBroken(parts, "/" + part.name)) continue;
      fuzz::Fail("the output page /" + part.name + " is not well-formed: " + parseError);
    }
    for (const std::string& reference : fuzz::PageReferences(*page, "/" + part.name)) {
      if (inputNames.count(reference) != 0 && outputNames.count(reference) == 0) {
        fuzz::Fail("the output page /" + part.name + " refers to " + reference +
                   ", which the input held and the output lost");
      }
    }
  }
  std::filesystem::remove(out);
  return 0;
}
