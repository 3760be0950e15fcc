/* Preloaded (LD_PRELOAD) into a program under a crash test: counts the calls of the C library
 * that change a folder's names or bring a file or folder to disk, on paths inside one folder,
 * and ends the program with a signal on the Nth of them, before the call is made (or, asked so,
 * just after it returns). A crash test first counts the calls of a run (counting only), then runs
 * the same command once for each call, ended there, and checks what the next program finds.
 *
 *   VELKARON_TEST_KILL_FOLDER  the folder whose calls count (absolute)
 *   VELKARON_TEST_KILL_AT      N[:SIGNAL[:after]]: raise SIGNAL (a number; SIGKILL without) before
 *                              the Nth call, or with ":after" as soon as it has returned
 *   VELKARON_TEST_KILL_COUNT   a file (outside the folder) that holds the number of calls so far
 *   VELKARON_TEST_KILL_TRACE   a file (outside the folder) that gets a line per call: "N call path"
 *
 * Counted: open and openat that create (O_CREAT, O_TMPFILE), creat, rename, renameat,
 * renameat2, link, linkat, unlink, unlinkat, rmdir, mkdir, mkdirat, fsync, fdatasync, syncfs,
 * ftruncate, and write and pwrite to a journal (".velkaron-journal-*"). A journal made without a
 * name (O_TMPFILE) is known by its descriptor from the linkat that names it: its /proc/self/fd
 * path reads "/folder/#<inode> (deleted)" even once it has its name. A path relative to a
 * folder's descriptor is resolved through /proc/self/fd. The program's own children are not
 * traced (the library takes itself out of their environment). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static char folder[PATH_MAX];
static size_t folderLength;
static long killAt = -1;
static int killSignal = SIGKILL;
static int killAfter;
static int countFd = -1;
static int traceFd = -1;
static atomic_long calls;

__attribute__((constructor)) static void setUp(void) {
  const char* watched = getenv("VELKARON_TEST_KILL_FOLDER");
  if (watched && realpath(watched, folder))
    folderLength = strlen(folder);
  const char* at = getenv("VELKARON_TEST_KILL_AT");
  if (at) {
    char* end = NULL;
    killAt = strtol(at, &end, 10);
    if (end && *end == ':') {
      killSignal = (int)strtol(end + 1, &end, 10);
      killAfter = end && strcmp(end, ":after") == 0;
    }
  }
  const char* count = getenv("VELKARON_TEST_KILL_COUNT");
  if (count)
    countFd = (int)syscall(SYS_openat, AT_FDCWD, count, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const char* trace = getenv("VELKARON_TEST_KILL_TRACE");
  if (trace)
    traceFd = (int)syscall(SYS_openat, AT_FDCWD, trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  unsetenv("LD_PRELOAD");
}

/* Whether `path` (relative to `dirfd`) lies in the watched folder or is the folder. */
static int inFolder(int dirfd, const char* path) {
  if (folderLength == 0 || !path)
    return 0;
  char full[2 * PATH_MAX];
  if (path[0] == '/') {
    snprintf(full, sizeof full, "%s", path);
  } else {
    char base[PATH_MAX];
    if (dirfd == AT_FDCWD) {
      if (!getcwd(base, sizeof base))
        return 0;
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      const ssize_t n = readlink(link, base, sizeof base - 1);
      if (n < 0)
        return 0;
      base[n] = '\0';
    }
    snprintf(full, sizeof full, "%s/%s", base, path);
  }
  /* The folder holding the name, resolved as the folder was (a link in the path, "." or ".."). */
  char* slash = strrchr(full, '/');
  char resolved[PATH_MAX];
  if (slash && slash != full) {
    *slash = '\0';
    if (realpath(full, resolved))
      snprintf(full, sizeof full, "%s/%s", resolved, slash + 1);
    else
      *slash = '/';
  }
  return strncmp(full, folder, folderLength) == 0 && (full[folderLength] == '/' || full[folderLength] == '\0');
}

static int fdIn(int fd, const char* named) {
  char link[64];
  char path[PATH_MAX];
  if (folderLength == 0)
    return 0;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0)
    return 0;
  path[n] = '\0';
  return strncmp(path, folder, folderLength) == 0 && (path[folderLength] == '/' || path[folderLength] == '\0') &&
         (!named || strstr(path + folderLength, named));
}
static int fdInFolder(int fd) { return fdIn(fd, NULL); }

/* The descriptors that are journals made without a name, by the identity of the file each was
 * when it got its name (a descriptor closed and opened again for another file is no journal). */
