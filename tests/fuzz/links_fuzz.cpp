// The link resolver over a file system in memory, against a plain model of how the kernel walks a path.
// The input is lines: the path to resolve, then the file system, one entry a line: "d PATH" a directory,
// "f PATH" a file, "l PATH TARGET" a link (the parents of every entry are directories).
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct Node {
  char type;  // 'd', 'f' or 'l'
  std::string target;
};

std::map<std::string, Node> files;

// A path as the resolver asks for it: absolute, no empty part, no "." or "..".
bool IsWalkedPath(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  return path.find("//") == std::string::npos && (path + "/").find("/./") == std::string::npos &&
         (path + "/").find("/../") == std::string::npos;
}

const Node* FindNode(const std::string& path) {
  static const Node directory = {'d', ""};
  if (path.empty()) return &directory;
  auto found = files.find(path);
  if (found != files.end()) return &found->second;
  std::string prefix = path + "/";
  auto after = files.lower_bound(prefix);
  if (after != files.end() && after->first.compare(0, prefix.size(), prefix) == 0) return &directory;
  return nullptr;
}

int FakeLstat(const char* path, struct stat* status) {
  if (!IsWalkedPath(path)) abort();  // the resolver asked for a path it had not made canonical
  const Node* node = FindNode(path);
  if (node == nullptr) {
    errno = ENOENT;
    return -1;
  }
  memset(status, 0, sizeof *status);
  status->st_mode = node->type == 'd' ? S_IFDIR : node->type == 'l' ? S_IFLNK : S_IFREG;
  return 0;
}

ssize_t FakeReadlink(const char* path, char* buffer, size_t size) {
  if (!IsWalkedPath(path)) abort();
  const Node* node = FindNode(path);
  if (node == nullptr || node->type != 'l') {
    errno = node == nullptr ? ENOENT : EINVAL;
    return -1;
  }
  size_t length = node->target.size() < size ? node->target.size() : size;
  memcpy(buffer, node->target.data(), length);
  return static_cast<ssize_t>(length);
}

// The kernel's walk: every part after a non-directory fails (ENOTDIR), "." and ".." too; at most 40 links.
// *tooLong when a text on the way would not fit the resolver's path buffers, where it may refuse.
bool ModelResolve(const std::string& path, std::string* resolved, bool* tooLong) {
  std::string pending = path;
  std::string current;  // "" for the root
  bool isDirectory = true;
  int links = 0;
  size_t position = 0;
  while (position < pending.size()) {
    size_t slashes = position;
    while (position < pending.size() && pending[position] == '/') ++position;
    if (position > slashes && !isDirectory) return false;
    if (position == pending.size()) break;
    size_t end = pending.find('/', position);
    if (end == std::string::npos) end = pending.size();
    std::string part = pending.substr(position, end - position);
    if (!isDirectory) return false;
    position = end;
    if (part == ".") continue;
    if (part == "..") {
      current.erase(current.empty() ? 0 : current.rfind('/'));
      continue;
    }
    std::string next = current + "/" + part;
    if (next.size() + 1 > 4096) *tooLong = true;
    const Node* node = FindNode(next);
    if (node == nullptr) return false;
    if (node->type != 'l') {
      current = next;
      isDirectory = node->type == 'd';
      continue;
    }
    if (++links > 40 || node->target.empty()) return false;
    std::string rest = pending.substr(position);
    if (node->target.size() + rest.size() + 1 > 4096) *tooLong = true;
    pending = node->target + rest;
    position = 0;
    if (node->target[0] == '/') current.clear();
  }
  *resolved = current.empty() ? "/" : current;
  return true;
}

}  // namespace

#define LINKS_LSTAT FakeLstat
#define LINKS_READLINK FakeReadlink
#include "platform/posix_links.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  if (input.find('\0') != std::string::npos) return 0;  // no path holds one
  std::vector<std::string> lines;
  size_t at = 0;
  while (at <= input.size()) {
    size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    lines.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  files.clear();
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.size() < 3 || line[1] != ' ' || line[2] != '/') continue;
    size_t pathEnd = line.find(' ', 2);
    std::string entry = line.substr(2, pathEnd == std::string::npos ? std::string::npos : pathEnd - 2);
    if (!IsWalkedPath(entry)) continue;
    if (line[0] == 'l' && pathEnd != std::string::npos) {
      files[entry] = Node{'l', line.substr(pathEnd + 1)};
    } else if (line[0] == 'd' || line[0] == 'f') {
      files[entry] = Node{line[0], ""};
    }
  }
  // The parents of a link or a file are directories, whatever another line says.
  for (auto& entry : files) {
    for (size_t slash = entry.first.find('/', 1); slash != std::string::npos;
         slash = entry.first.find('/', slash + 1)) {
      auto parent = files.find(entry.first.substr(0, slash));
      if (parent != files.end()) parent->second = Node{'d', ""};
    }
  }

  const std::string& path = lines[0];
  std::string expected;
  bool tooLong = false;
  bool modelResolves = ModelResolve(path, &expected, &tooLong);
  char resolved[kPlatformPathCapacity];
  bool resolves = ResolvePathLinks(path.c_str(), resolved, sizeof resolved);
  if (path.empty() || path[0] != '/' || path.size() >= kPlatformPathCapacity) {
    if (resolves) abort();  // not an absolute path the resolver can hold
    return 0;
  }
  if (resolves != modelResolves && !(tooLong && !resolves)) abort();
  if (!resolves) return 0;
  if (expected != resolved) abort();
  // A buffer one byte short of the result is refused, never overrun (the vector's end is guarded).
  std::vector<char> tooSmall(expected.size());
  if (ResolvePathLinks(path.c_str(), tooSmall.data(), tooSmall.size())) abort();
  return 0;
}
