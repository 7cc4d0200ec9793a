// The checker's ELF and PE header reader, with the walk through a PE import table, on any bytes: it
// must neither read outside them nor take long, and what it reports must hold together.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "checker/binary_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySource source(data, size);
  BinaryInfo info = ReadBinaryInfo(source);
  if (info.format == BinaryFormat::kNone && (info.bits != 0 || info.library || !info.imports.empty())) abort();
  if (info.format != BinaryFormat::kPe && !info.imports.empty()) abort();
  for (const std::string& name : info.imports) {
    if (name.empty() || name.size() > 260) abort();
    // What the checker prints of a name holds no control character; a plain name has no separator.
    for (char c : ShownName(name)) {
      if (static_cast<unsigned char>(c) < 0x20) abort();
    }
    if (IsPlainFileName(name) && name.find_first_of("\\/:") != std::string::npos) abort();
  }
  DescribeWidth(info);
  SameWidth(info, ThisProgramInfo());
  SourceContains(source, "Automatic Login Cryptoki Wrapper", size);
  return 0;
}
