// A preload library that records what a program does to the files under
// chosen directories, so that a test can build what a power cut at any point
// would leave on the disk (tests/e2e/cut_model.py). Test-only: built as
// libvorn_write_recorder.so, never installed.
//
// Environment:
//   VORN_RECORD_LOG   the log, appended to (opened on first use)
//   VORN_RECORD_DIRS  absolute directories, ':'-separated; only paths in or
//                     under them are recorded, and only descriptors opened
//                     on them
//
// One record per operation, a text line "<op> <pid> <fields...>\n", and for a
// write the bytes written right after the line:
//   O pid fd flags path        open, mkstemp and the like (after it
//                              succeeded; flags in octal)
//   C pid fd                   close (before it happens, so a descriptor
//                              number reused by another thread comes after)
//   W pid fd offset length     write, pwrite (after; length bytes follow)
//   T pid fd length            ftruncate
//   S pid fd                   fsync, fdatasync (after it returned 0)
//   R pid from to              rename (after it succeeded)
//   U pid path                 unlink (after it succeeded)
// Paths are absolute; a test's own markers ("M ...") may be appended to the
// same log between the program's records.
// The program is built with 64-bit file offsets, so it calls the *64 names;
// this file defines both forms and so needs the plain declarations.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define kMaxFd 65536

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static int log_fd = -1;
static char dirs[4096];
static int ready;
static unsigned char tracked[kMaxFd];

