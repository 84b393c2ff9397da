// The package reader on valid ZIP archives built from a text list of parts
// ("== name" or "=0 name" lines, see fuzz_support.h), so mutations reach the
// content types, relationships, sequence, documents and pages instead of
// dying in the archive layer. Oracle: a refusal is one line; a package that
// opens hands out every part, ticket and resource with the bytes the archive
// holds (a font of the obfuscated-font type restored), each ticket and
// resource it names is an entry of the archive, and a part an Override types
// has that content type.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  static const std::filesystem::path path = fuzz::ScratchPath("parts.xps");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!fuzz::WriteZip(path, fuzz::ParsePartList(text))) return 0;
  std::vector<fuzz::HandedPart> handed;
  if (FAILED(fuzz::ReadPackage(path, &handed))) return 0;
  // What libzip made of the list (a name given twice is stored once).
  fuzz::ExpectHandedPartsMatch(handed, fuzz::ReadZipStrictly(path), /*complete=*/true);
  return 0;
}
