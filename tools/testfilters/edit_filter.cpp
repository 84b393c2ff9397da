// A filter built only for tests: it passes every part on except that it
// drops the second page of the job, puts in its place a new page made with
// GetNewEmptyPart that uses page 1's image and a new font part written with
// the obfuscation option, and gives page 1 a new print ticket.
//
// The new page is "/Documents/1/Pages/New.fpage", its font
// "/Resources/Fonts/0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9.odttf" (the font
// file named by the property-bag key "TestFontFile"), page 1's ticket
// "/Metadata/Retick_PT.xml". Any failure is reported with RequestShutdown.
#include <atlcomcli.h>
#include <filterpipeline.h>
#include <fw/ref_counted.h>

#include <new>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr char16_t kNewPage[] = u"/Documents/1/Pages/New.fpage";
constexpr char16_t kNewFont[] = u"/Resources/Fonts/0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9.odttf";
constexpr char16_t kNewTicket[] = u"/Metadata/Retick_PT.xml";
constexpr char16_t kImage[] = u"/Resources/Images/checker.png";

constexpr char kTicket[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<psf:PrintTicket xmlns:psf="http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework" xmlns:psk="http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords" version="1">
  <psf:Feature name="psk:PageOrientation"><psf:Option name="psk:Landscape"/></psf:Feature>
</psf:PrintTicket>
)";

constexpr char kPage[] = R"(<FixedPage xmlns="http://schemas.microsoft.com/xps/2005/06" Width="793.76" Height="1122.56" xml:lang="en-US">
  <Glyphs Fill="#FF000000" FontUri="/Resources/Fonts/0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9.odttf" FontRenderingEmSize="40" OriginX="72" OriginY="120" UnicodeString="Inserted page"/>
  <Path Data="M 72,200 L 392,200 L 392,440 L 72,440 Z">
    <Path.Fill>
      <ImageBrush ImageSource="/Resources/Images/checker.png" Viewbox="0,0,64,48" ViewboxUnits="Absolute" Viewport="72,200,320,240" ViewportUnits="Absolute"/>
    </Path.Fill>
  </Path>
</FixedPage>
)";

