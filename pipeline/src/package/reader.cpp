// The XPS package reader: checks a package's structure when it is opened and
// then hands its parts out one at a time, their bytes read from the archive
// only when a filter opens a stream.
#include <algorithm>
#include <cctype>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <unordered_map>

#include "host_object.h"
#include "package/opc.h"
#include "package/utf.h"

namespace pipeline {
namespace package {
namespace {

using detail::Utf16ToUtf8;
using detail::Utf8ToUtf16;

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// A part the package names, as the plan of the job holds it: its archive
// entry (which holds its name) and its content type.
struct PlannedPart {
  uint32_t entry = kNone;
  uint32_t type = 0;  // in Plan::types
};

// The plan keeps per page only what the provider needs to hand the page
// out, as entries of the archive: names are held once, by the archive.
// A page's resources and other related parts are runs of the plan's
// job-wide lists.
struct PlannedPage {
  PlannedPart part;
  uint32_t ticket = kNone;  // the entry of its print ticket
  uint32_t resources = 0;   // RequiredResource targets in Plan::pageResources, in relationship order
  uint32_t resourceCount = 0;
  uint32_t unknowns = 0;  // other related parts in Plan::pageUnknowns
  uint32_t unknownCount = 0;
};

struct PlannedDocument {
  PlannedPart part;
  uint32_t ticket = kNone;
  std::vector<PlannedPart> unknowns;
  std::vector<PlannedPage> pages;
};

struct Plan {
  XpsFlavour flavour = XpsFlavour::Xps;
  PlannedPart sequence;
  uint32_t sequenceTicket = kNone;
  std::vector<PlannedPart> packageUnknowns;  // related from the package (core properties, ...)
  std::vector<PlannedPart> sequenceUnknowns;
  std::optional<PlannedPart> thumbnail;
  std::vector<PlannedDocument> documents;
  // Grown a block at a time, never copied whole: every page adds to them.
  std::deque<PlannedPart> pageResources;
  std::deque<PlannedPart> pageUnknowns;
  // Parts no relationship names that markup may still use (a resource a
  // page names without declaring it): carried through as unknown parts.
  std::vector<PlannedPart> strays;
  std::vector<KeptRelationship> kept;
  size_t pageCount = 0;
  std::vector<std::string> types;  // the content types parts have, each once
};

// Builds the plan of a package, failing on the first structural fault.
class Planner {
 public:
  Planner(std::shared_ptr<Archive> archive, std::string path)
      : archive_(std::move(archive)), path_(std::move(path)), named_(archive_->PartCount()) {}

  HRESULT Run(Plan* plan, std::string* error) {
    plan_ = plan;
    error_ = error;
    auto types = archive_->Find("/[Content_Types].xml");
    if (!types) return Fail("is not an XPS package: it has no [Content_Types].xml");
    std::string bytes;
    HRESULT hr = Read("/[Content_Types].xml", &bytes);
    if (FAILED(hr)) return hr;
    std::string parseError;
    if (!contentTypes_.Parse(bytes, &parseError))
      return Fail("is not an XPS package: [Content_Types].xml: " + parseError);

    std::vector<Relationship> rels;
    hr = ReadRelationships("/", &rels);
    if (FAILED(hr)) return hr;
    const Flavour* flavour = nullptr;
    for (const Relationship& rel : rels) {
      std::string kind;
      const Flavour* relFlavour = FlavourOfRelationship(rel.type, &kind);
      if (relFlavour != nullptr && kind == "fixedrepresentation") {
        if (flavour != nullptr) continue;  // the first fixed representation is the one printed
        flavour = relFlavour;
        hr = Target("/", rel, &plan_->sequence);
        if (FAILED(hr)) return hr;
      } else if (rel.type == kThumbnailRelationship && !rel.external) {
        PlannedPart thumbnail;
        hr = Target("/", rel, &thumbnail);
        if (FAILED(hr)) return hr;
        plan_->thumbnail = thumbnail;
      } else {
        hr = Keep("/", rel, &plan_->packageUnknowns);
        if (FAILED(hr)) return hr;
      }
    }
    if (flavour == nullptr) return Fail("is not an XPS package: no FixedDocumentSequence relationship in /_rels/.rels");
    plan_->flavour = flavour->flavour;

    hr = Sequence();
    if (FAILED(hr)) return hr;
    Strays();
    return S_OK;
  }