#define JOURNAL_FDS 4096
static struct {
  atomic_int named;
  dev_t device;
  ino_t inode;
} journals[JOURNAL_FDS];

/* The descriptor a linkat names (through /proc/self/fd, or with AT_EMPTY_PATH), -1 for a path. */
static int linkedDescriptor(int fromFd, const char* from, int flags) {
  if ((flags & AT_EMPTY_PATH) && from && from[0] == '\0')
    return fromFd;
  static const char proc[] = "/proc/self/fd/";
  if (!from || strncmp(from, proc, sizeof proc - 1) != 0)
    return -1;
  char* end = NULL;
  const long fd = strtol(from + sizeof proc - 1, &end, 10);
  return end && *end == '\0' && fd >= 0 ? (int)fd : -1;
}

/* Notes `fd` as a journal when the linkat that named it gave it a journal's name in the folder. */
static void noteJournalNamed(int fd, int toFd, const char* to) {
  const char* slash = to ? strrchr(to, '/') : NULL;
  const char* name = slash ? slash + 1 : to;
  struct stat st;
  if (fd < 0 || fd >= JOURNAL_FDS || !name || strncmp(name, ".velkaron-journal-", 18) != 0 || !inFolder(toFd, to) ||
      fstat(fd, &st) != 0)
    return;
  journals[fd].device = st.st_dev;
  journals[fd].inode = st.st_ino;
  atomic_store(&journals[fd].named, 1);
}

static int journalInFolder(int fd) {
  struct stat st;
  if (fd >= 0 && fd < JOURNAL_FDS && atomic_load(&journals[fd].named) && fstat(fd, &st) == 0 &&
      st.st_dev == journals[fd].device && st.st_ino == journals[fd].inode)
    return 1;
  return fdIn(fd, "/.velkaron-journal-");
}

/* One counted call: recorded, and the signal raised before it when it is the one. Returns
 * whether it is the one and the signal is due as soon as it has returned (endAfter). */
static int counted(int watched, const char* call, const char* path) {
  if (!watched)
    return 0;
  const int saved = errno;
  const long n = atomic_fetch_add(&calls, 1) + 1;
  if (traceFd >= 0) {
    char line[PATH_MAX + 64];
    const int length = snprintf(line, sizeof line, "%ld %s %s\n", n, call, path ? path : "");
    (void)!write(traceFd, line, (size_t)length);
  }
  if (countFd >= 0) {
    char text[32];
    const int length = snprintf(text, sizeof text, "%20ld\n", n);
    (void)!pwrite(countFd, text, (size_t)length, 0);
  }
  if (n == killAt && !killAfter)
    raise(killSignal);
  errno = saved;
  return n == killAt && killAfter;
}

/* Raises the signal after the counted call when it is due, keeping the call's errno. */
static void endAfter(int due) {
  if (!due)
    return;
  const int saved = errno;
  raise(killSignal);
  errno = saved;
}

#define REAL(name) static __typeof__(&name) real_##name; if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

