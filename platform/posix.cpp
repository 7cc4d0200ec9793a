// POSIX side of the platform layer: dlopen, a single-byte code page, the system log,
// and the locks: glibc's pthread locks with their static initializers, made afresh in a forked child.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

// Copies text into buffer, cut to fit and terminated.
void CopyText(char* buffer, size_t size, const char* text) {
  if (size == 0) return;
  size_t length = text != nullptr ? strnlen(text, size - 1) : 0;
  if (length > 0) memcpy(buffer, text, length);
  buffer[length] = 0;
}

// "<directory>/<fileName>" in path; false when it does not fit.
bool ComposePath(const char* directory, const char* fileName, char* path, size_t pathSize) {
  size_t directoryLength = strlen(directory);
  size_t nameLength = strlen(fileName);
  if (directoryLength + 1 + nameLength + 1 > pathSize) return false;
  memcpy(path, directory, directoryLength);
  path[directoryLength] = '/';
  memcpy(path + directoryLength + 1, fileName, nameLength + 1);
  return true;
}

// "<fileName> is a link to <target>, which does not exist" when path is such a link, else "".
void DescribeDanglingLink(const char* path, const char* fileName, char* reason, size_t size) {
  CopyText(reason, size, "");
  struct stat status;
  char target[PATH_MAX + 1];
  if (lstat(path, &status) != 0 || !S_ISLNK(status.st_mode)) return;
  ssize_t length = readlink(path, target, sizeof target - 1);
  if (length <= 0) return;
  target[length] = 0;
  size_t used = 0;
  const char* parts[] = {fileName, " is a link to ", target, ", which does not exist"};
  for (const char* part : parts) {
    CopyText(reason + used, size - used, part);
    used += strlen(reason + used);
  }
}

pthread_rwlock_t heldSessionLock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
pthread_mutex_t loginLocks[kLoginLockCount] = {
  PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
  PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};
static_assert(sizeof loginLocks / sizeof loginLocks[0] == kLoginLockCount, "one initializer per login lock");

pthread_once_t forkHandlerOnce = PTHREAD_ONCE_INIT;
void (*forgetInForkedChild)() = nullptr;

// In the child every lock is free again, whatever the parent's other threads held at the fork.
void MakeLocksAfresh() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&heldSessionLock, &attributes);
  pthread_rwlockattr_destroy(&attributes);
  for (pthread_mutex_t& lock : loginLocks) pthread_mutex_init(&lock, nullptr);
}

void StartForkedChild() {
  MakeLocksAfresh();
  if (forgetInForkedChild != nullptr) forgetInForkedChild();
}

// The handler goes with this library: glibc drops it when the library is unloaded.
void RegisterForkHandler() { pthread_atfork(nullptr, nullptr, &StartForkedChild); }

}  // namespace

// The loader's own record of where it found this library: the directory, made absolute when it was
// loaded (so a relative path given to dlopen and a later chdir change nothing), and the name it was
// opened by. That names the file as the application reached it, maybe a link; the links are resolved
// here, at each C_Initialize, so that a link put where clients look leads to the real file's directory.
bool FindModuleDirectory(ModuleDirectory* directory) {
  Dl_info info;
  struct link_map* self = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&CurrentProcessId), &info, reinterpret_cast<void**>(&self), RTLD_DL_LINKMAP) ==
        0 ||
      self == nullptr || self->l_name == nullptr) {
    return false;
  }
  char origin[PATH_MAX + 1];
  if (dlinfo(self, RTLD_DI_ORIGIN, origin) != 0 || origin[0] != '/') return false;
  const char* name = strrchr(self->l_name, '/');
  name = name != nullptr ? name + 1 : self->l_name;
  char reached[kPlatformPathCapacity];
  if (name[0] == 0 || !ComposePath(origin, name, reached, sizeof reached)) return false;
  if (!ResolvePathLinks(reached, directory->path, sizeof directory->path)) return false;
  char* lastSeparator = strrchr(directory->path, '/');
  if (lastSeparator == nullptr || lastSeparator == directory->path) return false;
  *lastSeparator = 0;
  return true;
}

ModuleHandle LoadModuleFromDirectory(const ModuleDirectory& directory, const char* fileName, ModuleSearch,
                                     LoadReport* report) {
  char path[kPlatformPathCapacity];
  bool composed = ComposePath(directory.path, fileName, path, sizeof path);
  ModuleHandle module = composed ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (report == nullptr) return module;
  // dlerror first: it holds the reason only until the next call into the loader.
  CopyText(report->reason, sizeof report->reason,
           module != nullptr ? ""
           : composed        ? dlerror()
                             : "the path is too long");
  CopyText(report->path, sizeof report->path, composed ? path : fileName);
  struct stat status;
  report->fileMissing = module == nullptr && composed && stat(path, &status) != 0 && errno == ENOENT;
  // The loader's words for a missing file only repeat the path; a link that leads nowhere says where.
  if (report->fileMissing) DescribeDanglingLink(path, fileName, report->reason, sizeof report->reason);
  return module;
}

