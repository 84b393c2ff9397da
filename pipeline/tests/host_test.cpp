// The host objects a filter talks to: property bag, communicator, provider
// and consumer, manager control; fault injection, the event log and the
// live-object check.
#include <pipeline/host.h>
#include <pipeline/testing.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace pipeline {
namespace {

class HostTest : public PipelineTest {};

// Fills every byte of the VARIANT with the same non-zero pattern, so a getter that reads its out
// parameter before writing it, instead of simply overwriting it, would meet a nonsense vt rather
// than VT_EMPTY.
VARIANT Junk() {
  VARIANT var;
  std::memset(&var, 0xA5, sizeof var);
  return var;
}

TEST_F(HostTest, PropertyBagStoresAndHandsOutCopies) {
  CComPtr<IPrintPipelinePropertyBag> bag = CreatePropertyBag();
  // The bag keeps its own copy: changing or clearing the caller's value
  // afterwards does not reach it.
  VARIANT name;
  VariantInit(&name);
  name.vt = VT_BSTR;
  name.bstrVal = SysAllocString(u"Printer A");
  ASSERT_EQ(bag->AddProperty(u"PrinterName", &name), S_OK);
  // Overwriting the caller's first character after AddProperty: if the bag had kept this BSTR
  // pointer instead of a copy, the later GetProperty would return "Xrinter A".
  name.bstrVal[0] = u'X';
  // Frees the caller's string; the bag's value must outlive it, which the following GetProperty
  // relies on.
  VariantClear(&name);

  // GetProperty fills an uninitialised VARIANT with a copy the caller owns.
  VARIANT got = Junk();
  ASSERT_EQ(bag->GetProperty(u"PrinterName", &got), S_OK);
  ASSERT_EQ(got.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(got.bstrVal), u"Printer A");
  // Changing the returned string and then fetching again checks that GetProperty hands out a fresh
  // copy each time, not the stored BSTR.
  got.bstrVal[0] = u'Y';
  VariantClear(&got);
  got = Junk();
  ASSERT_EQ(bag->GetProperty(u"PrinterName", &got), S_OK);
  EXPECT_EQ(std::u16string(got.bstrVal), u"Printer A");
  VariantClear(&got);

  // An interface value holds a reference while in the bag.
  CComPtr<IPrintReadStreamFactory> factory = CreateReadStreamFactory(MemoryContent("<ticket/>"));
  ASSERT_EQ(AddUnknownProperty(bag, u"PerUserPrintTicket", factory), S_OK);
  // Detach hands the caller's reference to raw without releasing it, so the Release below drops
  // the count from 2 (caller plus bag) to 1.
  IPrintReadStreamFactory* raw = factory.Detach();
  EXPECT_EQ(raw->Release(), 1u) << "the bag holds the only other reference";

  // Replacing a value, a missing key, deleting.
  ASSERT_EQ(AddIntProperty(bag, u"PrintJobId", 7), S_OK);
  // A second AddProperty under the same key replaces the value, so the read below sees 8, not 7.
  ASSERT_EQ(AddIntProperty(bag, u"PrintJobId", 8), S_OK);
  got = Junk();
  ASSERT_EQ(bag->GetProperty(u"PrintJobId", &got), S_OK);
  EXPECT_EQ(got.vt, VT_I4);
  EXPECT_EQ(got.lVal, 8);
  got = Junk();
  // The not-found case must still write the out parameter: the Junk pattern is replaced by
  // VT_EMPTY.
  EXPECT_EQ(bag->GetProperty(u"Missing", &got), HRESULT_ERROR_NOT_FOUND);
  EXPECT_EQ(got.vt, VT_EMPTY);
  // DeleteProperty reports whether the key was present, so deleting the same key twice gives true,
  // then false.
  EXPECT_TRUE(bag->DeleteProperty(u"PerUserPrintTicket"));
  EXPECT_FALSE(bag->DeleteProperty(u"PerUserPrintTicket"));
  EXPECT_EQ(observe::LiveObjectCount(), 1) << "deleting released the factory: " << observe::DescribeLiveObjects();

  // got is VT_EMPTY here from the missing-key read, so only the null key or null VARIANT pointer
  // can cause E_POINTER.
  EXPECT_EQ(bag->AddProperty(nullptr, &got), E_POINTER);
  EXPECT_EQ(bag->AddProperty(u"k", nullptr), E_POINTER);
  EXPECT_EQ(bag->GetProperty(nullptr, &got), E_POINTER);
  EXPECT_EQ(bag->GetProperty(u"PrintJobId", nullptr), E_POINTER);
  EXPECT_FALSE(bag->DeleteProperty(nullptr));
}

TEST_F(HostTest, PropertyBagIsSafeFromManyThreads) {
  CComPtr<IPrintPipelinePropertyBag> bag = CreatePropertyBag();
  std::vector<std::thread> threads;
  // Four threads race on the common key "shared" while each also writes its own key, key0 to key3,
  // 500 times.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&bag, t] {
      const std::u16string key = u"key" + std::u16string(1, char16_t(u'0' + t));
      for (int i = 0; i < 500; ++i) {
        AddStringProperty(bag, u"shared", u"value");
        AddIntProperty(bag, key.c_str(), i);
        VARIANT got;
        // Another thread may have deleted "shared" between the add and this read, so a failed
        // GetProperty is expected and only a success owns a copy to clear.
        if (SUCCEEDED(bag->GetProperty(u"shared", &got))) VariantClear(&got);
        bag->DeleteProperty(u"shared");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  VARIANT got;
  // Only thread 3 writes key3, and its last write is i = 499, so the value must be exactly that
  // whatever the interleaving.
  ASSERT_EQ(bag->GetProperty(u"key3", &got), S_OK);
  EXPECT_EQ(got.lVal, 499);
}

TEST_F(HostTest, CommunicatorHandsOutWhatItWasGivenWhateverItIs) {
  CComPtr<IXpsDocumentProvider> provider = JobBuilder().Provider();
  // A property bag given as the writer: the communicator stores and returns it without checking
  // that it is a consumer.
  CComPtr<IPrintPipelinePropertyBag> wrongKind = CreatePropertyBag();
  CComPtr<IInterFilterCommunicator> communicator = CreateCommunicator(provider, wrongKind);
  void* reader = nullptr;
  ASSERT_EQ(communicator->RequestReader(&reader), S_OK);
  // Comparing through IUnknown* so the test checks object identity; RequestReader added a
  // reference, which the next line gives back.
  EXPECT_EQ(reader, static_cast<IUnknown*>(provider.Get()));
  static_cast<IUnknown*>(reader)->Release();
  void* writer = nullptr;
  ASSERT_EQ(communicator->RequestWriter(&writer), S_OK);
  CComPtr<IUnknown> consumer;
  EXPECT_EQ(static_cast<IUnknown*>(writer)->QueryInterface(IID_IXpsDocumentConsumer, reinterpret_cast<void**>(&consumer)),
            E_NOINTERFACE);
  static_cast<IUnknown*>(writer)->Release();

  EXPECT_EQ(communicator->RequestReader(nullptr), E_POINTER);
  CComPtr<IInterFilterCommunicator> empty = CreateCommunicator(nullptr, nullptr);
  // A non-null sentinel, so the test can see that a failing RequestWriter clears its out
  // parameter.
  writer = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(empty->RequestWriter(&writer), E_PENDING);
  EXPECT_EQ(writer, nullptr);
}

TEST_F(HostTest, ConsumerFeedsTheNextProviderUntilCloseSender) {
  // Capacity 2 forces the writer thread to block until the main thread pops, so sends and reads
  // interleave across the two threads.
  auto queue = std::make_shared<PartQueue>(2);
  auto record = std::make_shared<ConsumerRecord>();
  CComPtr<IXpsDocumentConsumer> consumer = CreateConsumer({"consumer", queue, record});
  CComPtr<IXpsDocumentProvider> provider = CreateProvider(queue);
  JobBuilder job;
  job.XpsDocument().Sequence().Document().Page().Unknown();
  const auto& parts = job.Parts();

  std::thread writer([&] {
    CComPtr<IXpsDocument> xps;
    CComPtr<IFixedDocumentSequence> sequence;
    CComPtr<IFixedDocument> document;
    CComPtr<IFixedPage> page;
    parts[0]->QueryInterface(IID_IXpsDocument, reinterpret_cast<void**>(&xps));
    parts[1]->QueryInterface(IID_IFixedDocumentSequence, reinterpret_cast<void**>(&sequence));
    parts[2]->QueryInterface(IID_IFixedDocument, reinterpret_cast<void**>(&document));
    parts[3]->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page));
    EXPECT_EQ(consumer->SendXpsDocument(xps), S_OK);
    EXPECT_EQ(consumer->SendFixedDocumentSequence(sequence), S_OK);
    EXPECT_EQ(consumer->SendFixedDocument(document), S_OK);
    EXPECT_EQ(consumer->SendFixedPage(page), S_OK);
    EXPECT_EQ(consumer->SendXpsUnknown(parts[4]), S_OK);
    EXPECT_EQ(consumer->CloseSender(), S_OK);
    // After CloseSender the consumer refuses further parts instead of queuing them.
    EXPECT_EQ(consumer->SendFixedPage(page), E_UNEXPECTED);
  });
  std::vector<IUnknown*> received;
  for (;;) {
    // The sentinel shows GetXpsPart always writes its out parameter; a null written back marks the
    // end of the job.
    IUnknown* part = reinterpret_cast<IUnknown*>(0x1);
    ASSERT_EQ(provider->GetXpsPart(&part), S_OK);
    if (part == nullptr) break;
    received.push_back(part);
    // Only the address is kept for the identity check; job still holds each part, so the addresses
    // stay valid after this Release.
    part->Release();
  }
  writer.join();
  ASSERT_EQ(received.size(), parts.size());
  for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(received[i], parts[i].Get()) << i;
  IUnknown* after = nullptr;
  EXPECT_EQ(provider->GetXpsPart(&after), S_OK) << "the end of the job stays the end";
  EXPECT_EQ(after, nullptr);
  EXPECT_EQ(record->SentTexts(),
            (std::vector<std::string>{"SendXpsDocument ", "SendFixedDocumentSequence /FixedDocumentSequence.fdseq",
                                      "SendFixedDocument /Documents/1/FixedDocument.fdoc",
                                      "SendFixedPage /Documents/1/Pages/1.fpage", "SendXpsUnknown /Unknown/1.bin"}));
  EXPECT_EQ(record->CloseCount(), 1);
  record->Clear();
  EXPECT_EQ(consumer->SendFixedPage(nullptr), E_POINTER);
  EXPECT_EQ(provider->GetXpsPart(nullptr), E_POINTER);
}

