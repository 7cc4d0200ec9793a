// The checker's reader of ELF and PE headers on small files made here: the format, width, machine and
// kind each header states, a PE32's and a PE32+'s import table (their data directories lie at different
// offsets), and the reading itself kept to the headers on a source far larger than memory.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "checker/binary_file.h"

namespace {

typedef std::vector<unsigned char> Bytes;

void Put(Bytes& bytes, size_t offset, uint64_t value, unsigned count, bool little = true) {
  if (bytes.size() < offset + count) bytes.resize(offset + count);
  for (unsigned i = 0; i < count; ++i) {
    unsigned shift = 8 * (little ? i : count - 1 - i);
    bytes[offset + i] = static_cast<unsigned char>(value >> shift);
  }
}

const unsigned kEtExec = 2;
const unsigned kEtDyn = 3;

Bytes Elf(unsigned bits, unsigned machine, unsigned type = kEtDyn, bool little = true) {
  Bytes bytes(bits == 32 ? 52 : 64, 0);
  memcpy(bytes.data(),
         "\x7f"
         "ELF",
         4);
  bytes[4] = bits == 32 ? 1 : 2;
  bytes[5] = little ? 1 : 2;
  bytes[6] = 1;
  Put(bytes, 16, type, 2, little);
  Put(bytes, 18, machine, 2, little);
  return bytes;
}

// A PE image with one section (RVA 0x1000, file offset 0x200) that holds the import descriptors and the
// names they point to; the data directories after the optional header's fixed part, as PE32 or PE32+.
Bytes Pe(bool plus, unsigned machine, const std::vector<std::string>& imports, bool dll = true) {
  const size_t header = 0x40;
  const unsigned optionalSize = plus ? 240 : 224;
  const size_t optional = header + 24;
  const size_t directoryCountAt = optional + (plus ? 108 : 92);
  const size_t sectionTable = optional + optionalSize;
  const size_t sectionAt = 0x200;
  const uint32_t sectionRva = 0x1000;
  Bytes bytes(sectionAt, 0);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  Put(bytes, 0x3C, header, 4);
  memcpy(&bytes[header], "PE\0\0", 4);
  Put(bytes, header + 4, machine, 2);
  Put(bytes, header + 6, 1, 2);
  Put(bytes, header + 20, optionalSize, 2);
  Put(bytes, header + 22, dll ? 0x2002 : 0x0002, 2);
  Put(bytes, optional, plus ? 0x20B : 0x10B, 2);
  Put(bytes, directoryCountAt, 16, 4);
  size_t descriptors = 20 * (imports.size() + 1);
  Put(bytes, directoryCountAt + 4 + 8, sectionRva, 4);  // directory 1: imports
  Put(bytes, directoryCountAt + 4 + 12, descriptors, 4);
  Bytes section(descriptors, 0);
  for (size_t i = 0; i < imports.size(); ++i) {
    Put(section, 20 * i + 12, sectionRva + section.size(), 4);
    section.insert(section.end(), imports[i].begin(), imports[i].end());
    section.push_back(0);
  }
  section.resize((section.size() + 0x1FF) & ~static_cast<size_t>(0x1FF), 0);
  memcpy(&bytes[sectionTable], ".idata\0\0", 8);
  Put(bytes, sectionTable + 8, section.size(), 4);
  Put(bytes, sectionTable + 12, sectionRva, 4);
  Put(bytes, sectionTable + 16, section.size(), 4);
  Put(bytes, sectionTable + 20, sectionAt, 4);
  bytes.insert(bytes.end(), section.begin(), section.end());
  return bytes;
}

Bytes Cut(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

struct HeaderCase {
  const char* name;
  Bytes bytes;
  BinaryFormat format;
  unsigned bits;
  unsigned machine;
  bool library;
  std::vector<std::string> imports;
  const char* width;
};

const Bytes kText(200, 'x');

std::vector<HeaderCase> HeaderCases() {
  return {
    {"Elf64Library", Elf(64, 62), BinaryFormat::kElf, 64, 62, true, {}, "64-bit x86-64"},
    {"Elf32Library", Elf(32, 3), BinaryFormat::kElf, 32, 3, true, {}, "32-bit x86"},
    {"Elf64Arm64Library", Elf(64, 183), BinaryFormat::kElf, 64, 183, true, {}, "64-bit ARM64"},
    {"ElfProgramIsNoLibrary", Elf(64, 62, kEtExec), BinaryFormat::kElf, 64, 62, false, {}, "64-bit x86-64"},
    {"ElfBigEndian", Elf(32, 8, kEtDyn, false), BinaryFormat::kElf, 32, 8, true, {}, "32-bit machine 0x8"},
    {"Pe32WithOneImport",
     Pe(false, 0x014C, {"kernel32.dll"}),
     BinaryFormat::kPe,
     32,
     0x014C,
     true,
     {"kernel32.dll"},
     "32-bit x86"},
    {"Pe32PlusWithOneImport",
     Pe(true, 0x8664, {"fake_dependency.dll"}),
     BinaryFormat::kPe,
     64,
     0x8664,
     true,
     {"fake_dependency.dll"},
     "64-bit x64"},
    {"Pe32PlusTwoImportsInOrder",
     Pe(true, 0x8664, {"b.dll", "a.dll"}),
     BinaryFormat::kPe,
     64,
     0x8664,
     true,
     {"b.dll", "a.dll"},
     "64-bit x64"},
    {"PeProgramIsNoLibrary",
     Pe(true, 0xAA64, {"kernel32.dll"}, false),
     BinaryFormat::kPe,
     64,
     0xAA64,
     false,
     {"kernel32.dll"},
     "64-bit ARM64"},
    // Cut inside the import names: the headers still speak, the broken list ends.
    {"Pe32CutInItsImports",
     Cut(Pe(false, 0x014C, {"kernel32.dll"}), 0x200 + 44),
     BinaryFormat::kPe,
     32,
     0x014C,
     true,
     {},
     "32-bit x86"},
    {"PeCutInItsHeader",
     Cut(Pe(false, 0x014C, {"kernel32.dll"}), 0x50),
     BinaryFormat::kNone,
     0,
     0,
     false,
     {},
     "unknown width machine 0x0"},
    {"TextIsNeither", kText, BinaryFormat::kNone, 0, 0, false, {}, "unknown width machine 0x0"},
  };
}

TEST(BinaryFile, EachHeaderSaysItsFormatWidthMachineKindAndImports) {
  for (const HeaderCase& c : HeaderCases()) {
    SCOPED_TRACE(c.name);
    BinaryInfo info = ReadBinaryInfo(c.bytes);
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.bits, c.bits);
    EXPECT_EQ(info.machine, c.machine);
    EXPECT_EQ(info.library, c.library);
    EXPECT_EQ(info.imports, c.imports);
    EXPECT_EQ(DescribeWidth(info), c.width);
  }
}

// A program loads only libraries of its own format, machine and width: an ARM64 library is not one an
// x86-64 program loads, though both are 64-bit ELF.
TEST(BinaryFile, TheSameWidthMeansTheSameFormatMachineAndBits) {
  struct {
    const char* name;
    Bytes a, b;
    bool same;
  } cases[] = {
    {"SameElf", Elf(64, 62), Elf(64, 62, kEtExec), true},
    {"OtherMachineOfTheSameBits", Elf(64, 183), Elf(64, 62), false},
    {"OtherBits", Elf(32, 3), Elf(64, 62), false},
    {"PeAgainstElf", Pe(true, 0x8664, {}), Elf(64, 62), false},
    {"OtherPeMachine", Pe(true, 0xAA64, {}), Pe(true, 0x8664, {}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameWidth(ReadBinaryInfo(c.a), ReadBinaryInfo(c.b)), c.same);
  }
}

// Claims a size far beyond memory; every byte is 0 but those of the header laid over its start. Counts
// what is read.
class HugeSource : public ByteSource {
 public:
  explicit HugeSource(Bytes start) : start_(std::move(start)) {}
  uint64_t Size() const override { return 3ull << 30; }
  bool ReadAt(uint64_t offset, void* buffer, size_t count) const override {
    if (offset > Size() || count > Size() - offset) return false;
    read_ += count;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < count; ++i) out[i] = offset + i < start_.size() ? start_[offset + i] : 0;
    return true;
  }
  uint64_t read() const { return read_; }

 private:
  Bytes start_;
  mutable uint64_t read_ = 0;
};

// A 3 GB file whose one section claims nearly all of it: the reader takes the headers and the pages its
// import table lies in, never the file.
TEST(BinaryFile, AHugeFileIsReadOnlyWhereItsHeadersPoint) {
  Bytes header = Pe(true, 0x8664, {"kernel32.dll"});
  const size_t sectionTable = 0x40 + 24 + 240;
  Put(header, sectionTable + 8, 0xF0000000u, 4);   // virtual size
  Put(header, sectionTable + 16, 0xF0000000u, 4);  // raw size
  HugeSource source(header);
  BinaryInfo info = ReadBinaryInfo(source);
  EXPECT_EQ(info.format, BinaryFormat::kPe);
  EXPECT_EQ(info.imports, std::vector<std::string>{"kernel32.dll"});
  EXPECT_LT(source.read(), 1u << 20);
  EXPECT_LE(source.read(), kBinaryReadBudget);
}

// The wrapper's description is found wherever it lies, also across the pieces the search reads.
TEST(BinaryFile, TextIsFoundAcrossThePiecesOfTheSearch) {
  const char text[] = "Automatic Login Cryptoki Wrapper";
  for (size_t at : {size_t{0}, size_t{65536 - 10}, size_t{65536 - 31}, size_t{65536}, size_t{200000}}) {
    SCOPED_TRACE(at);
    Bytes bytes(at + sizeof text + 5, 'z');
    memcpy(&bytes[at], text, sizeof text - 1);
    MemorySource source(bytes.data(), bytes.size());
    EXPECT_TRUE(SourceContains(source, text, bytes.size()));
    EXPECT_FALSE(SourceContains(source, text, at + sizeof text - 2));  // the limit cuts it
    bytes[at + 5] = 'z';
    MemorySource broken(bytes.data(), bytes.size());
    EXPECT_FALSE(SourceContains(broken, text, bytes.size()));
  }
}

}  // namespace
