// The wrapper's own walk of symbolic links (platform/posix_links.cpp), against the kernel's on the same
// files: a path resolves exactly when the kernel can reach it, and to the file realpath names. Each case
// lays out a tree in a directory of its own: "d PATH" a directory, "f PATH" a file, "l PATH TARGET" a link.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/harness.h"

namespace {

struct LinkResolverCase {
  const char* name;
  std::vector<std::string> tree;
  const char* path;      // relative to the case's directory
  const char* resolved;  // relative to it too; NULL: refused
};

std::vector<std::string> Chain(unsigned links) {
  std::vector<std::string> tree = {"f c/end"};
  for (unsigned i = 0; i < links; ++i) {
    tree.push_back("l c/" + std::to_string(i) + " " + (i + 1 < links ? std::to_string(i + 1) : std::string("end")));
  }
  return tree;
}

const LinkResolverCase kCases[] = {
  {"PlainFile", {"f a/file"}, "a/file", "a/file"},
  {"DotAndDotDotInDirectories", {"f a/b/file"}, "a/./b/../b//file", "a/b/file"},
  {"RelativeLinkUp", {"f real/file", "l a/b/link ../../real"}, "a/b/link/file", "real/file"},
  {"DotDotAfterALinkedDirectory", {"d a/dir/sub", "l a/link dir/sub"}, "a/link/..", "a/dir"},
  {"ChainOfFortyLinks", Chain(40), "c/0", "c/end"},
  {"ChainOfFortyOneLinks", Chain(41), "c/0", nullptr},
  {"Loop", {"l a/x y", "l a/y x"}, "a/x", nullptr},
  {"DanglingLink", {"l a/link nowhere"}, "a/link", nullptr},
  // After a file nothing follows, not even "." or ".." or a separator (the kernel's ENOTDIR).
  {"DotAfterAFile", {"f a/file"}, "a/file/.", nullptr},
  {"DotDotAfterAFile", {"f a/file"}, "a/file/..", nullptr},
  {"SeparatorAfterAFile", {"f a/file"}, "a/file/", nullptr},
  {"DotAfterALinkToAFile", {"f a/file", "l a/link file"}, "a/link/.", nullptr},
  {"PartAfterAFile", {"f a/file"}, "a/file/x", nullptr},
  {"SeparatorAfterADirectory", {"d a/dir"}, "a/dir/", "a/dir"},
};

void PrintTo(const LinkResolverCase& c, std::ostream* os) { *os << c.name; }

class LinkResolver : public testing::TestWithParam<LinkResolverCase> {};

INSTANTIATE_TEST_SUITE_P(Paths, LinkResolver, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<LinkResolverCase>& info) { return info.param.name; });

TEST_P(LinkResolver, ResolvesWhereTheKernelReachesTheFile) {
  const LinkResolverCase& c = GetParam();
  namespace fs = std::filesystem;
  char made[] = "/tmp/link-resolver-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  char real[PATH_MAX];
  ASSERT_NE(realpath(made, real), nullptr);  // the case's own directory, itself without links
  std::string root = real;
  for (const std::string& entry : c.tree) {
    std::istringstream fields(entry);
    std::string kind, path, target;
    fields >> kind >> path >> target;
    fs::path full = fs::path(root) / path;
    fs::create_directories(full.parent_path());
    if (kind == "d") fs::create_directories(full);
    if (kind == "f") std::ofstream(full.string()).put('x');
    if (kind == "l") fs::create_symlink(target, full);
  }

  std::string path = root + "/" + c.path;
  char resolved[kPlatformPathCapacity];
  bool resolves = ResolvePathLinks(path.c_str(), resolved, sizeof resolved);
  struct stat status;
  bool kernelReaches = stat(path.c_str(), &status) == 0;
  char kernelResolved[PATH_MAX];
  bool realpathResolves = realpath(path.c_str(), kernelResolved) != nullptr;
  if (c.resolved == nullptr) {
    EXPECT_FALSE(resolves) << "resolved to " << resolved;
  } else {
    ASSERT_TRUE(resolves);
    EXPECT_EQ(std::string(resolved), root + "/" + c.resolved);
  }
  // The table itself is checked against the kernel: the case says what it does.
  EXPECT_EQ(kernelReaches, c.resolved != nullptr);
  EXPECT_EQ(realpathResolves, c.resolved != nullptr);
  if (resolves && realpathResolves) {
    EXPECT_EQ(std::string(resolved), std::string(kernelResolved));
  }
  fs::remove_all(root);
}

}  // namespace
#endif