TEST_F(HostTest, FailedQueueReleasesWaitingReadersAndWriters) {
  auto queue = std::make_shared<PartQueue>(1);
  CComPtr<IUnknown> part = MakePart(PartKind::Unknown, u"/u");
  ASSERT_EQ(queue->Push(part), S_OK);
  HRESULT pushed = S_OK;
  // The queue already holds its one allowed part, so this Push blocks until Fail wakes it.
  std::thread writer([&] { pushed = queue->Push(part); });  // waits: the queue is full
  auto empty = std::make_shared<PartQueue>(1);
  HRESULT popped = S_OK;
  std::thread reader([&] {
    IUnknown* got = nullptr;
    popped = empty->Pop(&got);  // waits: nothing comes
  });
  // Fail wakes both blocked threads, each with the failure code given to its own queue.
  queue->Fail(E_ABORT);
  empty->Fail(E_FAIL);
  writer.join();
  reader.join();
  EXPECT_EQ(pushed, E_ABORT);
  EXPECT_EQ(popped, E_FAIL);
  IUnknown* got = nullptr;
  // A failed queue keeps reporting its failure on Pop instead of handing out what it still held.
  EXPECT_EQ(queue->Pop(&got), E_ABORT);
  EXPECT_EQ(queue->Size(), 0u) << "the queued part was dropped";
}

