// The printer profile loader: an INI file with the printer, its media sizes,
// the driver's property-bag values and the spooler's view of the job, plus the
// per-user default ticket and optional extra capabilities as files beside it.
#include <pipeline/profile.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <pipeline/package.h>
#include <standin/markup_limits.h>
#include <standin/security.h>

#include <charconv>
#include <climits>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "package/utf.h"

namespace pipeline {
namespace {

using detail::Utf8ToUtf16;

// The per-user ticket each parse starts from, replaced only when [Printer] DefaultTicket names a
// file: North America Letter (215900 by 279400 microns), portrait, one-sided, one page per sheet.
constexpr char kDefaultTicket[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<psf:PrintTicket xmlns:psf="http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework" xmlns:psk="http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema" version="1">
  <psf:Feature name="psk:PageMediaSize">
    <psf:Option name="psk:NorthAmericaLetter">
      <psf:ScoredProperty name="psk:MediaSizeWidth"><psf:Value xsi:type="xsd:integer">215900</psf:Value></psf:ScoredProperty>
      <psf:ScoredProperty name="psk:MediaSizeHeight"><psf:Value xsi:type="xsd:integer">279400</psf:Value></psf:ScoredProperty>
    </psf:Option>
  </psf:Feature>
  <psf:Feature name="psk:PageOrientation"><psf:Option name="psk:Portrait"/></psf:Feature>
  <psf:Feature name="psk:JobDuplexAllDocumentsContiguously"><psf:Option name="psk:OneSided"/></psf:Feature>
  <psf:Feature name="psk:JobNUpAllDocumentsContiguously">
    <psf:Option><psf:ScoredProperty name="psk:PagesPerSheet"><psf:Value xsi:type="xsd:integer">1</psf:Value></psf:ScoredProperty></psf:Option>
  </psf:Feature>
</psf:PrintTicket>
)";

// The driver folder is the build's copy of the example driver's
// (XPS_EXAMPLE_DRIVER_DIR: its language library and recording libraries),
// set by DefaultPrinterProfile; its language library serves as the
// configuration file. The job is submitted by the user running the program,
// when the profile is made (CompleteJobView).
constexpr char kDefaultProfile[] = R"(; The embedded default printer profile.
[Printer]
Name=XPS Filter Printer
DriverVersion=1
DriverName=XPS Filter Printer Driver
ConfigFile=lang64.so

[Capabilities]
PageImageableSize=yes
DefaultMargins=4233,4233,4233,4233

[MediaSize.NorthAmericaLetter]
Width=215900
Height=279400
Margins=4233,4233,4233,4233

[MediaSize.ISOA4]
Width=210000
Height=297000
Margins=4233,4233,4233,4233

[PropertyBag]
LandscapeRotation=270
DataTimeID=1000,1010,1020,1040,1050

[Job]
Id=1
DocumentName=XPS job
MachineName=localhost
Status=0
)";

// Parses XML bytes without reaching outside them; the document (to be
// freed), or null with *problem set to the parser's first complaint,
// "line N: message": later ones follow from it.
xmlDocPtr ParseXml(const std::string& bytes, std::string* problem) {
  // xmlCtxtReadMemory takes the length as an int, so larger input is refused before the cast below
  // could wrap.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    *problem = "it is too large";
    return nullptr;
  }
  *problem = standin::MarkupAttributeProblem(bytes);
  // A non-empty answer from standin::MarkupAttributeProblem stops here, before libxml2 sees the
  // bytes at all.
  if (!problem->empty()) return nullptr;
  xmlParserCtxtPtr context = xmlNewParserCtxt();
  if (context == nullptr) {
    *problem = "out of memory";
    return nullptr;
  }
  // The callback writes the first error here through the context's _private pointer; this string
  // lives on the stack frame, which outlasts both the parse and the context.
  std::string first;
  context->_private = &first;
  context->sax->serror = [](void* data, xmlErrorPtr error) {
    auto* text = static_cast<std::string*>(static_cast<xmlParserCtxtPtr>(data)->_private);
    if (!text->empty() || error == nullptr || error->level < XML_ERR_ERROR) return;
    std::string message = error->message != nullptr ? error->message : "unknown error";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    *text = error->line > 0 ? "line " + std::to_string(error->line) + ": " + message : message;
  };
  // XML_PARSE_NONET keeps the parser from fetching anything over the network. NOERROR and
  // NOWARNING stop libxml2 from printing its own reports, so the callback is the only record. No
  // recover flag is set.
  xmlDocPtr document = xmlCtxtReadMemory(context, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  // problem is set only when no document comes back; a returned document leaves it empty from the
  // check above.
  if (document == nullptr) {
    *problem = "it is not well-formed XML (" + (first.empty() ? std::string("unknown error") : first) + ")";
  }
  // The context is freed on both paths; the caller frees a returned document with xmlFreeDoc.
  xmlFreeParserCtxt(context);
  return document;
}

// Why a file of extra capability elements cannot be used, or "" when it can:
// it must be well-formed as the content of a PrintCapabilities element that
// declares the prefixes psf, psk, xsi and xsd, as the capabilities take it.
// The element opens on the file's first line, so the line named is the
// file's.
std::string ExtraCapabilitiesProblem(const std::string& extra) {
  static constexpr char kOpen[] =
      "<psf:PrintCapabilities version=\"1\""
      " xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\""
      " xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\""
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">";
  std::string problem;
  // The newline before the closing tag keeps that tag off the extra text's last line. The parsed
  // document is freed at once and only the verdict is kept.
  xmlDocPtr document = ParseXml(kOpen + extra + "\n</psf:PrintCapabilities>\n", &problem);
  if (document != nullptr) xmlFreeDoc(document);
  return problem;
}

// One KEY=VALUE pair: the trimmed value and the 1-based file line it came from, which error
// messages cite.
struct IniEntry {
  std::string value;
  int line = 0;
};

// Sections in file order, each with its keys in file order.
struct IniSection {
  std::string name;
  // The header's line, cited for section-wide errors such as a missing Width.
  int line = 0;
  // A vector rather than a map, so duplicate keys are all kept and handled in turn; where a
  // handler stores a field, the later key overwrites the earlier one.
  std::vector<std::pair<std::string, IniEntry>> entries;
};

// Strips only space, tab and carriage return from both ends, so CRLF files read like LF files;
// other whitespace stays part of the text.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Folds ASCII case only: bytes outside A–Z, including every byte of a UTF-8 letter, must match
// exactly. Used for section names, keys and boolean words.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Parser state: the sections read so far and the first error.
class ProfileParser {
 public:
  // Keeps references to profile and error, so the parser must not outlive either; base resolves
  // every file the INI names.
  ProfileParser(const std::filesystem::path& base, PrinterProfile& profile, std::string& error)
      : base_(base), profile_(profile), error_(error) {}