 private:
  // "<path> is not an XPS package: ..." or "<path>: <what is wrong>".
  HRESULT Fail(const std::string& message, HRESULT hr = E_INVALIDARG) {
    *error_ = path_ + (message.rfind("is ", 0) == 0 ? " " : ": ") + message;
    return hr;
  }

  std::string NameOf(const PlannedPart& part) const { return std::string(archive_->Name(part.entry)); }

  HRESULT Read(const std::string& name, std::string* bytes) {
    auto index = archive_->Find(name);
    if (!index) return Fail("missing part " + name);
    std::string message;
    HRESULT hr = archive_->ReadEntry(*index, bytes, &message);
    if (FAILED(hr)) return Fail(message, hr);
    return S_OK;
  }

  // The relationships of a part; none when it has no relationships part.
  HRESULT ReadRelationships(const std::string& source, std::vector<Relationship>* rels) {
    rels->clear();
    std::string relsName = RelationshipsPartName(source);
    if (!archive_->Find(relsName)) {
      if (source == "/") return Fail("is not an XPS package: it has no package relationships (/_rels/.rels)");
      return S_OK;
    }
    std::string bytes;
    HRESULT hr = Read(relsName, &bytes);
    if (FAILED(hr)) return hr;
    std::string parseError;
    if (!ParseRelationships(bytes, rels, &parseError)) return Fail(relsName + ": " + parseError);
    return S_OK;
  }

  PlannedPart Planned(uint32_t entry) {
    const std::string type = contentTypes_.Lookup(archive_->Name(entry));
    auto known = typeIndex_.find(type);
    if (known == typeIndex_.end()) {
      known = typeIndex_.emplace(type, static_cast<uint32_t>(plan_->types.size())).first;
      plan_->types.push_back(type);
    }
    return PlannedPart{entry, known->second};
  }

  // The part a relationship of `source` targets; it must be in the package.
  HRESULT Target(const std::string& source, const Relationship& rel, PlannedPart* out) {
    std::string relsName = RelationshipsPartName(source);
    if (rel.external) return Fail("broken relationship " + rel.id + " in " + relsName + ": external target");
    std::optional<std::string> name = ResolveReference(source, rel.target);
    if (!name) {
      return Fail("broken relationship " + rel.id + " in " + relsName + ": invalid target \"" + rel.target + "\"");
    }
    if (IsPackageStructure(*name)) {
      return Fail("broken relationship " + rel.id + " in " + relsName + ": target " + *name +
                  " is not a part of the job");
    }
    const std::optional<uint32_t> entry = archive_->Find(*name);
    if (!entry) {
      return Fail("broken relationship " + rel.id + " in " + relsName + ": missing part " + *name);
    }
    *out = Planned(*entry);
    return S_OK;
  }

  // What a part of a content type the job prints is ("a fixed page"), NULL
  // for any other type.
  static const char* JobPartKind(std::string_view type) {
    const auto is = [&](std::string_view wanted) {
      return type.size() == wanted.size() && std::equal(type.begin(), type.end(), wanted.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
             });
    };
    if (is(kFixedDocumentSequenceType)) return "a fixed document sequence";
    if (is(kFixedDocumentType)) return "a fixed document";
    if (is(kFixedPageType)) return "a fixed page";
    return nullptr;
  }

  // Relationships parts and the content types describe the package; no
  // relationship or markup may name them as a part of the job.
  static bool IsPackageStructure(std::string_view name) {
    std::string key = NameKey(name);
    return key == "/[content_types].xml" || key.ends_with(".rels");
  }

