// The print filter pipeline's interfaces: what a filter receives from the
// pipeline (communicator, property bag, manager control), the XPS parts that
// travel between filters, and their streams.
#pragma once

#include <oleauto.h>

struct IImgErrorInfo;  // opaque here: filters always pass NULL

enum EXpsCompressionOptions {
  Compression_NotCompressed = 0,
  Compression_Normal = 1,
  Compression_Small = 2,
  Compression_Fast = 3,
};
enum EXpsFontOptions { Font_Normal = 0, Font_Obfusticate = 1 };
enum EXpsJobConsumption {
  XpsJob_DocumentSequenceAdded = 0,
  XpsJob_FixedDocumentAdded = 1,
  XpsJob_FixedPageAdded = 2,
};

DEFINE_GUID_CONSTANT(IID_IPrintPipelineFilter, 0xCDB62FC0, 0x8BED, 0x434E, 0x86, 0xFB, 0xA2, 0xCA, 0xE5, 0x5F, 0x19, 0xEA);
DEFINE_GUID_CONSTANT(IID_IInterFilterCommunicator, 0x4DAF1E69, 0x81FD, 0x462D, 0x94, 0x0F, 0x8C, 0xD3, 0xDD, 0xF5, 0x6F, 0xCA);
DEFINE_GUID_CONSTANT(IID_IPrintPipelinePropertyBag, 0x8B8C99DC, 0x7892, 0x4A95, 0x8A, 0x04, 0x57, 0x42, 0x2E, 0x9F, 0xBB, 0x47);
DEFINE_GUID_CONSTANT(IID_IPrintPipelineManagerControl, 0xAA3E4910, 0x5889, 0x4681, 0x91, 0xEF, 0x82, 0x3A, 0xD4, 0xED, 0x4E, 0x44);
DEFINE_GUID_CONSTANT(IID_IPrintPipelineProgressReport, 0xEDC12C7C, 0xED40, 0x4EA5, 0x96, 0xA6, 0x5E, 0x43, 0x97, 0x49, 0x7A, 0x61);
DEFINE_GUID_CONSTANT(IID_IPrintClassObjectFactory, 0x9AF593DD, 0x9B02, 0x48A8, 0x9B, 0xAD, 0x69, 0xAC, 0xE4, 0x23, 0xF8, 0x8B);
DEFINE_GUID_CONSTANT(IID_IPrintReadStreamFactory, 0xACB971E3, 0xDF8D, 0x4FC2, 0xBE, 0xE6, 0x06, 0x09, 0xD1, 0x5F, 0x3C, 0xF9);
DEFINE_GUID_CONSTANT(IID_IPrintReadStream, 0x4D47A67C, 0x66CC, 0x4430, 0x85, 0x0E, 0xDA, 0xF4, 0x66, 0xFE, 0x5B, 0xC4);
DEFINE_GUID_CONSTANT(IID_IPrintWriteStream, 0x65BB7F1B, 0x371E, 0x4571, 0x8A, 0xC7, 0x91, 0x2F, 0x51, 0x0C, 0x1A, 0x38);
DEFINE_GUID_CONSTANT(IID_IXpsDocumentProvider, 0xB8CF8530, 0x5562, 0x47C4, 0xAB, 0x67, 0xB1, 0xF6, 0x9E, 0xCF, 0x96, 0x1E);
DEFINE_GUID_CONSTANT(IID_IXpsDocumentConsumer, 0x4368D8A2, 0x4181, 0x4A9F, 0xB2, 0x95, 0x3D, 0x9A, 0x38, 0xBB, 0x9B, 0xA0);
DEFINE_GUID_CONSTANT(IID_IXpsDocument, 0xE8D907DB, 0x62A9, 0x4A95, 0xAB, 0xE7, 0xE0, 0x17, 0x63, 0xDD, 0x30, 0xF8);
DEFINE_GUID_CONSTANT(IID_IFixedDocumentSequence, 0x8028D181, 0x2C32, 0x4249, 0x84, 0x93, 0x1B, 0xFB, 0x22, 0x04, 0x55, 0x74);
DEFINE_GUID_CONSTANT(IID_IFixedDocument, 0xF222CA9F, 0x9968, 0x4DB9, 0x81, 0xBD, 0xAB, 0xAE, 0xBF, 0x15, 0xF9, 0x3F);
DEFINE_GUID_CONSTANT(IID_IFixedPage, 0x3D9F6448, 0x7E95, 0x4CB5, 0x94, 0xFB, 0x01, 0x80, 0xC2, 0x88, 0x3A, 0x57);
DEFINE_GUID_CONSTANT(IID_IPartBase, 0x36D51E28, 0x369E, 0x43BA, 0xA6, 0x66, 0x95, 0x40, 0xC6, 0x2C, 0x3F, 0x58);
DEFINE_GUID_CONSTANT(IID_IPartFont, 0xE07FE0AB, 0x1124, 0x43D0, 0xA8, 0x65, 0xE8, 0xFF, 0xB6, 0xA3, 0xEA, 0x82);
DEFINE_GUID_CONSTANT(IID_IPartImage, 0x725F2E3C, 0x401A, 0x4705, 0x9D, 0xE0, 0xFE, 0x6F, 0x13, 0x53, 0xB8, 0x7F);
DEFINE_GUID_CONSTANT(IID_IPartColorProfile, 0x63CCA95B, 0x7D18, 0x4762, 0xB1, 0x5E, 0x98, 0x65, 0x86, 0x93, 0xD2, 0x4A);
DEFINE_GUID_CONSTANT(IID_IPartResourceDictionary, 0x16CFCE6D, 0xE8BE, 0x4B2D, 0x93, 0x0C, 0x8F, 0xAE, 0xC2, 0xBE, 0x7A, 0xA2);
DEFINE_GUID_CONSTANT(IID_IPartThumbnail, 0x027ED1C9, 0xBA39, 0x4CC5, 0xAA, 0x55, 0x7E, 0xC3, 0xA0, 0xDE, 0x17, 0x1A);
DEFINE_GUID_CONSTANT(IID_IPartPrintTicket, 0x4A0F50F6, 0xF9A2, 0x41F0, 0x99, 0xE7, 0x5A, 0xE9, 0x55, 0xBE, 0x8E, 0x9E);
DEFINE_GUID_CONSTANT(IID_IXpsPartIterator, 0x0021D3CD, 0xAF6F, 0x42AB, 0x99, 0x99, 0x14, 0xBC, 0x82, 0xA6, 0x2D, 0x2E);

