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

// Reads through one page-sized window, within kBinaryReadBudget in all: a broken table that points all
// over a large file ends in reads that fail, not in gigabytes read.
class Reader {
 public:
  explicit Reader(const ByteSource& source) : source_(source), size_(source.Size()) {}
  bool Has(uint64_t offset, uint64_t count) const { return offset <= size_ && count <= size_ - offset; }
  uint32_t Little(uint64_t offset, unsigned count) const {
    if (!Has(offset, count)) return 0;
    uint32_t value = 0;
    for (unsigned i = count; i-- > 0;) {
      int byte = Byte(offset + i);
      if (byte < 0) return 0;
      value = (value << 8) | static_cast<uint32_t>(byte);
    }
    return value;
  }
  // A terminated string at offset, at most limit bytes; "" when it runs off the file.
  std::string Text(uint64_t offset, size_t limit = 260) const {
    std::string text;
    for (uint64_t i = offset; i < size_ && text.size() < limit; ++i) {
      int byte = Byte(i);
      if (byte <= 0) return byte == 0 ? text : std::string();
      text += static_cast<char>(byte);
    }
    return std::string();
  }

 private:
  static const size_t kWindow = 4096;
  // The byte at offset (inside the source), or -1 when it cannot be read.
  int Byte(uint64_t offset) const {
    if (!windowValid_ || offset < windowStart_ || offset - windowStart_ >= windowSize_) {
      windowValid_ = false;
      uint64_t start = offset - offset % kWindow;
      uint64_t rest = size_ - start;
      size_t count = rest < kWindow ? static_cast<size_t>(rest) : kWindow;
      if (count > kBinaryReadBudget - spent_ || !source_.ReadAt(start, window_, count)) return -1;
      spent_ += count;
      windowStart_ = start;
      windowSize_ = count;
      windowValid_ = true;
    }
    return window_[offset - windowStart_];
  }

  const ByteSource& source_;
  uint64_t size_;
  mutable unsigned char window_[kWindow];
  mutable uint64_t windowStart_ = 0;
  mutable size_t windowSize_ = 0;
  mutable bool windowValid_ = false;
  mutable uint64_t spent_ = 0;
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
  uint64_t directories = optionalHeader + (plus ? 112 : 96);
  uint32_t directoryCount = reader.Little(directories - 4, 4);
  if (directoryCount <= kPeImportDirectory ||
      directories + 8 * (kPeImportDirectory + 1) > optionalHeader + optionalSize) {
    return;
  }
  uint32_t importRva = reader.Little(directories + 8 * kPeImportDirectory, 4);
  if (importRva == 0) return;
  std::vector<Section> sections;
  uint64_t table = optionalHeader + optionalSize;
  // More sections than any linker writes only slow each look-up down.
  for (unsigned i = 0; i < sectionCount && i < 1024 && reader.Has(table + 40 * i, 40); ++i) {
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

bool MemorySource::ReadAt(uint64_t offset, void* buffer, size_t count) const {
  if (offset > size_ || count > size_ - offset) return false;
  if (count > 0) memcpy(buffer, data_ + offset, count);
  return true;
}

BinaryInfo ReadBinaryInfo(const ByteSource& source) {
  Reader reader(source);
  unsigned char magic[4] = {0, 0, 0, 0};
  uint64_t size = source.Size();
  if (size < 4 || !source.ReadAt(0, magic, sizeof magic)) return BinaryInfo();
  if (size >= 16 && memcmp(magic,
                           "\x7f"
                           "ELF",
                           4) == 0)
    return ReadElf(reader);
  if (size >= 0x40 && magic[0] == 'M' && magic[1] == 'Z') return ReadPe(reader);
  return BinaryInfo();
}

BinaryInfo ReadBinaryInfo(const std::vector<unsigned char>& bytes) {
  MemorySource source(bytes.data(), bytes.size());
  return ReadBinaryInfo(source);
}

bool SourceContains(const ByteSource& source, const char* text, uint64_t limit) {
  size_t length = strlen(text);
  uint64_t end = source.Size() < limit ? source.Size() : limit;
  if (length == 0 || length > 4096) return length == 0;
  // Pieces that overlap by the text's length less one, so that no occurrence falls between two.
  std::vector<unsigned char> piece(65536);
  for (uint64_t offset = 0; offset + length <= end;) {
    uint64_t rest = end - offset;
    size_t count = rest < piece.size() ? static_cast<size_t>(rest) : piece.size();
    if (!source.ReadAt(offset, piece.data(), count)) return false;
    for (size_t i = 0; i + length <= count; ++i) {
      if (piece[i] == static_cast<unsigned char>(text[0]) && memcmp(piece.data() + i, text, length) == 0) return true;
    }
    if (count < length) break;
    offset += count - (length - 1);
    if (offset + length > end) break;
  }
  return false;
}

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name.find_first_of("\\/:") == std::string::npos && name.find("..") == std::string::npos;
}

std::string ShownName(const std::string& name) {
  std::string shown = name;
  for (char& c : shown) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || (byte >= 0x7F && byte <= 0x9F)) c = '?';
  }
  return shown;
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