void* FindModuleExport(ModuleHandle module, const char* exportName) { return dlsym(module, exportName); }

void ReleaseModule(ModuleHandle module) {
  if (module != nullptr) dlclose(module);
}

void DescribeModuleFile(ModuleHandle module, char* path, size_t pathSize) {
  struct link_map* map = nullptr;
  CopyText(path, pathSize, dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr ? map->l_name : "");
}

namespace {

const char kLogIdent[] = "velpkknw";
const int kLogUserError = (1 << 3) | 3;  // LOG_USER | LOG_ERR

// Appends text, cut to fit.
void AppendText(char* buffer, size_t size, size_t* length, const char* text) {
  while (*text != 0 && *length + 1 < size) buffer[(*length)++] = *text++;
  buffer[*length] = 0;
}

void AppendNumber(char* buffer, size_t size, size_t* length, unsigned long value, int minimumDigits, char pad) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < static_cast<int>(sizeof digits));
  while (count < minimumDigits && count < static_cast<int>(sizeof digits)) digits[count++] = pad;
  char text[sizeof digits + 1];
  for (int i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
  text[count] = 0;
  AppendText(buffer, size, length, text);
}

}  // namespace

// One datagram to the system log's socket, as the C library's syslog() would send it. openlog() and
// closelog() are not used: they would change the application's own ident and connection.
void RecordFailureLine(const char* text) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int savedErrno = errno;
  char message[1536];
  size_t length = 0;
  message[0] = 0;
  AppendText(message, sizeof message, &length, "<");
  AppendNumber(message, sizeof message, &length, kLogUserError, 1, '0');
  AppendText(message, sizeof message, &length, ">");
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr && local.tm_mon >= 0 && local.tm_mon < 12) {
    // "Mmm dd hh:mm:ss ", the day padded with a space
    AppendText(message, sizeof message, &length, kMonths[local.tm_mon]);
    AppendText(message, sizeof message, &length, " ");
    AppendNumber(message, sizeof message, &length, static_cast<unsigned long>(local.tm_mday), 2, ' ');
    AppendText(message, sizeof message, &length, " ");
    AppendNumber(message, sizeof message, &length, static_cast<unsigned long>(local.tm_hour), 2, '0');
    AppendText(message, sizeof message, &length, ":");
    AppendNumber(message, sizeof message, &length, static_cast<unsigned long>(local.tm_min), 2, '0');
    AppendText(message, sizeof message, &length, ":");
    AppendNumber(message, sizeof message, &length, static_cast<unsigned long>(local.tm_sec), 2, '0');
    AppendText(message, sizeof message, &length, " ");
  }
  AppendText(message, sizeof message, &length, kLogIdent);
  AppendText(message, sizeof message, &length, "[");
  AppendNumber(message, sizeof message, &length, static_cast<unsigned long>(getpid()), 1, '0');
  AppendText(message, sizeof message, &length, "]: ");
  AppendText(message, sizeof message, &length, text);

  int socketFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socketFd >= 0) {
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, "/dev/log", sizeof "/dev/log");
    // Nobody listening, or a full queue, loses the line: the application's call must not wait for it.
    sendto(socketFd, message, length, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    close(socketFd);
  }
  errno = savedErrno;
}

ProcessId CurrentProcessId() { return static_cast<ProcessId>(getpid()); }

ThreadId CurrentThreadId() { return static_cast<ThreadId>(pthread_self()); }

void AcquireHeldSessionLock(LockMode mode) {
  if (mode == LockMode::kShared) {
    pthread_rwlock_rdlock(&heldSessionLock);
  } else {
    pthread_rwlock_wrlock(&heldSessionLock);
  }
}

void ReleaseHeldSessionLock(LockMode) { pthread_rwlock_unlock(&heldSessionLock); }

void AcquireLoginLock(unsigned index) { pthread_mutex_lock(&loginLocks[index]); }

void ReleaseLoginLock(unsigned index) { pthread_mutex_unlock(&loginLocks[index]); }

void PrepareForForkedChildren(void (*forgetInChild)()) {
  forgetInForkedChild = forgetInChild;
  pthread_once(&forkHandlerOnce, &RegisterForkHandler);
}

// The host has no multibyte code page of its own in this sense: every byte is one character, as under
// a single-byte Windows code page.
void CopyMultibyteText(char* destination, size_t destinationSize, const unsigned char* source, size_t count) {
  if (destinationSize == 0) return;
  size_t limit = count < destinationSize - 1 ? count : destinationSize - 1;
  size_t i = 0;
  for (; i < limit && source[i] != 0; ++i) destination[i] = static_cast<char>(source[i]);
  destination[i] = 0;
}

char* NextMultibyteCharacter(char* position) { return position + 1; }

int IsMultibyteSpace(int firstByte) { return firstByte == ' ' || (firstByte >= 0x09 && firstByte <= 0x0D); }