struct IPrintReadStream : IUnknown {
  virtual HRESULT Seek(LONGLONG dlibMove, DWORD dwOrigin, ULONGLONG* plibNewPosition) = 0;
  virtual HRESULT ReadBytes(void* pvBuffer, ULONG cbRequested, ULONG* pcbRead, BOOL* pbEndOfFile) = 0;

 protected:
  ~IPrintReadStream() = default;
};

struct IPrintWriteStream : IUnknown {
  virtual HRESULT WriteBytes(const void* pvBuffer, ULONG cbBuffer, ULONG* pcbWritten) = 0;
  virtual void Close() = 0;

 protected:
  ~IPrintWriteStream() = default;
};

struct IPrintReadStreamFactory : IUnknown {
  virtual HRESULT GetStream(IPrintReadStream** ppStream) = 0;

 protected:
  ~IPrintReadStreamFactory() = default;
};

struct IPartBase : IUnknown {
  virtual HRESULT GetUri(BSTR* uri) = 0;
  virtual HRESULT GetStream(IPrintReadStream** ppStream) = 0;
  virtual HRESULT GetPartCompression(EXpsCompressionOptions* pCompression) = 0;
  virtual HRESULT SetPartCompression(EXpsCompressionOptions compression) = 0;

 protected:
  ~IPartBase() = default;
};

struct IPartFont : IPartBase {
  virtual HRESULT GetFontProperties(BSTR* pContentType, EXpsFontOptions* pFontOptions) = 0;
  virtual HRESULT SetFontContent(BSTR pContentType) = 0;
  virtual HRESULT SetFontOptions(EXpsFontOptions options) = 0;

 protected:
  ~IPartFont() = default;
};

struct IPartImage : IPartBase {
  virtual HRESULT GetImageProperties(BSTR* pContentType) = 0;
  virtual HRESULT SetImageContent(BSTR pContentType) = 0;

