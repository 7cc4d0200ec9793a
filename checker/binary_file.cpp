/*
 * Works out format, machine, width and, for PE, the imported DLLs from a file's raw bytes.
 * ReadBinaryInfo picks ReadElf or ReadPe by the leading magic bytes; both read through one Reader,
 * which answers 0 or an empty string outside the file, so a truncated file yields unknown values.
 * ReadPe hands over to ReadPeImports, which needs the section table to turn virtual addresses into
 * file offsets. ThisProgramInfo fills the same structure from compile-time macros, so that
 * SameWidth can hold a file against the running program.
 */
#include "checker/binary_file.h"

#include <stdio.h>
#include <string.h>

namespace {

const unsigned kElfMachine386 = 3;
const unsigned kElfMachineX86_64 = 62;
const unsigned kElfMachineAarch64 = 183;
const unsigned kPeMachine386 = 0x014C;
const unsigned kPeMachineAmd64 = 0x8664;
const unsigned kPeMachineArm64 = 0xAA64;
const unsigned kPeCharacteristicDll = 0x2000;
const unsigned kPeImportDirectory = 1;

class Reader {
 public:
  explicit Reader(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}
  // The count is compared with what remains after offset, because offset + count could wrap
  // around; the first test keeps the subtraction from going below zero. In a 100-byte file Has(98,
  // 4) compares 4 with 2 and fails.
  bool Has(uint64_t offset, uint64_t count) const { return offset <= bytes_.size() && count <= bytes_.size() - offset; }
  uint32_t Little(uint64_t offset, unsigned count) const {
    if (!Has(offset, count)) return 0;
    uint32_t value = 0;
    // Goes from the highest byte down: the bytes 64 86 with count 2 give 0x86, then 0x8664. The
    // result holds at most 4 bytes.
    for (unsigned i = count; i-- > 0;) value = (value << 8) | bytes_[offset + i];
    return value;
  }
  // A terminated string at offset, at most limit bytes; "" when it runs off the file.
  std::string Text(uint64_t offset, size_t limit = 260) const {
    std::string text;
    // The zero must come within the first limit bytes, so by default the longest text returned has
    // 259 characters; a longer one gives an empty string, not a shortened one.
    for (uint64_t i = offset; i < bytes_.size() && text.size() < limit; ++i) {
      if (bytes_[i] == 0) return text;
      text += static_cast<char>(bytes_[i]);
    }
    return std::string();
  }

