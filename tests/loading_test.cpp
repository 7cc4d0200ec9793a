// Where the wrapper looks for the token and dialog modules: beside itself, never in the current
// directory or on PATH, where anyone could plant a module that would then run inside the application.
//
// The cases run in a process of their own: a module of the same name left loaded by another suite
// would answer a bare-name load on Windows and hide what the search itself does. Each case releases
// all it planted and first checks that nothing of the name is loaded.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/harness.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <stdlib.h>
#endif

namespace {

enum class Planted { kToken, kDialog };
enum class Place {
  kCurrentDirectory,
  kPath,
  kApplicationDirectory,  // beside the test program: Windows' fallback for the token module only
};

struct PlantCase {
  const char* name;
  Planted module;
  Place place;
  bool alsoBesideWrapper;  // a genuine copy beside the wrapper too
  bool fallbackLoads;      // the planted module is where the token module may come from
};

#if defined(_WIN32)
const char kPathSeparator = ';';
#else
const char kPathSeparator = ':';
#endif

// Drops every reference to the planted file, so that the scenario can remove its directory even when
// the wrapper wrongly took it.
class PlantedFileRelease {
 public:
  explicit PlantedFileRelease(const std::string& path) : path_(path) {}
  ~PlantedFileRelease() {
    for (int i = 0; i < 16 && IsModuleFileLoaded(path_); ++i) {
      void* module = LoadModuleFile(path_);
      ReleaseModuleFile(module);
      ReleaseModuleFile(module);
    }
  }
  PlantedFileRelease(const PlantedFileRelease&) = delete;
  PlantedFileRelease& operator=(const PlantedFileRelease&) = delete;

 private:
  std::string path_;
};

#if defined(_WIN32)
std::string ApplicationDirectory() {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string program(path, length);
  return program.substr(0, program.find_last_of("\\/"));
}
#else
// An empty element of LD_LIBRARY_PATH, which the loader takes for the current directory: the CTest
// entry IsolatedLoading.EmptyLibraryPathElement runs these cases with one.
bool LibraryPathHasEmptyElement() {
  const char* value = getenv("LD_LIBRARY_PATH");
  if (value == nullptr) return false;
  std::string path = std::string(":") + value + ":";
  return path.find("::") != std::string::npos;
}
#endif

// Removes a planted file on the way out, so that no later case or process finds it.
class PlantedFileRemoval {
 public:
  explicit PlantedFileRemoval(const std::string& path) : path_(path) {}
  ~PlantedFileRemoval() { RemoveFile(path_); }
  PlantedFileRemoval(const PlantedFileRemoval&) = delete;
  PlantedFileRemoval& operator=(const PlantedFileRemoval&) = delete;

