// Where the wrapper's companions come from, and how they are bound. On Linux a wrapper reached through a
// symbolic link (the usual way to put a module where clients look for one) finds the token and PIN
// dialog modules beside its real file, every link on the way resolved, never beside the link. The
// modules it loads stay in a symbol scope of their own: nothing they export becomes visible to the
// rest of the process.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/fixtures.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#endif

namespace {

#if !defined(_WIN32)

// The shapes of links a deployer makes. Each case lays out, under the scenario directory, the real
// directory with the three modules and a link directory whose wrapper name leads there; decoys of
// both companions lie beside the link.
struct LinkCase {
  const char* name;
  const char* realDirectory;  // where the files are, relative to the scenario directory
  const char* linkPath;       // the name the application loads, relative to the scenario directory
  const char* linkTarget;     // the link's content (relative ones are read from the link's directory)
  const char* otherLinkPath;  // a second link on the way, or NULL
  const char* otherLinkTarget;
  // When set, linkTarget is unused: the link is the first of a chain of this many links, the last of
  // which leads to the real file.
  unsigned chainLength = 0;
};

const LinkCase kLinkCases[] = {
  {"AbsoluteLink", "opt/velpkknw", "lib/pkcs11/velpkknw.so", "@/opt/velpkknw/velpkknw.so", nullptr, nullptr},
  {"RelativeLink", "opt/velpkknw", "lib/pkcs11/velpkknw.so", "../../opt/velpkknw/velpkknw.so", nullptr, nullptr},
  {"LinkOfAnotherName", "opt/velpkknw", "lib/pkcs11/token-login.so", "../../opt/velpkknw/velpkknw.so", nullptr,
   nullptr},
  {"ChainOfLinks", "opt/velpkknw", "lib/pkcs11/velpkknw.so", "../velpkknw-current.so", "lib/velpkknw-current.so",
   "../opt/velpkknw/velpkknw.so"},
  // ".." after a linked directory is the parent of the directory the link leads to, not of the link.
  {"ParentOfALinkedDirectory", "deep/opt/velpkknw", "lib/pkcs11/velpkknw.so", "../../hop/../velpkknw/velpkknw.so",
   "hop", "deep/opt/inner"},
  // As many links as the kernel follows in one lookup: the loader reaches the file, and so must we.
  {"ChainOfFortyLinks", "opt/velpkknw", "lib/pkcs11/velpkknw.so", nullptr, nullptr, nullptr, 40},
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinkedWrapper : public testing::TestWithParam<LinkCase> {};

INSTANTIATE_TEST_SUITE_P(Links, LinkedWrapper, testing::ValuesIn(kLinkCases),
                         [](const testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

std::string Target(const std::string& root, const char* target) {
  return target[0] == '@' ? root + (target + 1) : std::string(target);
}

TEST_P(LinkedWrapper, FindsItsModulesBesideItsRealFileNotBesideTheLink) {
  const LinkCase& c = GetParam();
  ScenarioOptions options;
  options.route = Route::kDirect;  // only for the directory and its clean-up; the files are laid out here
  Scenario scenario(options);
  namespace fs = std::filesystem;
  std::string root = scenario.directory();
  std::string real = JoinPath(root, c.realDirectory);
  std::string link = JoinPath(root, c.linkPath);
  std::string besideLink = fs::path(link).parent_path().string();
  fs::create_directories(real);
  fs::create_directories(besideLink);
  if (c.otherLinkPath != nullptr) {
    std::string other = JoinPath(root, c.otherLinkPath);
    fs::create_directories(fs::path(other).parent_path());
    fs::create_symlink(Target(root, c.otherLinkTarget), other);
    // A link to a directory: the directory is there.
    if (fs::path(c.otherLinkTarget).extension() != ".so") fs::create_directories(JoinPath(root, c.otherLinkTarget));
  }
  if (c.chainLength == 0) {
    fs::create_symlink(Target(root, c.linkTarget), link);
  } else {
    std::string chain = JoinPath(root, "chain");
    fs::create_directories(chain);
    fs::create_symlink(JoinPath(chain, "1"), link);
    for (unsigned i = 1; i + 1 < c.chainLength; ++i)
      fs::create_symlink(std::to_string(i + 1), JoinPath(chain, std::to_string(i)));
    fs::create_symlink(JoinPath(real, kWrapperFileName), JoinPath(chain, std::to_string(c.chainLength - 1)));
  }
  ASSERT_TRUE(CopyFileTo(BuiltWrapperPath(), JoinPath(real, kWrapperFileName)));
  ASSERT_TRUE(CopyFileTo(BuiltTokenPath(TokenFile::kFake), JoinPath(real, kTokenFileName)));
  ASSERT_TRUE(CopyFileTo(BuiltDialogPath(DialogFile::kFake), JoinPath(real, kDialogFileName)));
  // Beside the link, and in the parent a lexical reading of ".." would reach: modules that must not load.
  std::string decoyToken = JoinPath(besideLink, kTokenFileName);
  std::string decoyDialog = JoinPath(besideLink, kDialogFileName);
  ASSERT_TRUE(CopyFileTo(BuiltTokenPath(TokenFile::kFake), decoyToken));
  ASSERT_TRUE(CopyFileTo(BuiltDialogPath(DialogFile::kFake), decoyDialog));
  std::string lexical = JoinPath(root, "velpkknw");
  fs::create_directories(lexical);
  ASSERT_TRUE(CopyFileTo(BuiltTokenPath(TokenFile::kFake), JoinPath(lexical, kTokenFileName)));
  ASSERT_TRUE(CopyFileTo(BuiltDialogPath(DialogFile::kFake), JoinPath(lexical, kDialogFileName)));

  void* wrapper = LoadModuleFile(link);
  ASSERT_NE(wrapper, nullptr) << dlerror();
  auto getFunctionList =
    reinterpret_cast<CK_RV(CK_CALL*)(CK_FUNCTION_LIST_PTR_PTR)>(ResolveExport(wrapper, "C_GetFunctionList"));
  CK_FUNCTION_LIST* functions = nullptr;
  ASSERT_CKR(getFunctionList(&functions), CKR_OK);
  EXPECT_CKR(functions->C_Initialize(nullptr), CKR_OK);
  EXPECT_TRUE(IsModuleFileLoaded(JoinPath(real, kTokenFileName))) << "the token module beside the real file";
  EXPECT_TRUE(IsModuleFileLoaded(JoinPath(real, kDialogFileName))) << "the PIN dialog module beside the real file";
  EXPECT_FALSE(IsModuleFileLoaded(decoyToken)) << "a token module beside the link was loaded";
  EXPECT_FALSE(IsModuleFileLoaded(decoyDialog)) << "a PIN dialog module beside the link was loaded";
  EXPECT_FALSE(IsModuleFileLoaded(JoinPath(lexical, kTokenFileName))) << "\"..\" was read without the link";
  EXPECT_FALSE(IsModuleFileLoaded(JoinPath(lexical, kDialogFileName))) << "\"..\" was read without the link";
  CK_ULONG count = 0;
  EXPECT_CKR(functions->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_CKR(functions->C_Finalize(nullptr), CKR_OK);
  ReleaseModuleFile(wrapper);
}

// The token and dialog modules are loaded with a scope of their own (RTLD_LOCAL): once C_Initialize has
// loaded them, what only they export is still not found through the process's global scope, where it
// could take the place of another library's symbol of the same name.
class LocalScope : public InitializedTest<> {};

TEST_F(LocalScope, WhatTheModulesExportStaysOutOfTheGlobalScope) {
  ASSERT_NE(ResolveExport(scenario().wrapperModule(), "C_Initialize"), nullptr);
  EXPECT_TRUE(IsModuleFileLoaded(scenario().TokenPath()));
  EXPECT_EQ(dlsym(RTLD_DEFAULT, FAKE_TOKEN_CONTROL_ENTRY), nullptr) << "the token module's export is global";
  EXPECT_EQ(dlsym(RTLD_DEFAULT, FAKE_DIALOG_CONTROL_ENTRY), nullptr) << "the dialog module's export is global";
  // The modules do export them: the scope is what keeps them out.
  void* token = LoadModuleFile(scenario().TokenPath());
  EXPECT_NE(ResolveExport(token, FAKE_TOKEN_CONTROL_ENTRY), nullptr);
  ReleaseModuleFile(token);
}

#endif

}  // namespace
