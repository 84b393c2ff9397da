// The ZIP archive under a package: entries as the directory describes them
// (stored, deflated, data descriptors, ZIP64 records, name encodings),
// damaged or hostile directories refused when the archive opens, and entry
// data that does not match its directory failing when it is read.
#include <zlib.h>

#include <optional>

#include "package/opc.h"
#include <testsupport/package_test_util.h>

namespace {

using namespace testsupport;
using pipeline::package::Archive;

// The result ReadEntry and a stream's Read must give when an entry's data disagrees with its
// directory; the last test compares against it exactly, so it has to match what the reader
// returns.
constexpr HRESULT kFileCorrupt = static_cast<HRESULT>(0x80070570u);

// One entry of an archive the test writes byte by byte, with knobs that
// make its headers lie.
struct TestEntry {
  std::string name;  // as stored
  std::string data;  // the content
  // When true and no stored override is set, the data goes through RawDeflate and method defaults
  // to 8; when false it is stored as is with method 0.
  bool deflate = true;
  // General purpose flags as written; Build ORs in 8 when descriptor is set, and the tests below
  // use 0x800 (name is UTF-8) and 1 (encrypted).
  uint16_t flags = 0;
  bool descriptor = false;  // sizes and CRC after the data, zero in the local header
  bool zip64 = false;       // sizes and offset in ZIP64 extra fields
  std::optional<std::string> stored;      // the data as stored, instead of data's
  std::optional<uint16_t> method;         // in both headers
  std::optional<uint32_t> crc;            // declared in both headers
  std::optional<uint64_t> size;           // declared in both headers
  std::optional<std::string> localName;   // in the local header only
  std::optional<uint32_t> localStored;    // in the local header only
};

// The defaults give a consistent single-disk archive; each nonzero field makes the end records lie
// in one way.
struct TestArchive {
  std::vector<TestEntry> entries;
  bool zip64End = false;   // ZIP64 end record and locator
  uint16_t extraCount = 0;  // entries the end record claims beyond those written
  uint16_t disk = 0;        // the end record's disk number
  uint32_t directoryShift = 0;  // added to the directory offset the end record gives
};

// Writes little-endian, the ZIP byte order, keeping only the low 16 bits: 0x1234 becomes the bytes
// 0x34, 0x12. Taking uint32_t lets callers pass lengths without casts.
void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void Put64(std::string& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}

// Negative window bits give raw deflate with no zlib header or trailer, as ZIP entries hold it;
// sizing the buffer with deflateBound lets one Z_FINISH call finish, and total_out trims the rest.
std::string RawDeflate(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Writes each entry's local header, name, extra field, data and optional descriptor into file
// while collecting its central directory record in directory, then appends the directory, the
// optional ZIP64 end record and locator, and the classic end record.
std::string Build(const TestArchive& archive) {
  std::string file;
  std::string directory;
  for (const TestEntry& e : archive.entries) {
    // Overrides win; otherwise deflated or raw data, following deflate.
    const std::string stored = e.stored ? *e.stored : e.deflate ? RawDeflate(e.data) : e.data;
    const uint16_t method = e.method ? *e.method : e.deflate ? 8 : 0;
    // The CRC is over the uncompressed data, so a crc override makes the entry fail when read, not
    // when opened.
    const uint32_t crc = e.crc ? *e.crc : static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                                       static_cast<uInt>(e.data.size())));
    const uint64_t size = e.size ? *e.size : e.data.size();
    const uint16_t flags = static_cast<uint16_t>(e.flags | (e.descriptor ? 8 : 0));
    // Taken before the local header is written, so it is the header's offset the directory
    // records.
    const uint64_t offset = file.size();
    const std::string localName = e.localName ? *e.localName : e.name;
    std::string localExtra;
    // ZIP64 extra field, tag 1, 16 bytes: uncompressed then compressed size, zeroed when a
    // descriptor carries them instead.
    if (e.zip64) {
      Put16(localExtra, 1);
      Put16(localExtra, 16);
      Put64(localExtra, e.descriptor ? 0 : size);
      Put64(localExtra, e.descriptor ? 0 : (e.localStored ? *e.localStored : stored.size()));
    }
    // Local file header signature, then version needed: 45 when ZIP64 fields are used, 20
    // otherwise.
    Put32(file, 0x04034b50);
    Put16(file, e.zip64 ? 45 : 20);
    Put16(file, flags);
    Put16(file, method);
    Put32(file, 0x5A210000);  // 1 January 2025, midnight
    Put32(file, e.descriptor ? 0 : crc);
    const uint32_t localStored = e.localStored ? *e.localStored : static_cast<uint32_t>(stored.size());
    // Compressed, then uncompressed size; under ZIP64 both read 0xFFFFFFFF so readers take them
    // from the extra field, and with a descriptor both are zero.
    Put32(file, e.zip64 ? 0xFFFFFFFF : e.descriptor ? 0 : localStored);
    Put32(file, e.zip64 ? 0xFFFFFFFF : e.descriptor ? 0 : static_cast<uint32_t>(size));
    Put16(file, static_cast<uint32_t>(localName.size()));
    Put16(file, static_cast<uint32_t>(localExtra.size()));
    file += localName + localExtra + stored;
    // The descriptor repeats CRC, compressed and uncompressed sizes in 32-bit fields after the
    // data.
    if (e.descriptor) {
      Put32(file, 0x08074b50);
      Put32(file, crc);
      Put32(file, static_cast<uint32_t>(stored.size()));
      Put32(file, static_cast<uint32_t>(size));
    }
    std::string extra;
    // The directory's ZIP64 field holds 24 bytes, uncompressed size, compressed size and local
    // header offset, because all three 32-bit fields below are set to 0xFFFFFFFF.
    if (e.zip64) {
      Put16(extra, 1);
      Put16(extra, 24);
      Put64(extra, size);
      Put64(extra, stored.size());
      Put64(extra, offset);
    }
    Put32(directory, 0x02014b50);
    Put16(directory, 0x0300 | (e.zip64 ? 45 : 20));
    Put16(directory, e.zip64 ? 45 : 20);
    Put16(directory, flags);
    Put16(directory, method);
    Put32(directory, 0x5A210000);
    Put32(directory, crc);
    Put32(directory, e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(stored.size()));
    Put32(directory, e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(size));
    Put16(directory, static_cast<uint32_t>(e.name.size()));
    Put16(directory, static_cast<uint32_t>(extra.size()));
    // Comment length, starting disk, internal and external attributes, all zero.
    Put16(directory, 0);
    Put16(directory, 0);
    Put16(directory, 0);
    Put32(directory, 0);
    Put32(directory, e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(offset));
    directory += e.name + extra;
  }
  // directoryShift moves the recorded offset, not the directory itself: a shift of 1000 points
  // past the end of the file.
  const uint64_t directoryOffset = file.size() + archive.directoryShift;
  // extraCount inflates the declared count: one written entry with extraCount 1 declares two.
  const uint64_t count = archive.entries.size() + archive.extraCount;
  file += directory;
  // The ZIP64 end record's size, 44, counts the bytes after its first 12; the locator that follows
  // points back to it at offset at and declares one disk in all.
  if (archive.zip64End) {
    const uint64_t at = file.size();
    Put32(file, 0x06064b50);
    Put64(file, 44);
    Put16(file, 45);
    Put16(file, 45);
    Put32(file, 0);
    Put32(file, 0);
    Put64(file, count);
    Put64(file, count);
    Put64(file, directory.size());
    Put64(file, directoryOffset);
    Put32(file, 0x07064b50);
    Put32(file, 0);
    Put64(file, at);
    Put32(file, 1);
  }
  // Classic end record; under ZIP64 its count, size and offset fields hold all-ones so readers
  // follow the locator. With a zero comment length it is exactly 22 bytes long.
  Put32(file, 0x06054b50);
  Put16(file, archive.disk);
  Put16(file, 0);
  Put16(file, archive.zip64End ? 0xFFFF : static_cast<uint32_t>(count));
  Put16(file, archive.zip64End ? 0xFFFF : static_cast<uint32_t>(count));
  Put32(file, archive.zip64End ? 0xFFFFFFFF : static_cast<uint32_t>(directory.size()));
  Put32(file, archive.zip64End ? 0xFFFFFFFF : static_cast<uint32_t>(directoryOffset));
  Put16(file, 0);
  return file;
}

