// The library as Windows and its tools see it: the exports by name and by ordinal, the export
// directory, the version resource read back through the version API, the manifest, the resources
// and nothing else, and the modules it imports from.
#include <gtest/gtest.h>

#if defined(_WIN32)

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/entry_calls.h"
#include "tests/support/harness.h"

namespace {

// Checks the built wrapper library from the outside, by two routes. The Identity fixture takes the
// wrapper loaded by a Scenario and treats its module handle as the mapped image: headers, export
// and import directories are walked by adding their offsets to that address, and resources are
// fetched through the same handle. VersionApi instead opens the wrapper's file by path, so the
// version values are those a tool would be shown. ParseVersionNode takes the stored version block
// apart itself, because the version API answers only for paths it is asked about and cannot reveal
// surplus entries. The resource walk nests three callbacks that share one ResourceWalk.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string Narrow(const std::wstring& text) {
  std::string narrow;
  for (wchar_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '?';
  return narrow;
}

#if defined(_WIN64)
const WORD kMachine = 0x8664;  // IMAGE_FILE_MACHINE_AMD64
const WORD kOptionalHeaderMagic = 0x20B;
#else
const WORD kMachine = 0x014C;  // IMAGE_FILE_MACHINE_I386
const WORD kOptionalHeaderMagic = 0x10B;
#endif
// The language the version resource is filed under in the resource directory. The string table
// inside that resource has its own key, 040904b0, so the two languages differ and are checked
// separately.
const WORD kVersionLanguage = 0x0413;   // Dutch (Netherlands)
const WORD kManifestLanguage = 0x0409;  // English (United States)
const WORD kManifestType = 24;          // RT_MANIFEST

class Identity : public testing::Test {
 protected:
  Identity() : module_(static_cast<HMODULE>(scenario_.wrapperModule())) {}

  // A fatal check belongs here and not in the constructor: when SetUp fails, the test body does
  // not run. Bodies therefore need no null check before reading through Image(), and Resource()
  // cannot end up searching the test program itself, which is what a null module means to
  // FindResourceExW.
  void SetUp() override { ASSERT_NE(module_, nullptr); }

  // The handle of a normally loaded library is the address its image is mapped at. A relative
  // virtual address from the headers can thus be added to it directly, without translating
  // sections to file offsets.
  const BYTE* Image() const { return reinterpret_cast<const BYTE*>(module_); }
  // The headers of this target's width: PE32 on 32-bit Windows, PE32+ on x64.
  const IMAGE_NT_HEADERS* Headers() const {
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(Image());
    // EXPECT and not ASSERT, since a fatal assertion needs a function returning void. A mismatch
    // is recorded and the pointer is still returned.
    EXPECT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(Image() + dos->e_lfanew);
    EXPECT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
    EXPECT_EQ(nt->OptionalHeader.Magic, kOptionalHeaderMagic);
    return nt;
  }
  // The entry is one of the IMAGE_DIRECTORY_ENTRY_ indexes. The reference points into the mapped
  // image, so it lasts only as long as the module stays loaded.
  const IMAGE_DATA_DIRECTORY& Directory(unsigned entry) const { return Headers()->OptionalHeader.DataDirectory[entry]; }

  // A resource's bytes exactly as stored; empty when there is none of that type, name and language.
  std::string Resource(LPCWSTR type, LPCWSTR name, WORD language) const {
    HRSRC found = FindResourceExW(module_, type, name, language);
    if (found == nullptr) return std::string();
    HGLOBAL loaded = LoadResource(module_, found);
    const char* data = static_cast<const char*>(LockResource(loaded));
    // The length comes from SizeofResource because resource data has no terminator. Giving it
    // explicitly also keeps embedded NULs, which a version block of UTF-16 text is full of. The
    // bytes are copied, so the result does not depend on the module.
    return data != nullptr ? std::string(data, SizeofResource(module_, found)) : std::string();
  }

