// What velpkknw-check needs of the operating system: files, loading modules the way the wrapper and an
// application load them, the loader's words for a failure, and where a prompt can appear. Implemented
// by system_posix.cpp and system_windows.cpp; the checks themselves (checks.cpp) know no OS.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "checker/binary_file.h"

struct LoadAttempt {
  void* module = nullptr;
  std::string error;  // the loader's own words when module is NULL
};

struct PromptPlace {
  bool possible = false;
  std::string where;  // what the user will see, or why nothing can appear
};

// ".so" or ".dll", and the platform's names for the folders of the package.
const char* ModuleSuffix();
const char* PackageFolderHint();

std::string ProgramFile();
std::string DirectoryOf(const std::string& path);
std::string JoinPath(const std::string& directory, const std::string& name);
std::string AbsolutePath(const std::string& path);
bool IsFile(const std::string& path);
// The file's bytes, read as the header reader asks for them, never whole; NULL when it cannot be opened.
std::unique_ptr<ByteSource> OpenFileSource(const std::string& path);

// The target of a symbolic link at path that leads nowhere, as the link names it; "" when path is no
// such link (or the platform's links are not looked into).
std::string DanglingLinkTarget(const std::string& path);
// How the token module may be put under its name here: "(a copy, or ...)".
const char* TokenPlacementHint();

// Which applications a wrapper of this checker's width serves, for its line ("; for 32-bit
// applications ..."); "" where the platform has one width of applications.
std::string ApplicationsServed();

// Where the wrapper reached by this path looks for its companions (on POSIX beside its real file,
// every link resolved, as the wrapper does at C_Initialize); realFile receives that file. False when it
// cannot be told.
bool CompanionDirectory(const std::string& wrapperPath, std::string* directory, std::string* realFile);

// Loads a companion (token or dialog module) by full path, with the search the wrapper uses for it.
LoadAttempt LoadCompanion(const std::string& path);
// Loads the wrapper as an application does, by the path given.
LoadAttempt LoadAsApplication(const std::string& path);
void* FindExport(void* module, const char* name);
void ReleaseLoaded(void* module);
// The file of a loaded module of this base name, "" when none is loaded.
std::string LoadedModuleFile(const std::string& baseName);

// Where a token module that is not beside the wrapper would still be found (Windows: the application's
// folder and System32); "" when nowhere, and always on POSIX.
std::string FindTokenElsewhere(const std::string& fileName);

// The first library a module needs that does not load the way the wrapper's load would find it, with
// where it was looked for, in words: "fake_dependency.dll, looked for beside it (C:\x) and in System32
// (C:\windows\system32)". "" when the cause is not a missing library. imports: the module's own list,
// where the platform's headers carry one.
std::string MissingDependency(const std::string& modulePath, const std::string& loadError,
                              const std::vector<std::string>& imports);

// What to do about a missing dependency on this platform.
const char* MissingDependencyAdvice();

// Whether the PIN dialog module beside the wrapper can show a prompt in this session, decided as the
// dialog decides it.
PromptPlace FindPromptPlace(const std::string& dialogDirectory);

// Where the wrapper's own line about a failed C_Initialize can be read.
const char* FailureLineHint();
