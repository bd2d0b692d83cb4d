// Preloaded into agngener by the stall tests: a folder that hangs as a network share does when
// its server stops answering. Calls on AGN_HOLD_FOLDER or a file under it wait until the file
// AGN_HOLD_RELEASE exists; every other call goes straight to the C library.
//
// AGN_HOLD_CALLS picks which calls hang, a comma-separated list of
//   open  open, open64, openat, openat64, fopen, fopen64, opendir
//   stat  stat, lstat, fstatat, statx, fstat (of a file under the folder), their 64 forms and
//         the __xstat-style entries
//   read  read, pread, pread64 of a descriptor open on a file under the folder
// ("open" when unset). A relative name is taken from the working folder or the descriptor it
// is relative to; a descriptor's file is the one /proc/self/fd names.
//
// With AGN_HOLD_ARM set, the calls hang only while that file exists, so that a program can
// start with its share answering and lose it later; without it they hang from start-up.
//
// With AGN_HOLD_RELEASE_AT_EXIT set, the share comes back as the process ends (exit(), after
// main has returned and its objects are gone): the held calls return, and their threads are
// given a moment to run on before the process is gone. A program that ends with _Exit
// runs no such ending, and its held calls stay held.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

enum call_kind : unsigned { hold_open = 1, hold_stat = 2, hold_read = 4 };

unsigned held_kinds() {
  static const unsigned kinds = [] {
    const char* list = std::getenv("AGN_HOLD_CALLS");
    if (list == nullptr || *list == '\0') return unsigned{hold_open};
    unsigned k = 0;
    for (const char* p = list; *p != '\0';) {
      const char* end = std::strchr(p, ',');
      const std::size_t n = end == nullptr ? std::strlen(p) : static_cast<std::size_t>(end - p);
      if (n == 4 && std::strncmp(p, "open", 4) == 0) k |= hold_open;
      if (n == 4 && std::strncmp(p, "stat", 4) == 0) k |= hold_stat;
      if (n == 4 && std::strncmp(p, "read", 4) == 0) k |= hold_read;
      p += n;
      if (*p == ',') ++p;
    }
    return k;
  }();
  return kinds;
}

