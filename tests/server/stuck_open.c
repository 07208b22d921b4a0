/* Preloaded into the server by tests/server/stuck_load.sh: an open of a
 * name holding "stuck-open" never returns, as a read of a file system that
 * has stopped answering would not. Before it stops it creates the file
 * STUCK_OPEN_MARK names, so the test knows a worker is held. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);

static void hold_if_stuck(const char* path) {
  if (path == NULL || strstr(path, "stuck-open") == NULL) return;
  const char* mark = getenv("STUCK_OPEN_MARK");
  if (mark != NULL) {
    const open_fn real = (open_fn)dlsym(RTLD_NEXT, "open");
    const int fd = real(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  for (;;) sleep(1000);
}

static mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  hold_if_stuck(path);
  return ((open_fn)dlsym(RTLD_NEXT, "open"))(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  hold_if_stuck(path);
  return ((open_fn)dlsym(RTLD_NEXT, "open64"))(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  hold_if_stuck(path);
  return ((openat_fn)dlsym(RTLD_NEXT, "openat"))(dir, path, flags, mode);
}
