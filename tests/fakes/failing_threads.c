// A library that a test preloads (LD_PRELOAD) into the built program to make the calls that
// a short or slow machine fails fail, or slow:
//
//   TAVRIN_FAIL_THREADS_FROM=N   pthread_create fails with EAGAIN from its N-th call on
//                                (counted from 1, in the whole process)
//   TAVRIN_FAIL_THREADS_COUNT=M  ... for M calls only (all of them when not set)
//   TAVRIN_SLOW_ACCEPT_US=U      every accept and accept4 takes U microseconds longer
//
// Each calls the next definition of its function (the C library's, or a sanitizer's), so it
// also works in front of a sanitizer's run-time (with ASAN_OPTIONS=verify_asan_link_order=0).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

static atomic_long thread_calls;
static long fail_threads_from;
static long fail_threads_count;
static long slow_accept_us;

__attribute__((constructor)) static void Setup(void) {
  const char* from = getenv("TAVRIN_FAIL_THREADS_FROM");
  fail_threads_from = from != NULL ? atol(from) : 0;
  const char* count = getenv("TAVRIN_FAIL_THREADS_COUNT");
  fail_threads_count = count != NULL ? atol(count) : 0;
  const char* slow = getenv("TAVRIN_SLOW_ACCEPT_US");
  slow_accept_us = slow != NULL ? atol(slow) : 0;
}

typedef int (*CreateFunction)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
  static CreateFunction real;
  if (real == NULL) real = (CreateFunction)dlsym(RTLD_NEXT, "pthread_create");
  long call = atomic_fetch_add(&thread_calls, 1) + 1;
  if (fail_threads_from > 0 && call >= fail_threads_from &&
      (fail_threads_count <= 0 || call < fail_threads_from + fail_threads_count)) {
    return EAGAIN;
  }
  return real(thread, attributes, start, argument);
}

typedef int (*Accept4Function)(int, struct sockaddr*, socklen_t*, int);
int accept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
  static Accept4Function real;
  if (real == NULL) real = (Accept4Function)dlsym(RTLD_NEXT, "accept4");
  if (slow_accept_us > 0) {
    struct timespec pause = {slow_accept_us / 1000000, (slow_accept_us % 1000000) * 1000};
    nanosleep(&pause, NULL);
  }
  return real(fd, address, length, flags);
}
int accept(int fd, struct sockaddr* address, socklen_t* length) { return accept4(fd, address, length, 0); }