  // Must stay declared before module_: members are initialized in declaration order, and the
  // constructor reads module_ from this scenario.
  Scenario scenario_;
  HMODULE module_;
};

// ---- The image ----

// A 64-bit application can load only an AMD64 library, a 32-bit one only an i386 library.
TEST_F(Identity, MachineTypeIsThatOfTheTarget) {
  EXPECT_EQ(Headers()->FileHeader.Machine, kMachine);
  EXPECT_TRUE(Headers()->FileHeader.Characteristics & IMAGE_FILE_DLL);
}

// A process loads only libraries of its own width, so each width needs its own build. The package
// check names the other width's build in VELPKKNW_OTHER_WIDTH_WRAPPER; the loader must refuse it.
TEST(WrapperWidth, TheOtherWidthsBuildIsRefusedAsABadImage) {
  const char* other = getenv("VELPKKNW_OTHER_WIDTH_WRAPPER");
  if (other == nullptr || other[0] == 0) GTEST_SKIP() << "no build of the other width named";
  ASSERT_TRUE(FileExists(ToNativePath(other))) << other;
  // Cleared first so that the code read below can only come from this load.
  SetLastError(0);
  HMODULE module = LoadLibraryExA(ToNativePath(other).c_str(), nullptr, 0);
  // Read at once, before the assertions, whose own work could overwrite the thread's last error.
  DWORD error = GetLastError();
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(error, 193u) << "ERROR_BAD_EXE_FORMAT";
  if (module != nullptr) FreeLibrary(module);
}

// ---- Exports ----

TEST_F(Identity, EachNameResolvesToTheTableEntryOfThatName) {
  CK_FUNCTION_LIST* table = scenario_.wrapper();
  ASSERT_NE(table, nullptr);
// Expanded once per entry of CRYPTOKI_FUNCTIONS, using only the name. For C_Login it compares
// GetProcAddress(module_, "C_Login") with table->C_Login. The lookup is by exact name, so a
// decorated export such as _C_Login would give null and fail here.
#define EXPECT_EXPORT_IS_ENTRY(index, name, handling, params, args) \
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module_, #name)), reinterpret_cast<void*>(table->name)) << #name;
  CRYPTOKI_FUNCTIONS(EXPECT_EXPORT_IS_ENTRY)
#undef EXPECT_EXPORT_IS_ENTRY
}

TEST_F(Identity, OrdinalsFollowTheByteOrderOfTheNamesAndEndAtSixtyEight) {
  std::vector<std::string> names = FunctionNamesInByteOrder();
  for (size_t i = 0; i < names.size(); ++i) {
    // Ordinals start at 1, so names[0] belongs to ordinal 1. MAKEINTRESOURCEA puts the number
    // where a name pointer would go, which GetProcAddress recognizes by its zero high part.
    FARPROC byOrdinal = GetProcAddress(module_, MAKEINTRESOURCEA(i + 1));
    EXPECT_NE(byOrdinal, nullptr) << "ordinal " << i + 1;
    EXPECT_EQ(byOrdinal, GetProcAddress(module_, names[i].c_str())) << "ordinal " << i + 1 << " is not " << names[i];
  }
  EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(69)), nullptr);
}

// The directory itself: the library's name, 68 functions all with a name, none a forwarder.
TEST_F(Identity, ExportDirectoryHoldsExactlyTheNamedFunctions) {
  const IMAGE_DATA_DIRECTORY& entry = Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
  ASSERT_NE(entry.VirtualAddress, 0u);
  const IMAGE_EXPORT_DIRECTORY* exports =
    reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(Image() + entry.VirtualAddress);
  // This name is stored in the image at link time, so renaming the file does not change it.
  EXPECT_STREQ(reinterpret_cast<const char*>(Image() + exports->Name), "velpkknw.dll");
  EXPECT_EQ(exports->Base, 1u);
  // Fatal, because both counts bound the loops below, which index the directory's arrays and the
  // expected names.
  ASSERT_EQ(exports->NumberOfFunctions, 68u);
  ASSERT_EQ(exports->NumberOfNames, 68u);
  const DWORD* functions = reinterpret_cast<const DWORD*>(Image() + exports->AddressOfFunctions);
  const DWORD* names = reinterpret_cast<const DWORD*>(Image() + exports->AddressOfNames);
  // Runs parallel to the name array: nameOrdinals[i] is the index into functions for names[i], not
  // yet increased by Base. A value of i with Base 1 therefore means that name i has ordinal i + 1.
  const WORD* nameOrdinals = reinterpret_cast<const WORD*>(Image() + exports->AddressOfNameOrdinals);
  std::vector<std::string> expected = FunctionNamesInByteOrder();
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    EXPECT_STREQ(reinterpret_cast<const char*>(Image() + names[i]), expected[i].c_str());
    EXPECT_EQ(nameOrdinals[i], i) << expected[i];
  }
  for (DWORD i = 0; i < exports->NumberOfFunctions; ++i) {
    // An address inside the export directory's own range points to a forwarder string instead of
    // code. With a directory at 0x5000 of size 0x900, 0x5100 would be a forwarder and 0x1200 a
    // function.
    bool forwarder = functions[i] >= entry.VirtualAddress && functions[i] < entry.VirtualAddress + entry.Size;
    EXPECT_FALSE(forwarder) << "ordinal " << i + 1 << " forwards elsewhere";
    EXPECT_NE(functions[i], 0u) << "ordinal " << i + 1 << " is a gap";
  }
}

