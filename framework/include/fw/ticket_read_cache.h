// CTicketReadCache: what a filter read from the distinct print tickets it met
// most recently, keyed by the ticket's bytes, so that a page whose effective
// ticket has the same bytes as an earlier one is not read again. The cache
// holds a few entries; the least recently used one goes first, so a job's
// memory does not grow with its pages.
#pragma once

#include <windows.h>

#include <msxml6.h>

#include <cstddef>
#include <list>
#include <string>
#include <tuple>
#include <utility>

// Everything a sequential stream gives until its end, read in the chunks a
// document load reads.
HRESULT ReadSequentialStream(ISequentialStream* stream, std::string* bytes);

// Everything the stream holds, read from its start.
HRESULT ReadWholeStream(IStream* stream, std::string* bytes);

// A new memory stream holding the bytes, positioned at its start.
HRESULT StreamOnBytes(const std::string& bytes, IStream** stream);

// The bytes of a ticket document as its own stream gives them.
HRESULT SerializeTicket(IXMLDOMDocument2* ticket, std::string* bytes);

// Replaces the document's content with the ticket in bytes (which came from
// SerializeTicket); the document object stays the same.
HRESULT LoadTicketBytes(IXMLDOMDocument2* ticket, const std::string& bytes);

// Whether a read's result depends only on the ticket's bytes, so that it may
// be kept: success (partial reads included), or the absence of what was
// looked for. Anything else (out of memory, a failing provider) is asked
// again the next time.
inline bool IsKeptReadResult(HRESULT hr) { return SUCCEEDED(hr) || hr == HRESULT_ERROR_NOT_FOUND; }

template <class Entry>
class CTicketReadCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 8;

  explicit CTicketReadCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The entry of the ticket with these bytes, made empty when there is none
  // yet; it becomes the most recently used one. The reference stays valid
  // until `capacity` other tickets were asked for or the cache is cleared.
  Entry& For(const std::string& bytes) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == bytes) {
        if (it != entries_.begin()) entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().second;
      }
    }
    if (entries_.size() >= capacity_) entries_.pop_back();
    entries_.emplace_front(std::piecewise_construct, std::forward_as_tuple(bytes), std::forward_as_tuple());
    return entries_.front().second;
  }

  // The entry of the ticket document's bytes (SerializeTicket), as For
  // gives it; NULL when its bytes cannot be had, and the ticket is then
  // simply read.
  Entry* ForTicket(IXMLDOMDocument2* ticket) noexcept {
    if (ticket == nullptr) return nullptr;
    try {
      std::string bytes;
      if (FAILED(SerializeTicket(ticket, &bytes))) return nullptr;
      return &For(bytes);
    } catch (...) {
      return nullptr;
    }
  }

  // Empties the cache when the print-ticket manager opened a new provider
  // since the last call (CPrintTicketManager::ProviderGeneration): what was
  // read may depend on the printer.
  void Follow(unsigned long providerGeneration) {
    if (providerGeneration == generation_) return;
    entries_.clear();
    generation_ = providerGeneration;
  }

  void Clear() { entries_.clear(); }
  std::size_t Size() const { return entries_.size(); }

 private:
  std::size_t capacity_;
  unsigned long generation_ = 0;
  std::list<std::pair<std::string, Entry>> entries_;
};