  // A relationship the pipeline does not model: its target travels as an
  // unknown part and the relationship is restored by the writer.
  template <class Parts>
  HRESULT Keep(const std::string& source, const Relationship& rel, Parts* unknowns) {
    if (rel.external) return S_OK;
    // Signatures cannot survive filters that change the content.
    if (rel.type.find("digital-signature") != std::string::npos) return S_OK;
    PlannedPart target;
    HRESULT hr = Target(source, rel, &target);
    if (FAILED(hr)) return hr;
    unknowns->push_back(target);
    plan_->kept.push_back({Utf8ToUtf16(source == "/" ? "/" : source), Utf8ToUtf16(rel.type),
                           Utf8ToUtf16(NameOf(target))});
    return S_OK;
  }

  // A markup part whose root must be `root` in an XPS namespace, read
  // without holding all its children: once the document proved well-formed
  // and its root right, `start` is called with the number of the root's
  // element children, then `child` with each in order; the first failure
  // of either ends the reading.
  HRESULT Outline(const std::string& name, const char* root, const std::function<HRESULT(size_t)>& start,
                  const std::function<HRESULT(const XmlElement&)>& child) {
    std::string bytes;
    HRESULT hr = Read(name, &bytes);
    if (FAILED(hr)) return hr;
    std::string parseError;
    XmlElement rootElement;
    size_t children = 0;
    bool started = false;
    HRESULT result = S_OK;
    const auto begin = [&]() -> HRESULT {
      started = true;
      if (rootElement.localName != root || FlavourOfNamespace(rootElement.ns) == nullptr) {
        return Fail(name + ": the root element is not an XPS " + root);
      }
      return start(children);
    };
    const bool parsed = ParseOutline(bytes, &rootElement, &children, [&](const XmlElement& element) {
      if (!started) result = begin();
      if (SUCCEEDED(result)) result = child(element);
      return SUCCEEDED(result);
    }, &parseError);
    if (!parsed) return Fail(name + ": " + parseError);
    if (SUCCEEDED(result) && !started) result = begin();
    return result;
  }

  // The print ticket and other relationships of a sequence, document or
  // page; a page's resources are added to *resources, each once.
  template <class Parts>
  HRESULT Related(const std::string& source, uint32_t* ticket, Parts* resources, Parts* unknowns) {
    std::vector<Relationship> rels;
    HRESULT hr = ReadRelationships(source, &rels);
    if (FAILED(hr)) return hr;
    const size_t firstResource = resources != nullptr ? resources->size() : 0;
    for (const Relationship& rel : rels) {
      std::string kind;
      const Flavour* relFlavour = FlavourOfRelationship(rel.type, &kind);
      if (relFlavour != nullptr && kind == "printticket") {
        PlannedPart target;
        hr = Target(source, rel, &target);
        if (FAILED(hr)) return hr;
        // A part the job prints is no print ticket: merged as one it could
        // only fail, and without a word about the relationship.
        if (const char* what = JobPartKind(plan_->types[target.type])) {
          return Fail("broken relationship " + rel.id + " in " + RelationshipsPartName(source) + ": print ticket " +
                      NameOf(target) + " is " + what);
        }
        if (*ticket == kNone) {
          // Every filter would hold and merge it as trees, some hundred times
          // its size.
          const ULONGLONG size = archive_->EntrySize(target.entry);
          if (size > kMaxPrintTicketSize) {
            return Fail("print ticket " + NameOf(target) + " is " + PrintTicketOversize(size));
          }
          *ticket = target.entry;
        }
      } else if (relFlavour != nullptr && kind == "required-resource" && resources != nullptr) {
        PlannedPart target;
        hr = Target(source, rel, &target);
        if (FAILED(hr)) return hr;
        const bool listed = std::any_of(resources->begin() + static_cast<std::ptrdiff_t>(firstResource),
                                        resources->end(),
                                        [&](const PlannedPart& part) { return part.entry == target.entry; });
        if (!listed) resources->push_back(target);
      } else {
        hr = Keep(source, rel, unknowns);
        if (FAILED(hr)) return hr;
      }
    }
    return S_OK;
  }

