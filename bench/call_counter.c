/* A preload library that counts a server's calls of the C library's socket, file and epoll
 * wrappers, and how many of them found nothing to do (EAGAIN, or an epoll_wait that returned
 * no event). At exit it writes one line per call used, "name calls empty", to
 * $CALL_COUNTER_DIR/calls.PID (as the variable was when the library was loaded; default
 * /tmp). Calls the C library makes inside itself are not seen: the figures are of the
 * program's own calls.
 *
 *   cc -O2 -shared -fPIC -o libcall_counter.so bench/call_counter.c -ldl
 *   LD_PRELOAD=$PWD/libcall_counter.so agngener serve ...    (see bench/calls_per_request.sh)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

enum call {
  c_recv, c_recvfrom, c_recvmsg, c_read, c_send, c_sendto, c_sendmsg, c_write, c_writev,
  c_epoll_wait, c_epoll_pwait, c_epoll_ctl, c_open, c_openat, c_pread, c_close, c_fstat,
  c_stat, c_statx, c_count
};
static const char* const names[c_count] = {
    "recv", "recvfrom", "recvmsg", "read", "send", "sendto", "sendmsg", "write", "writev",
    "epoll_wait", "epoll_pwait", "epoll_ctl", "open", "openat", "pread", "close", "fstat",
    "stat", "statx"};
static _Atomic long calls[c_count];
static _Atomic long empty[c_count];

static void* next_of(const char* name) { return dlsym(RTLD_NEXT, name); }

static long counted(enum call which, long result) {
  const int saved = errno;
  atomic_fetch_add_explicit(&calls[which], 1, memory_order_relaxed);
  const int is_wait = which == c_epoll_wait || which == c_epoll_pwait;
  if ((result < 0 && (saved == EAGAIN || saved == EWOULDBLOCK)) || (is_wait && result == 0)) {
    atomic_fetch_add_explicit(&empty[which], 1, memory_order_relaxed);
  }
  errno = saved;
  return result;
}

#define FORWARD(which, type, name, params, args)             \
  type name params {                                         \
    static type(*real) params;                               \
    if (!real) real = (type(*) params)next_of(#name);        \
    return (type)counted(which, (long)real args);            \
  }

FORWARD(c_recv, ssize_t, recv, (int fd, void* b, size_t n, int f), (fd, b, n, f))
FORWARD(c_recvfrom, ssize_t, recvfrom,
        (int fd, void* b, size_t n, int f, struct sockaddr* a, socklen_t* l),
        (fd, b, n, f, a, l))
FORWARD(c_recvmsg, ssize_t, recvmsg, (int fd, struct msghdr* m, int f), (fd, m, f))
FORWARD(c_read, ssize_t, read, (int fd, void* b, size_t n), (fd, b, n))
FORWARD(c_send, ssize_t, send, (int fd, const void* b, size_t n, int f), (fd, b, n, f))
FORWARD(c_sendto, ssize_t, sendto,
        (int fd, const void* b, size_t n, int f, const struct sockaddr* a, socklen_t l),
        (fd, b, n, f, a, l))
FORWARD(c_sendmsg, ssize_t, sendmsg, (int fd, const struct msghdr* m, int f), (fd, m, f))
FORWARD(c_write, ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n))
FORWARD(c_writev, ssize_t, writev, (int fd, const struct iovec* v, int n), (fd, v, n))
FORWARD(c_epoll_wait, int, epoll_wait, (int e, struct epoll_event* v, int n, int t), (e, v, n, t))
FORWARD(c_epoll_pwait, int, epoll_pwait,
        (int e, struct epoll_event* v, int n, int t, const sigset_t* s), (e, v, n, t, s))
FORWARD(c_epoll_ctl, int, epoll_ctl, (int e, int op, int fd, struct epoll_event* v),
        (e, op, fd, v))
FORWARD(c_pread, ssize_t, pread64, (int fd, void* b, size_t n, off_t o), (fd, b, n, o))
FORWARD(c_close, int, close, (int fd), (fd))
FORWARD(c_fstat, int, fstat, (int fd, struct stat* st), (fd, st))
FORWARD(c_fstat, int, fstat64, (int fd, struct stat64* st), (fd, st))
FORWARD(c_stat, int, stat, (const char* path, struct stat* st), (path, st))
FORWARD(c_stat, int, stat64, (const char* path, struct stat64* st), (path, st))
FORWARD(c_statx, int, statx, (int dir, const char* path, int f, unsigned m, struct statx* st),
        (dir, path, f, m, st))

FORWARD(c_pread, ssize_t, pread, (int fd, void* b, size_t n, off_t o), (fd, b, n, o))

/* open and openat take a mode only with O_CREAT or O_TMPFILE; the 64-bit names are the same
 * calls here, and a program may link either. */
static mode_t mode_of(int flags, va_list rest) {
  return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(rest, mode_t) : 0;
}

#define OPEN(name)                                                    \
  int name(const char* path, int flags, ...) {                        \
    static int (*real)(const char*, int, ...);                        \
    if (!real) real = (int (*)(const char*, int, ...))next_of(#name); \
    va_list rest;                                                     \
    va_start(rest, flags);                                            \
    const mode_t mode = mode_of(flags, rest);                         \
    va_end(rest);                                                     \
    return (int)counted(c_open, real(path, flags, mode));             \
  }
#define OPENAT(name)                                                       \
  int name(int dir, const char* path, int flags, ...) {                    \
    static int (*real)(int, const char*, int, ...);                        \
    if (!real) real = (int (*)(int, const char*, int, ...))next_of(#name); \
    va_list rest;                                                          \
    va_start(rest, flags);                                                 \
    const mode_t mode = mode_of(flags, rest);                              \
    va_end(rest);                                                          \
    return (int)counted(c_openat, real(dir, path, flags, mode));           \
  }
OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)

/* Read at load: a server may clear its environment later (nginx's workers do). */
static char counts_dir[4096] = "/tmp";

__attribute__((constructor)) static void read_settings(void) {
  const char* dir = getenv("CALL_COUNTER_DIR");
  if (dir && *dir) snprintf(counts_dir, sizeof counts_dir, "%s", dir);
}

__attribute__((destructor)) static void write_counts(void) {
  char path[4200];
  snprintf(path, sizeof path, "%s/calls.%d", counts_dir, (int)getpid());
  FILE* out = fopen(path, "w");
  if (!out) return;
  for (int i = 0; i < c_count; ++i) {
    if (calls[i] != 0) fprintf(out, "%s %ld %ld\n", names[i], (long)calls[i], (long)empty[i]);
  }
  fclose(out);
}
