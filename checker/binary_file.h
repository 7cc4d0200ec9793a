// What the headers of a library file say, read from the file itself rather than by loading it: ELF or
// PE, its width and machine, and for PE the DLLs it imports. Portable: the checker of every platform
// can tell a Windows DLL from a Linux library, and a 32-bit one from a 64-bit one.
#pragma once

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

BinaryInfo ReadBinaryInfo(const std::vector<unsigned char>& bytes);

// What this program itself is, as its compiler built it.
BinaryInfo ThisProgramInfo();

// "64-bit x86-64", "32-bit x86", "a Linux (ELF) library"
std::string DescribeWidth(const BinaryInfo& info);
// "ELF" or "PE"
const char* FormatName(BinaryFormat format);

// Whether a program of one kind loads a library of the other: the same format and machine.
bool SameWidth(const BinaryInfo& a, const BinaryInfo& b);