static int creates(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

/* A call of `type` counted when `watched`: the signal comes before it, or just after it. */
#define COUNTED_CALL(type, watched, call, path, ...)  \
  const int due = counted(watched, call, path);        \
  const type result = __VA_ARGS__;                     \
  endAfter(due);                                       \
  return result

#define OPEN_WRAPPER(name)                                                          \
  int name(const char* path, int flags, ...) {                                      \
    REAL(name);                                                                     \
    mode_t mode = 0;                                                                \
    if (creates(flags)) {                                                           \
      va_list args;                                                                 \
      va_start(args, flags);                                                        \
      mode = va_arg(args, mode_t);                                                  \
      va_end(args);                                                                 \
    }                                                                               \
    COUNTED_CALL(int, creates(flags) && inFolder(AT_FDCWD, path), #name, path,      \
                 real_##name(path, flags, mode));                                   \
  }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

#define OPENAT_WRAPPER(name)                                                        \
  int name(int dirfd, const char* path, int flags, ...) {                           \
    REAL(name);                                                                     \
    mode_t mode = 0;                                                                \
    if (creates(flags)) {                                                           \
      va_list args;                                                                 \
      va_start(args, flags);                                                        \
      mode = va_arg(args, mode_t);                                                  \
      va_end(args);                                                                 \
    }                                                                               \
    COUNTED_CALL(int, creates(flags) && inFolder(dirfd, path), #name, path,         \
                 real_##name(dirfd, path, flags, mode));                            \
  }
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

int creat(const char* path, mode_t mode) {
  REAL(creat);
  COUNTED_CALL(int, inFolder(AT_FDCWD, path), "creat", path, real_creat(path, mode));
}
int creat64(const char* path, mode_t mode) {
  REAL(creat64);
  COUNTED_CALL(int, inFolder(AT_FDCWD, path), "creat64", path, real_creat64(path, mode));
}
int rename(const char* from, const char* to) {
  REAL(rename);
  COUNTED_CALL(int, inFolder(AT_FDCWD, from) || inFolder(AT_FDCWD, to), "rename", to, real_rename(from, to));
}
int renameat(int fromFd, const char* from, int toFd, const char* to) {
  REAL(renameat);
  COUNTED_CALL(int, inFolder(fromFd, from) || inFolder(toFd, to), "renameat", to,
               real_renameat(fromFd, from, toFd, to));
}
int renameat2(int fromFd, const char* from, int toFd, const char* to, unsigned flags) {
  REAL(renameat2);
  COUNTED_CALL(int, inFolder(fromFd, from) || inFolder(toFd, to), "renameat2", to,
               real_renameat2(fromFd, from, toFd, to, flags));
}
int link(const char* from, const char* to) {
  REAL(link);
  COUNTED_CALL(int, inFolder(AT_FDCWD, to), "link", to, real_link(from, to));
}
int linkat(int fromFd, const char* from, int toFd, const char* to, int flags) {
  REAL(linkat);
  const int due = counted(inFolder(toFd, to), "linkat", to);
  const int result = real_linkat(fromFd, from, toFd, to, flags);
  if (result == 0)
    noteJournalNamed(linkedDescriptor(fromFd, from, flags), toFd, to);
  endAfter(due);
  return result;
}
int unlink(const char* path) {
  REAL(unlink);
  COUNTED_CALL(int, inFolder(AT_FDCWD, path), "unlink", path, real_unlink(path));
}
int unlinkat(int dirfd, const char* path, int flags) {
  REAL(unlinkat);
  COUNTED_CALL(int, inFolder(dirfd, path), "unlinkat", path, real_unlinkat(dirfd, path, flags));
}
int rmdir(const char* path) {
  REAL(rmdir);
  COUNTED_CALL(int, inFolder(AT_FDCWD, path), "rmdir", path, real_rmdir(path));
}
int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  COUNTED_CALL(int, inFolder(AT_FDCWD, path), "mkdir", path, real_mkdir(path, mode));
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  REAL(mkdirat);
  COUNTED_CALL(int, inFolder(dirfd, path), "mkdirat", path, real_mkdirat(dirfd, path, mode));
}
int fsync(int fd) {
  REAL(fsync);
  COUNTED_CALL(int, fdInFolder(fd), "fsync", NULL, real_fsync(fd));
}
int fdatasync(int fd) {
  REAL(fdatasync);
  COUNTED_CALL(int, fdInFolder(fd), "fdatasync", NULL, real_fdatasync(fd));
}
int syncfs(int fd) {
  REAL(syncfs);
  COUNTED_CALL(int, fdInFolder(fd), "syncfs", NULL, real_syncfs(fd));
}
int ftruncate(int fd, off_t length) {
  REAL(ftruncate);
  COUNTED_CALL(int, fdInFolder(fd), "ftruncate", NULL, real_ftruncate(fd, length));
}
int ftruncate64(int fd, off64_t length) {
  REAL(ftruncate64);
  COUNTED_CALL(int, fdInFolder(fd), "ftruncate64", NULL, real_ftruncate64(fd, length));
}
ssize_t write(int fd, const void* data, size_t count) {
  REAL(write);
  COUNTED_CALL(ssize_t, journalInFolder(fd), "write", NULL, real_write(fd, data, count));
}
ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
  REAL(pwrite);
  COUNTED_CALL(ssize_t, journalInFolder(fd), "pwrite", NULL, real_pwrite(fd, data, count, offset));
}
ssize_t pwrite64(int fd, const void* data, size_t count, off64_t offset) {
  REAL(pwrite64);
  COUNTED_CALL(ssize_t, journalInFolder(fd), "pwrite64", NULL, real_pwrite64(fd, data, count, offset));
}
/* A journal's descriptor closed is no journal any more: its number is given to the next file. */
int close(int fd) {
  REAL(close);
  if (fd >= 0 && fd < JOURNAL_FDS)
    atomic_store(&journals[fd].named, 0);
  return real_close(fd);
}