// A queue takes parts while both its count and the bytes of their content
// stay within bounds; a part larger than the byte bound waits for an empty
// queue and then passes alone. Parts are pushed from a thread of their own;
// the queue is seen to hold `taken` of them, then drained.
TEST_F(HostTest, QueueHoldsPartsUpToItsCountAndByteBounds) {
  struct Row {
    const char* name;
    size_t capacity;
    ULONGLONG bytes;
    std::vector<size_t> sizes;
    size_t taken;
  };
  const Row rows[] = {
      {"bytes bound", 8, 10, {4, 4, 4}, 2},
      {"bytes exactly full", 8, 12, {4, 4, 4, 1}, 3},
      {"count bound", 2, 100, {1, 1, 1}, 2},
      {"no bounds", 0, 0, {50, 50, 50}, 3},
      {"larger than the bound, alone", 8, 10, {20, 1}, 1},
      {"larger than the bound, after others", 8, 10, {3, 20}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PartQueue queue(row.capacity, row.bytes);
    std::vector<CComPtr<IUnknown>> parts;
    for (size_t size : row.sizes) parts.push_back(MakePart(PartKind::FixedPage, u"/p.fpage", std::string(size, 'x')));
    std::thread writer([&] {
      for (const CComPtr<IUnknown>& part : parts) EXPECT_EQ(queue.Push(part), S_OK);
      // Close makes Pop return a null part once the queue drains, which ends the read loop below.
      queue.Close();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queue.Size() < row.taken && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(queue.Size(), row.taken) << "the writer should wait now";
    ULONGLONG held = 0;
    // Expected bytes are the sizes of the first taken parts, e.g. 4 + 4 = 8 for the bytes-bound
    // row.
    for (size_t i = 0; i < row.taken; ++i) held += row.sizes[i];
    EXPECT_EQ(queue.Bytes(), held);
    size_t popped = 0;
    // Each Pop frees room, letting the blocked writer push the rest; the loop ends at the null
    // part that follows Close.
    for (;;) {
      IUnknown* part = nullptr;
      ASSERT_EQ(queue.Pop(&part), S_OK);
      if (part == nullptr) break;
      EXPECT_EQ(part, parts[popped].Get());
      part->Release();
      ++popped;
    }
    writer.join();
    EXPECT_EQ(popped, parts.size());
    EXPECT_EQ(queue.Bytes(), 0u);
  }
}

// A filter's reader takes its next part only when the queue the filter
// writes to has room for a part like its last one, so a filter does not hold
// a part it cannot hand on.
TEST_F(HostTest, AProviderWaitsForRoomInItsFiltersOutput) {
  auto input = std::make_shared<PartQueue>(8, 10);
  auto output = std::make_shared<PartQueue>(8, 10);
  CComPtr<IUnknown> page = MakePart(PartKind::FixedPage, u"/p.fpage", std::string(6, 'x'));
  ASSERT_EQ(input->Push(page), S_OK);
  ASSERT_EQ(output->Push(page), S_OK);  // 6 + another 6 would pass 10
  // The provider reads from input but is also given output, the queue its filter writes to, so it
  // can hold back until output has room.
  CComPtr<IXpsDocumentProvider> provider = CreateProvider(input, "provider", output);
  std::atomic<bool> taken{false};
  std::thread reader([&] {
    IUnknown* part = nullptr;
    EXPECT_EQ(provider->GetXpsPart(&part), S_OK);
    taken = true;
    if (part != nullptr) part->Release();
  });
  // A 50 ms window: if the reader were not blocked by the full output it would have set taken by
  // now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken) << "the reader should wait for room in the output";
  IUnknown* drained = nullptr;
  // Popping the 6-byte page leaves output empty, enough room for another 6 bytes, so the blocked
  // GetXpsPart can return and the join finishes.
  ASSERT_EQ(output->Pop(&drained), S_OK);
  drained->Release();
  reader.join();
  EXPECT_TRUE(taken);
}

TEST_F(HostTest, ManagerControlRecordsCallsWithTheirThreads) {
  auto record = std::make_shared<ControlRecord>();
  std::vector<HRESULT> reasons;
  CComPtr<IPrintPipelineManagerControl> control =
      CreateManagerControl(record, [&](HRESULT hr) { reasons.push_back(hr); });
  std::thread other([&] { EXPECT_EQ(control->FilterFinished(), S_OK); });
  other.join();
  EXPECT_EQ(control->RequestShutdown(E_FAIL, nullptr), S_OK);
  // Records keep call order and render the shutdown HRESULT in hex; E_FAIL is 0x80004005.
  EXPECT_EQ(record->Texts(), (std::vector<std::string>{"FilterFinished", "RequestShutdown(0x80004005)"}));
  const auto events = record->Events();
  EXPECT_NE(events[0].thread, std::this_thread::get_id());
  EXPECT_EQ(events[1].thread, std::this_thread::get_id());
  EXPECT_EQ(reasons, std::vector<HRESULT>{E_FAIL});
  EXPECT_EQ(record->FinishedCount(), 1);
  EXPECT_EQ(record->ShutdownCount(), 1);
}

// Each failable call, made to fail at its second occurrence: the first call
// works, the second gives the chosen failure and clears its out parameter,
// the third works again.
TEST_F(HostTest, EveryFailableCallFailsAtItsNthOccurrence) {
  JobBuilder job;
  // The ticket hangs on the sequence (read back by GetPrintTicket below), so Parts() runs
  // sequence, document, then four pages, indexed 0, 1 and 2 onward.
  job.Sequence().Ticket("<t/>").Document().Page().Page().Page().Page();
  CComPtr<IXpsDocumentProvider> provider = job.Provider();
  CComPtr<IXpsDocumentConsumer> consumer = CreateConsumer({});
  CComPtr<IPrintPipelinePropertyBag> bag = CreatePropertyBag();
  AddIntProperty(bag, u"PrintJobId", 1);
  CComPtr<IInterFilterCommunicator> communicator = CreateCommunicator(provider, consumer);
  CComPtr<IFixedPage> page;
  job.Parts()[2]->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page));
  CComPtr<IFixedDocumentSequence> sequence;
  job.Parts()[0]->QueryInterface(IID_IFixedDocumentSequence, reinterpret_cast<void**>(&sequence));
  CComPtr<IFixedDocument> document;
  job.Parts()[1]->QueryInterface(IID_IFixedDocument, reinterpret_cast<void**>(&document));
  CComPtr<IPrintWriteStream> writer;
  ASSERT_EQ(page->GetWriteStream(&writer), S_OK);
  CComPtr<IPrintReadStream> reader;
  ASSERT_EQ(page->GetStream(&reader), S_OK);

  // Each call returns its HRESULT and whether its out parameter came back NULL.
  using Call = std::function<std::pair<HRESULT, bool>()>;
  // Releases whatever a call handed out, so a failing call that still returned an object neither
  // leaks nor passes: it reports false for "cleared".
  auto released = [](IUnknown* object) {
    if (object != nullptr) object->Release();
    return object == nullptr;
  };
  const std::vector<std::pair<std::string, Call>> calls = {
      {"GetXpsPart", [&] { IUnknown* p = nullptr; HRESULT hr = provider->GetXpsPart(&p); return std::pair{hr, released(p)}; }},
      {"SendXpsUnknown", [&] { return std::pair{consumer->SendXpsUnknown(page), true}; }},
      {"SendXpsDocument", [&] {
         CComPtr<IXpsDocument> xps;
         MakePart(PartKind::XpsDocument, u"")->QueryInterface(IID_IXpsDocument, reinterpret_cast<void**>(&xps));
         return std::pair{consumer->SendXpsDocument(xps), true}; }},
      {"SendFixedDocumentSequence", [&] { return std::pair{consumer->SendFixedDocumentSequence(sequence), true}; }},
      {"SendFixedDocument", [&] { return std::pair{consumer->SendFixedDocument(document), true}; }},
      {"SendFixedPage", [&] { return std::pair{consumer->SendFixedPage(page), true}; }},
      {"GetNewEmptyPart", [&] {
         void* p = nullptr;
         IPrintWriteStream* s = nullptr;
         HRESULT hr = consumer->GetNewEmptyPart(u"/n.fpage", IID_IFixedPage, &p, &s);
         const bool noPart = released(static_cast<IUnknown*>(p));
         const bool noStream = released(s);
         return std::pair{hr, noPart && noStream}; }},
      {"WriteBytes", [&] { ULONG n = 9; HRESULT hr = writer->WriteBytes("ab", 2, &n); return std::pair{hr, n == 0}; }},
      {"ReadBytes", [&] { char b[2]; ULONG n = 9; HRESULT hr = reader->ReadBytes(b, 1, &n, nullptr); return std::pair{hr, n == 0}; }},
      {"GetStream", [&] { IPrintReadStream* s = nullptr; HRESULT hr = page->GetStream(&s); return std::pair{hr, released(s)}; }},
      {"GetPrintTicket", [&] { IPartPrintTicket* t = nullptr; HRESULT hr = sequence->GetPrintTicket(&t); return std::pair{hr, released(t)}; }},
      {"RequestReader", [&] { void* p = nullptr; HRESULT hr = communicator->RequestReader(&p); return std::pair{hr, released(static_cast<IUnknown*>(p))}; }},
      {"RequestWriter", [&] { void* p = nullptr; HRESULT hr = communicator->RequestWriter(&p); return std::pair{hr, released(static_cast<IUnknown*>(p))}; }},
      {"GetProperty", [&] { VARIANT v; HRESULT hr = bag->GetProperty(u"PrintJobId", &v); bool empty = v.vt == VT_EMPTY; VariantClear(&v); return std::pair{hr, empty}; }},
      {"GetWriteStream", [&] { IPrintWriteStream* s = nullptr; HRESULT hr = page->GetWriteStream(&s); return std::pair{hr, released(s)}; }},
      {"CloseSender", [&] { return std::pair{consumer->CloseSender(), true}; }},
  };
  // Ties this table to the library's list, so a new failable call without a row here fails the
  // test.
  ASSERT_EQ(calls.size(), observe::kFailableCalls.size());
  constexpr HRESULT kInjected = static_cast<HRESULT>(0x80070070);
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // Arms a failure at the second occurrence of this call only; the first and third calls must
    // succeed, showing the failure is not repeated.
    ASSERT_TRUE(observe::FailCall(name, 2, kInjected));
    EXPECT_TRUE(SUCCEEDED(call().first));
    const auto [hr, cleared] = call();
    EXPECT_EQ(hr, kInjected);
    EXPECT_TRUE(cleared);
    EXPECT_TRUE(SUCCEEDED(call().first));
    // Disarms the injection and restarts occurrence counting for the next call in the table.
    observe::Reset();
  }
  // FailCall refuses a call name outside the failable set and an occurrence number of 0.
  EXPECT_FALSE(observe::FailCall("QueryInterface", 1, E_FAIL));
  EXPECT_FALSE(observe::FailCall("SendFixedPage", 0, E_FAIL));
}