// The temporary ofstream is flushed and closed at the end of its statement, so Open sees every
// byte.
HRESULT OpenBytes(const TempDir& dir, const std::string& bytes, std::shared_ptr<Archive>* archive,
                  std::string* error) {
  const fs::path path = dir / "test.zip";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return Archive::Open(path.string(), archive, error);
}

// A text whose deflated form spans several of the reader's input buffers.
std::string LongText() {
  std::string text;
  // The varying numbers keep lines from repeating exactly, so the deflated form stays long; the
  // loop stops once the text reaches 200000 bytes.
  for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i * 7919 % 100003) + "\n";
  return text;
}

// Each row opens a one-entry archive and finds its part through another spelling: lookup ignores
// case and percent-decodes, so "/doc/A.XML" finds "/Doc/a.xml" and "/my font.ttf" finds
// "/My%20Font.ttf", while Name keeps the archive's spelling with a leading slash.
TEST(ZipArchive, ReadsEntriesAsTheDirectoryDescribesThem) {
  const std::string text = LongText();
  struct Row {
    const char* name;
    TestArchive archive;
    const char* lookup;    // a spelling of the part's name that finds it
    std::string partName;  // as the archive gives it
    std::string content;
  };
  // Entries initialise name, data, deflate, flags, descriptor, zip64 in order; the trailing true
  // of the ZIP64 row sets zip64End. In code page 437 byte 0x82 is é, expected in UTF-8.
  const Row rows[] = {
      {"stored", {{{"Doc/a.xml", "<a/>", false}}}, "/doc/A.XML", "/Doc/a.xml", "<a/>"},
      {"deflated, across input buffers", {{{"b.fpage", text}}}, "/b.fpage", "/b.fpage", text},
      {"empty", {{{"e.txt", "", true}}}, "/e.txt", "/e.txt", ""},
      {"escaped name", {{{"My%20Font.ttf", "f", false}}}, "/my font.ttf", "/My%20Font.ttf", "f"},
      {"data descriptor", {{{"d.xml", text, true, 0, true}}}, "/d.xml", "/d.xml", text},
      {"ZIP64 fields and end records", {{{"z.xml", "zip64", true, 0, false, true}}, true}, "/z.xml", "/z.xml", "zip64"},
      // Names not flagged UTF-8 that are not are code page 437; a NUL ends a name.
      {"code page 437 name", {{{"caf\x82.xml", "c", false}}}, "/caf\xC3\xA9.xml", "/caf\xC3\xA9.xml", "c"},
      {"UTF-8 name", {{{"caf\xC3\xA9.xml", "u", false, 0x800}}}, "/CAF\xC3\xA9.xml", "/caf\xC3\xA9.xml", "u"},
      {"name holding a NUL", {{{std::string("n.xml\0.evil", 11), "n", false}}}, "/n.xml", "/n.xml", "n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::shared_ptr<Archive> archive;
    std::string error;
    ASSERT_EQ(OpenBytes(dir, Build(row.archive), &archive, &error), S_OK) << error;
    const std::optional<uint32_t> entry = archive->Find(row.lookup);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(archive->Name(*entry), row.partName);
    EXPECT_EQ(archive->EntrySize(*entry), row.content.size());
    std::string bytes;
    EXPECT_EQ(archive->ReadEntry(*entry, &bytes, &error), S_OK) << error;
    EXPECT_TRUE(bytes == row.content);
    // Successful reads leave no error noted on the archive.
    EXPECT_EQ(archive->FirstError(), "");
  }
}

TEST(ZipArchive, AReaderSeeksBothWaysThroughDeflatedData) {
  const std::string text = LongText();
  TempDir dir;
  std::shared_ptr<Archive> archive;
  std::string error;
  // The folder entry, a name ending in a slash, is not counted, so Content(0) below is t.xml.
  ASSERT_EQ(OpenBytes(dir, Build(TestArchive{{{"t.xml", text}, {"folder/", ""}}}), &archive, &error), S_OK) << error;
  EXPECT_EQ(archive->PartCount(), 1u);  // the folder entry is no part
  std::unique_ptr<pipeline::ContentReader> reader;
  ASSERT_EQ(archive->Content(0)->OpenReader(&reader), S_OK);
  // Seeks, then reads up to size bytes, returning the position Seek reported and the bytes
  // actually got.
  const auto readAt = [&](LONGLONG offset, DWORD origin, ULONG size) {
    ULONGLONG position = 0;
    EXPECT_EQ(reader->Seek(offset, origin, &position), S_OK);
    std::string bytes(size, '\0');
    ULONG got = 0;
    EXPECT_EQ(reader->Read(bytes.data(), size, &got), S_OK);
    bytes.resize(got);
    return std::make_pair(position, bytes);
  };
  EXPECT_EQ(readAt(150000, STREAM_SEEK_SET, 10), std::make_pair(ULONGLONG{150000}, text.substr(150000, 10)));
  // Going back from 150000 to 100 shows the reader can seek backwards in deflated data.
  EXPECT_EQ(readAt(100, STREAM_SEEK_SET, 10), std::make_pair(ULONGLONG{100}, text.substr(100, 10)));
  // Five bytes from the end, only 5 of the 10 asked for come back.
  EXPECT_EQ(readAt(-5, STREAM_SEEK_END, 10), std::make_pair(ULONGLONG{text.size() - 5}, text.substr(text.size() - 5)));
  // Seeking past the end succeeds, and the read there yields nothing.
  EXPECT_EQ(readAt(10, STREAM_SEEK_END, 10), std::make_pair(ULONGLONG{text.size() + 10}, std::string()));
  ULONGLONG position = 0;
  EXPECT_EQ(reader->Seek(-1, STREAM_SEEK_SET, &position), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(archive->FirstError(), "");
}

TEST(ZipArchive, RefusesDamagedAndHostileDirectories) {
  // Every entry is stored, not deflated, with four bytes of data, so each row differs from a good
  // archive in one way only.
  const auto entry = [](const char* name) { return TestEntry{name, "data", false}; };
  TestEntry otherLocalName = entry("a.xml");
  otherLocalName.localName = "b.xml";
  TestEntry otherLocalSize = entry("a.xml");
  otherLocalSize.localStored = 3;
  TestEntry notUtf8 = entry("caf\x82.xml");
  notUtf8.flags = 0x800;
  TestEntry huge = entry("a.xml");
  // Declares about 4 GB of uncompressed size for 4 stored bytes.
  huge.size = 0xF0000000u;
  struct Row {
    const char* name;
    std::string bytes;
    HRESULT hr;
    const char* message;
  };
  // Dropping its last 22 bytes removes exactly the end record.
  const std::string good = Build({{entry("a.xml")}});
  // Build's arguments fill entries, zip64End, extraCount, disk and directoryShift in order.
  // "Pages/1.fpage" and "pages/%31.FPAGE" are one part once case is folded and %31 decoded to "1".
  const Row rows[] = {
      {"no end record", good.substr(0, good.size() - 22), E_INVALIDARG, "not a ZIP archive"},
      {"truncated", good.substr(0, good.size() / 2), E_INVALIDARG, "not a ZIP archive"},
      {"directory outside the file", Build({{entry("a.xml")}, false, 0, 0, 1000}), E_INVALIDARG,
       "damaged ZIP archive (its directory lies outside the file)"},
      {"more entries declared than written", Build({{entry("a.xml")}, false, 1}), E_INVALIDARG, "damaged ZIP archive"},
      {"several disks", Build({{entry("a.xml")}, false, 0, 1}), E_INVALIDARG, "damaged ZIP archive"},
      {"local header names another entry", Build({{otherLocalName}}), E_INVALIDARG,
       "damaged ZIP archive (an entry's local header disagrees with the directory)"},
      {"local header gives another size", Build({{otherLocalSize}}), E_INVALIDARG, "local header disagrees"},
      {"name flagged UTF-8 that is not", Build({{notUtf8}}), E_INVALIDARG, "damaged ZIP archive"},
      {"one part twice", Build({{entry("Pages/1.fpage"), entry("x.xml"), entry("pages/%31.FPAGE")}}), E_INVALIDARG,
       "part \"/pages/%31.FPAGE\" appears twice"},
      {"a part that would expand 4 GB", Build({{huge}}), E_INVALIDARG, "part \"/a.xml\" would expand from 4 to"},
      // A refusal of one entry is reported before a later duplicate, a
      // duplicate before a later refusal.
      {"invalid name, then a duplicate", Build({{entry("a.xml"), entry("b/../c"), entry("A.xml")}}), E_INVALIDARG,
       "invalid part name \"/b/../c\""},
      {"duplicate, then an invalid name", Build({{entry("a.xml"), entry("A.xml"), entry("b/../c")}}), E_INVALIDARG,
       "part \"/A.xml\" appears twice"},
  };
  for (const Row& row : rows) {
    TempDir dir;
    std::shared_ptr<Archive> archive;
    std::string error;
    EXPECT_EQ(OpenBytes(dir, row.bytes, &archive, &error), row.hr) << row.name << ": " << error;
    EXPECT_NE(error.find(row.message), std::string::npos) << row.name << ": " << error;
    // A refused archive leaves the output pointer null.
    EXPECT_EQ(archive, nullptr) << row.name;
  }
  // An empty file is an empty archive: the package reader then finds no parts.
  TempDir dir;
  std::shared_ptr<Archive> archive;
  std::string error;
  // Zero bytes open successfully rather than being refused like a truncated archive.
  ASSERT_EQ(OpenBytes(dir, "", &archive, &error), S_OK) << error;
  EXPECT_EQ(archive->PartCount(), 0u);
}

TEST(ZipArchive, DataThatDisagreesWithItsDirectoryFailsWhenRead) {
  const std::string text = LongText();
  const auto entry = [&](bool deflate) { return TestEntry{"p.xml", text, deflate}; };
  TestEntry badCrc = entry(false);
  badCrc.crc = 1234;
  // A declared size of 1000, below the text's, leaves more data than declared.
  TestEntry longer = entry(true);
  longer.size = 1000;
  TestEntry shorter = entry(true);
  shorter.size = text.size() + 1;
  TestEntry storedShorter = entry(false);
  storedShorter.size = text.size() + 1;
  TestEntry garbage = entry(true);
  garbage.stored = std::string(5000, '\xFF');
  // The first 3000 bytes of a valid deflate stream, so decoding stops early rather than on bad
  // data.
  TestEntry cut = entry(true);
  cut.stored = RawDeflate(text).substr(0, 3000);
  TestEntry encrypted = entry(false);
  // Flag bit 0 marks the entry encrypted.
  encrypted.flags = 1;
  TestEntry bzip2 = entry(false);
  bzip2.method = 12;
  struct Row {
    const char* name;
    TestEntry entry;
    const char* reason;
  };
  const Row rows[] = {
      {"CRC", badCrc, "CRC error"},
      {"more data than declared", longer, "it holds more data than its declared size"},
      {"less data than declared", shorter, "it holds less data than its declared size"},
      {"stored, less data than declared", storedShorter, "it holds less data than its declared size"},
      {"not deflate data", garbage, "its data is damaged"},
      {"deflate data cut short", cut, "its data is cut short"},
      {"encrypted", encrypted, "it is encrypted"},
      {"other compression", bzip2, "compression method 12 is not supported"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::shared_ptr<Archive> archive;
    std::string error;
    ASSERT_EQ(OpenBytes(dir, Build({{row.entry}}), &archive, &error), S_OK) << error;
    const std::string expected = std::string("cannot read part /p.xml: ") + row.reason;
    // Read whole: the message comes back with the failure.
    std::string bytes;
    EXPECT_EQ(archive->ReadEntry(0, &bytes, &error), kFileCorrupt);
    EXPECT_EQ(error, expected);
    // Through a stream: the failure is noted on the archive, and every later read fails too.
    std::unique_ptr<pipeline::ContentReader> reader;
    ASSERT_EQ(archive->Content(0)->OpenReader(&reader), S_OK);
    std::string buffer(65536, '\0');
    HRESULT hr = S_OK;
    ULONG got = 1;
    // Reads 64 KiB at a time until a failure, the end (got 0) or 100 rounds, far past the
    // 200000-byte text, so the loop ends even if no read fails.
    for (int guard = 0; guard < 100 && SUCCEEDED(hr) && got > 0; ++guard) hr = reader->Read(buffer.data(), 65536, &got);
    EXPECT_EQ(hr, kFileCorrupt);
    // A further one-byte read still fails: the failure stays with the reader.
    EXPECT_EQ(reader->Read(buffer.data(), 1, &got), kFileCorrupt);
    // The stream's failure leaves the same message on the archive as ReadEntry returned.
    EXPECT_EQ(archive->FirstError(), expected);
  }
}

}  // namespace