// The folder itself or a file under it, as a share's mount point hangs with what it holds.
bool under(const char* path, const char* folder) {
  if (folder == nullptr || *folder == '\0' || path == nullptr) return false;
  const std::size_t n = std::strlen(folder);
  return std::strncmp(path, folder, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

// The folder as named and as its links resolve, so that a name read back from /proc matches.
bool in_folder(const char* path) {
  const char* folder = std::getenv("AGN_HOLD_FOLDER");
  if (folder == nullptr || *folder == '\0') return false;
  static char* resolved = ::realpath(folder, nullptr);
  return under(path, folder) || under(path, resolved);
}

// The file descriptor fd is open on, or an empty string.
const char* file_of(int fd, char (&out)[PATH_MAX]) {
  char link[64];
  ::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, out, sizeof out - 1);
  out[n < 0 ? 0 : n] = '\0';
  return out;
}

bool held_path(unsigned kind, int dir, const char* path) {
  if ((held_kinds() & kind) == 0 || path == nullptr) return false;
  if (path[0] == '/') return in_folder(path);
  char base[PATH_MAX];
  if (dir == AT_FDCWD) {
    if (::getcwd(base, sizeof base) == nullptr) return false;
  } else if (*file_of(dir, base) == '\0') {
    return false;
  }
  if (*path == '\0') return in_folder(base);
  char full[2 * PATH_MAX + 2];
  ::snprintf(full, sizeof full, "%s/%s", base, path);
  return in_folder(full);
}

bool held_fd(unsigned kind, int fd) {
  if ((held_kinds() & kind) == 0) return false;
  char path[PATH_MAX];
  return in_folder(file_of(fd, path));
}

bool exists(const char* name) {
  return name != nullptr && ::access(name, F_OK) == 0;
}

std::atomic<bool> released_at_exit{false};

void wait_for_release() {
  const char* release = std::getenv("AGN_HOLD_RELEASE");
  const char* arm = std::getenv("AGN_HOLD_ARM");
  const timespec pause{0, 5'000'000};
  while (!released_at_exit && !exists(release) && (arm == nullptr || exists(arm))) {
    ::nanosleep(&pause, nullptr);
  }
}

__attribute__((destructor)) void release_at_exit() {
  if (std::getenv("AGN_HOLD_RELEASE_AT_EXIT") == nullptr) return;
  released_at_exit = true;
  const timespec run_on{0, 300'000'000};
  ::nanosleep(&run_on, nullptr);
}

void hold_if(bool held) {
  const char* arm = std::getenv("AGN_HOLD_ARM");
  if (held && (arm == nullptr || exists(arm))) wait_for_release();
}

mode_t mode_of(int flags, va_list& rest) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(rest, int)) : 0;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Each entry waits if its file is held, then calls the C library's own.
#define AGN_FORWARD(name, type, ...)          \
  static const auto real = next<type>(#name); \
  return real(__VA_ARGS__)

extern "C" {

int open(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = mode_of(flags, rest);
  va_end(rest);
  hold_if(held_path(hold_open, AT_FDCWD, path));
  AGN_FORWARD(open, int (*)(const char*, int, ...), path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = mode_of(flags, rest);
  va_end(rest);
  hold_if(held_path(hold_open, AT_FDCWD, path));
  AGN_FORWARD(open64, int (*)(const char*, int, ...), path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = mode_of(flags, rest);
  va_end(rest);
  hold_if(held_path(hold_open, dir, path));
  AGN_FORWARD(openat, int (*)(int, const char*, int, ...), dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = mode_of(flags, rest);
  va_end(rest);
  hold_if(held_path(hold_open, dir, path));
  AGN_FORWARD(openat64, int (*)(int, const char*, int, ...), dir, path, flags, mode);
}

FILE* fopen(const char* path, const char* how) {
  hold_if(held_path(hold_open, AT_FDCWD, path));
  AGN_FORWARD(fopen, FILE * (*)(const char*, const char*), path, how);
}

FILE* fopen64(const char* path, const char* how) {
  hold_if(held_path(hold_open, AT_FDCWD, path));
  AGN_FORWARD(fopen64, FILE * (*)(const char*, const char*), path, how);
}

DIR* opendir(const char* path) {
  hold_if(held_path(hold_open, AT_FDCWD, path));
  AGN_FORWARD(opendir, DIR * (*)(const char*), path);
}

int stat(const char* path, struct stat* st) {
  hold_if(held_path(hold_stat, AT_FDCWD, path));
  AGN_FORWARD(stat, int (*)(const char*, struct stat*), path, st);
}

int stat64(const char* path, struct stat64* st) {
  hold_if(held_path(hold_stat, AT_FDCWD, path));
  AGN_FORWARD(stat64, int (*)(const char*, struct stat64*), path, st);
}

int lstat(const char* path, struct stat* st) {
  hold_if(held_path(hold_stat, AT_FDCWD, path));
  AGN_FORWARD(lstat, int (*)(const char*, struct stat*), path, st);
}

int lstat64(const char* path, struct stat64* st) {
  hold_if(held_path(hold_stat, AT_FDCWD, path));
  AGN_FORWARD(lstat64, int (*)(const char*, struct stat64*), path, st);
}

int fstat(int fd, struct stat* st) {
  hold_if(held_fd(hold_stat, fd));
  AGN_FORWARD(fstat, int (*)(int, struct stat*), fd, st);
}

int fstat64(int fd, struct stat64* st) {
  hold_if(held_fd(hold_stat, fd));
  AGN_FORWARD(fstat64, int (*)(int, struct stat64*), fd, st);
}

int fstatat(int dir, const char* path, struct stat* st, int flags) {
  hold_if(held_path(hold_stat, dir, path));
  AGN_FORWARD(fstatat, int (*)(int, const char*, struct stat*, int), dir, path, st, flags);
}

int fstatat64(int dir, const char* path, struct stat64* st, int flags) {
  hold_if(held_path(hold_stat, dir, path));
  AGN_FORWARD(fstatat64, int (*)(int, const char*, struct stat64*, int), dir, path, st, flags);
}

int statx(int dir, const char* path, int flags, unsigned mask, struct statx* st) {
  hold_if(held_path(hold_stat, dir, path));
  AGN_FORWARD(statx, int (*)(int, const char*, int, unsigned, struct statx*), dir, path, flags,
              mask, st);
}

// The entries that programs built against an older C library call for the ones above.
int __xstat(int ver, const char* path, struct stat* st) {
  hold_if(held_path(hold_stat, AT_FDCWD, path));
  AGN_FORWARD(__xstat, int (*)(int, const char*, struct stat*), ver, path, st);
}

int __xstat64(int ver, const char* path, struct stat64* st) {
  hold_if(held_path(hold_stat, AT_FDCWD, path));
  AGN_FORWARD(__xstat64, int (*)(int, const char*, struct stat64*), ver, path, st);
}

int __lxstat(int ver, const char* path, struct stat* st) {
  hold_if(held_path(hold_stat, AT_FDCWD, path));
  AGN_FORWARD(__lxstat, int (*)(int, const char*, struct stat*), ver, path, st);
}

int __lxstat64(int ver, const char* path, struct stat64* st) {
  hold_if(held_path(hold_stat, AT_FDCWD, path));
  AGN_FORWARD(__lxstat64, int (*)(int, const char*, struct stat64*), ver, path, st);
}

int __fxstat(int ver, int fd, struct stat* st) {
  hold_if(held_fd(hold_stat, fd));
  AGN_FORWARD(__fxstat, int (*)(int, int, struct stat*), ver, fd, st);
}

int __fxstat64(int ver, int fd, struct stat64* st) {
  hold_if(held_fd(hold_stat, fd));
  AGN_FORWARD(__fxstat64, int (*)(int, int, struct stat64*), ver, fd, st);
}

int __fxstatat(int ver, int dir, const char* path, struct stat* st, int flags) {
  hold_if(held_path(hold_stat, dir, path));
  AGN_FORWARD(__fxstatat, int (*)(int, int, const char*, struct stat*, int), ver, dir, path, st,
              flags);
}

int __fxstatat64(int ver, int dir, const char* path, struct stat64* st, int flags) {
  hold_if(held_path(hold_stat, dir, path));
  AGN_FORWARD(__fxstatat64, int (*)(int, int, const char*, struct stat64*, int), ver, dir, path, st,
              flags);
}

ssize_t read(int fd, void* buf, size_t n) {
  hold_if(held_fd(hold_read, fd));
  AGN_FORWARD(read, ssize_t(*)(int, void*, size_t), fd, buf, n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  hold_if(held_fd(hold_read, fd));
  AGN_FORWARD(pread, ssize_t(*)(int, void*, size_t, off_t), fd, buf, n, at);
}

ssize_t pread64(int fd, void* buf, size_t n, off64_t at) {
  hold_if(held_fd(hold_read, fd));
  AGN_FORWARD(pread64, ssize_t(*)(int, void*, size_t, off64_t), fd, buf, n, at);
}

}  // extern "C"
