// What the preparation tests share: print tickets written with F:, K: and P:
// for the framework, keywords and private prefixes, DOM loading, and test
// printers whose print capabilities the ticket manager serves.
#pragma once

#include <atlcomcli.h>
#include <gtest/gtest.h>
#include <msxml6.h>
#include <windows.h>

#include <pipeline/host.h>
#include <pipeline/parts.h>
#include <standin/printers.h>

#include <string>
#include <vector>

#include <fw/filter_base.h>
#include <fw/print_ticket_manager.h>
#include <testsupport/com_apartment.h>
#include <testsupport/trace_capture.h>


namespace prep_test {

inline std::u16string Replace(std::u16string text, const std::u16string& from, const std::u16string& to) {
  // The search resumes after the inserted text, so a replacement that contains from is not
  // replaced again; for example, "F:" becomes "psf:" only once.
  for (size_t at = text.find(from); at != std::u16string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A ticket around body; F:, K: and P: become psf:, psk: and ns0000:.
inline std::u16string Ticket(const std::u16string& body) {
  std::u16string text = u"<F:PrintTicket version=\"1\" DECLARATIONS>" + body + u"</F:PrintTicket>";
  // Any "F:", "K:" or "P:" in the body, values included, is rewritten too, so bodies must not
  // carry these pairs literally.
  text = Replace(text, u"F:", u"psf:");
  text = Replace(text, u"K:", u"psk:");
  text = Replace(text, u"P:", u"ns0000:");
  // The declarations go in last, so the prefix swaps above never run over the namespace text.
  return Replace(text, u"DECLARATIONS",
                 std::u16string(u"xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/"
                                u"printschemaframework\" xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/"
                                u"printing/printschemakeywords\" xmlns:ns0000=\"") +
                     kPrivateKeywordsNamespace +
                     u"\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                     u"xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"");
}

inline std::u16string Feature(const std::u16string& name, const std::u16string& content) {
  return u"<F:Feature name=\"" + name + u"\">" + content + u"</F:Feature>";
}
inline std::u16string Option(const std::u16string& name, const std::u16string& content = u"") {
  return u"<F:Option name=\"" + name + u"\">" + content + u"</F:Option>";
}
inline std::u16string Str(const std::u16string& text) { return u"<F:Value xsi:type=\"xsd:string\">" + text + u"</F:Value>"; }
inline std::u16string Int(const std::u16string& text) { return u"<F:Value xsi:type=\"xsd:integer\">" + text + u"</F:Value>"; }
inline std::u16string Property(const std::u16string& name, const std::u16string& content) {
  return u"<F:Property name=\"" + name + u"\">" + content + u"</F:Property>";
}
inline std::u16string Scored(const std::u16string& name, const std::u16string& content) {
  return u"<F:ScoredProperty name=\"" + name + u"\">" + content + u"</F:ScoredProperty>";
}
inline std::u16string Letter(const std::u16string& orientation = u"Portrait") {
  // Letter is 215900 by 279400 microns; the orientation is a keyword option, Portrait unless one
  // is given.
  return Feature(u"K:PageMediaSize", Option(u"K:NorthAmericaLetter", Scored(u"K:MediaSizeWidth", Int(u"215900")) +
                                                                     Scored(u"K:MediaSizeHeight", Int(u"279400")))) +
         Feature(u"K:PageOrientation", Option(u"K:" + orientation));
}

inline std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

inline std::u16string Take(BSTR text) {
  // SysStringLen keeps the whole BSTR, embedded NULs included; a null BSTR reads as "(null)" so it
  // cannot pass for an empty result.
  std::u16string result = text != nullptr ? std::u16string(text, SysStringLen(text)) : u"(null)";
  SysFreeString(text);
  return result;
}

inline CComPtr<IXMLDOMDocument2> LoadTicket(const std::u16string& text) {
  CComPtr<IXMLDOMDocument2> dom;
  // EXPECT instead of ASSERT lets the helper return; callers get a null DOM when creation fails.
  EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                             reinterpret_cast<void**>(&dom)),
            S_OK);
  if (dom == nullptr) return dom;
  BSTR xml = SysAllocString(text.c_str());
  VARIANT_BOOL loaded = VARIANT_FALSE;
  EXPECT_EQ(dom->loadXML(xml, &loaded), S_OK);
  EXPECT_EQ(loaded, VARIANT_TRUE) << Narrow(text);
  SysFreeString(xml);
  return dom;
}

inline std::u16string Xml(IXMLDOMDocument2* dom) {
  BSTR xml = nullptr;
  dom->get_xml(&xml);
  return Take(xml);
}

// Letter with margins 6350 left and right, 4233 top and bottom (microns), and
// A4 with 4233 all round; the other printer has no PageImageableSize.
inline constexpr WCHAR kPrinter[] = u"Preparation Test Printer";
inline constexpr WCHAR kPrinterWithoutArea[] = u"Preparation Test Printer Without Area";
inline void RegisterTestPrinters() {
  // The lambda runs once per process, so both printers are registered a single time and every
  // later call checks that first result.
  static const bool registered = [] {
    StandinPrinter printer;
    printer.name = kPrinter;
    printer.mediaSizes.push_back({u"NorthAmericaLetter", 215900, 279400, 6350, 4233, 6350, 4233});
    printer.mediaSizes.push_back({u"ISOA4", 210000, 297000, 4233, 4233, 4233, 4233});
    // The copy keeps both media sizes and drops only PageImageableSize.
    StandinPrinter bare = printer;
    bare.name = kPrinterWithoutArea;
    bare.hasPageImageableSize = false;
    return SUCCEEDED(StandinRegisterPrinter(printer)) && SUCCEEDED(StandinRegisterPrinter(bare));
  }();
  EXPECT_TRUE(registered);
}

// Opens the manager on a test printer with a Letter per-user ticket.
inline void OpenManager(CPrintTicketManager& manager, const WCHAR* printer = kPrinter) {
  RegisterTestPrinters();
  const std::u16string ticket = Ticket(Letter());
  std::string bytes;
  // Each UTF-16 unit is cut to one byte, so the ticket must be ASCII; the stream serves these
  // bytes.
  for (char16_t c : ticket) bytes += static_cast<char>(c);
  CComPtr<IPrintReadStreamFactory> factory = pipeline::CreateReadStreamFactory(pipeline::MemoryContent(bytes));
  CComPtr<IPrintReadStream> stream;
  ASSERT_EQ(factory->GetStream(&stream), S_OK);
  // Initialize takes a BSTR, so the printer name is copied into one and freed afterwards.
  BSTR name = SysAllocString(printer);
  EXPECT_EQ(manager.Initialize(stream, name), S_OK);
  SysFreeString(name);
}

using testsupport::ComApartment;

}  // namespace prep_test