  // A part that markup names by a Source attribute; it must exist.
  HRESULT Named(const std::string& source, const XmlElement& element, PlannedPart* out) {
    auto attr = element.attributes.find("Source");
    if (attr == element.attributes.end() || attr->second.empty())
      return Fail(source + ": " + element.localName + " without Source");
    std::optional<std::string> name = ResolveReference(source, attr->second);
    if (!name || IsPackageStructure(*name))
      return Fail(source + ": invalid part name \"" + Printable(attr->second) + "\" in " + element.localName);
    const std::optional<uint32_t> entry = archive_->Find(*name);
    if (!entry) return Fail("missing part " + *name + " named by " + source);
    // A document or page is printed once: a second reference to it is a
    // fault of the package, not a job the writer could make.
    if (named_[*entry]) return Fail(source + ": part " + *name + " is named twice");
    named_[*entry] = true;
    *out = Planned(*entry);
    return S_OK;
  }

  HRESULT Sequence() {
    const std::string name = NameOf(plan_->sequence);
    named_[plan_->sequence.entry] = true;
    return Outline(
        name, "FixedDocumentSequence",
        [&](size_t) {
          return Related<std::vector<PlannedPart>>(name, &plan_->sequenceTicket, nullptr, &plan_->sequenceUnknowns);
        },
        [&](const XmlElement& child) {
          if (child.localName != "DocumentReference") return S_OK;
          PlannedDocument document;
          HRESULT hr = Named(name, child, &document.part);
          if (FAILED(hr)) return hr;
          hr = Document(&document);
          if (FAILED(hr)) return hr;
          plan_->documents.push_back(std::move(document));
          return S_OK;
        });
  }

  // The document's pages are planned as its markup is read, one at a time:
  // a job's FixedDocument names every page. A document without a page is
  // broken: no renderer opens the job it would make.
  HRESULT Document(PlannedDocument* document) {
    const std::string name = NameOf(document->part);
    const HRESULT hr = Outline(
        name, "FixedDocument",
        [&](size_t children) {
          document->pages.reserve(children);
          return Related<std::vector<PlannedPart>>(name, &document->ticket, nullptr, &document->unknowns);
        },
        [&](const XmlElement& child) {
          if (child.localName != "PageContent") return S_OK;
          PlannedPage page;
          HRESULT hr = Named(name, child, &page.part);
          if (FAILED(hr)) return hr;
          page.resources = static_cast<uint32_t>(plan_->pageResources.size());
          page.unknowns = static_cast<uint32_t>(plan_->pageUnknowns.size());
          hr = Related(NameOf(page.part), &page.ticket, &plan_->pageResources, &plan_->pageUnknowns);
          if (FAILED(hr)) return hr;
          page.resourceCount = static_cast<uint32_t>(plan_->pageResources.size()) - page.resources;
          page.unknownCount = static_cast<uint32_t>(plan_->pageUnknowns.size()) - page.unknowns;
          document->pages.push_back(page);
          ++plan_->pageCount;
          return S_OK;
        });
    if (SUCCEEDED(hr) && document->pages.empty()) return Fail(name + ": the FixedDocument has no PageContent");
    return hr;
  }

  // Every part of the package that the plan does not hold, except the
  // package's structure and signatures (which cannot survive filters that
  // change the content).
  void Strays() {
    std::vector<bool> planned(archive_->PartCount());
    const auto add = [&](const PlannedPart& part) {
      if (part.entry != kNone) planned[part.entry] = true;
    };
    const auto addAll = [&](const auto& parts) {
      for (const PlannedPart& part : parts) add(part);
    };
    const auto addTicket = [&](uint32_t ticket) {
      if (ticket != kNone) planned[ticket] = true;
    };
    add(plan_->sequence);
    addTicket(plan_->sequenceTicket);
    addAll(plan_->packageUnknowns);
    addAll(plan_->sequenceUnknowns);
    if (plan_->thumbnail) add(*plan_->thumbnail);
    addAll(plan_->pageResources);
    addAll(plan_->pageUnknowns);
    for (const PlannedDocument& document : plan_->documents) {
      add(document.part);
      addTicket(document.ticket);
      addAll(document.unknowns);
      for (const PlannedPage& page : document.pages) {
        add(page.part);
        addTicket(page.ticket);
      }
    }
    for (const uint32_t entry : archive_->PartsByName()) {
      if (planned[entry] || IsPackageStructure(archive_->Name(entry))) continue;
      PlannedPart part = Planned(entry);
      if (plan_->types[part.type].find("digital-signature") != std::string::npos) continue;
      plan_->strays.push_back(part);
    }
  }