// ---- Imports ----

TEST_F(Identity, ImportsOnlyFromKernel32AndMsvcrt) {
  const IMAGE_DATA_DIRECTORY& entry = Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
  ASSERT_NE(entry.VirtualAddress, 0u);
  std::vector<std::string> modules;
  // The descriptor array carries no count; an entry whose Name is zero ends it.
  for (const IMAGE_IMPORT_DESCRIPTOR* descriptor =
         reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(Image() + entry.VirtualAddress);
       descriptor->Name != 0; ++descriptor) {
    modules.push_back(reinterpret_cast<const char*>(Image() + descriptor->Name));
  }
  // Import order is the linker's choice, so it is sorted away. The sort goes by byte value, which
  // puts 'K' before 'm'. A list and not a set is compared, so a module listed twice fails too.
  std::sort(modules.begin(), modules.end());
  EXPECT_EQ(modules, (std::vector<std::string>{"KERNEL32.dll", "msvcrt.dll"}));
  // Delay-loaded modules have a directory of their own and would not show in the list above.
  EXPECT_EQ(Directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).Size, 0u) << "delay-loaded imports";
}

// ---- Version resource ----

// The version API, reached at run time so that the test program needs no import library for it.
class VersionApi {
 public:
  VersionApi() : module_(LoadLibraryA("version.dll")) {
    size_ = reinterpret_cast<SizeFunction>(Find("GetFileVersionInfoSizeW"));
    read_ = reinterpret_cast<ReadFunction>(Find("GetFileVersionInfoW"));
    query_ = reinterpret_cast<QueryFunction>(Find("VerQueryValueW"));
  }
  ~VersionApi() { FreeLibrary(module_); }
  // A copy would free the same module handle a second time.
  VersionApi(const VersionApi&) = delete;
  VersionApi& operator=(const VersionApi&) = delete;

  // To be checked before Read or Query, which call through these pointers without testing them.
  bool available() const { return size_ != nullptr && read_ != nullptr && query_ != nullptr; }

  // The file's version block as GetFileVersionInfoW gives it.
  std::vector<BYTE> Read(const std::string& path) const {
    std::wstring file = Wide(path);
    DWORD ignored = 0;
    DWORD size = size_(file.c_str(), &ignored);
    std::vector<BYTE> block(size);
    // A missing resource and a failed read both come back as an empty block, which the tests check
    // before querying it.
    if (size == 0 || !read_(file.c_str(), 0, size, block.data())) block.clear();
    return block;
  }

  // The bytes of a value; false when VerQueryValueW does not find it.
  bool Query(const std::vector<BYTE>& block, const std::wstring& path, const BYTE** value, UINT* length) const {
    // VerQueryValueW gives a pointer into the block, not a copy, so the value is usable only while
    // the caller's block lives unchanged.
    void* found = nullptr;
    if (!query_(block.data(), path.c_str(), &found, length)) return false;
    *value = static_cast<const BYTE*>(found);
    return true;
  }

  // A string value as text, without its terminating NUL.
  bool QueryText(const std::vector<BYTE>& block, const std::wstring& path, std::string* text) const {
    const BYTE* value = nullptr;
    UINT length = 0;
    if (!Query(block, path, &value, &length)) return false;
    std::wstring wide(reinterpret_cast<const wchar_t*>(value), length);
    while (!wide.empty() && wide.back() == 0) wide.pop_back();
    *text = Narrow(wide);
    return true;
  }