TEST_F(HostTest, FaultsCanBeAimedAtOneSourceAndRepeated) {
  CComPtr<IXpsDocumentConsumer> first = CreateConsumer({"consumer#0", nullptr, nullptr});
  CComPtr<IXpsDocumentConsumer> second = CreateConsumer({"consumer#1", nullptr, nullptr});
  CComPtr<IFixedPage> page;
  MakePart(PartKind::FixedPage, u"/p")->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page));
  // Only calls from consumer#1 count: its first call works, and because repeat is set, its second
  // and every later call fail, giving E_ABORT at positions 4 and 6 while consumer#0 always
  // succeeds.
  ASSERT_TRUE(observe::FailCall("SendFixedPage", 2, E_ABORT, "consumer#1", /*repeat=*/true));
  std::vector<HRESULT> results;
  for (int i = 0; i < 3; ++i) {
    results.push_back(first->SendFixedPage(page));
    results.push_back(second->SendFixedPage(page));
  }
  EXPECT_EQ(results, (std::vector<HRESULT>{S_OK, S_OK, S_OK, E_ABORT, S_OK, E_ABORT}));
  EXPECT_EQ(observe::FailedCallCount(), 2);
}

TEST_F(HostTest, EventLogRecordsCallsInOrder) {
  JobBuilder job;
  job.Document().Page();
  CComPtr<IXpsDocumentProvider> provider = job.Provider();
  CComPtr<IXpsDocumentConsumer> consumer = CreateConsumer({});
  CComPtr<IPrintPipelinePropertyBag> bag = CreatePropertyBag();
  observe::StartRecording();
  VARIANT v;
  // A missing key, so GetProperty leaves v VT_EMPTY and there is nothing to clear.
  bag->GetProperty(u"PrinterName", &v);
  for (;;) {
    CComPtr<IUnknown> part;
    ASSERT_EQ(provider->GetXpsPart(&part), S_OK);
    if (!part) break;
    consumer->SendXpsUnknown(part);
  }
  consumer->CloseSender();
  observe::StopRecording();
  // Each event names its object and the part URI; a failing call adds "->" and its result in hex,
  // and the final GetXpsPart that reports the end shows empty parentheses.
  EXPECT_EQ(observe::EventTexts(),
            (std::vector<std::string>{"bag.GetProperty(PrinterName) -> 0x80070490",
                                      "provider.GetXpsPart(/Documents/1/FixedDocument.fdoc)",
                                      "consumer.SendXpsUnknown(/Documents/1/FixedDocument.fdoc)",
                                      "provider.GetXpsPart(/Documents/1/Pages/1.fpage)",
                                      "consumer.SendXpsUnknown(/Documents/1/Pages/1.fpage)",
                                      "provider.GetXpsPart()", "consumer.CloseSender()"}));
  // EventTexts given call names keeps only the events for those calls.
  EXPECT_EQ(observe::EventTexts({"CloseSender"}), std::vector<std::string>{"consumer.CloseSender()"});
}