  std::shared_ptr<Archive> archive_;
  std::string path_;
  ContentTypes contentTypes_;
  std::map<std::string, uint32_t, std::less<>> typeIndex_;  // content type -> its place in Plan::types
  std::vector<bool> named_;  // by entry: documents and pages already planned
  Plan* plan_ = nullptr;
  std::string* error_ = nullptr;
};

// One item of the order in which the provider hands out parts.
struct Item {
  PartKind kind;
  const PlannedPart* part = nullptr;  // NULL for the XPS document
  uint32_t ticket = kNone;
  const PlannedPage* page = nullptr;
  bool jobTicket = false;  // the sequence, given the job's own ticket
};

// The order in which the provider hands out parts, worked out one item at
// a time from the plan: the document, the sequence, the unknown parts of
// the package and the sequence, the strays, then each document with its
// unknown parts and each page with its own.
class ItemCursor {
 public:
  explicit ItemCursor(const Plan& plan) : plan_(plan) {}

  // The next item; false after the last.
  bool Next(Item* item) {
    for (;;) {
      switch (stage_) {
        case Stage::Start:
          stage_ = Stage::Sequence;
          *item = {PartKind::XpsDocument};
          return true;
        case Stage::Sequence:
          stage_ = Stage::PackageUnknowns;
          *item = {PartKind::FixedDocumentSequence, &plan_.sequence, plan_.sequenceTicket, nullptr, true};
          return true;
        case Stage::PackageUnknowns:
          if (Unknown(plan_.packageUnknowns, item)) return true;
          stage_ = Stage::SequenceUnknowns;
          break;
        case Stage::SequenceUnknowns:
          if (Unknown(plan_.sequenceUnknowns, item)) return true;
          stage_ = Stage::Strays;
          break;
        case Stage::Strays:
          if (Unknown(plan_.strays, item)) return true;
          stage_ = Stage::Document;
          break;
        case Stage::Document: {
          if (document_ == plan_.documents.size()) return false;
          const PlannedDocument& document = plan_.documents[document_];
          *item = {PartKind::FixedDocument, &document.part, document.ticket};
          stage_ = Stage::DocumentUnknowns;
          return true;
        }
        case Stage::DocumentUnknowns:
          if (Unknown(plan_.documents[document_].unknowns, item)) return true;
          stage_ = Stage::Page;
          page_ = 0;
          break;
        case Stage::Page: {
          const PlannedDocument& document = plan_.documents[document_];
          if (page_ == document.pages.size()) {
            ++document_;
            stage_ = Stage::Document;
            break;
          }
          const PlannedPage& page = document.pages[page_];
          *item = {PartKind::FixedPage, &page.part, page.ticket, &page};
          stage_ = Stage::PageUnknowns;
          return true;
        }
        case Stage::PageUnknowns: {
          const PlannedPage& page = plan_.documents[document_].pages[page_];
          if (index_ < page.unknownCount) {
            *item = {PartKind::Unknown, &plan_.pageUnknowns[page.unknowns + index_++]};
            return true;
          }
          index_ = 0;
          ++page_;
          stage_ = Stage::Page;
          break;
        }
      }
    }
  }

 private:
  enum class Stage { Start, Sequence, PackageUnknowns, SequenceUnknowns, Strays, Document, DocumentUnknowns, Page,
                     PageUnknowns };

  // The next of `parts` as an unknown part; false (and the index reset)
  // after the last.
  bool Unknown(const std::vector<PlannedPart>& parts, Item* item) {
    if (index_ < parts.size()) {
      *item = {PartKind::Unknown, &parts[index_++]};
      return true;
    }
    index_ = 0;
    return false;
  }

