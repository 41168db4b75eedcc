// A library that a test preloads (LD_PRELOAD) into the built program to make its memory run
// out for a moment: every allocation of a thread other than the main thread fails from
// SIGUSR1 until SIGUSR2. The main thread's allocations always work, so that the program can
// still stop. With TAVRIN_FAIL_ALLOCATIONS_FROM=B only those of B bytes or more fail.
//
// The allocation functions stand in front of the C library's own (__libc_malloc and the
// like), which they call unless failing. Not for sanitizer builds: their run-time keeps the
// allocation functions for itself.
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

// Counted rather than set: the two signals may be taken by two threads at once, in either
// order, and a flag would then be left as the later store made it. Memory is short while
// more SIGUSR1 than SIGUSR2 have come.
static atomic_int starts;
static atomic_int stops;
static pid_t main_thread;
static size_t smallest_failing;

static void StartFailing(int number) {
  (void)number;
  atomic_fetch_add(&starts, 1);
}
static void StopFailing(int number) {
  (void)number;
  atomic_fetch_add(&stops, 1);
}

__attribute__((constructor)) static void Setup(void) {
  main_thread = getpid();
  const char* from = getenv("TAVRIN_FAIL_ALLOCATIONS_FROM");
  smallest_failing = from != NULL ? (size_t)atol(from) : 0;
  struct sigaction action = {0};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = StartFailing;
  sigaction(SIGUSR1, &action, NULL);
  action.sa_handler = StopFailing;
  sigaction(SIGUSR2, &action, NULL);
}

static int Failing(size_t size) {
  if (size < smallest_failing ||
      atomic_load_explicit(&starts, memory_order_relaxed) <= atomic_load_explicit(&stops, memory_order_relaxed)) {
    return 0;
  }
  static __thread int on_main = -1;
  if (on_main < 0) on_main = (pid_t)syscall(SYS_gettid) == main_thread;
  return !on_main;
}

void* malloc(size_t size) {
  if (Failing(size)) return errno = ENOMEM, NULL;
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  if (Failing(count * size)) return errno = ENOMEM, NULL;
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  if (size > 0 && Failing(size)) return errno = ENOMEM, NULL;
  return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size) {
  if (Failing(size)) return errno = ENOMEM, NULL;
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  void* pointer = memalign(alignment, size);
  if (pointer == NULL) return ENOMEM;
  *out = pointer;
  return 0;
}
