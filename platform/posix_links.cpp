// Symbolic links resolved by hand, one part of the path at a time, in buffers of the caller's frame:
// the C library's realpath may take heap for long paths.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

// The fuzz target of this file compiles it with a file system in memory in place of the kernel's.
#ifndef LINKS_LSTAT
#define LINKS_LSTAT lstat
#define LINKS_READLINK readlink
#endif

namespace {

// As many links as the kernel follows in one lookup before it gives up (ELOOP).
const int kMaxLinks = 40;

// Drops the last "/part" of path (length updated); the root stays empty.
void DropLastPart(char* path, size_t* length) {
  while (*length > 0 && path[*length - 1] != '/') --*length;
  if (*length > 0) --*length;
  path[*length] = 0;
}

}  // namespace

bool ResolvePathLinks(const char* path, char* resolved, size_t resolvedSize) {
  if (path == nullptr || path[0] != '/' || resolvedSize < 2) return false;
  // What is left to walk; a link's target is put in front of the rest.
  char pending[kPlatformPathCapacity];
  char target[kPlatformPathCapacity];
  size_t pathLength = strlen(path);
  if (pathLength >= sizeof pending) return false;
  memcpy(pending, path, pathLength + 1);
  size_t length = 0;  // resolved holds "" for the root, else "/a/b"
  resolved[0] = 0;
  int links = 0;
  size_t position = 0;
  bool isDirectory = true;  // what resolved names; only a directory has parts, "." and ".." included
  while (pending[position] != 0) {
    size_t separators = position;
    while (pending[position] == '/') ++position;
    if (position > separators && !isDirectory) return false;  // the kernel's ENOTDIR
    if (pending[position] == 0) break;
    size_t end = position;
    while (pending[end] != 0 && pending[end] != '/') ++end;
    size_t partLength = end - position;
    if (partLength == 1 && pending[position] == '.') {
      position = end;
      continue;
    }
    if (partLength == 2 && pending[position] == '.' && pending[position + 1] == '.') {
      DropLastPart(resolved, &length);
      position = end;
      continue;
    }
    if (length + 1 + partLength + 1 > resolvedSize) return false;
    resolved[length] = '/';
    memcpy(resolved + length + 1, pending + position, partLength);
    length += 1 + partLength;
    resolved[length] = 0;
    position = end;

    struct stat status;
    if (LINKS_LSTAT(resolved, &status) != 0) return false;
    if (!S_ISLNK(status.st_mode)) {
      isDirectory = S_ISDIR(status.st_mode);
      continue;
    }
    if (++links > kMaxLinks) return false;
    ssize_t targetLength = LINKS_READLINK(resolved, target, sizeof target - 1);
    if (targetLength <= 0) return false;
    // target + the rest of the path becomes what is left to walk.
    size_t restLength = strlen(pending + position);
    if (static_cast<size_t>(targetLength) + restLength + 1 > sizeof target) return false;
    memcpy(target + targetLength, pending + position, restLength + 1);
    memcpy(pending, target, static_cast<size_t>(targetLength) + restLength + 1);
    position = 0;
    isDirectory = true;
    // A relative target is read from the link's own directory, an absolute one from the root.
    if (target[0] == '/') {
      length = 0;
      resolved[0] = 0;
    } else {
      DropLastPart(resolved, &length);
    }
  }
  if (length == 0) {
    resolved[0] = '/';
    resolved[1] = 0;
  }
  return true;
}
