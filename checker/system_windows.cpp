// The Windows side of velpkknw-check: LoadLibraryEx with the search the wrapper uses, the loader's error
// in words, the walk through a token module's imports for the DLL that is missing, and the PIN dialog's
// test of whether a window can be seen.
#include <windows.h>

#include <string.h>

#include <set>

#include "checker/binary_file.h"
#include "checker/system.h"
#include "platform/windows_search.h"

namespace {

// "Windows error 193: C:\x\velpkkn1.dll is not a valid Win32 application." The system's text is taken
// without its inserts, and the one insert the loader's messages have, %1, filled with the file; a text
// with other inserts is not the loader's, and only its number is given.
std::string DescribeError(DWORD error, const std::string& file) {
  char text[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                sizeof text, nullptr);
  while (length > 0 && strchr("\r\n .", text[length - 1]) != nullptr) --length;
  std::string words(text, length);
  std::string filled;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == '%' && i + 1 < words.size() && words[i + 1] >= '1' && words[i + 1] <= '9') {
      if (words[i + 1] != '1' || (i + 2 < words.size() && words[i + 2] >= '0' && words[i + 2] <= '9')) {
        filled.clear();
        break;
      }
      filled += !file.empty() ? file : std::string("the file");
      ++i;
    } else if (words[i] == '\r' || words[i] == '\n') {
      if (filled.empty() || filled.back() != ' ') filled += ' ';
    } else {
      filled += words[i];
    }
  }
  std::string line = "Windows error " + std::to_string(error);
  if (!filled.empty()) line += ": " + filled;
  return line;
}

// The wrapper loads its token module by full path, its DLLs from beside it and from System32.
HMODULE LoadAsWrapperDoes(const std::string& path) {
  return LoadLibraryExA(path.c_str(), nullptr, BesideThenSystem32Flags());
}

std::string SystemDirectory() {
  char path[MAX_PATH];
  UINT length = GetSystemDirectoryA(path, sizeof path);
  return length > 0 && length < sizeof path ? std::string(path, length) : std::string();
}

// Whether this is a 32-bit program on 64-bit Windows, where System32 is redirected to SysWOW64.
bool RunsUnderWow64() {
  BOOL wow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

// "System32 (C:\Windows\system32)", and for a 32-bit program on 64-bit Windows the folder it really is.
std::string SystemFolderWords() {
  std::string words = "System32 (" + SystemDirectory();
  char wow64[MAX_PATH];
  UINT length = RunsUnderWow64() ? GetSystemWow64DirectoryA(wow64, sizeof wow64) : 0;
  if (length > 0 && length < sizeof wow64) {
    words += ", which for a 32-bit program on 64-bit Windows is " + std::string(wow64, length);
  }
  return words + ")";
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

std::vector<std::string> ImportsOf(const std::string& path) {
  std::unique_ptr<ByteSource> source = OpenFileSource(path);
  return source != nullptr ? ReadBinaryInfo(*source).imports : std::vector<std::string>();
}

// The first import of a module in directory that does not load, and why; "" when all do. Each DLL is
// tried the way the loader looks for it for the token module: beside the token module, then System32.
std::string FindMissingImport(const std::string& directory, const std::vector<std::string>& imports, int depth,
                              std::set<std::string>* seen) {
  if (depth > 8) return std::string();
  for (const std::string& name : imports) {
    std::string key = Lower(name);
    if (!seen->insert(key).second) continue;
    // A name with a folder or drive in it is never joined onto a folder, nor loaded.
    if (!IsPlainFileName(name)) {
      return "\"" + ShownName(name) +
             "\", a name with a folder or drive in it, which the checker neither looks for nor loads";
    }
    // API sets are the loader's own names, never files.
    if (key.compare(0, 7, "api-ms-") == 0 || key.compare(0, 7, "ext-ms-") == 0) continue;
    if (GetModuleHandleA(name.c_str()) != nullptr) continue;
    std::string beside = JoinPath(directory, name);
    std::string system = JoinPath(SystemDirectory(), name);
    std::string found = IsFile(beside) ? beside : IsFile(system) ? system : std::string();
    if (found.empty()) {
      return name + ", which is neither beside it (" + directory + ") nor in " + SystemFolderWords();
    }
    HMODULE module = LoadAsWrapperDoes(found);
    if (module != nullptr) {
      FreeLibrary(module);
      continue;
    }
    DWORD error = GetLastError();
    std::string deeper = FindMissingImport(directory, ImportsOf(found), depth + 1, seen);
    if (!deeper.empty()) return name + " (" + found + "), which needs " + deeper;
    return name + " (" + found + "), which does not load: " + DescribeError(error, found);
  }
  return std::string();
}

}  // namespace

const char* ModuleSuffix() { return ".dll"; }
const char* PackageFolderHint() { return sizeof(void*) == 8 ? "windows-x64" : "windows-x86"; }

std::string ProgramFile() {
  char path[MAX_PATH * 4];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  return length > 0 && length < sizeof path ? std::string(path, length) : std::string();
}

std::string DirectoryOf(const std::string& path) {
  size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? std::string(".") : path.substr(0, separator);
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.back() == '\\' || directory.back() == '/') return directory + name;
  return directory + "\\" + name;
}

std::string AbsolutePath(const std::string& path) {
  char full[MAX_PATH * 4];
  DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  return length > 0 && length < sizeof full ? std::string(full, length) : path;
}