TEST_F(HostTest, OutputStreamAndProgressReportRecordWhatTheyAreGiven) {
  auto output = std::make_shared<OutputRecord>();
  CComPtr<IPrintWriteStream> stream = CreateOutputStream(output);
  // Aimed at the source "output", so only the second WriteBytes on this stream fails.
  ASSERT_TRUE(observe::FailCall("WriteBytes", 2, E_FAIL, "output"));
  ULONG written = 0;
  EXPECT_EQ(stream->WriteBytes("\x1B\x01head", 6, &written), S_OK);
  EXPECT_EQ(written, 6u);
  // The failed write reports 0 bytes written and its bytes never reach the record, so the output
  // reads head followed by body.
  EXPECT_EQ(stream->WriteBytes("lost", 4, &written), E_FAIL);
  EXPECT_EQ(written, 0u);
  // A null count pointer is accepted on a successful write.
  EXPECT_EQ(stream->WriteBytes("body", 4, nullptr), S_OK);
  stream->Close();
  // Writing after Close is refused and leaves the recorded bytes unchanged.
  EXPECT_EQ(stream->WriteBytes("late", 4, &written), E_UNEXPECTED);
  EXPECT_EQ(output->Bytes(), std::string("\x1B\x01headbody"));
  EXPECT_EQ(output->CloseCount(), 1);

  auto progress = std::make_shared<ProgressRecord>();
  CComPtr<IPrintPipelineProgressReport> report = CreateProgressReport(progress);
  EXPECT_EQ(report->ReportProgress(XpsJob_DocumentSequenceAdded), S_OK);
  EXPECT_EQ(report->ReportProgress(XpsJob_FixedPageAdded), S_OK);
  // Progress updates are kept in the order reported.
  EXPECT_EQ(progress->Updates(), (std::vector<EXpsJobConsumption>{XpsJob_DocumentSequenceAdded, XpsJob_FixedPageAdded}));
}

TEST_F(HostTest, LeakCheckNamesAPartThatWasNotReleased) {
  const long before = observe::LiveObjectCount();
  IUnknown* leaked = nullptr;
  {
    JobBuilder job;
    job.Document().Page();
    CComPtr<IFixedPage> page;
    job.Parts()[1]->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page));
    // The cast lets the stream land in an IUnknown*, which outlives the scope; job and page are
    // released at its closing brace.
    page->GetStream(reinterpret_cast<IPrintReadStream**>(&leaked));  // never released
  }
  EXPECT_EQ(observe::LiveObjectCount(), before + 1) << "the stream, which keeps the content but not the part";
  const std::string live = observe::DescribeLiveObjects();
  // The description names the object's kind followed by the URI of the part it was opened from.
  EXPECT_NE(live.find("ReadStream /Documents/1/Pages/1.fpage"), std::string::npos) << live;
  // Releasing the stream by hand brings the count back to where it started, so the fixture's own
  // checks still pass.
  leaked->Release();
  EXPECT_EQ(observe::LiveObjectCount(), before);
}

}  // namespace
}  // namespace pipeline
