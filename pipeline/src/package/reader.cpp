// The XPS package reader: checks a package's structure when it is opened and
// then hands its parts out one at a time, their bytes read from the archive
// only when a filter opens a stream.
#include <functional>
#include <map>
#include <set>

#include "host_object.h"
#include "package/opc.h"
#include "package/utf.h"

namespace pipeline {
namespace package {
namespace {

using detail::Utf16ToUtf8;
using detail::Utf8ToUtf16;

// A part the package names, as the plan of the job holds it.
struct PlannedPart {
  std::string name;
  std::string_view contentType;  // one of the plan's types
};

// The plan keeps per page only what the provider needs to hand the page
// out: shared resources and content types are held once for the job.
struct PlannedPage {
  PlannedPart part;
  std::string ticket;                          // empty: none
  std::vector<const PlannedPart*> resources;   // RequiredResource targets, in relationship order
  std::vector<PlannedPart> unknowns;           // other related parts
};

struct PlannedDocument {
  PlannedPart part;
  std::string ticket;
  std::vector<PlannedPart> unknowns;
  std::vector<PlannedPage> pages;
};

struct Plan {
  XpsFlavour flavour = XpsFlavour::Xps;
  PlannedPart sequence;
  std::string sequenceTicket;
  std::vector<PlannedPart> packageUnknowns;  // related from the package (core properties, ...)
  std::vector<PlannedPart> sequenceUnknowns;
  std::optional<PlannedPart> thumbnail;
  std::vector<PlannedDocument> documents;
  // Parts no relationship names that markup may still use (a resource a
  // page names without declaring it): carried through as unknown parts.
  std::vector<PlannedPart> strays;
  std::vector<KeptRelationship> kept;
  size_t pageCount = 0;
  std::set<std::string, std::less<>> types;          // the content types parts have
  std::map<std::string, PlannedPart> resourceParts;  // NameKey -> the resource pages require
};

// Builds the plan of a package, failing on the first structural fault.
class Planner {
 public:
  Planner(std::shared_ptr<Archive> archive, std::string path) : archive_(std::move(archive)), path_(std::move(path)) {}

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

  PlannedPart Planned(const std::string& reference) {
    std::string name = archive_->StoredName(reference);
    const std::string type = contentTypes_.Lookup(name);
    auto known = plan_->types.find(type);
    if (known == plan_->types.end()) known = plan_->types.insert(type).first;
    return PlannedPart{std::move(name), *known};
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
    if (!archive_->Find(*name)) {
      return Fail("broken relationship " + rel.id + " in " + relsName + ": missing part " + *name);
    }
    *out = Planned(*name);
    return S_OK;
  }

  // Relationships parts and the content types describe the package; no
  // relationship or markup may name them as a part of the job.
  static bool IsPackageStructure(const std::string& name) {
    std::string key = NameKey(name);
    return key == "/[content_types].xml" || key.ends_with(".rels");
  }

