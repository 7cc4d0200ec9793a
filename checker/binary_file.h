// What the headers of a library file say, read from the file itself rather than by loading it: ELF or
// PE, its width and machine, and for PE the DLLs it imports. Portable: the checker of every platform
// can tell a Windows DLL from a Linux library, and a 32-bit one from a 64-bit one. Only the headers and
// the import table are read, a few pages at a time and within a fixed budget, so that a huge file (or
// one made to look huge) costs no more than a small one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum class BinaryFormat { kNone, kElf, kPe };

struct BinaryInfo {
  BinaryFormat format = BinaryFormat::kNone;
  unsigned bits = 0;                 // 32 or 64; 0 when not told
  unsigned machine = 0;              // ELF e_machine or PE Machine
  bool library = false;              // an ELF shared object, a PE image marked as DLL
  std::vector<std::string> imports;  // PE: the DLLs of the import directory, in their order
};

// Where the reader takes its bytes from: a file read piece by piece, or bytes already in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t Size() const = 0;
  // Copies count bytes from offset; false when they are not all there.
  virtual bool ReadAt(uint64_t offset, void* buffer, size_t count) const = 0;
};

class MemorySource : public ByteSource {
 public:
  MemorySource(const unsigned char* data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, void* buffer, size_t count) const override;

 private:
  const unsigned char* data_;
  size_t size_;
};

// At most this many bytes are read from a source for its headers and imports.
const uint64_t kBinaryReadBudget = 16u << 20;

BinaryInfo ReadBinaryInfo(const ByteSource& source);
BinaryInfo ReadBinaryInfo(const std::vector<unsigned char>& bytes);

// Whether text occurs in the first limit bytes of the source, read a piece at a time.
bool SourceContains(const ByteSource& source, const char* text, uint64_t limit);

// Whether an import's name is a plain file name, as every DLL's own imports are: no folder, drive or
// stream in it ("\\", "/", ":"), no "..". Any other name would make a load reach a file of the DLL's
// choosing.
bool IsPlainFileName(const std::string& name);

// An import's name as the checker prints it: control characters shown as '?'.
std::string ShownName(const std::string& name);

// What this program itself is, as its compiler built it.
BinaryInfo ThisProgramInfo();

// "64-bit x86-64", "32-bit x86", "64-bit machine 0x1234"
std::string DescribeWidth(const BinaryInfo& info);
// "ELF" or "PE"
const char* FormatName(BinaryFormat format);

// Whether a program of one kind loads a library of the other: the same format, machine and width.
bool SameWidth(const BinaryInfo& a, const BinaryInfo& b);
