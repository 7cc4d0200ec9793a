// The pinentry of the conversation fuzz target: writes the replies of the file that
// CONVERSATION_FUZZ_REPLIES names to its standard output, all at once (the client reads them in its
// own time, as it would read them one by one), closes it, and then reads what the client sends until
// the client closes the pipe, unless the file's first byte says to go at once (the client's next
// write then finds the pipe closed).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

int main() {
  const char* path = getenv("CONVERSATION_FUZZ_REPLIES");
  int fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return 2;
  char mode = 0;
  if (read(fd, &mode, 1) != 1) return 2;
  char buffer[4096];
  for (ssize_t count; (count = read(fd, buffer, sizeof buffer)) > 0;) {
    if (write(1, buffer, static_cast<size_t>(count)) != count) break;
  }
  close(1);
  if (mode & 1) return 0;
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