 private:
  // WINAPI matters on 32-bit Windows, where a call with the wrong convention leaves the stack
  // unbalanced.
  typedef DWORD(WINAPI* SizeFunction)(LPCWSTR, LPDWORD);
  typedef BOOL(WINAPI* ReadFunction)(LPCWSTR, DWORD, DWORD, LPVOID);
  typedef BOOL(WINAPI* QueryFunction)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
  void* Find(const char* name) const { return reinterpret_cast<void*>(GetProcAddress(module_, name)); }

  HMODULE module_;
  SizeFunction size_ = nullptr;
  ReadFunction read_ = nullptr;
  QueryFunction query_ = nullptr;
};

TEST_F(Identity, FixedVersionPartHoldsEveryValue) {
  VersionApi api;
  ASSERT_TRUE(api.available());
  std::vector<BYTE> block = api.Read(scenario_.PathOf(kWrapperFileName));
  ASSERT_FALSE(block.empty()) << "no version resource";
  const BYTE* value = nullptr;
  UINT length = 0;
  // A lone backslash is the path of the root block, whose value is the VS_FIXEDFILEINFO.
  ASSERT_TRUE(api.Query(block, L"\\", &value, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const VS_FIXEDFILEINFO* info = reinterpret_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
  // Each half packs two numbers of 16 bits, the higher part first: 0x00030007 is 3 and 7,
  // 0x000D0001 is 13 and 1, together 3.7.13.1.
  EXPECT_EQ(info->dwFileVersionMS, 0x00030007u) << "file version 3.7";
  EXPECT_EQ(info->dwFileVersionLS, 0x000D0001u) << "file version .13.1";
  // The numeric product version is a field separate from the ProductVersion string, which the next
  // test expects to read 4.0.0.0.
  EXPECT_EQ(info->dwProductVersionMS, 0x00030000u) << "product version 3.0";
  EXPECT_EQ(info->dwProductVersionLS, 0x00000000u) << "product version .0.0";
  EXPECT_EQ(info->dwFileFlagsMask, 0x3Fu);
  EXPECT_EQ(info->dwFileFlags, 0u);
  EXPECT_EQ(info->dwFileOS, 0x00040004u);
  EXPECT_EQ(info->dwFileType, 2u);
  EXPECT_EQ(info->dwFileSubtype, 0u);
  EXPECT_EQ(info->dwFileDateMS, 0u);
  EXPECT_EQ(info->dwFileDateLS, 0u);
}

TEST_F(Identity, VersionStringsAndTranslationReadBackThroughTheVersionApi) {
  VersionApi api;
  ASSERT_TRUE(api.available());
  std::vector<BYTE> block = api.Read(scenario_.PathOf(kWrapperFileName));
  ASSERT_FALSE(block.empty());
  const std::pair<const char*, const char*> kStrings[] = {
    {"Comments", "PKCS #11 Library wrapper that detects the need for automatic login on velpkkn1.dll"},
    {"FileDescription", "PKCS #11 Library wrapper with automatic login"},
    {"FileVersion", "3.7.13.1"},
    {"InternalName", "velpkkn_autologin"},
    {"OriginalFilename", "velpkknw.dll"},
    {"ProductVersion", "4.0.0.0"},
  };
  for (const auto& entry : kStrings) {
    std::string text;
    // The table's key is language 0409 followed by code page 04b0, the same pair the Translation
    // value must hold below.
    EXPECT_TRUE(api.QueryText(block, L"\\StringFileInfo\\040904b0\\" + Wide(entry.first), &text)) << entry.first;
    EXPECT_EQ(text, entry.second) << entry.first;
  }
  // For these keys only the presence of some text is required, not its wording.
  for (const char* key : {"CompanyName", "ProductName", "LegalCopyright", "LegalTrademarks"}) {
    std::string text;
    EXPECT_TRUE(api.QueryText(block, L"\\StringFileInfo\\040904b0\\" + Wide(key), &text)) << key;
    EXPECT_FALSE(text.empty()) << key;
  }
  const BYTE* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(api.Query(block, L"\\VarFileInfo\\Translation", &value, &length));
  // One language and code page pair takes 4 bytes; a second translation would make it 8.
  ASSERT_EQ(length, 4u);
  WORD translation[2];
  memcpy(translation, value, sizeof translation);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 0x04B0);
}

// One node of a version block: its key, its value's bytes, its children.
struct VersionNode {
  std::string key;
  std::vector<BYTE> value;
  std::vector<VersionNode> children;

  // A set hides duplicate keys, so callers compare children.size() as well.
  std::set<std::string> ChildKeys() const {
    std::set<std::string> keys;
    for (const VersionNode& child : children) keys.insert(child.key);
    return keys;
  }
  // Gives the first match, as a pointer into children that is valid until that vector changes.
  const VersionNode* Child(const std::string& wanted) const {
    for (const VersionNode& child : children) {
      if (child.key == wanted) return &child;
    }
    return nullptr;
  }
};

// Rounds up to a multiple of four bytes: 5 becomes 8, and 8 stays 8. Offsets count from the start
// of a node, which works because children themselves start at such multiples.
size_t AlignToWord(size_t offset) { return (offset + 3) & ~size_t{3}; }

// wLength, wValueLength, wType, the key, padding, the value (wValueLength characters for text,
// bytes otherwise), padding, the children: every block alike.
bool ParseVersionNode(const BYTE* data, size_t available, VersionNode* node) {
  WORD header[3];
  if (available < sizeof header) return false;
  memcpy(header, data, sizeof header);
  size_t length = header[0];
  // Besides keeping reads inside the buffer, this refuses a length of zero, with which the loop
  // over the children would never advance.
  if (length < sizeof header || length > available) return false;
  size_t offset = sizeof header;
  std::wstring key;
  for (wchar_t c; offset + 2 <= length; key += c) {
    memcpy(&c, data + offset, 2);
    offset += 2;
    // Leaves before the loop's key += c, so the terminator is stepped over but not stored.
    if (c == 0) break;
  }
  node->key = Narrow(key);
  // For the root, 6 header bytes and the 16 characters of "VS_VERSION_INFO" with its NUL end at
  // 38, so the value starts at 40. Its 52 bytes end at 92, where the first child starts.
  offset = AlignToWord(offset);
  size_t valueBytes = header[2] == 1 ? header[1] * 2u : header[1];
  if (offset + valueBytes > length) return false;
  node->value.assign(data + offset, data + offset + valueBytes);
  offset = AlignToWord(offset + valueBytes);
  while (offset < length) {
    VersionNode child;
    // The child may use only what is left of its parent, so nested lengths cannot reach beyond the
    // enclosing block.
    if (!ParseVersionNode(data + offset, length - offset, &child)) return false;
    // The child's own length again, low byte first. It leaves out the padding before the next
    // sibling, hence the alignment below. The successful parse has shown that these two bytes
    // exist.
    size_t childLength = data[offset] | (data[offset + 1] << 8);
    node->children.push_back(child);
    offset = AlignToWord(offset + childLength);
  }
  return true;
}

// The stored block holds the one string table and the one translation, and no other entry.
TEST_F(Identity, VersionResourceUnderDutchHoldsNothingElse) {
  std::string stored = Resource(MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1), kVersionLanguage);
  ASSERT_FALSE(stored.empty()) << "no RT_VERSION 1 under language 0x0413";
  VersionNode root;
  ASSERT_TRUE(ParseVersionNode(reinterpret_cast<const BYTE*>(stored.data()), stored.size(), &root));
  EXPECT_EQ(root.key, "VS_VERSION_INFO");
  EXPECT_EQ(root.value.size(), sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(root.ChildKeys(), (std::set<std::string>{"StringFileInfo", "VarFileInfo"}));
  // Together with the key set above, this rules out a repeated block.
  EXPECT_EQ(root.children.size(), 2u);
  const VersionNode* strings = root.Child("StringFileInfo");
  ASSERT_NE(strings, nullptr);
  EXPECT_EQ(strings->ChildKeys(), std::set<std::string>{"040904b0"});
  ASSERT_EQ(strings->children.size(), 1u);
  const std::set<std::string> kKeys = {"Comments",     "CompanyName",    "FileDescription", "FileVersion",
                                       "InternalName", "LegalCopyright", "LegalTrademarks", "OriginalFilename",
                                       "ProductName",  "ProductVersion"};
  EXPECT_EQ(strings->children[0].ChildKeys(), kKeys);
  EXPECT_EQ(strings->children[0].children.size(), kKeys.size());
  const VersionNode* variables = root.Child("VarFileInfo");
  ASSERT_NE(variables, nullptr);
  ASSERT_EQ(variables->children.size(), 1u);
  EXPECT_EQ(variables->children[0].key, "Translation");
  // The pair 0x0409, 0x04B0 as stored, each number low byte first.
  EXPECT_EQ(variables->children[0].value, (std::vector<BYTE>{0x09, 0x04, 0xB0, 0x04}));
}

// ---- Manifest and the resource directory ----

TEST_F(Identity, ManifestAsksOnlyForAsInvokerWithoutUiAccess) {
  std::string manifest = Resource(MAKEINTRESOURCEW(kManifestType), MAKEINTRESOURCEW(2), kManifestLanguage);
  ASSERT_FALSE(manifest.empty()) << "no RT_MANIFEST 2 under language 0x0409";
  std::vector<std::string> elements;
  // A letter must follow the bracket, so closing tags, the XML declaration and comment openers do
  // not match. The names are gathered in document order, and an additional or repeated element
  // breaks the comparison.
  const std::regex tag("<([A-Za-z][A-Za-z0-9_:.-]*)");
  for (std::sregex_iterator it(manifest.begin(), manifest.end(), tag), end; it != end; ++it) {
    elements.push_back((*it)[1]);
  }
  EXPECT_EQ(elements, (std::vector<std::string>{"assembly", "trustInfo", "security", "requestedPrivileges",
                                                "requestedExecutionLevel"}))
    << manifest;
  std::smatch level;
  ASSERT_TRUE(std::regex_search(manifest, level, std::regex("<requestedExecutionLevel\\s([^>]*)>"))) << manifest;
  std::map<std::string, std::string> attributes;
  // A named copy, because the regex iterators below refer to this string throughout the loop.
  std::string text = level[1];
  const std::regex attribute("([A-Za-z]+)\\s*=\\s*\"([^\"]*)\"");
  for (std::sregex_iterator it(text.begin(), text.end(), attribute), end; it != end; ++it) {
    attributes[(*it)[1]] = (*it)[2];
  }
  // The whole map is compared, so a further attribute fails as surely as a wrong value.
  EXPECT_EQ(attributes, (std::map<std::string, std::string>{{"level", "asInvoker"}, {"uiAccess", "false"}}));
}

std::string ResourceId(LPCWSTR id) {
  // An identifier is either a small integer carried in the pointer or a real string. This test has
  // to come first, since an integer one must not be dereferenced; 24 becomes "#24".
  if (IS_INTRESOURCE(id)) return "#" + std::to_string(reinterpret_cast<uintptr_t>(id));
  return Narrow(id);
}

// State shared by the three callbacks through their context argument. The type and name hold the
// current position, set by the outer callbacks before the inner enumeration starts; found collects
// one line per stored resource.
struct ResourceWalk {
  HMODULE module;
  std::string type;
  std::string name;
  std::set<std::string> found;
};

BOOL CALLBACK RecordLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR context) {
  ResourceWalk* walk = reinterpret_cast<ResourceWalk*>(context);
  char text[16];
  snprintf(text, sizeof text, "0x%04X", language);
  walk->found.insert(walk->type + " " + walk->name + " " + text);
  // TRUE asks for the next item; FALSE would end the enumeration early and leave resources unseen.
  return TRUE;
}

BOOL CALLBACK RecordName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR context) {
  ResourceWalk* walk = reinterpret_cast<ResourceWalk*>(context);
  walk->name = ResourceId(name);
  // Runs to its end before returning, so walk->name stays right for each language recorded under
  // it.
  EnumResourceLanguagesW(module, type, name, &RecordLanguage, context);
  return TRUE;
}

BOOL CALLBACK RecordType(HMODULE module, LPWSTR type, LONG_PTR context) {
  ResourceWalk* walk = reinterpret_cast<ResourceWalk*>(context);
  walk->type = ResourceId(type);
  EnumResourceNamesW(module, type, &RecordName, context);
  return TRUE;
}

TEST_F(Identity, NoResourcesButTheVersionAndTheManifest) {
  ResourceWalk walk = {module_, "", "", {}};
  // The enumeration is synchronous, so a walk on the stack outlives the callbacks. If it fails,
  // found stays empty and the comparison below fails.
  EnumResourceTypesW(module_, &RecordType, reinterpret_cast<LONG_PTR>(&walk));
  EXPECT_EQ(walk.found, (std::set<std::string>{"#16 #1 0x0413", "#24 #2 0x0409"}));
}

}  // namespace

#endif  // _WIN32
