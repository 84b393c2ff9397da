// A ticket document for the print-ticket part tests: an IXMLDOMDocument2
// whose only working call is QueryInterface for IStream, which hands out a
// stream over fixed bytes (as the DOM gives its serialisation). The stream
// can fail its seek or a read, and logs the sizes of its reads. Every DOM
// method fails the test.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>
#include <atlcomcli.h>
#include <msxml6.h>

#include "fake_unknown.h"

namespace fwtest {

class FakeTicketStream : public FakeUnknown<IStream> {
 public:
  explicit FakeTicketStream(const std::string& bytes) : bytes_(bytes) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISequentialStream) || IsEqualIID(riid, IID_IStream)) {
      *ppv = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    reads.push_back(cb);
    if (failReadAt >= 0 && static_cast<int>(reads.size()) - 1 == failReadAt) return readFailure;
    const size_t n = std::min<size_t>(cb, bytes_.size() - position_);
    if (n != 0) std::memcpy(pv, bytes_.data() + position_, n);
    position_ += n;
    if (pcbRead != nullptr) *pcbRead = static_cast<ULONG>(n);
    return n == 0 ? endResult : S_OK;
  }
  HRESULT Write(const void*, ULONG, ULONG*) override { return Unexpected("Write"); }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
    ++seeks;
    if (FAILED(seekFailure)) return seekFailure;
    if (origin != STREAM_SEEK_SET || move.QuadPart < 0) return Unexpected("Seek other than to a position");
    position_ = std::min<size_t>(static_cast<size_t>(move.QuadPart), bytes_.size());
    if (newPosition != nullptr) newPosition->QuadPart = position_;
    return S_OK;
  }
  HRESULT SetSize(ULARGE_INTEGER) override { return Unexpected("SetSize"); }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return Unexpected("CopyTo"); }
  HRESULT Commit(DWORD) override { return Unexpected("Commit"); }
  HRESULT Revert() override { return Unexpected("Revert"); }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return Unexpected("LockRegion"); }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return Unexpected("UnlockRegion"); }
  HRESULT Stat(STATSTG*, DWORD) override { return Unexpected("Stat"); }
  HRESULT Clone(IStream**) override { return Unexpected("Clone"); }

  std::vector<ULONG> reads;  // the size asked by every Read
  int seeks = 0;
  HRESULT seekFailure = S_OK;
  int failReadAt = -1;  // the 0-based read that fails with readFailure
  HRESULT readFailure = E_FAIL;
  HRESULT endResult = S_OK;  // what the read that finds the end answers

 private:
  virtual ~FakeTicketStream() = default;
  static HRESULT Unexpected(const char* call) {
    ADD_FAILURE() << "unexpected IStream call " << call;
    return E_NOTIMPL;
  }

  std::string bytes_;
  size_t position_ = 7;  // not at the start: the copy must rewind
};