 private:
  // Held by reference: the vector must outlive the Reader.
  const std::vector<unsigned char>& bytes_;
};

struct Section {
  uint32_t virtualAddress;
  uint32_t virtualSize;
  uint32_t rawOffset;
  uint32_t rawSize;
};

// The file offset of a relative virtual address, through the section table; 0 when no section holds it.
uint64_t FileOffsetOf(const std::vector<Section>& sections, uint32_t rva) {
  for (const Section& section : sections) {
    // A section can be longer in memory than in the file or the other way round, so the larger
    // size bounds it. With virtualAddress 0x2000 and rawOffset 0x800, address 0x2010 gives offset
    // 0x810.
    uint32_t size = section.virtualSize > section.rawSize ? section.virtualSize : section.rawSize;
    if (rva >= section.virtualAddress && rva - section.virtualAddress < size) {
      return static_cast<uint64_t>(section.rawOffset) + (rva - section.virtualAddress);
    }
  }
  return 0;
}

void ReadPeImports(const Reader& reader, uint64_t optionalHeader, unsigned optionalSize, unsigned sectionCount,
                   bool plus, BinaryInfo* info) {
  // The directory table starts 96 bytes into a 32-bit optional header and 112 into a 64-bit one,
  // right after its 4-byte entry count. Entry 1 ends 16 bytes into the table, so a 64-bit header
  // must be at least 128 bytes long to hold it.
  uint64_t directories = optionalHeader + (plus ? 112 : 96);
  uint32_t directoryCount = reader.Little(directories - 4, 4);
  if (directoryCount <= kPeImportDirectory ||
      directories + 8 * (kPeImportDirectory + 1) > optionalHeader + optionalSize) {
    return;
  }
  uint32_t importRva = reader.Little(directories + 8 * kPeImportDirectory, 4);
  if (importRva == 0) return;
  std::vector<Section> sections;
  // The section table follows the optional header directly, which is why the size stated in the
  // file header is used and not a fixed one.
  uint64_t table = optionalHeader + optionalSize;
  for (unsigned i = 0; i < sectionCount && reader.Has(table + 40 * i, 40); ++i) {
    uint64_t entry = table + 40 * i;
    sections.push_back({reader.Little(entry + 12, 4), reader.Little(entry + 8, 4), reader.Little(entry + 20, 4),
                        reader.Little(entry + 16, 4)});
  }
  uint64_t descriptor = FileOffsetOf(sections, importRva);
  // 20 bytes each, ended by one of zeros; a broken table ends the list.
  for (unsigned i = 0; descriptor != 0 && i < 1024 && reader.Has(descriptor, 20); ++i, descriptor += 20) {
    uint32_t nameRva = reader.Little(descriptor + 12, 4);
    if (nameRva == 0) break;
    uint64_t nameOffset = FileOffsetOf(sections, nameRva);
    std::string name = nameOffset != 0 ? reader.Text(nameOffset) : std::string();
    if (name.empty()) break;
    info->imports.push_back(name);
  }
}

BinaryInfo ReadPe(const Reader& reader) {
  BinaryInfo info;
  uint32_t header = reader.Little(0x3C, 4);
  // A file that starts with MZ but lacks this signature keeps format kNone, so callers treat it as
  // no library.
  if (!reader.Has(header, 24) || reader.Little(header, 4) != 0x00004550) return info;  // "PE\0\0"
  info.format = BinaryFormat::kPe;
  info.machine = reader.Little(header + 4, 2);
  unsigned sectionCount = reader.Little(header + 6, 2);
  unsigned optionalSize = reader.Little(header + 20, 2);
  info.library = (reader.Little(header + 22, 2) & kPeCharacteristicDll) != 0;
  uint64_t optionalHeader = header + 24;
  unsigned magic = reader.Little(optionalHeader, 2);
  if (magic == 0x10B) info.bits = 32;
  if (magic == 0x20B) info.bits = 64;
  // With any other magic the place of the directories is unknown: bits stays 0 and imports stays
  // empty.
  if (info.bits != 0) ReadPeImports(reader, optionalHeader, optionalSize, sectionCount, info.bits == 64, &info);
  return info;
}

BinaryInfo ReadElf(const Reader& reader) {
  BinaryInfo info;
  info.format = BinaryFormat::kElf;
  unsigned elfClass = reader.Little(4, 1);
  info.bits = elfClass == 1 ? 32 : elfClass == 2 ? 64 : 0;
  bool little = reader.Little(5, 1) == 1;
  unsigned type = reader.Little(16, 2);
  unsigned machine = reader.Little(18, 2);
  if (!little) {
    // Little read the two bytes low first; a big-endian file has them the other way round, so 00
    // 3E, read as 0x3E00, becomes 0x3E, which is 62.
    type = ((type & 0xFF) << 8) | (type >> 8);
    machine = ((machine & 0xFF) << 8) | (machine >> 8);
  }
  info.machine = machine;
  info.library = type == 3;  // ET_DYN
  return info;
}

struct Machine {
  BinaryFormat format;
  unsigned machine;
  const char* name;
  unsigned bits;
};

const Machine kMachines[] = {
  {BinaryFormat::kElf, kElfMachine386, "x86", 32},       {BinaryFormat::kElf, kElfMachineX86_64, "x86-64", 64},
  {BinaryFormat::kElf, kElfMachineAarch64, "ARM64", 64}, {BinaryFormat::kPe, kPeMachine386, "x86", 32},
  {BinaryFormat::kPe, kPeMachineAmd64, "x64", 64},       {BinaryFormat::kPe, kPeMachineArm64, "ARM64", 64},
};

const Machine* FindMachine(BinaryFormat format, unsigned machine) {
  for (const Machine& known : kMachines) {
    if (known.format == format && known.machine == machine) return &known;
  }
  return nullptr;
}

}  // namespace

BinaryInfo ReadBinaryInfo(const std::vector<unsigned char>& bytes) {
  Reader reader(bytes);
  if (bytes.size() >= 16 && memcmp(bytes.data(),
                                   "\x7f"
                                   "ELF",
                                   4) == 0)
    return ReadElf(reader);
  // 0x40 bytes are the least that hold the 4-byte offset of the PE header at 0x3C.
  if (bytes.size() >= 0x40 && bytes[0] == 'M' && bytes[1] == 'Z') return ReadPe(reader);
  return BinaryInfo();
}

BinaryInfo ThisProgramInfo() {
  BinaryInfo info;
#if defined(_WIN32)
  info.format = BinaryFormat::kPe;
#if defined(__x86_64__)
  info.machine = kPeMachineAmd64;
#elif defined(__i386__)
  info.machine = kPeMachine386;
#elif defined(__aarch64__)
  info.machine = kPeMachineArm64;
#endif
#else
  info.format = BinaryFormat::kElf;
#if defined(__x86_64__)
  info.machine = kElfMachineX86_64;
#elif defined(__i386__)
  info.machine = kElfMachine386;
#elif defined(__aarch64__)
  info.machine = kElfMachineAarch64;
#endif
#endif
  // On a machine that no branch above names, machine stays 0 while the width still comes from the
  // pointer size.
  info.bits = static_cast<unsigned>(sizeof(void*) * 8);
  return info;
}

const char* FormatName(BinaryFormat format) {
  return format == BinaryFormat::kElf ? "ELF" : format == BinaryFormat::kPe ? "PE" : "unknown";
}

// A known machine has its width; the header's own class or magic speaks only for the others.
std::string DescribeWidth(const BinaryInfo& info) {
  const Machine* known = FindMachine(info.format, info.machine);
  if (known != nullptr) return std::to_string(known->bits) + "-bit " + known->name;
  char hex[16];
  snprintf(hex, sizeof hex, "0x%X", info.machine);
  return (info.bits != 0 ? std::to_string(info.bits) + "-bit" : std::string("unknown width")) + " machine " + hex;
}

bool SameWidth(const BinaryInfo& a, const BinaryInfo& b) {
  // The width is compared besides the machine because ELF machine 62 occurs with both 32-bit and
  // 64-bit classes.
  return a.format == b.format && a.machine == b.machine && a.bits == b.bits;
}