 private:
  std::string path_;
};

void ExpectPlantedModuleIgnored(const PlantCase& c) {
  bool token = c.module == Planted::kToken;
  ScenarioOptions options;
  options.token = token && !c.alsoBesideWrapper ? TokenFile::kNone : TokenFile::kFake;
  options.dialog = !token && !c.alsoBesideWrapper ? DialogFile::kNone : DialogFile::kFake;
  Scenario scenario(options);
  std::string plantDirectory = scenario.PathOf("planted");
#if defined(_WIN32)
  if (c.place == Place::kApplicationDirectory) plantDirectory = ApplicationDirectory();
#endif
  if (c.place != Place::kApplicationDirectory) {
    ASSERT_TRUE(MakeDirectory(plantDirectory)) << plantDirectory;
  }
  const char* fileName = token ? kTokenFileName : kDialogFileName;
  std::string planted = JoinPath(plantDirectory, fileName);
  ASSERT_TRUE(CopyFileTo(token ? BuiltTokenPath(TokenFile::kFake) : BuiltDialogPath(DialogFile::kFake), planted));
  if (!c.alsoBesideWrapper) {
    ASSERT_FALSE(IsModuleLoaded(fileName)) << "already loaded before the case";
  }

  PlantedFileRemoval removal(planted);
  PlantedFileRelease release(planted);
  std::optional<ScopedCurrentDirectory> currentDirectory;
  std::optional<ScopedPathVariable> path;
  if (c.place == Place::kCurrentDirectory) {
    currentDirectory.emplace(plantDirectory);
  } else {
    path.emplace(plantDirectory + kPathSeparator + PathVariable());
  }

  CK_RV expected = token && !c.alsoBesideWrapper && !c.fallbackLoads ? CKR_GENERAL_ERROR : CKR_OK;
  EXPECT_EQ(scenario.Initialize(), expected);
  if (c.fallbackLoads) {
    EXPECT_TRUE(IsModuleFileLoaded(planted)) << "the " << fileName << " in the fallback place was not loaded";
  } else {
    EXPECT_FALSE(IsModuleFileLoaded(planted)) << "the planted " << fileName << " was loaded";
  }
  if (c.fallbackLoads) {
  } else if (!c.alsoBesideWrapper) {
    EXPECT_FALSE(IsModuleLoaded(fileName)) << "a " << fileName << " was loaded from somewhere";
  } else if (token) {
    // The genuine copy beside the wrapper is the one initialized.
    EXPECT_EQ(CountCalls(scenario.token(), fn::C_Initialize), 1u) << DescribeLog(scenario.token());
  }
  if (!token && c.alsoBesideWrapper) {
    EXPECT_EQ(scenario.dialog()->getFunctionListCalls, 1u) << "the genuine dialog beside the wrapper is asked";
  }

#if defined(_WIN32)
  // The plant is where the platform's own bare-name search finds it: the cases above mean something.
  if (!c.alsoBesideWrapper && !c.fallbackLoads) {
    HMODULE found = LoadLibraryA(fileName);
    EXPECT_NE(found, nullptr) << "the platform's search does not find the planted module";
    if (found != nullptr) {
      char foundPath[MAX_PATH];
      DWORD length = GetModuleFileNameA(found, foundPath, sizeof foundPath);
      EXPECT_EQ(std::string(foundPath, length), planted);
      FreeLibrary(found);
    }
  }
#else
  // With an empty element in LD_LIBRARY_PATH the loader's own bare-name search finds the plant.
  if (!c.alsoBesideWrapper && c.place == Place::kCurrentDirectory && LibraryPathHasEmptyElement()) {
    void* found = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(found, nullptr) << "the loader's search does not find the planted module";
    if (found != nullptr) {
      EXPECT_TRUE(IsModuleFileLoaded(planted));
      dlclose(found);
    }
  }
#endif

  for (int i = 0; i < 4 && scenario.Finalize() != CKR_CRYPTOKI_NOT_INITIALIZED; ++i) {
  }
}

const PlantCase kPlantCases[] = {
  {"TokenOnlyInCurrentDirectory", Planted::kToken, Place::kCurrentDirectory, false, false},
  {"TokenOnlyOnPath", Planted::kToken, Place::kPath, false, false},
  {"DialogOnlyInCurrentDirectory", Planted::kDialog, Place::kCurrentDirectory, false, false},
  {"DialogOnlyOnPath", Planted::kDialog, Place::kPath, false, false},
  {"TokenBesideTheWrapperWinsOverCurrentDirectory", Planted::kToken, Place::kCurrentDirectory, true, false},
  {"DialogBesideTheWrapperWinsOverPath", Planted::kDialog, Place::kPath, true, false},
#if defined(_WIN32)
  // Only Windows looks in the application's directory, so only there are these cases.
  // The PIN dialog module receives the PIN: it comes from beside the wrapper or not at all.
  {"DialogOnlyInApplicationDirectory", Planted::kDialog, Place::kApplicationDirectory, false, false},
  // The token module keeps Windows' safe fallback to the application's directory.
  {"TokenOnlyInApplicationDirectory", Planted::kToken, Place::kApplicationDirectory, false, true},
  {"TokenBesideTheWrapperWinsOverApplicationDirectory", Planted::kToken, Place::kApplicationDirectory, true, false},
#endif
};

void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

class IsolatedLoading : public testing::TestWithParam<PlantCase> {};

INSTANTIATE_TEST_SUITE_P(Plants, IsolatedLoading, testing::ValuesIn(kPlantCases),
                         [](const testing::TestParamInfo<PlantCase>& info) { return info.param.name; });

TEST_P(IsolatedLoading, PlantedModuleIsNotLoaded) { ExpectPlantedModuleIgnored(GetParam()); }

}  // namespace