bool IsFile(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

namespace {

class FileSource : public ByteSource {
 public:
  FileSource(HANDLE file, uint64_t size) : file_(file), size_(size) {}
  ~FileSource() override { CloseHandle(file_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, void* buffer, size_t count) const override {
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    while (count > 0) {
      OVERLAPPED at;
      memset(&at, 0, sizeof at);
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      DWORD chunk = count > 0x100000 ? 0x100000 : static_cast<DWORD>(count);
      DWORD read = 0;
      if (!ReadFile(file_, bytes, chunk, &read, &at) || read == 0) return false;
      bytes += read;
      offset += read;
      count -= read;
    }
    return true;
  }

 private:
  HANDLE file_;
  uint64_t size_;
};

}  // namespace

std::unique_ptr<ByteSource> OpenFileSource(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size) || size.QuadPart < 0) {
    CloseHandle(file);
    return nullptr;
  }
  return std::unique_ptr<ByteSource>(new FileSource(file, static_cast<uint64_t>(size.QuadPart)));
}

std::string DanglingLinkTarget(const std::string&) { return std::string(); }

// 32-bit applications live apart only on 64-bit Windows, in the folder it names ProgramFiles(x86).
std::string ApplicationsServed() {
  if (sizeof(void*) == 8) return "; for 64-bit applications";
  std::string served = "; for 32-bit applications";
  char folder[MAX_PATH];
  DWORD length = RunsUnderWow64() ? GetEnvironmentVariableA("ProgramFiles(x86)", folder, sizeof folder) : 0;
  if (length > 0 && length < sizeof folder) {
    served += " (on this 64-bit Windows, most of those in " + std::string(folder, length) + ")";
  }
  return served;
}

// Windows follows a hard link and a symbolic link made with mklink, never a shortcut: a .lnk file is
// a file of the shell's own, which the loader takes for what it is.
const char* TokenPlacementHint() {
  return "(a copy, or a hard or symbolic link made with mklink; not a shortcut, which the loader does not "
         "follow)";
}

// The wrapper takes the folder of its own file as Windows loaded it.
bool CompanionDirectory(const std::string& wrapperPath, std::string* directory, std::string* realFile) {
  *realFile = AbsolutePath(wrapperPath);
  *directory = DirectoryOf(*realFile);
  return true;
}

LoadAttempt LoadCompanion(const std::string& path) {
  LoadAttempt attempt;
  SetLastError(0);
  attempt.module = LoadAsWrapperDoes(path);
  if (attempt.module == nullptr) attempt.error = DescribeError(GetLastError(), path);
  return attempt;
}

LoadAttempt LoadAsApplication(const std::string& path) {
  LoadAttempt attempt;
  SetLastError(0);
  attempt.module = LoadLibraryA(path.c_str());
  if (attempt.module == nullptr) attempt.error = DescribeError(GetLastError(), path);
  return attempt;
}

void* FindExport(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void ReleaseLoaded(void* module) {
  if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

std::string LoadedModuleFile(const std::string& baseName) {
  HMODULE module = GetModuleHandleA(baseName.c_str());
  if (module == nullptr) return std::string();
  char path[MAX_PATH * 4];
  DWORD length = GetModuleFileNameA(module, path, sizeof path);
  return length > 0 && length < sizeof path ? std::string(path, length) : std::string();
}

// The wrapper's fallback for a token module not beside it: the application's folder, then System32.
std::string FindTokenElsewhere(const std::string& fileName) {
  for (const std::string& directory : {DirectoryOf(ProgramFile()), SystemDirectory()}) {
    std::string path = JoinPath(directory, fileName);
    if (IsFile(path)) return path;
  }
  return std::string();
}

std::string MissingDependency(const std::string& modulePath, const std::string&,
                              const std::vector<std::string>& imports) {
  std::set<std::string> seen;
  return FindMissingImport(DirectoryOf(modulePath), imports, 0, &seen);
}

const char* MissingDependencyAdvice() {
  return RunsUnderWow64()
           ? "the wrapper loads a token module's own DLLs only from beside it and from System32 (for this 32-bit "
             "program SysWOW64), never through PATH: copy the DLL beside velpkkn1.dll"
           : "the wrapper loads a token module's own DLLs only from beside it and from System32, never through PATH: "
             "copy the DLL beside velpkkn1.dll";
}

// The PIN dialog shows nothing on a window station that nobody sees (WSF_VISIBLE clear: a service,
// session 0) or on a thread without a desktop; it answers at once that nobody can be asked.
PromptPlace FindPromptPlace(const std::string&) {
  PromptPlace place;
  HWINSTA station = GetProcessWindowStation();
  USEROBJECTFLAGS flags;
  DWORD needed = 0;
  if (station == nullptr || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) {
    place.where = "this process's window station cannot be read, so the PIN dialog shows no window";
  } else if ((flags.dwFlags & WSF_VISIBLE) == 0) {
    place.where =
      "this process's window station is not visible (a service, or session 0): the PIN dialog shows no "
      "window, and the wrapper logs nobody in";
  } else if (GetThreadDesktop(GetCurrentThreadId()) == nullptr) {
    place.where = "this thread has no desktop: the PIN dialog shows no window";
  } else {
    place.possible = true;
    place.where = "the PIN dialog's window on this desktop";
  }
  return place;
}

const char* FailureLineHint() { return "the debugger's output (DebugView, or a debugger attached to the application)"; }