HRESULT WriteAll(IPrintWriteStream* stream, const std::string& bytes) {
  ULONG written = 0;
  HRESULT hr = stream->WriteBytes(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  if (SUCCEEDED(hr) && written != bytes.size()) hr = E_FAIL;
  stream->Close();
  return hr;
}

class EditFilter final : public CRefCountedInterface<IPrintPipelineFilter> {
 public:
  EditFilter() : CRefCountedInterface(IID_IPrintPipelineFilter) {}

  HRESULT InitializeFilter(IInterFilterCommunicator* communicator, IPrintPipelinePropertyBag* bag,
                           IPrintPipelineManagerControl* control) override {
    if (communicator == nullptr || bag == nullptr || control == nullptr) return E_POINTER;
    communicator->AddRef();
    bag->AddRef();
    control->AddRef();
    communicator_ = communicator;
    bag_ = bag;
    control_ = control;
    return S_OK;
  }
  HRESULT ShutdownOperation() override { return S_OK; }
  HRESULT StartOperation() override {
    CComPtr<IXpsDocumentProvider> reader;
    CComPtr<IXpsDocumentConsumer> writer;
    HRESULT hr = communicator_->RequestReader(reinterpret_cast<void**>(&reader));
    if (SUCCEEDED(hr)) hr = communicator_->RequestWriter(reinterpret_cast<void**>(&writer));
    if (SUCCEEDED(hr)) hr = Loop(reader, writer);
    if (writer != nullptr) writer->CloseSender();
    if (FAILED(hr)) control_->RequestShutdown(hr, nullptr);
    control_->FilterFinished();
    return hr;
  }

 private:
  ~EditFilter() {
    if (communicator_ != nullptr) communicator_->Release();
    if (bag_ != nullptr) bag_->Release();
    if (control_ != nullptr) control_->Release();
  }

  HRESULT Loop(IXpsDocumentProvider* reader, IXpsDocumentConsumer* writer) {
    int pages = 0;
    for (;;) {
      CComPtr<IUnknown> part;
      HRESULT hr = reader->GetXpsPart(&part);
      if (FAILED(hr)) return hr;
      if (part == nullptr) return S_OK;
      CComPtr<IXpsDocument> document;
      CComPtr<IFixedDocumentSequence> sequence;
      CComPtr<IFixedDocument> fixedDocument;
      CComPtr<IFixedPage> page;
      if (SUCCEEDED(part->QueryInterface(IID_IXpsDocument, reinterpret_cast<void**>(&document)))) {
        hr = writer->SendXpsDocument(document);
      } else if (SUCCEEDED(part->QueryInterface(IID_IFixedDocumentSequence, reinterpret_cast<void**>(&sequence)))) {
        hr = writer->SendFixedDocumentSequence(sequence);
      } else if (SUCCEEDED(part->QueryInterface(IID_IFixedDocument, reinterpret_cast<void**>(&fixedDocument)))) {
        hr = writer->SendFixedDocument(fixedDocument);
      } else if (SUCCEEDED(part->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page)))) {
        ++pages;
        if (pages == 1) {
          hr = Reticket(writer, page);
          if (SUCCEEDED(hr)) hr = writer->SendFixedPage(page);
          if (SUCCEEDED(hr)) hr = KeepImage(page);
        } else if (pages == 2) {
          hr = NewPage(writer);
        } else {
          hr = writer->SendFixedPage(page);
        }
      } else {
        hr = writer->SendXpsUnknown(part);
      }
      if (FAILED(hr)) return hr;
    }
  }

  HRESULT Reticket(IXpsDocumentConsumer* writer, IFixedPage* page) {
    CComPtr<IPartPrintTicket> ticket;
    CComPtr<IPrintWriteStream> stream;
    HRESULT hr = writer->GetNewEmptyPart(kNewTicket, IID_IPartPrintTicket, reinterpret_cast<void**>(&ticket), &stream);
    if (SUCCEEDED(hr)) hr = WriteAll(stream, kTicket);
    if (SUCCEEDED(hr)) hr = page->SetPrintTicket(ticket);
    return hr;
  }

  HRESULT KeepImage(IFixedPage* page) {
    if (image_ != nullptr) return S_OK;
    return page->GetPagePart(kImage, &image_);
  }

  std::string FontBytes() {
    VARIANT value;
    VariantInit(&value);
    std::string bytes;
    if (SUCCEEDED(bag_->GetProperty(u"TestFontFile", &value)) && value.vt == VT_BSTR) {
      std::string path;
      for (UINT i = 0; i < SysStringLen(value.bstrVal); ++i) path.push_back(static_cast<char>(value.bstrVal[i]));
      if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.append(buffer, got);
        std::fclose(file);
      }
    }
    VariantClear(&value);
    return bytes;
  }

  HRESULT NewPage(IXpsDocumentConsumer* writer) {
    if (image_ == nullptr) return E_UNEXPECTED;
    std::string font = FontBytes();
    if (font.empty()) return HRESULT_ERROR_NOT_FOUND;
    CComPtr<IPartFont> fontPart;
    CComPtr<IPrintWriteStream> fontStream;
    HRESULT hr = writer->GetNewEmptyPart(kNewFont, IID_IPartFont, reinterpret_cast<void**>(&fontPart), &fontStream);
    if (SUCCEEDED(hr)) hr = WriteAll(fontStream, font);
    if (SUCCEEDED(hr)) hr = fontPart->SetFontOptions(Font_Obfusticate);
    CComPtr<IFixedPage> page;
    CComPtr<IPrintWriteStream> pageStream;
    if (SUCCEEDED(hr)) hr = writer->GetNewEmptyPart(kNewPage, IID_IFixedPage, reinterpret_cast<void**>(&page), &pageStream);
    if (SUCCEEDED(hr)) hr = WriteAll(pageStream, kPage);
    if (SUCCEEDED(hr)) hr = page->SetPagePart(fontPart);
    if (SUCCEEDED(hr)) hr = page->SetPagePart(image_);
    if (SUCCEEDED(hr)) hr = writer->SendFixedPage(page);
    return hr;
  }

  IInterFilterCommunicator* communicator_ = nullptr;
  IPrintPipelinePropertyBag* bag_ = nullptr;
  IPrintPipelineManagerControl* control_ = nullptr;
  CComPtr<IUnknown> image_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  EditFilter* filter = new (std::nothrow) EditFilter();
  if (filter == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = filter->QueryInterface(riid, ppv);
  filter->Release();
  return hr;
}
