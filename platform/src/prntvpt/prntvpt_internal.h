// Shared pieces of the PrintTicket stand-in: the provider handle, stream
// helpers, and the libxml2 helpers that read print-schema documents by
// expanded names (namespace URI and local name), whatever prefixes a
// document uses.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "prntvpt.h"
#include "standin/printers.h"

// An open provider: a snapshot of its printer taken when it was opened.
struct HPTPROVIDER__ {
  StandinPrinter printer;
};

namespace prntvpt {

inline constexpr char kFrameworkUri[] = "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework";
inline constexpr char kKeywordsUri[] = "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords";
inline constexpr char kXsiUri[] = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr char kXsdUri[] = "http://www.w3.org/2001/XMLSchema";

// The injected failure of a call kind, or S_OK.
HRESULT InjectedFailure(StandinPtCall call);
// Copies the printer of an open provider; false for a handle that is not open.
bool ProviderPrinter(HPTPROVIDER provider, StandinPrinter* printer);
// Keeps a copy of the merge's inputs when the test controls asked for them.
void RecordMerge(const StandinPtMergeRecord& record);

// Clears *message when the pointer is given; SetMessage stores a new text.
void ClearMessage(BSTR* message);
void SetMessage(BSTR* message, const char16_t* text);

// Reads the whole stream from its start.
HRESULT ReadWholeStream(IStream* stream, std::string* bytes);
// Writes the bytes from the start of the stream and cuts it after them; the
// position is left after the bytes.
HRESULT WriteWholeStream(IStream* stream, const std::string& bytes);

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// Parses without network access or entity expansion; null when not well formed.
DocPtr ParseXml(const std::string& bytes);
// The root element when it is the framework element of that local name.
xmlNode* SchemaRoot(xmlDoc* doc, const char* rootName);
// Reads and parses the whole print ticket of the stream into *doc and its
// PrintTicket element into *root: the stream's failure, or
// E_PRINTTICKET_FORMAT with the message when it is not a print ticket.
HRESULT ReadPrintTicket(IStream* stream, DocPtr* doc, xmlNode** root, BSTR* message);

struct ExpandedName {
  std::string uri;  // empty: no namespace
  std::string local;
  bool operator==(const ExpandedName&) const = default;
};
// Resolves a QName text (surrounding white space ignored) in the scope of
// node; an unprefixed name takes the default namespace. Empty when the
// prefix is not declared or the text is no name.
std::optional<ExpandedName> ResolveQName(xmlNode* node, std::string_view text);
// The expanded name in the element's "name" attribute.
std::optional<ExpandedName> ElementName(xmlNode* element);

bool IsFrameworkElement(const xmlNode* node, const char* localName);
// First framework child element of that kind whose name is {uri}local.
xmlNode* FindChild(xmlNode* parent, const char* kind, const char* uri, std::string_view local);
// First framework element of that kind anywhere below parent.
xmlNode* FindDescendant(xmlNode* parent, const char* kind, const char* uri, std::string_view local);
// First framework child element of that kind, whatever its name.
xmlNode* FirstChildOfKind(xmlNode* parent, const char* kind);

// A decimal integer, surrounding white space allowed and nothing else.
std::optional<LONG> ParseInteger(std::string_view text);
std::string NodeText(xmlNode* node);
// The value of a Property or ScoredProperty: its Value child's text, or the
// text of the root ParameterInit that its ParameterRef names.
std::optional<std::string> PropertyValue(xmlNode* root, xmlNode* property);
// The expanded name of the first Option of a root Feature in the keywords
// namespace, with the Option itself.
std::optional<ExpandedName> SelectedOption(xmlNode* root, std::string_view feature, xmlNode** option = nullptr);

// The media of a ticket, in portrait microns as the ticket states them.
struct TicketMedia {
  std::optional<ExpandedName> option;
  std::optional<LONG> width;
  std::optional<LONG> height;
  bool landscape = false;
};
TicketMedia ReadTicketMedia(xmlNode* root);

}  // namespace prntvpt