  const Plan& plan_;
  Stage stage_ = Stage::Start;
  size_t document_ = 0;
  size_t page_ = 0;
  size_t index_ = 0;
};

// How many items of the job refer to each entry as their print ticket or as
// a page resource: the parts the provider hands out as one object to every
// item that refers to them.
std::vector<uint32_t> CountSharedUses(const Plan& plan, size_t entries) {
  std::vector<uint32_t> uses(entries);
  const auto use = [&](uint32_t entry) {
    if (entry != kNone) ++uses[entry];
  };
  use(plan.sequenceTicket);
  for (const PlannedDocument& document : plan.documents) {
    use(document.ticket);
    for (const PlannedPage& page : document.pages) use(page.ticket);
  }
  for (const PlannedPart& resource : plan.pageResources) use(resource.entry);
  return uses;
}

// The reader of the first filter: makes each part when it is asked for.
class PackageProvider : public HostObject<IXpsDocumentProvider> {
 public:
  PackageProvider(std::shared_ptr<Archive> archive, std::shared_ptr<const Plan> plan, std::string jobTicket,
                  std::string jobTicketName)
      : HostObject("Provider package"),
        archive_(std::move(archive)),
        plan_(std::move(plan)),
        jobTicket_(std::move(jobTicket)),
        jobTicketName_(std::move(jobTicketName)),
        cursor_(*plan_),
        sentUnknowns_(archive_->PartCount()),
        uses_(CountSharedUses(*plan_, archive_->PartCount())) {}