  HRESULT Run(std::string_view ini) {
    if (!Split(ini)) return E_INVALIDARG;
    for (const IniSection& section : sections_) {
      HRESULT hr = Section(section);
      if (FAILED(hr)) return hr;
    }
    if (profile_.printer.name.empty()) return Fail(0, "[Printer] Name is missing");
    return S_OK;
  }

 private:
  // Writes "printer profile[ PATH][, line N]: message" into error_ and returns hr, which is
  // E_INVALIDARG unless the caller passes another code. An empty base, as for the embedded
  // profile, names no path.
  HRESULT Fail(int line, const std::string& message, HRESULT hr = E_INVALIDARG) {
    std::ostringstream text;
    text << "printer profile";
    if (!base_.empty()) text << " " << (base_ / "printer.ini").string();
    if (line > 0) text << ", line " << line;
    text << ": " << message;
    // The message names what it found as it stands: control characters
    // (a carriage return, an escape) are written as \xNN so the message stays
    // one line and shows what the file holds.
    error_.clear();
    // Every byte is checked, the path included. Bytes 0x80 and above pass through, so UTF-8 names
    // stay intact; a tab becomes \x09.
    for (char c : text.str()) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        error_ += "\\x";
        error_ += kHex[byte >> 4];
        error_ += kHex[byte & 15];
      } else {
        error_ += c;
      }
    }
    return hr;
  }

  bool Split(std::string_view ini) {
    int lineNumber = 0;
    size_t pos = 0;
    if (ini.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
    // Using <= lets a last line without a newline be read. After a final newline it reads one
    // empty line, which is skipped.
    while (pos <= ini.size()) {
      size_t end = ini.find('\n', pos);
      if (end == std::string_view::npos) end = ini.size();
      std::string_view line = Trim(ini.substr(pos, end - pos));
      pos = end + 1;
      ++lineNumber;
      // A comment must start the trimmed line; a ';' or '#' later in the line belongs to the
      // value.
      if (line.empty() || line.front() == ';' || line.front() == '#') continue;
      if (line.front() == '[') {
        // Fail returns an HRESULT; the comma operator discards it and returns false, leaving the
        // message in error_. A lone "[" fails here because its last character is '['.
        if (line.back() != ']') return Fail(lineNumber, "section header without ']'") , false;
        // A repeated header makes a separate section, handled on its own, so two [Printer]
        // sections act like one whose keys run in file order.
        sections_.push_back({std::string(Trim(line.substr(1, line.size() - 2))), lineNumber, {}});
        continue;
      }
      // Only the first '=' splits, so a value may itself hold '='.
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) return Fail(lineNumber, "expected KEY=VALUE"), false;
      if (sections_.empty()) return Fail(lineNumber, "key outside a section"), false;
      std::string key(Trim(line.substr(0, eq)));
      if (key.empty()) return Fail(lineNumber, "empty key"), false;
      sections_.back().entries.push_back({key, {std::string(Trim(line.substr(eq + 1))), lineNumber}});
    }
    return true;
  }

  HRESULT Section(const IniSection& section) {
    const std::string& name = section.name;
    // Section names match without regard to case; an unmatched name is an error, not ignored.
    if (EqualNoCase(name, "Printer")) return PrinterSection(section);
    if (EqualNoCase(name, "Capabilities")) return CapabilitiesSection(section);
    // The prefix alone, at size 10, does not match: a size name must follow it. Because the header
    // was trimmed, that name is never empty.
    if (name.size() > 10 && EqualNoCase(name.substr(0, 10), "MediaSize.")) return MediaSection(section);
    if (EqualNoCase(name, "PropertyBag")) return PropertySection(section);
    if (EqualNoCase(name, "Job")) return JobSection(section);
    return Fail(section.line, "unknown section [" + name + "]");
  }

  HRESULT UnknownKey(const std::string& section, const std::string& key, int line) {
    return Fail(line, "unknown key " + key + " in [" + section + "]");
  }

  // Reads decimal, or hexadecimal after 0x or 0X, and the whole value must be consumed. from_chars
  // takes no '+' and takes '-' only for a signed T. "0x" alone keeps base 10 and fails on the 'x'.
  template <typename T>
  HRESULT Integer(const std::string& key, const IniEntry& entry, T& out) {
    std::string_view text = entry.value;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      text.remove_prefix(2);
      base = 16;
    }
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The out-of-range test comes first, so a value made only of digits is told the bounds of T.
    // For a 16-bit T, "70000" would report -32768 to 32767, while "12ab" gets the invalid message.
    // out is written only on success.
    if (!text.empty() && ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
      return Fail(entry.line, key + " is out of range (" + std::to_string(std::numeric_limits<T>::min()) + " to " +
                                  std::to_string(std::numeric_limits<T>::max()) + "): \"" + entry.value + "\"");
    }
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
      return Fail(entry.line, key + " is not a valid integer: \"" + entry.value + "\"");
    out = value;
    return S_OK;
  }

  HRESULT Boolean(const std::string& key, const IniEntry& entry, bool& out) {
    const std::string& v = entry.value;
    // The words compare without regard to case ("YES", "Off"); the digits must be exactly 1 or 0.
    if (EqualNoCase(v, "yes") || EqualNoCase(v, "true") || v == "1" || EqualNoCase(v, "on")) {
      out = true;
    } else if (EqualNoCase(v, "no") || EqualNoCase(v, "false") || v == "0" || EqualNoCase(v, "off")) {
      out = false;
    } else {
      return Fail(entry.line, key + " must be yes or no: \"" + v + "\"");
    }
    return S_OK;
  }

  // "left,top,right,bottom" in microns; one number applies to all four sides.
  HRESULT Margins(const std::string& key, const IniEntry& entry, LONG (&out)[4]) {
    // Each comma-separated item is trimmed and parsed alone, so "4233, 0,4233 ,0" works. An empty
    // item ("1,,2"), a negative value or a value beyond LONG fails with the same message.
    std::vector<LONG> values;
    std::string_view rest = entry.value;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = Trim(rest.substr(0, comma));
      LONG value = 0;
      auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
      if (item.empty() || ec != std::errc() || end != item.data() + item.size() || value < 0)
        return Fail(entry.line, key + " must be one or four non-negative microns: \"" + entry.value + "\"");
      values.push_back(value);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // One value is copied to all four sides; two or three values fall to the error below.
    if (values.size() == 1) values.assign(4, values[0]);
    if (values.size() != 4)
      return Fail(entry.line, key + " must be one or four non-negative microns: \"" + entry.value + "\"");
    // out is written only after all four values are valid, so the caller's margins stay untouched
    // on failure.
    for (int i = 0; i < 4; ++i) out[i] = values[i];
    return S_OK;
  }

  HRESULT ReadProfileFile(const std::string& key, const IniEntry& entry, std::string& out) {
    // The value is relative to the profile folder; under std::filesystem rules an absolute value
    // replaces base_ entirely.
    std::filesystem::path path = base_ / entry.value;
    std::ifstream in(path, std::ios::binary);
    // Any failure to open, not only a missing file, reports ERROR_FILE_NOT_FOUND.
    if (!in) return Fail(entry.line, key + ": cannot read " + path.string(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    std::ostringstream data;
    data << in.rdbuf();
    out = data.str();
    // Each file read is recorded in the profile in reading order; LoadPrinterProfile later puts
    // printer.ini ahead of them.
    profile_.files.push_back(path);
    return S_OK;
  }

  HRESULT PrinterSection(const IniSection& section) {
    for (const auto& [key, entry] : section.entries) {
      HRESULT hr = S_OK;
      if (EqualNoCase(key, "Name")) {
        // An empty Name is refused here; a missing one is caught at the end of Run.
        if (entry.value.empty()) return Fail(entry.line, "Name is empty");
        profile_.printer.name = Utf8ToUtf16(entry.value);
      } else if (EqualNoCase(key, "DriverDirectory")) {
        // An empty value clears a directory set earlier; otherwise the value resolves against the
        // profile folder like a file.
        profile_.driverDirectory = entry.value.empty() ? std::filesystem::path() : base_ / entry.value;
      } else if (EqualNoCase(key, "DriverName")) {
        profile_.driverName = Utf8ToUtf16(entry.value);
      } else if (EqualNoCase(key, "ConfigFile")) {
        // Any '/' or '\' is refused, so only a bare file name is stored.
        if (entry.value.find_first_of("/\\") != std::string::npos)
          return Fail(entry.line, "ConfigFile must be a file name, without a folder: \"" + entry.value + "\"");
        profile_.configFile = Utf8ToUtf16(entry.value);
      } else if (EqualNoCase(key, "DefaultTicket")) {
        // A read failure falls through to the check after the key chain. A file that was read must
        // also pass PrintTicketProblem, and the message names the resolved path.
        hr = ReadProfileFile(key, entry, profile_.perUserTicket);
        if (SUCCEEDED(hr)) {
          // Refused here like a --ticket, rather than by every filter's
          // ticket set-up once the job runs.
          const std::string problem = PrintTicketProblem(profile_.perUserTicket);
          if (!problem.empty()) {
            return Fail(entry.line, key + " " + (base_ / entry.value).string() + " cannot be used: " + problem);
          }
        }
      } else if (EqualNoCase(key, "DriverVersion")) {
        hr = Integer(key, entry, profile_.printer.driverVersion);
      } else if (EqualNoCase(key, "DevModePrivate")) {
        hr = Hex(key, entry, profile_.printer.devModePrivate);
      } else {
        hr = UnknownKey(section.name, key, entry.line);
      }
      // The first failing key stops the section; later keys are not read.
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  // Spaces may appear anywhere and are dropped, so "0A 1b FF" gives the bytes 0x0A, 0x1B, 0xFF. An
  // odd digit count or a non-hex pair fails. out is cleared first, but any failure discards the
  // whole parsed profile.
  HRESULT Hex(const std::string& key, const IniEntry& entry, std::vector<BYTE>& out) {
    std::string digits;
    for (char c : entry.value)
      if (c != ' ') digits.push_back(c);
    out.clear();
    if (digits.size() % 2 != 0) return Fail(entry.line, key + " must be pairs of hex digits");
    for (size_t i = 0; i < digits.size(); i += 2) {
      BYTE b = 0;
      auto [end, ec] = std::from_chars(digits.data() + i, digits.data() + i + 2, b, 16);
      if (ec != std::errc() || end != digits.data() + i + 2) return Fail(entry.line, key + " must be pairs of hex digits");
      out.push_back(b);
    }
    return S_OK;
  }

  HRESULT CapabilitiesSection(const IniSection& section) {
    StandinPrinter& p = profile_.printer;
    for (const auto& [key, entry] : section.entries) {
      HRESULT hr = S_OK;
      if (EqualNoCase(key, "PageImageableSize")) {
        hr = Boolean(key, entry, p.hasPageImageableSize);
      } else if (EqualNoCase(key, "DefaultMargins")) {
        // The four defaults are copied only after Margins succeeds, so they change together or not
        // at all.
        LONG m[4];
        hr = Margins(key, entry, m);
        if (SUCCEEDED(hr)) {
          p.defaultMarginLeft = m[0];
          p.defaultMarginTop = m[1];
          p.defaultMarginRight = m[2];
          p.defaultMarginBottom = m[3];
        }
      } else if (EqualNoCase(key, "Extra")) {
        hr = ReadProfileFile(key, entry, p.extraCapabilities);
        // An empty extra file is accepted without a parse. Non-empty text must be well-formed as
        // PrintCapabilities content.
        if (SUCCEEDED(hr) && !p.extraCapabilities.empty()) {
          const std::string problem = ExtraCapabilitiesProblem(p.extraCapabilities);
          if (!problem.empty()) {
            return Fail(entry.line, key + " " + (base_ / entry.value).string() + " cannot be used: " + problem);
          }
        }
      } else {
        hr = UnknownKey(section.name, key, entry.line);
      }
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  HRESULT MediaSection(const IniSection& section) {
    StandinMediaSize media;
    // The text after "MediaSize." is trimmed and becomes the size's name, so [MediaSize. ISOA4]
    // names ISOA4.
    media.name = Utf8ToUtf16(Trim(std::string_view(section.name).substr(10)));
    bool haveWidth = false, haveHeight = false;
    // A margin error points at the Margins line, or at the header when the section has none.
    int marginsLine = section.line;
    for (const auto& [key, entry] : section.entries) {
      HRESULT hr = S_OK;
      if (EqualNoCase(key, "Width")) {
        hr = Integer(key, entry, media.width);
        haveWidth = true;
      } else if (EqualNoCase(key, "Height")) {
        hr = Integer(key, entry, media.height);
        haveHeight = true;
      } else if (EqualNoCase(key, "Margins")) {
        LONG m[4];
        hr = Margins(key, entry, m);
        marginsLine = entry.line;
        if (SUCCEEDED(hr)) {
          media.marginLeft = m[0];
          media.marginTop = m[1];
          media.marginRight = m[2];
          media.marginBottom = m[3];
        }
      } else {
        hr = UnknownKey(section.name, key, entry.line);
      }
      if (FAILED(hr)) return hr;
    }
    // Both sizes must be given and positive. Margins left unset keep the values StandinMediaSize
    // starts with.
    if (!haveWidth || !haveHeight || media.width <= 0 || media.height <= 0)
      return Fail(section.line, "[" + section.name + "] needs a positive Width and Height in microns");
    // Opposite margins must leave room. With Width=1000 and Margins=500, 500+500 is not below
    // 1000, so the section fails; Letter's 4233+4233 against 215900 passes.
    if (media.marginLeft + media.marginRight >= media.width || media.marginTop + media.marginBottom >= media.height)
      return Fail(marginsLine, "[" + section.name + "] margins leave no imageable area");
    // Names compare exactly, case included. A repeat of an earlier size fails at its own header.
    for (StandinMediaSize& old : profile_.printer.mediaSizes) {
      if (old.name == media.name) return Fail(section.line, "[" + section.name + "] appears twice");
    }
    profile_.printer.mediaSizes.push_back(media);
    return S_OK;
  }

  HRESULT PropertySection(const IniSection& section) {
    for (const auto& [key, entry] : section.entries) {
      // Passed as text, a filter would call it no whole number.
      if (IntegerOutOfRange(entry.value)) {
        return Fail(entry.line, key + " is a whole number too large for 32 bits (-2147483648 to 2147483647): \"" +
                                    entry.value + "\"");
      }
      // Property names compare exactly, case included, unlike the keys of the other sections.
      std::u16string name = Utf8ToUtf16(key);
      ProfileProperty property = MakeProfileProperty(name, entry.value);
      bool replaced = false;
      // A repeated name replaces the earlier entry in place, so the property keeps its first
      // position and takes its last value.
      for (ProfileProperty& old : profile_.properties) {
        if (old.name == name) {
          old = property;
          replaced = true;
        }
      }
      if (!replaced) profile_.properties.push_back(property);
    }
    return S_OK;
  }

  HRESULT JobSection(const IniSection& section) {
    ProfileJob& job = profile_.job;
    for (const auto& [key, entry] : section.entries) {
      HRESULT hr = S_OK;
      if (EqualNoCase(key, "Id")) {
        hr = Integer(key, entry, job.id);
      } else if (EqualNoCase(key, "DocumentName")) {
        job.documentName = Utf8ToUtf16(entry.value);
      } else if (EqualNoCase(key, "UserName")) {
        job.userName = Utf8ToUtf16(entry.value);
      } else if (EqualNoCase(key, "MachineName")) {
        job.machineName = Utf8ToUtf16(entry.value);
      } else if (EqualNoCase(key, "Status")) {
        hr = Integer(key, entry, job.status);
      } else if (EqualNoCase(key, "Submitted")) {
        // Only the exact UTC form is accepted. When no Submitted is given, CompleteJobView fills
        // in the time if the year is still 0.
        if (!ParseTime(entry.value, job.submitted))
          hr = Fail(entry.line, "Submitted must be YYYY-MM-DDTHH:MM:SSZ (UTC): \"" + entry.value + "\"");
      } else {
        hr = UnknownKey(section.name, key, entry.line);
      }
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  // Reads exactly len characters at pos as a decimal int in [low, high]. from_chars must stop at
  // the field's end, so "1a" in a two-digit field fails.
  static bool Field(std::string_view text, size_t pos, size_t len, int low, int high, int& out) {
    if (pos + len > text.size()) return false;
    int value = 0;
    auto [end, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, value);
    if (ec != std::errc() || end != text.data() + pos + len || value < low || value > high) return false;
    out = value;
    return true;
  }

  // "2026-01-31T09:30:00Z"; the day of the week is computed.
  static bool ParseTime(std::string_view text, SYSTEMTIME& out) {
    // The layout is fixed at 20 characters, with separators at 4, 7, 10, 13 and 16 and a final Z;
    // fractions and offsets are not accepted.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
      return false;
    int year, month, day, hour, minute, second;
    // Years start at 1601, the first year a Windows FILETIME holds. The day is checked only
    // against 31 here.
    if (!Field(text, 0, 4, 1601, 9999, year) || !Field(text, 5, 2, 1, 12, month) || !Field(text, 8, 2, 1, 31, day) ||
        !Field(text, 11, 2, 0, 23, hour) || !Field(text, 14, 2, 0, 59, minute) || !Field(text, 17, 2, 0, 59, second))
      return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // This checks the month's real length. A century year is a leap year only when it is divisible
    // by 400, so February 29 passes in 2000 and fails in 1900.
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
    // Sakamoto's day-of-week rule, 0 = Sunday.
    static const int kOffset[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count as months of the previous year, so the leap day falls at the end
    // of the counted year, not inside it.
    int y = month < 3 ? year - 1 : year;
    int weekday = (y + y / 4 - y / 100 + y / 400 + kOffset[month - 1] + day) % 7;
    // SYSTEMTIME's field order is year, month, day of week, day, hour, minute, second,
    // milliseconds; milliseconds are always 0.
    out = SYSTEMTIME{static_cast<WORD>(year),   static_cast<WORD>(month),  static_cast<WORD>(weekday),
                     static_cast<WORD>(day),    static_cast<WORD>(hour),   static_cast<WORD>(minute),
                     static_cast<WORD>(second), 0};
    return true;
  }

  std::filesystem::path base_;
  PrinterProfile& profile_;
  std::string& error_;
  // Filled by Split, then only read by Run.
  std::vector<IniSection> sections_;
};

}  // namespace

// True only when the whole text is a decimal number outside LONG's range. Empty text, other
// characters or an in-range number give false.
bool IntegerOutOfRange(std::string_view value) {
  LONG number = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  return !value.empty() && ec == std::errc::result_out_of_range && end == value.data() + value.size();
}

// A value that is wholly a decimal LONG ("-5", "1000") becomes an integer property. Anything else,
// including "+5", "5.0" and empty text, is kept as UTF-16 text.
ProfileProperty MakeProfileProperty(std::u16string_view name, std::string_view value) {
  ProfileProperty property;
  property.name = name;
  LONG number = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (!value.empty() && ec == std::errc() && end == value.data() + value.size()) {
    property.isInteger = true;
    property.integer = number;
    return property;
  }
  property.text = detail::Utf8ToUtf16(value);
  return property;
}

// Integers become VT_I4 and text becomes VT_BSTR. The BSTR is sized by length, so embedded NULs
// survive; the caller owns it and frees it with VariantClear. value is initialised first, so after
// a failure it holds VT_EMPTY.
HRESULT ProfilePropertyToVariant(const ProfileProperty& property, VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  VariantInit(value);
  if (property.isInteger) {
    value->vt = VT_I4;
    value->lVal = property.integer;
    return S_OK;
  }
  BSTR text = SysAllocStringLen(property.text.data(), static_cast<UINT>(property.text.size()));
  if (text == nullptr) return E_OUTOFMEMORY;
  value->vt = VT_BSTR;
  value->bstrVal = text;
  return S_OK;
}

// Returns "" when the ticket can be used. Otherwise it names the first problem found: empty, over
// kMaxPrintTicketSize, not well-formed, a DOCTYPE, or the wrong root.
std::string PrintTicketProblem(const std::string& bytes) {
  if (bytes.empty()) return "it is empty";
  if (bytes.size() > kMaxPrintTicketSize) return "it is " + PrintTicketOversize(bytes.size());
  std::string problem;
  xmlDocPtr document = ParseXml(bytes, &problem);
  if (document == nullptr) return problem;
  // An internal or external subset means the text held a DOCTYPE. Such a ticket is refused even
  // when it is otherwise well-formed.
  if (document->intSubset != nullptr || document->extSubset != nullptr) {
    problem = "it holds a document type declaration, which a print ticket may not have";
  } else {
    static constexpr char kFrameworkNamespace[] =
        "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework";
    const xmlNode* root = xmlDocGetRootElement(document);
    // The root is matched by local name and namespace URI, so any prefix, or a default namespace,
    // is accepted.
    const bool ticket = root != nullptr && xmlStrcmp(root->name, BAD_CAST "PrintTicket") == 0 && root->ns != nullptr &&
                        xmlStrcmp(root->ns->href, BAD_CAST kFrameworkNamespace) == 0;
    if (!ticket) {
      problem = std::string("it is not a print ticket: its root element is <") +
                (root != nullptr ? reinterpret_cast<const char*>(root->name) : "") +
                ">, not a PrintTicket of the Print Schema framework namespace";
    }
  }
  xmlFreeDoc(document);
  return problem;
}

HRESULT ParsePrinterProfile(std::string_view ini, const std::filesystem::path& base, PrinterProfile& profile,
                            std::string& error) {
  try {
    // The parse works on a local profile, so the caller's profile is untouched on any failure; the
    // result is moved in only on success.
    PrinterProfile parsed;
    parsed.folder = base;
    // A profile without a DefaultTicket key keeps this embedded ticket.
    parsed.perUserTicket = kDefaultTicket;
    ProfileParser parser(base, parsed, error);
    HRESULT hr = parser.Run(ini);
    if (FAILED(hr)) return hr;
    profile = std::move(parsed);
    return S_OK;
  } catch (const std::bad_alloc&) {
    error = "printer profile: out of memory";
    return E_OUTOFMEMORY;
  }
}

HRESULT LoadPrinterProfile(const std::filesystem::path& folder, PrinterProfile& profile, std::string& error) {
  std::error_code ec;
  // A path that exists but is not a folder is refused. If exists itself fails, the test is false
  // and the read below reports the problem.
  if (std::filesystem::exists(folder, ec) && !std::filesystem::is_directory(folder, ec)) {
    // "--printer DIR/printer.ini": the folder is meant.
    error = "printer profile: " + folder.string() + " is a file: a profile is the folder that holds printer.ini";
    if (folder.filename() == "printer.ini") {
      // When the file is printer.ini, the message names its folder, or "." for a bare name.
      error += " (" + (folder.has_parent_path() ? folder.parent_path() : std::filesystem::path(".")).string() + ")";
    }
    return HRESULT_FROM_WIN32(ERROR_DIRECTORY);
  }
  std::filesystem::path file = folder / "printer.ini";
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "printer profile: cannot read " + file.string();
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  std::ostringstream text;
  text << in.rdbuf();
  // The folder is the base, so the files the INI names resolve beside printer.ini.
  const HRESULT hr = ParsePrinterProfile(text.str(), folder, profile, error);
  // printer.ini goes first in files, ahead of the files it names.
  if (SUCCEEDED(hr)) profile.files.insert(profile.files.begin(), file);
  return hr;
}

PrinterProfile DefaultPrinterProfile() {
  PrinterProfile profile;
  std::string error;
  ParsePrinterProfile(kDefaultProfile, std::filesystem::path(), profile, error);
  profile.folder.clear();
#ifdef XPS_EXAMPLE_DRIVER_DIR
  // Only builds that define XPS_EXAMPLE_DRIVER_DIR get a driver folder; otherwise it stays empty
  // and ProfileSpoolerPrinter names none.
  profile.driverDirectory = XPS_EXAMPLE_DRIVER_DIR;
#endif
  // The embedded DocumentName is not empty, so it is kept; this call fills in the user name and
  // the submission time.
  CompleteJobView(profile.job, u"");
  return profile;
}

void CompleteJobView(ProfileJob& job, std::u16string_view documentName) {
  // Each field is filled only when it is empty, so values from the profile take precedence over
  // the argument and the system.
  if (job.documentName.empty()) job.documentName = documentName;
  if (job.userName.empty()) {
    WCHAR name[UNLEN + 1];
    DWORD size = UNLEN + 1;
    // size comes back counting the terminating NUL, so size - 1 characters are kept. A failed call
    // or an empty name leaves userName empty, and Start then makes no token.
    if (GetUserNameW(name, &size) && size > 1) job.userName.assign(name, size - 1);
  }
  // A zero year marks the time as unset. GetSystemTime gives UTC, matching the Z form of
  // Submitted.
  if (job.submitted.wYear == 0) GetSystemTime(&job.submitted);
}

StandinSpoolerPrinter ProfileSpoolerPrinter(const PrinterProfile& profile) {
  StandinSpoolerPrinter printer;
  printer.name = profile.printer.name;
  printer.driverName = profile.driverName;
  if (!profile.driverDirectory.empty()) {
    std::error_code ignored;
    // absolute reports errors through ignored; an empty result falls back to the path as stored.
    const std::filesystem::path directory = std::filesystem::absolute(profile.driverDirectory, ignored);
    printer.driverDirectory = Utf8ToUtf16((directory.empty() ? profile.driverDirectory : directory).string());
  }
  printer.configFile = profile.configFile;
  StandinSpoolerJob job;
  job.id = profile.job.id;
  job.documentName = profile.job.documentName;
  job.userName = profile.job.userName;
  job.machineName = profile.job.machineName;
  job.submitted = profile.job.submitted;
  job.status = profile.job.status;
  // The spooler view holds exactly this one job.
  printer.jobs.push_back(std::move(job));
  return printer;
}

namespace {

// The handle travels as its numeric value in a VT_UI8, which holds no resource, so the VARIANT
// needs no clearing; ProfileSpooler keeps ownership of the handle.
HRESULT AddHandleProperty(IPrintPipelinePropertyBag* bag, const WCHAR* name, HANDLE handle) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_UI8;
  value.ullVal = reinterpret_cast<ULONGLONG>(handle);
  return bag->AddProperty(name, &value);
}

}  // namespace

HRESULT ProfileSpooler::Start(const PrinterProfile& profile, IPrintPipelinePropertyBag* bag) {
  if (bag == nullptr) return E_POINTER;
  // A non-empty name_ marks a spooler that has already started, so a second Start fails with
  // E_UNEXPECTED.
  if (!name_.empty()) return E_UNEXPECTED;
  try {
    const StandinSpoolerPrinter printer = ProfileSpoolerPrinter(profile);
    HRESULT hr = StandinRegisterSpoolerPrinter(printer);
    if (FAILED(hr)) return hr;
    // name_ is set as soon as registration succeeds, so the destructor unregisters the printer
    // even if a later step fails.
    name_ = profile.printer.name;
    // The local server's printer-driver directory is the profile's.
    StandinSpoolerSetPrinterDriverDirectory(printer.driverDirectory.c_str());
    // OpenPrinterW takes a non-const name pointer, so it is given a copy rather than name_ itself.
    std::u16string name = name_;
    if (!OpenPrinterW(name.data(), &printer_, nullptr)) return HRESULT_FROM_WIN32(GetLastError());
    hr = AddHandleProperty(bag, u"PrinterHandle", printer_);
    if (FAILED(hr)) return hr;
    // Without a user name, no token is made and no UserSecurityToken property is added; hr then
    // holds the PrinterHandle result.
    if (!profile.job.userName.empty()) {
      token_ = StandinCreateUserToken(profile.job.userName.c_str());
      if (token_ == nullptr) return E_OUTOFMEMORY;
      hr = AddHandleProperty(bag, u"UserSecurityToken", token_);
    }
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// Undoes Start: closes the handle and deletes the token. It unregisters the printer and clears the
// driver directory only when registration had succeeded.
ProfileSpooler::~ProfileSpooler() {
  if (printer_ != nullptr) ClosePrinter(printer_);
  if (token_ != nullptr) StandinDeleteUserToken(token_);
  if (!name_.empty()) {
    StandinUnregisterSpoolerPrinter(name_.c_str());
    StandinSpoolerSetPrinterDriverDirectory(nullptr);
  }
}

}  // namespace pipeline