 protected:
  ~IPartImage() = default;
};

struct IPartColorProfile : IPartBase {
 protected:
  ~IPartColorProfile() = default;
};

struct IPartResourceDictionary : IPartBase {
 protected:
  ~IPartResourceDictionary() = default;
};

struct IPartThumbnail : IPartBase {
  virtual HRESULT GetThumbnailProperties(BSTR* pContentType) = 0;
  virtual HRESULT SetThumbnailContent(BSTR pContentType) = 0;

 protected:
  ~IPartThumbnail() = default;
};

struct IPartPrintTicket : IPartBase {
 protected:
  ~IPartPrintTicket() = default;
};

// Walks the resources a fixed page requires.
struct IXpsPartIterator : IUnknown {
  virtual void Reset() = 0;
  virtual BOOL IsDone() = 0;
  virtual HRESULT Current(BSTR* pUri, IUnknown** ppXpsPart) = 0;
  virtual void Next() = 0;

 protected:
  ~IXpsPartIterator() = default;
};

struct IXpsDocument : IUnknown {
  virtual HRESULT GetThumbnail(IPartThumbnail** ppThumbnail) = 0;
  virtual HRESULT SetThumbnail(IPartThumbnail* pThumbnail) = 0;

 protected:
  ~IXpsDocument() = default;
};

struct IFixedDocumentSequence : IPartBase {
  virtual HRESULT GetPrintTicket(IPartPrintTicket** ppPrintTicket) = 0;
  virtual HRESULT SetPrintTicket(IPartPrintTicket* pPrintTicket) = 0;

 protected:
  ~IFixedDocumentSequence() = default;
};

struct IFixedDocument : IPartBase {
  virtual HRESULT GetPrintTicket(IPartPrintTicket** ppPrintTicket) = 0;
  virtual HRESULT SetPrintTicket(IPartPrintTicket* pPrintTicket) = 0;

 protected:
  ~IFixedDocument() = default;
};

struct IFixedPage : IPartBase {
  virtual HRESULT GetPrintTicket(IPartPrintTicket** ppPrintTicket) = 0;
  virtual HRESULT GetPagePart(const WCHAR* uri, IUnknown** ppUnk) = 0;
  // A new stream for the page's markup; what is written replaces the page's
  // content when the stream is closed.
  virtual HRESULT GetWriteStream(IPrintWriteStream** ppWriteStream) = 0;
  virtual HRESULT SetPrintTicket(IPartPrintTicket* pPrintTicket) = 0;
  virtual HRESULT SetPagePart(IUnknown* pUnk) = 0;
  virtual HRESULT DeleteResource(const WCHAR* uri) = 0;
  virtual HRESULT GetXpsPartIterator(IXpsPartIterator** pXpsPartIt) = 0;

 protected:
  ~IFixedPage() = default;
};

struct IXpsDocumentProvider : IUnknown {
  // Gives the next part of the job; success with a NULL part ends the job.
  virtual HRESULT GetXpsPart(IUnknown** ppIXpsPart) = 0;

 protected:
  ~IXpsDocumentProvider() = default;
};

struct IXpsDocumentConsumer : IUnknown {
  virtual HRESULT SendXpsUnknown(IUnknown* pUnknown) = 0;
  virtual HRESULT SendXpsDocument(IXpsDocument* pIXpsDocument) = 0;
  virtual HRESULT SendFixedDocumentSequence(IFixedDocumentSequence* pIFixedDocumentSequence) = 0;
  virtual HRESULT SendFixedDocument(IFixedDocument* pIFixedDocument) = 0;
  virtual HRESULT SendFixedPage(IFixedPage* pIFixedPage) = 0;
  virtual HRESULT CloseSender() = 0;
  virtual HRESULT GetNewEmptyPart(const WCHAR* uri, REFIID riid, void** ppNewObject,
                                  IPrintWriteStream** ppWriteStream) = 0;

 protected:
  ~IXpsDocumentConsumer() = default;
};

struct IInterFilterCommunicator : IUnknown {
  virtual HRESULT RequestReader(void** ppIReader) = 0;
  virtual HRESULT RequestWriter(void** ppIWriter) = 0;