class FakeTicketDocument : public FakeUnknown<IXMLDOMDocument2> {
 public:
  // The document's stream; NULL makes QueryInterface for IStream fail.
  static CComPtr<FakeTicketDocument> Make(FakeTicketStream* stream) {
    CComPtr<FakeTicketDocument> document;
    document.Attach(new FakeTicketDocument(stream));
    return document;
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IStream)) {
      if (stream_ == nullptr) return E_NOINTERFACE;
      return stream_->QueryInterface(riid, ppv);
    }
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IXMLDOMNode) || IsEqualIID(riid, IID_IXMLDOMDocument) ||
        IsEqualIID(riid, IID_IXMLDOMDocument2)) {
      *ppv = static_cast<IXMLDOMDocument2*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }

  HRESULT get_nodeName(BSTR*) override { return Unexpected("get_nodeName"); }
  HRESULT get_nodeValue(VARIANT*) override { return Unexpected("get_nodeValue"); }
  HRESULT put_nodeValue(VARIANT) override { return Unexpected("put_nodeValue"); }
  HRESULT get_nodeType(DOMNodeType*) override { return Unexpected("get_nodeType"); }
  HRESULT get_parentNode(IXMLDOMNode**) override { return Unexpected("get_parentNode"); }
  HRESULT get_childNodes(IXMLDOMNodeList**) override { return Unexpected("get_childNodes"); }
  HRESULT get_firstChild(IXMLDOMNode**) override { return Unexpected("get_firstChild"); }
  HRESULT get_lastChild(IXMLDOMNode**) override { return Unexpected("get_lastChild"); }
  HRESULT get_previousSibling(IXMLDOMNode**) override { return Unexpected("get_previousSibling"); }
  HRESULT get_nextSibling(IXMLDOMNode**) override { return Unexpected("get_nextSibling"); }
  HRESULT get_attributes(IXMLDOMNamedNodeMap**) override { return Unexpected("get_attributes"); }
  HRESULT insertBefore(IXMLDOMNode*, VARIANT, IXMLDOMNode**) override { return Unexpected("insertBefore"); }
  HRESULT removeChild(IXMLDOMNode*, IXMLDOMNode**) override { return Unexpected("removeChild"); }
  HRESULT appendChild(IXMLDOMNode*, IXMLDOMNode**) override { return Unexpected("appendChild"); }
  HRESULT hasChildNodes(VARIANT_BOOL*) override { return Unexpected("hasChildNodes"); }
  HRESULT get_ownerDocument(IXMLDOMDocument**) override { return Unexpected("get_ownerDocument"); }
  HRESULT cloneNode(VARIANT_BOOL, IXMLDOMNode**) override { return Unexpected("cloneNode"); }
  HRESULT get_text(BSTR*) override { return Unexpected("get_text"); }
  HRESULT put_text(BSTR) override { return Unexpected("put_text"); }
  HRESULT get_xml(BSTR*) override { return Unexpected("get_xml"); }
  HRESULT selectNodes(BSTR, IXMLDOMNodeList**) override { return Unexpected("selectNodes"); }
  HRESULT selectSingleNode(BSTR, IXMLDOMNode**) override { return Unexpected("selectSingleNode"); }
  HRESULT get_namespaceURI(BSTR*) override { return Unexpected("get_namespaceURI"); }
  HRESULT get_prefix(BSTR*) override { return Unexpected("get_prefix"); }
  HRESULT get_baseName(BSTR*) override { return Unexpected("get_baseName"); }
  HRESULT get_documentElement(IXMLDOMElement**) override { return Unexpected("get_documentElement"); }
  HRESULT createElement(BSTR, IXMLDOMElement**) override { return Unexpected("createElement"); }
  HRESULT createTextNode(BSTR, IXMLDOMText**) override { return Unexpected("createTextNode"); }
  HRESULT createAttribute(BSTR, IXMLDOMAttribute**) override { return Unexpected("createAttribute"); }
  HRESULT createNode(VARIANT, BSTR, BSTR, IXMLDOMNode**) override { return Unexpected("createNode"); }
  HRESULT load(VARIANT, VARIANT_BOOL*) override { return Unexpected("load"); }
  HRESULT loadXML(BSTR, VARIANT_BOOL*) override { return Unexpected("loadXML"); }
  HRESULT get_preserveWhiteSpace(VARIANT_BOOL*) override { return Unexpected("get_preserveWhiteSpace"); }
  HRESULT put_preserveWhiteSpace(VARIANT_BOOL) override { return Unexpected("put_preserveWhiteSpace"); }
  HRESULT setProperty(BSTR, VARIANT) override { return Unexpected("setProperty"); }
  HRESULT getProperty(BSTR, VARIANT*) override { return Unexpected("getProperty"); }
 private:
  explicit FakeTicketDocument(FakeTicketStream* stream) : stream_(stream) {}
  virtual ~FakeTicketDocument() = default;
  static HRESULT Unexpected(const char* call) {
    ADD_FAILURE() << "unexpected DOM call " << call;
    return E_NOTIMPL;
  }

  CComPtr<FakeTicketStream> stream_;
};

}  // namespace fwtest
