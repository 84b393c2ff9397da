// The package reader on raw bytes: whatever the archive layer makes of them,
// opening either succeeds and every part can be read, or fails with one line.
// A part that opens reads the same bytes twice, and equals what libzip reads
// of the same entry where libzip reads it whole.
#include <fstream>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  static const std::filesystem::path path = fuzz::ScratchPath("raw.xps");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::vector<fuzz::HandedPart> handed;
  if (FAILED(fuzz::ReadPackage(path, &handed, /*readTwice=*/true))) return 0;
  fuzz::ExpectHandedPartsMatch(handed, fuzz::ReadZipStrictly(path), /*complete=*/false);
  return 0;
}
