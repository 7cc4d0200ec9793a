// The POSIX side of velpkknw-check: dlopen as the wrapper uses it, the loader's dlerror() words, the
// wrapper's own link resolution, and the host PIN dialog's choice of where to prompt.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "checker/system.h"
#include "pin_dialog/prompt_route.h"
#include "platform/platform.h"

const char* ModuleSuffix() { return ".so"; }
const char* PackageFolderHint() { return "linux-x86_64"; }

std::string ProgramFile() {
  char path[PATH_MAX + 1];
  // readlink writes no terminator, so the length makes the string. On failure the empty result
  // leads DirectoryOf to ".", and main then looks for the wrapper in the current directory.
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

std::string DirectoryOf(const std::string& path) {
  // Three cases: "a.so" gives ".", "/a.so" gives "/" and "/usr/lib/a.so" gives "/usr/lib". Without
  // the second, a file in the root would get an empty directory.
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  // An empty directory adds no slash, which would turn a relative name into one in the root.
  return directory.empty() || directory.back() == '/' ? directory + name : directory + "/" + name;
}

std::string AbsolutePath(const std::string& path) {
  // Works on the text alone: links and ".." stay as they are. Without a current directory the path
  // comes back unchanged.
  if (!path.empty() && path[0] == '/') return path;
  char directory[PATH_MAX + 1];
  if (getcwd(directory, sizeof directory) == nullptr) return path;
  return JoinPath(directory, path);
}

bool IsFile(const std::string& path) {
  struct stat status;
  // stat follows links, so a link to a module counts as a file, while a directory or a link to
  // nothing does not.
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

namespace {

class FileSource : public ByteSource {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, void* buffer, size_t count) const override {
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    while (count > 0) {
      ssize_t read = pread(fd_, bytes, count, static_cast<off_t>(offset));
      if (read < 0 && errno == EINTR) continue;
      if (read <= 0) return false;
      bytes += read;
      offset += static_cast<uint64_t>(read);
      count -= static_cast<size_t>(read);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
};

}  // namespace

std::unique_ptr<ByteSource> OpenFileSource(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<ByteSource>(new FileSource(fd, static_cast<uint64_t>(status.st_size)));
}

std::string DanglingLinkTarget(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return std::string();
  if (stat(path.c_str(), &status) == 0 || errno != ENOENT) return std::string();
  char target[PATH_MAX + 1];
  ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

std::string ApplicationsServed() { return std::string(); }

const char* TokenPlacementHint() { return "(a copy, or a symbolic link to it)"; }

// The wrapper takes the directory the loader recorded for it (the path as the application gave it,
// made absolute) and resolves every link on the way to its real file, with the same code as here.
bool CompanionDirectory(const std::string& wrapperPath, std::string* directory, std::string* realFile) {
  char resolved[kPlatformPathCapacity];
  // On failure neither output is touched.
  if (!ResolvePathLinks(AbsolutePath(wrapperPath).c_str(), resolved, sizeof resolved)) return false;
  *realFile = resolved;
  *directory = DirectoryOf(*realFile);
  return true;
}

namespace {

LoadAttempt OpenLibrary(const std::string& path) {
  LoadAttempt attempt;
  // RTLD_NOW resolves all functions here, so an undefined symbol shows as a load error and not as
  // a crash at the first call; RTLD_LOCAL keeps one module's symbols from serving another.
  attempt.module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (attempt.module == nullptr) {
    // Kept in a variable because reading dlerror() clears it: a second call would return null.
    const char* error = dlerror();
    attempt.error = error != nullptr ? error : "unknown loader error";
  }
  return attempt;
}

}  // namespace

LoadAttempt LoadCompanion(const std::string& path) { return OpenLibrary(path); }
LoadAttempt LoadAsApplication(const std::string& path) { return OpenLibrary(path); }
void* FindExport(void* module, const char* name) { return dlsym(module, name); }
void ReleaseLoaded(void* module) {
  // Accepts null, so a caller can release after a failed load without a test of its own.
  if (module != nullptr) dlclose(module);
}

std::string LoadedModuleFile(const std::string& baseName) {
  // The callback below is a plain function pointer and cannot capture, so the name sought and the
  // result travel through its data pointer.
  struct Search {
    const std::string* baseName;
    std::string found;
  } search = {&baseName, std::string()};
  dl_iterate_phdr(
    [](struct dl_phdr_info* info, size_t, void* data) -> int {
      Search* search = static_cast<Search*>(data);
      std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
      size_t slash = name.find_last_of('/');
      // The whole last path component must match. Returning 0 goes on to the next loaded object
      // and 1 stops, so the first match counts; the main program, listed with an empty name, does
      // not match.
      if (name.substr(slash == std::string::npos ? 0 : slash + 1) != *search->baseName) return 0;
      search->found = name;
      return 1;
    },
    &search);
  return search.found;
}

std::string FindTokenElsewhere(const std::string&) { return std::string(); }

// dlerror() names the first library it could not find: "libx.so.1: cannot open shared object file: ...".
std::string MissingDependency(const std::string& modulePath, const std::string& loadError,
                              const std::vector<std::string>&) {
  const std::string marker = ": cannot open shared object file";
  // Everything before the marker is the library's name: "libx.so.1: cannot open shared object
  // file: ..." gives libx.so.1. Other loader errors, such as an undefined symbol, lack the marker
  // and give an empty result.
  size_t end = loadError.find(marker);
  if (end == std::string::npos) return std::string();
  std::string name = loadError.substr(0, end);
  // Here the loader could not open the module itself, so no dependency is to blame. This needs
  // modulePath to be the very string given to dlopen.
  if (name == modulePath) return std::string();
  return name +
         ", which the system's loader does not find (it looks where the module's own run path, "
         "LD_LIBRARY_PATH and ldconfig's cache say, not in the wrapper's directory)";
}

const char* MissingDependencyAdvice() {
  return "install the package that has it (the token maker's software), or have ldconfig know its directory";
}

PromptPlace FindPromptPlace(const std::string& dialogDirectory) {
  char pinentry[kPlatformPathCapacity];
  PromptPlace place;
  // The route is already decided here; the cases only put it into words.
  switch (ChoosePromptRoute(dialogDirectory.c_str(), pinentry, sizeof pinentry)) {
    case PromptRoute::kPinentry: {
      const char* display = getenv("WAYLAND_DISPLAY");
      // An empty variable counts as unset. The value serves the message alone.
      if (display == nullptr || display[0] == 0) display = getenv("DISPLAY");
      place.possible = true;
      place.where = std::string("a pinentry window (") + pinentry + ") on the display " + (display ? display : "");
      break;
    }
    case PromptRoute::kTerminal:
      place.possible = true;
      place.where = HasDesktopDisplay()
                      ? "on this terminal: there is a display, but no pinentry program (a file or link named "
                        "pinentry beside the PIN dialog module, or /usr/bin/pinentry) for a window"
                      : "on this terminal (no display here for a pinentry window)";
      break;
    // possible keeps its false, which CheckDialogModule turns into a problem line with this text
    // as the reason.
    case PromptRoute::kNobody:
      place.where =
        "no display with a pinentry program and no terminal; the wrapper then logs nobody in, and a private "
        "object's write gets the token's CKR_USER_NOT_LOGGED_IN";
      break;
  }
  return place;
}

const char* FailureLineHint() { return "the system log (journalctl -t velpkknw, or /var/log/syslog)"; }