 protected:
  ~IInterFilterCommunicator() = default;
};

struct IPrintPipelinePropertyBag : IUnknown {
  virtual HRESULT AddProperty(const WCHAR* pszName, const VARIANT* pVar) = 0;
  // Fills *pVar with a copy of the value (the caller clears it).
  virtual HRESULT GetProperty(const WCHAR* pszName, VARIANT* pVar) = 0;
  virtual BOOL DeleteProperty(const WCHAR* pszName) = 0;

 protected:
  ~IPrintPipelinePropertyBag() = default;
};

struct IPrintPipelineManagerControl : IUnknown {
  virtual HRESULT RequestShutdown(HRESULT hrReason, IImgErrorInfo* pReason) = 0;
  virtual HRESULT FilterFinished() = 0;

 protected:
  ~IPrintPipelineManagerControl() = default;
};

struct IPrintPipelineProgressReport : IUnknown {
  virtual HRESULT ReportProgress(EXpsJobConsumption update) = 0;

 protected:
  ~IPrintPipelineProgressReport() = default;
};

struct IPrintClassObjectFactory : IUnknown {
  virtual HRESULT GetPrintClassObject(const WCHAR* pszPrinterName, REFIID riid, void** ppNewObject) = 0;

 protected:
  ~IPrintClassObjectFactory() = default;
};

struct IPrintPipelineFilter : IUnknown {
  virtual HRESULT InitializeFilter(IInterFilterCommunicator* pINegotiation, IPrintPipelinePropertyBag* pIPropertyBag,
                                   IPrintPipelineManagerControl* pIPipelineControl) = 0;
  virtual HRESULT ShutdownOperation() = 0;
  virtual HRESULT StartOperation() = 0;

 protected:
  ~IPrintPipelineFilter() = default;
};

DECLARE_INTERFACE_ID(IPrintReadStream, IID_IPrintReadStream);
DECLARE_INTERFACE_ID(IPrintWriteStream, IID_IPrintWriteStream);
DECLARE_INTERFACE_ID(IPrintReadStreamFactory, IID_IPrintReadStreamFactory);
DECLARE_INTERFACE_ID(IPartBase, IID_IPartBase);
DECLARE_INTERFACE_ID(IPartFont, IID_IPartFont);
DECLARE_INTERFACE_ID(IPartImage, IID_IPartImage);
DECLARE_INTERFACE_ID(IPartColorProfile, IID_IPartColorProfile);
DECLARE_INTERFACE_ID(IPartResourceDictionary, IID_IPartResourceDictionary);
DECLARE_INTERFACE_ID(IPartThumbnail, IID_IPartThumbnail);
DECLARE_INTERFACE_ID(IPartPrintTicket, IID_IPartPrintTicket);
DECLARE_INTERFACE_ID(IXpsPartIterator, IID_IXpsPartIterator);
DECLARE_INTERFACE_ID(IXpsDocument, IID_IXpsDocument);
DECLARE_INTERFACE_ID(IFixedDocumentSequence, IID_IFixedDocumentSequence);
DECLARE_INTERFACE_ID(IFixedDocument, IID_IFixedDocument);
DECLARE_INTERFACE_ID(IFixedPage, IID_IFixedPage);
DECLARE_INTERFACE_ID(IXpsDocumentProvider, IID_IXpsDocumentProvider);
DECLARE_INTERFACE_ID(IXpsDocumentConsumer, IID_IXpsDocumentConsumer);
DECLARE_INTERFACE_ID(IInterFilterCommunicator, IID_IInterFilterCommunicator);
DECLARE_INTERFACE_ID(IPrintPipelinePropertyBag, IID_IPrintPipelinePropertyBag);
DECLARE_INTERFACE_ID(IPrintPipelineManagerControl, IID_IPrintPipelineManagerControl);
DECLARE_INTERFACE_ID(IPrintPipelineProgressReport, IID_IPrintPipelineProgressReport);
DECLARE_INTERFACE_ID(IPrintClassObjectFactory, IID_IPrintClassObjectFactory);
DECLARE_INTERFACE_ID(IPrintPipelineFilter, IID_IPrintPipelineFilter);