  HRESULT GetXpsPart(IUnknown** ppIXpsPart) override {
    if (ppIXpsPart == nullptr) return E_POINTER;
    *ppIXpsPart = nullptr;
    HRESULT hr = observe::CheckFault("provider", "GetXpsPart");
    if (FAILED(hr)) return hr;
    try {
      std::lock_guard<std::mutex> guard(lock_);
      Item item;
      while (cursor_.Next(&item)) {
        // An unknown part related from several parts travels once.
        if (item.kind == PartKind::Unknown) {
          if (sentUnknowns_[item.part->entry]) continue;
          sentUnknowns_[item.part->entry] = true;
        }
        {
          // The item's tickets and resources are handed out (or failed)
          // whatever Make gives, also when it throws.
          const ItemDone done{this, item};
          hr = Make(item, ppIXpsPart);
        }
        observe::Record("provider", "GetXpsPart", item.part != nullptr ? NameOf(*item.part) : std::string(), hr);
        return hr;
      }
      observe::Record("provider", "GetXpsPart", "end", S_OK);
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

 private:
  std::string NameOf(const PlannedPart& part) const { return std::string(archive_->Name(part.entry)); }

  std::u16string TypeOf(const PlannedPart& part, PartKind kind) {
    const std::string& type = plan_->types[part.type];
    return Utf8ToUtf16(type.empty() ? DefaultContentType(kind, NameOf(part)) : type);
  }

  // Once an item is made, the shared parts it refers to have one user fewer
  // to come; the provider lets go of a part when none is left, and whoever
  // was given it keeps it alive as long as they need it.
  struct ItemDone {
    PackageProvider* provider;
    const Item& item;
    ~ItemDone() {
      provider->Used(item.ticket);  // kNone for an item without a ticket
      if (item.page == nullptr) return;
      for (uint32_t i = 0; i < item.page->resourceCount; ++i)
        provider->Used(provider->plan_->pageResources[item.page->resources + i].entry);
    }
  };

  void Used(uint32_t entry) noexcept {
    if (entry == kNone || uses_[entry] == 0) return;
    if (--uses_[entry] == 0) shared_.erase(entry);
  }

  // A ticket or resource part; one object per part for every item that
  // refers to it (kept here until the last of them is made).
  HRESULT Shared(PartKind kind, uint32_t entry, std::string_view contentType, CComPtr<IUnknown>& out) {
    auto cached = shared_.find(entry);
    if (cached != shared_.end()) {
      out = cached->second;
      return S_OK;
    }
    const std::string name(archive_->Name(entry));
    const std::string typeText = contentType.empty() ? DefaultContentType(kind, name) : std::string(contentType);
    // Filters and the converter get fonts as font files: an obfuscated one is
    // restored here (the writer obfuscates it again).
    const bool obfuscated = kind == PartKind::Font && NameKey(typeText) == kObfuscatedFontType;
    IUnknown* part = nullptr;
    HRESULT hr = CreatePart(kind, Utf8ToUtf16(name), obfuscated ? archive_->PlainFontContent(entry) : archive_->Content(entry),
                            Utf8ToUtf16(typeText), IID_IUnknown, reinterpret_cast<void**>(&part));
    if (FAILED(hr)) return hr;
    out.Attach(part);
    shared_[entry] = out;
    return S_OK;
  }

  // The job's own ticket, given in place of the sequence's.
  HRESULT JobTicket(CComPtr<IUnknown>& out) {
    if (jobTicketPart_ == nullptr) {
      IUnknown* part = nullptr;
      HRESULT hr = CreatePart(PartKind::PrintTicket, Utf8ToUtf16(jobTicketName_), MemoryContent(jobTicket_),
                              Utf8ToUtf16(kPrintTicketType), IID_IUnknown, reinterpret_cast<void**>(&part));
      if (FAILED(hr)) return hr;
      jobTicketPart_.Attach(part);
    }
    out = jobTicketPart_;
    return S_OK;
  }

  template <class I>
  HRESULT AttachTicket(IUnknown* part, const Item& item) {
    const bool job = item.jobTicket && !jobTicketName_.empty();
    if (!job && item.ticket == kNone) return S_OK;
    CComPtr<IUnknown> ticket;
    HRESULT hr = job ? JobTicket(ticket) : Shared(PartKind::PrintTicket, item.ticket, kPrintTicketType, ticket);
    if (FAILED(hr)) return hr;
    CComPtr<IPartPrintTicket> asTicket;
    CComPtr<I> holder;
    hr = ticket->QueryInterface(IID_IPartPrintTicket, reinterpret_cast<void**>(&asTicket));
    if (SUCCEEDED(hr)) hr = part->QueryInterface(InterfaceId<I>::value, reinterpret_cast<void**>(&holder));
    if (SUCCEEDED(hr)) hr = holder->SetPrintTicket(asTicket);
    return hr;
  }

  HRESULT Make(const Item& item, IUnknown** out) {
    CComPtr<IUnknown> part;
    HRESULT hr = S_OK;
    IUnknown* raw = nullptr;
    if (item.kind == PartKind::XpsDocument) {
      hr = CreatePart(PartKind::XpsDocument, u"", MemoryContent({}), u"", IID_IUnknown, reinterpret_cast<void**>(&raw));
      if (FAILED(hr)) return hr;
      part.Attach(raw);
      if (plan_->thumbnail) {
        const PlannedPart& thumb = *plan_->thumbnail;
        CComPtr<IPartThumbnail> thumbnail;
        hr = CreatePart(PartKind::Thumbnail, Utf8ToUtf16(NameOf(thumb)), archive_->Content(thumb.entry),
                        TypeOf(thumb, PartKind::Thumbnail), IID_IPartThumbnail, reinterpret_cast<void**>(&thumbnail));
        CComPtr<IXpsDocument> document;
        if (SUCCEEDED(hr)) hr = part->QueryInterface(IID_IXpsDocument, reinterpret_cast<void**>(&document));
        if (SUCCEEDED(hr)) hr = document->SetThumbnail(thumbnail);
        if (FAILED(hr)) return hr;
      }
      *out = part.Detach();
      return S_OK;
    }
    const PlannedPart& planned = *item.part;
    hr = CreatePart(item.kind, Utf8ToUtf16(NameOf(planned)), archive_->Content(planned.entry),
                    TypeOf(planned, item.kind), IID_IUnknown, reinterpret_cast<void**>(&raw));
    if (FAILED(hr)) return hr;
    part.Attach(raw);
    switch (item.kind) {
      case PartKind::FixedDocumentSequence: hr = AttachTicket<IFixedDocumentSequence>(part, item); break;
      case PartKind::FixedDocument: hr = AttachTicket<IFixedDocument>(part, item); break;
      case PartKind::FixedPage: {
        hr = AttachTicket<IFixedPage>(part, item);
        CComPtr<IFixedPage> page;
        if (SUCCEEDED(hr)) hr = part->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page));
        for (uint32_t i = 0; i < item.page->resourceCount && SUCCEEDED(hr); ++i) {
          const PlannedPart& resource = plan_->pageResources[item.page->resources + i];
          const std::string& type = plan_->types[resource.type];
          CComPtr<IUnknown> shared;
          hr = Shared(ResourceKind(type), resource.entry, type, shared);
          if (SUCCEEDED(hr)) hr = page->SetPagePart(shared);
        }
        break;
      }
      default: break;
    }
    if (FAILED(hr)) return hr;
    *out = part.Detach();
    return S_OK;
  }