  // A relationship the pipeline does not model: its target travels as an
  // unknown part and the relationship is restored by the writer.
  HRESULT Keep(const std::string& source, const Relationship& rel, std::vector<PlannedPart>* unknowns) {
    if (rel.external) return S_OK;
    // Signatures cannot survive filters that change the content.
    if (rel.type.find("digital-signature") != std::string::npos) return S_OK;
    PlannedPart target;
    HRESULT hr = Target(source, rel, &target);
    if (FAILED(hr)) return hr;
    unknowns->push_back(target);
    plan_->kept.push_back({Utf8ToUtf16(source == "/" ? "/" : source), Utf8ToUtf16(rel.type), Utf8ToUtf16(target.name)});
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

  // The print ticket and other relationships of a sequence, document or page.
  HRESULT Related(const std::string& source, std::string* ticket, std::vector<const PlannedPart*>* resources,
                  std::vector<PlannedPart>* unknowns) {
    std::vector<Relationship> rels;
    HRESULT hr = ReadRelationships(source, &rels);
    if (FAILED(hr)) return hr;
    std::set<std::string> required;  // NameKey of the resources listed so far
    for (const Relationship& rel : rels) {
      std::string kind;
      const Flavour* relFlavour = FlavourOfRelationship(rel.type, &kind);
      if (relFlavour != nullptr && kind == "printticket") {
        PlannedPart target;
        hr = Target(source, rel, &target);
        if (FAILED(hr)) return hr;
        if (ticket->empty()) *ticket = target.name;
      } else if (relFlavour != nullptr && kind == "required-resource" && resources != nullptr) {
        PlannedPart target;
        hr = Target(source, rel, &target);
        if (FAILED(hr)) return hr;
        std::string key = NameKey(target.name);
        if (!required.insert(key).second) continue;
        auto shared = plan_->resourceParts.find(key);
        if (shared == plan_->resourceParts.end()) shared = plan_->resourceParts.emplace(key, std::move(target)).first;
        resources->push_back(&shared->second);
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
    if (!archive_->Find(*name)) return Fail("missing part " + *name + " named by " + source);
    // A document or page is printed once: a second reference to it is a
    // fault of the package, not a job the writer could make.
    if (!named_.insert(NameKey(*name)).second) return Fail(source + ": part " + *name + " is named twice");
    *out = Planned(*name);
    return S_OK;
  }

  HRESULT Sequence() {
    const std::string& name = plan_->sequence.name;
    named_.insert(NameKey(name));
    return Outline(
        name, "FixedDocumentSequence",
        [&](size_t) { return Related(name, &plan_->sequenceTicket, nullptr, &plan_->sequenceUnknowns); },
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
  // a job's FixedDocument names every page.
  HRESULT Document(PlannedDocument* document) {
    const std::string& name = document->part.name;
    return Outline(
        name, "FixedDocument",
        [&](size_t children) {
          document->pages.reserve(children);
          return Related(name, &document->ticket, nullptr, &document->unknowns);
        },
        [&](const XmlElement& child) {
          if (child.localName != "PageContent") return S_OK;
          PlannedPage page;
          HRESULT hr = Named(name, child, &page.part);
          if (FAILED(hr)) return hr;
          hr = Related(page.part.name, &page.ticket, &page.resources, &page.unknowns);
          if (FAILED(hr)) return hr;
          document->pages.push_back(std::move(page));
          ++plan_->pageCount;
          return S_OK;
        });
  }

  // Every part of the package that the plan does not hold, except the
  // package's structure and signatures (which cannot survive filters that
  // change the content).
  void Strays() {
    std::set<std::string> planned;
    const auto add = [&](const PlannedPart& part) { planned.insert(NameKey(part.name)); };
    const auto addAll = [&](const std::vector<PlannedPart>& parts) {
      for (const PlannedPart& part : parts) add(part);
    };
    add(plan_->sequence);
    planned.insert(NameKey(plan_->sequenceTicket));
    addAll(plan_->packageUnknowns);
    addAll(plan_->sequenceUnknowns);
    if (plan_->thumbnail) add(*plan_->thumbnail);
    for (const PlannedDocument& document : plan_->documents) {
      add(document.part);
      planned.insert(NameKey(document.ticket));
      addAll(document.unknowns);
      for (const PlannedPage& page : document.pages) {
        add(page.part);
        planned.insert(NameKey(page.ticket));
        for (const PlannedPart* resource : page.resources) add(*resource);
        addAll(page.unknowns);
      }
    }
    for (const std::string& key : archive_->PartKeys()) {
      if (IsPackageStructure(key) || planned.count(key) != 0) continue;
      PlannedPart part = Planned(key);
      if (part.contentType.find("digital-signature") != std::string::npos) continue;
      plan_->strays.push_back(std::move(part));
    }
  }

  std::shared_ptr<Archive> archive_;
  std::string path_;
  ContentTypes contentTypes_;
  std::set<std::string> named_;  // NameKey of documents and pages already planned
  Plan* plan_ = nullptr;
  std::string* error_ = nullptr;
};

// One item of the order in which the provider hands out parts.
struct Item {
  PartKind kind;
  const PlannedPart* part;  // NULL for the XPS document
  const std::string* ticket = nullptr;
  const PlannedPage* page = nullptr;
};

// The reader of the first filter: makes each part when it is asked for.
class PackageProvider : public HostObject<IXpsDocumentProvider> {
 public:
  PackageProvider(std::shared_ptr<Archive> archive, std::shared_ptr<const Plan> plan, std::string jobTicket,
                  std::string jobTicketName)
      : HostObject("Provider package"),
        archive_(std::move(archive)),
        plan_(std::move(plan)),
        jobTicket_(std::move(jobTicket)),
        jobTicketName_(std::move(jobTicketName)) {
    const Plan& p = *plan_;
    size_t count = 2 + p.packageUnknowns.size() + p.sequenceUnknowns.size() + p.strays.size();
    for (const PlannedDocument& document : p.documents) {
      count += 1 + document.unknowns.size() + document.pages.size();
      for (const PlannedPage& page : document.pages) count += page.unknowns.size();
    }
    items_.reserve(count);
    const std::string* sequenceTicket = jobTicketName_.empty() ? &p.sequenceTicket : &jobTicketName_;
    items_.push_back({PartKind::XpsDocument, nullptr});
    items_.push_back({PartKind::FixedDocumentSequence, &p.sequence, sequenceTicket});
    for (const PlannedPart& part : p.packageUnknowns) items_.push_back({PartKind::Unknown, &part});
    for (const PlannedPart& part : p.sequenceUnknowns) items_.push_back({PartKind::Unknown, &part});
    for (const PlannedPart& part : p.strays) items_.push_back({PartKind::Unknown, &part});
    for (const PlannedDocument& document : p.documents) {
      items_.push_back({PartKind::FixedDocument, &document.part, &document.ticket});
      for (const PlannedPart& part : document.unknowns) items_.push_back({PartKind::Unknown, &part});
      for (const PlannedPage& page : document.pages) {
        items_.push_back({PartKind::FixedPage, &page.part, &page.ticket, &page});
        for (const PlannedPart& part : page.unknowns) items_.push_back({PartKind::Unknown, &part});
      }
    }
  }

  HRESULT GetXpsPart(IUnknown** ppIXpsPart) override {
    if (ppIXpsPart == nullptr) return E_POINTER;
    *ppIXpsPart = nullptr;
    HRESULT hr = observe::CheckFault("provider", "GetXpsPart");
    if (FAILED(hr)) return hr;
    try {
      std::lock_guard<std::mutex> guard(lock_);
      while (next_ < items_.size()) {
        const Item& item = items_[next_++];
        // An unknown part related from several parts travels once.
        if (item.kind == PartKind::Unknown && !sentUnknowns_.insert(NameKey(item.part->name)).second) continue;
        hr = Make(item, ppIXpsPart);
        observe::Record("provider", "GetXpsPart", item.part != nullptr ? item.part->name : std::string(), hr);
        return hr;
      }
      observe::Record("provider", "GetXpsPart", "end", S_OK);
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

 private:
  ContentPtr ContentOf(const std::string& name) {
    auto index = archive_->Find(name);
    if (!index) return nullptr;
    return archive_->Content(*index, name);
  }

  std::u16string TypeOf(const PlannedPart& part, PartKind kind) {
    return Utf8ToUtf16(part.contentType.empty() ? DefaultContentType(kind, part.name) : std::string(part.contentType));
  }

  // A ticket or resource part; one object per name for the whole job.
  HRESULT Shared(PartKind kind, const std::string& name, std::string_view contentType, CComPtr<IUnknown>& out) {
    std::string key = NameKey(name);
    auto cached = shared_.find(key);
    if (cached != shared_.end()) {
      out = cached->second;
      return S_OK;
    }
    ContentPtr content = (!jobTicketName_.empty() && key == NameKey(jobTicketName_)) ? MemoryContent(jobTicket_)
                                                                                     : ContentOf(name);
    if (content == nullptr) return E_UNEXPECTED;
    std::u16string type = Utf8ToUtf16(contentType.empty() ? DefaultContentType(kind, name) : std::string(contentType));
    IUnknown* part = nullptr;
    HRESULT hr = CreatePart(kind, Utf8ToUtf16(name), content, type, IID_IUnknown, reinterpret_cast<void**>(&part));
    if (FAILED(hr)) return hr;
    out.Attach(part);
    shared_[key] = out;
    return S_OK;
  }

  template <class I>
  HRESULT AttachTicket(IUnknown* part, const std::string& ticketName) {
    if (ticketName.empty()) return S_OK;
    CComPtr<IUnknown> ticket;
    HRESULT hr = Shared(PartKind::PrintTicket, ticketName, kPrintTicketType, ticket);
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
        ContentPtr content = ContentOf(thumb.name);
        if (content == nullptr) return E_UNEXPECTED;
        CComPtr<IPartThumbnail> thumbnail;
        hr = CreatePart(PartKind::Thumbnail, Utf8ToUtf16(thumb.name), content,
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
    ContentPtr content = ContentOf(planned.name);
    if (content == nullptr) return E_UNEXPECTED;  // checked when the package was opened
    hr = CreatePart(item.kind, Utf8ToUtf16(planned.name), content, TypeOf(planned, item.kind), IID_IUnknown,
                    reinterpret_cast<void**>(&raw));
    if (FAILED(hr)) return hr;
    part.Attach(raw);
    switch (item.kind) {
      case PartKind::FixedDocumentSequence: hr = AttachTicket<IFixedDocumentSequence>(part, *item.ticket); break;
      case PartKind::FixedDocument: hr = AttachTicket<IFixedDocument>(part, *item.ticket); break;
      case PartKind::FixedPage: {
        hr = AttachTicket<IFixedPage>(part, *item.ticket);
        CComPtr<IFixedPage> page;
        if (SUCCEEDED(hr)) hr = part->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page));
        for (const PlannedPart* resource : item.page->resources) {
          if (FAILED(hr)) break;
          CComPtr<IUnknown> shared;
          hr = Shared(ResourceKind(resource->contentType), resource->name, resource->contentType, shared);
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
  std::vector<Item> items_;
  size_t next_ = 0;
  std::set<std::string> sentUnknowns_;
  std::map<std::string, CComPtr<IUnknown>> shared_;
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