static void Init(void) {
  if (ready) return;
  ready = 1;
  const char* d = getenv("VORN_RECORD_DIRS");
  const char* l = getenv("VORN_RECORD_LOG");
  if (d == NULL || l == NULL) return;
  snprintf(dirs, sizeof dirs, "%s", d);
  log_fd = (int)syscall(SYS_openat, AT_FDCWD, l,
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// Whether path is one of the directories or lies under one.
static int Wanted(const char* path) {
  const char* p = dirs;
  while (*p) {
    const char* end = strchr(p, ':');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    if (n > 0 && strncmp(path, p, n) == 0 &&
        (path[n] == '\0' || path[n] == '/')) {
      return 1;
    }
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

// The absolute form of path as seen from dirfd (no symbolic links resolved
// but the directory's own).
static void Absolute(int dirfd, const char* path, char* out, size_t size) {
  if (path[0] == '/') {
    snprintf(out, size, "%s", path);
    return;
  }
  char base[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (getcwd(base, sizeof base) == NULL) base[0] = '\0';
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, base, sizeof base - 1);
    base[n < 0 ? 0 : n] = '\0';
  }
  snprintf(out, size, "%s/%s", base, path);
}

static void Emit(const char* line, const void* data, size_t len) {
  size_t n = strlen(line);
  char* buf = malloc(n + len);
  if (buf == NULL) return;
  memcpy(buf, line, n);
  if (len) memcpy(buf + n, data, len);
  size_t done = 0;
  while (done < n + len) {
    ssize_t w = syscall(SYS_write, log_fd, buf + done, n + len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += (size_t)w;
  }
  free(buf);
}

#define REAL(name)                      \
  static __typeof__(name)* real_##name; \
  if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

static int Track(int fd) { return fd >= 0 && fd < kMaxFd && tracked[fd]; }

static void AfterOpen(int dirfd, const char* path, int flags, int fd) {
  if (fd < 0 || fd >= kMaxFd) return;
  int saved = errno;
  pthread_mutex_lock(&mu);
  Init();
  tracked[fd] = 0;
  char abs[PATH_MAX + 256];
  if (log_fd >= 0) {
    Absolute(dirfd, path, abs, sizeof abs);
    if (Wanted(abs)) {
      char line[sizeof abs + 64];
      snprintf(line, sizeof line, "O %d %d %o %s\n", getpid(), fd, flags, abs);
      Emit(line, NULL, 0);
      tracked[fd] = 1;
    }
  }
  pthread_mutex_unlock(&mu);
  errno = saved;
}

static void Record(const char* fmt, ...) {
  int saved = errno;
  char line[2 * PATH_MAX + 64];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  Emit(line, NULL, 0);
  errno = saved;
}

static void RecordWrite(int fd, const void* data, ssize_t n, off_t offset) {
  if (n <= 0 || !Track(fd)) return;
  int saved = errno;
  char line[96];
  snprintf(line, sizeof line, "W %d %d %lld %zd\n", getpid(), fd,
           (long long)offset, n);
  pthread_mutex_lock(&mu);
  Emit(line, data, (size_t)n);
  pthread_mutex_unlock(&mu);
  errno = saved;
}

static int OpenFlagsMode(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int)
                                                               : 0;
}

int open(const char* path, int flags, ...) {
  REAL(open);
  va_list ap;
  va_start(ap, flags);
  int mode = OpenFlagsMode(flags, ap);
  va_end(ap);
  int fd = real_open(path, flags, mode);
  AfterOpen(AT_FDCWD, path, flags, fd);
  return fd;
}

int open64(const char* path, int flags, ...) {
  REAL(open64);
  va_list ap;
  va_start(ap, flags);
  int mode = OpenFlagsMode(flags, ap);
  va_end(ap);
  int fd = real_open64(path, flags, mode);
  AfterOpen(AT_FDCWD, path, flags, fd);
  return fd;
}

int openat(int dirfd, const char* path, int flags, ...) {
  REAL(openat);
  va_list ap;
  va_start(ap, flags);
  int mode = OpenFlagsMode(flags, ap);
  va_end(ap);
  int fd = real_openat(dirfd, path, flags, mode);
  AfterOpen(dirfd, path, flags, fd);
  return fd;
}

int openat64(int dirfd, const char* path, int flags, ...) {
  REAL(openat64);
  va_list ap;
  va_start(ap, flags);
  int mode = OpenFlagsMode(flags, ap);
  va_end(ap);
  int fd = real_openat64(dirfd, path, flags, mode);
  AfterOpen(dirfd, path, flags, fd);
  return fd;
}

int creat(const char* path, mode_t mode) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int close(int fd) {
  REAL(close);
  if (Track(fd)) {
    pthread_mutex_lock(&mu);
    Record("C %d %d\n", getpid(), fd);
    tracked[fd] = 0;
    pthread_mutex_unlock(&mu);
  }
  return real_close(fd);
}

ssize_t write(int fd, const void* buf, size_t n) {
  REAL(write);
  ssize_t w = real_write(fd, buf, n);
  if (w > 0 && Track(fd)) {
    RecordWrite(fd, buf, w, lseek(fd, 0, SEEK_CUR) - w);
  }
  return w;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  REAL(pwrite);
  ssize_t w = real_pwrite(fd, buf, n, offset);
  RecordWrite(fd, buf, w, offset);
  return w;
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
  REAL(pwrite64);
  ssize_t w = real_pwrite64(fd, buf, n, offset);
  RecordWrite(fd, buf, w, offset);
  return w;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  REAL(writev);
  off_t start = Track(fd) ? lseek(fd, 0, SEEK_CUR) : 0;
  ssize_t w = real_writev(fd, iov, count);
  if (w > 0 && Track(fd)) {
    // With O_APPEND the bytes went to the end, wherever the offset was.
    start = lseek(fd, 0, SEEK_CUR) - w;
    ssize_t left = w;
    for (int i = 0; i < count && left > 0; i++) {
      ssize_t part =
          (ssize_t)iov[i].iov_len < left ? (ssize_t)iov[i].iov_len : left;
      RecordWrite(fd, iov[i].iov_base, part, start);
      start += part;
      left -= part;
    }
  }
  return w;
}

static void RecordFd(const char* op, int fd, long long arg, int with_arg) {
  if (!Track(fd)) return;
  pthread_mutex_lock(&mu);
  if (with_arg) {
    Record("%s %d %d %lld\n", op, getpid(), fd, arg);
  } else {
    Record("%s %d %d\n", op, getpid(), fd);
  }
  pthread_mutex_unlock(&mu);
}

int ftruncate(int fd, off_t length) {
  REAL(ftruncate);
  int r = real_ftruncate(fd, length);
  if (r == 0) RecordFd("T", fd, (long long)length, 1);
  return r;
}

int ftruncate64(int fd, off_t length) {
  REAL(ftruncate64);
  int r = real_ftruncate64(fd, length);
  if (r == 0) RecordFd("T", fd, (long long)length, 1);
  return r;
}

int fsync(int fd) {
  REAL(fsync);
  int r = real_fsync(fd);
  if (r == 0) RecordFd("S", fd, 0, 0);
  return r;
}

int fdatasync(int fd) {
  REAL(fdatasync);
  int r = real_fdatasync(fd);
  if (r == 0) RecordFd("S", fd, 0, 0);
  return r;
}

static void AfterRename(int r, int olddir, const char* from, int newdir,
                        const char* to) {
  if (r != 0) return;
  int saved = errno;
  pthread_mutex_lock(&mu);
  Init();
  if (log_fd >= 0) {
    char a[PATH_MAX + 256], b[PATH_MAX + 256];
    Absolute(olddir, from, a, sizeof a);
    Absolute(newdir, to, b, sizeof b);
    if (Wanted(a) || Wanted(b)) Record("R %d %s %s\n", getpid(), a, b);
  }
  pthread_mutex_unlock(&mu);
  errno = saved;
}

int rename(const char* from, const char* to) {
  REAL(rename);
  int r = real_rename(from, to);
  AfterRename(r, AT_FDCWD, from, AT_FDCWD, to);
  return r;
}

int renameat(int olddir, const char* from, int newdir, const char* to) {
  REAL(renameat);
  int r = real_renameat(olddir, from, newdir, to);
  AfterRename(r, olddir, from, newdir, to);
  return r;
}

int renameat2(int olddir, const char* from, int newdir, const char* to,
              unsigned int flags) {
  REAL(renameat2);
  int r = real_renameat2(olddir, from, newdir, to, flags);
  AfterRename(r, olddir, from, newdir, to);
  return r;
}

static void AfterUnlink(int r, int dirfd, const char* path) {
  if (r != 0) return;
  int saved = errno;
  pthread_mutex_lock(&mu);
  Init();
  if (log_fd >= 0) {
    char a[PATH_MAX + 256];
    Absolute(dirfd, path, a, sizeof a);
    if (Wanted(a)) Record("U %d %s\n", getpid(), a);
  }
  pthread_mutex_unlock(&mu);
  errno = saved;
}

int unlink(const char* path) {
  REAL(unlink);
  int r = real_unlink(path);
  AfterUnlink(r, AT_FDCWD, path);
  return r;
}

int unlinkat(int dirfd, const char* path, int flags) {
  REAL(unlinkat);
  int r = real_unlinkat(dirfd, path, flags);
  if (!(flags & AT_REMOVEDIR)) AfterUnlink(r, dirfd, path);
  return r;
}

int closedir(DIR* d) {
  REAL(closedir);
  int fd = dirfd(d);
  if (Track(fd)) {
    pthread_mutex_lock(&mu);
    Record("C %d %d\n", getpid(), fd);
    tracked[fd] = 0;
    pthread_mutex_unlock(&mu);
  }
  return real_closedir(d);
}

// glibc's temporary-file makers open without going through open().
int mkstemp(char* name) {
  REAL(mkstemp);
  int fd = real_mkstemp(name);
  AfterOpen(AT_FDCWD, name, O_RDWR | O_CREAT | O_EXCL, fd);
  return fd;
}

int mkostemp(char* name, int flags) {
  REAL(mkostemp);
  int fd = real_mkostemp(name, flags);
  AfterOpen(AT_FDCWD, name, O_RDWR | O_CREAT | O_EXCL | flags, fd);
  return fd;
}

int mkstemps(char* name, int suffix) {
  REAL(mkstemps);
  int fd = real_mkstemps(name, suffix);
  AfterOpen(AT_FDCWD, name, O_RDWR | O_CREAT | O_EXCL, fd);
  return fd;
}

int mkostemps(char* name, int suffix, int flags) {
  REAL(mkostemps);
  int fd = real_mkostemps(name, suffix, flags);
  AfterOpen(AT_FDCWD, name, O_RDWR | O_CREAT | O_EXCL | flags, fd);
  return fd;
}

int mkstemp64(char* name) {
  REAL(mkstemp64);
  int fd = real_mkstemp64(name);
  AfterOpen(AT_FDCWD, name, O_RDWR | O_CREAT | O_EXCL, fd);
  return fd;
}

int mkostemp64(char* name, int flags) {
  REAL(mkostemp64);
  int fd = real_mkostemp64(name, flags);
  AfterOpen(AT_FDCWD, name, O_RDWR | O_CREAT | O_EXCL | flags, fd);
  return fd;
}
