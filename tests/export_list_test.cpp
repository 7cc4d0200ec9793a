// The export list: the .def file the Windows library is linked with names exactly the 68 functions
// of the table, ordinals 1 ... 68 in ascending byte order of the names; the host library's dynamic
// symbol table holds exactly those names and nothing of the wrapper's internals.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/entry_calls.h"
#include "tests/support/harness.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#include <elf.h>
#endif

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

struct DefExport {
  std::string name;
  unsigned ordinal;
};

TEST(ExportList, DefFileNamesTheLibraryAndEveryFunctionByOrdinalInByteOrder) {
  std::string path = ToNativePath(TEST_EXPORT_LIST_FILE);
  std::istringstream text(ReadFile(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string trimmed = std::regex_replace(line, std::regex("^\\s+|\\s+$"), "");
    if (trimmed.empty() || trimmed[0] == ';') continue;
    lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 2u) << path;
  EXPECT_EQ(lines[0], "LIBRARY velpkknw.dll");
  EXPECT_EQ(lines[1], "EXPORTS");
  // Only "name @ordinal": no NONAME, DATA, PRIVATE, internal names or forwarders.
  const std::regex exportLine("^\\s+([A-Za-z_][A-Za-z0-9_]*) @([0-9]+)$");
  std::vector<DefExport> exports;
  for (size_t i = 2; i < lines.size(); ++i) {
    std::smatch match;
    if (!std::regex_match(lines[i], match, exportLine)) {
      ADD_FAILURE() << "not a plain export line: \"" << lines[i] << "\"";
      continue;
    }
    exports.push_back({match[1], static_cast<unsigned>(std::stoul(match[2]))});
  }
  std::vector<std::string> expected = FunctionNamesInByteOrder();
  ASSERT_EQ(exports.size(), expected.size());
  for (size_t i = 0; i < exports.size(); ++i) {
    EXPECT_EQ(exports[i].name, expected[i]) << "line " << i + 3;
    EXPECT_EQ(exports[i].ordinal, i + 1) << exports[i].name;
  }
  // Byte order, not alphabetical order: "C_InitPIN" and "C_InitToken" before "C_Initialize".
  const std::pair<const char*, unsigned> kAnchors[] = {
    {"C_CancelFunction", 1}, {"C_CloseAllSessions", 2}, {"C_InitPIN", 43},
    {"C_InitToken", 44},     {"C_Initialize", 45},      {"C_WrapKey", 68},
  };
  for (const auto& anchor : kAnchors) {
    auto found =
      std::find_if(exports.begin(), exports.end(), [&](const DefExport& e) { return e.name == anchor.first; });
    ASSERT_NE(found, exports.end()) << anchor.first;
    EXPECT_EQ(found->ordinal, anchor.second) << anchor.first;
  }
}

#if !defined(_WIN32)

// The defined symbols another module can bind to: global or weak, default or protected visibility.
std::set<std::string> ExportedSymbols(const std::string& path) {
  std::set<std::string> symbols;
  std::string image = ReadFile(path);
  EXPECT_GE(image.size(), sizeof(Elf64_Ehdr)) << path;
  if (image.size() < sizeof(Elf64_Ehdr)) return symbols;
  const char* base = image.data();
  const Elf64_Ehdr* header = reinterpret_cast<const Elf64_Ehdr*>(base);
  EXPECT_EQ(memcmp(header->e_ident, ELFMAG, SELFMAG), 0);
  EXPECT_EQ(header->e_ident[EI_CLASS], ELFCLASS64);
  const Elf64_Shdr* sections = reinterpret_cast<const Elf64_Shdr*>(base + header->e_shoff);
  for (unsigned s = 0; s < header->e_shnum; ++s) {
    if (sections[s].sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr& strings = sections[sections[s].sh_link];
    const Elf64_Sym* symbol = reinterpret_cast<const Elf64_Sym*>(base + sections[s].sh_offset);
    size_t count = sections[s].sh_size / sizeof(Elf64_Sym);
    for (size_t i = 0; i < count; ++i) {
      unsigned binding = ELF64_ST_BIND(symbol[i].st_info);
      unsigned visibility = ELF64_ST_VISIBILITY(symbol[i].st_other);
      if (symbol[i].st_shndx == SHN_UNDEF) continue;
      if (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) continue;
      if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
      symbols.insert(base + strings.sh_offset + symbol[i].st_name);
    }
  }
  return symbols;
}

TEST(ExportList, SharedLibraryExportsExactlyTheSixtyEightFunctions) {
  std::vector<std::string> names = FunctionNames();
  EXPECT_EQ(ExportedSymbols(BuiltWrapperPath()), std::set<std::string>(names.begin(), names.end()));
}

// Each name leads to the table's entry of that name; the wrapper's internals stay out of reach.
TEST(ExportList, EachExportedNameIsTheTableEntryAndInternalsAreNotExported) {
  Scenario scenario;
  CK_FUNCTION_LIST* table = scenario.wrapper();
  ASSERT_NE(table, nullptr);
#define EXPECT_EXPORT_IS_ENTRY(index, name, handling, params, args) \
  EXPECT_EQ(dlsym(scenario.wrapperModule(), #name), reinterpret_cast<void*>(table->name)) << #name;
  CRYPTOKI_FUNCTIONS(EXPECT_EXPORT_IS_ENTRY)
#undef EXPECT_EXPORT_IS_ENTRY
  // Data at namespace scope keeps its plain name, so default visibility would put these in reach.
  const char* const kInternal[] = {"moduleState", "wrapperFunctions", "forwardingTable"};
  for (const char* name : kInternal) EXPECT_EQ(dlsym(scenario.wrapperModule(), name), nullptr) << name;
}

#endif

}  // namespace