  std::mutex lock_;
  std::shared_ptr<Archive> archive_;
  std::shared_ptr<const Plan> plan_;
  std::string jobTicket_;
  std::string jobTicketName_;
  ItemCursor cursor_;
  std::vector<bool> sentUnknowns_;  // by entry
  std::vector<uint32_t> uses_;  // by entry: items still to be made that refer to it as a shared part
  std::unordered_map<uint32_t, CComPtr<IUnknown>> shared_;  // by entry, while uses_ is above 0
  CComPtr<IUnknown> jobTicketPart_;
};

class PackageReaderImpl : public PackageReader {
 public:
  PackageReaderImpl(std::shared_ptr<Archive> archive, std::shared_ptr<const Plan> plan)
      : archive_(std::move(archive)), plan_(std::move(plan)) {}

  XpsFlavour Flavour() const override { return plan_->flavour; }
  size_t DocumentCount() const override { return plan_->documents.size(); }
  size_t PageCount() const override { return plan_->pageCount; }

  HRESULT SetJobTicket(std::string ticketXml) override {
    jobTicket_ = std::move(ticketXml);
    // A name of its own, so the package's ticket (which other parts may
    // share) is left alone.
    std::string name = "/Metadata/Job_PT.xml";
    for (int n = 1; archive_->Find(name); ++n) name = "/Metadata/Job_PT_" + std::to_string(n) + ".xml";
    jobTicketName_ = name;
    return S_OK;
  }

  CComPtr<IXpsDocumentProvider> Provider() override {
    CComPtr<IXpsDocumentProvider> provider;
    provider.Attach(NewHostObject<PackageProvider>(archive_, plan_, jobTicket_, jobTicketName_));
    return provider;
  }

  std::vector<KeptRelationship> KeptRelationships() const override { return plan_->kept; }
  std::string ReadError() const override { return archive_->FirstError(); }

 private:
  std::shared_ptr<Archive> archive_;
  std::shared_ptr<const Plan> plan_;
  std::string jobTicket_;
  std::string jobTicketName_;
};

}  // namespace
}  // namespace package

HRESULT PackageReader::Open(const std::filesystem::path& path, std::unique_ptr<PackageReader>* reader,
                            std::string* error) {
  if (reader == nullptr || error == nullptr) return E_POINTER;
  reader->reset();
  error->clear();
  try {
    std::shared_ptr<package::Archive> archive;
    HRESULT hr = package::Archive::Open(path.string(), &archive, error);
    if (FAILED(hr)) return hr;
    auto plan = std::make_shared<package::Plan>();
    package::Planner planner(archive, path.string());
    hr = planner.Run(plan.get(), error);
    if (FAILED(hr)) return hr;
    *reader = std::make_unique<package::PackageReaderImpl>(archive, plan);
    return S_OK;
  } catch (const std::bad_alloc&) {
    *error = "out of memory reading " + path.string();
    return E_OUTOFMEMORY;
  }
}

HRESULT ReadPackagePart(const std::filesystem::path& path, std::string_view partName, std::string* bytes,
                        std::string* error) {
  if (bytes == nullptr || error == nullptr) return E_POINTER;
  try {
    std::shared_ptr<package::Archive> archive;
    HRESULT hr = package::Archive::Open(path.string(), &archive, error);
    if (FAILED(hr)) return hr;
    auto index = archive->Find(partName);
    if (!index) {
      *error = path.string() + " has no part " + std::string(partName);
      return HRESULT_ERROR_NOT_FOUND;
    }
    return archive->ReadEntry(*index, bytes, error);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return E_OUTOFMEMORY;
  }
}

}  // namespace pipeline
