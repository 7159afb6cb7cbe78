/* A static, position-independent program entered through tvr_static_start, as the release
 * tvr is. It checks that the C library's start-up still gets what the kernel gave (arguments,
 * environment, auxiliary vector), that the program's relocated pointers are right, and that
 * the writable segment was made present before main: a .bss array nobody has touched yet must
 * already be resident. Run as: static_start_test one two, with TVR_START_CHECK=yes. Exit 77
 * (skipped) when the kernel cannot populate pages on request. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

static int failures;
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

static const char kFirst[] = "first";
static const char kSecond[] = "second";
static int Twice(int v) { return 2 * v; }

/* Pointers the start-up must relocate, spread over several pages. */
#define P8 kFirst, kSecond, kFirst, kSecond, kFirst, kSecond, kFirst, kSecond
#define P64 P8, P8, P8, P8, P8, P8, P8, P8
#define P512 P64, P64, P64, P64, P64, P64, P64, P64
static const char* const kNames[] = {P512, P512, P512, P512};
static int (*const kFunctions[])(int) = {Twice, Twice, Twice, Twice};

#define kUntouchedPages 64
static char untouched[kUntouchedPages * 4096];

static int PopulateSupported(void) {
  void* page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 0;
  const int ok = madvise(page, 4096, MADV_POPULATE_WRITE) == 0;
  munmap(page, 4096);
  return ok;
}

int main(int argc, char** argv) {
  /* Before anything else: the pages of the untouched array are resident already. */
  const long page = sysconf(_SC_PAGESIZE);
  const size_t start = (size_t)untouched & ~(size_t)(page - 1);
  const size_t end = (size_t)untouched + sizeof untouched;
  unsigned char residency[kUntouchedPages + 2];
  const size_t pages = (end - start + (size_t)page - 1) / (size_t)page;
  const int queried = mincore((void*)start, end - start, residency) == 0;

  if (!PopulateSupported()) {
    printf("the kernel cannot populate pages on request (MADV_POPULATE_WRITE): skipped\n");
    return 77;
  }
  CHECK(queried);
  size_t resident = 0;
  for (size_t i = 0; queried && i < pages; ++i) resident += residency[i] & 1;
  CHECK(resident == pages);

  CHECK(argc == 3);
  CHECK(argc == 3 && strcmp(argv[0] + strlen(argv[0]) - strlen("static_start_test"), "static_start_test") == 0);
  CHECK(argc == 3 && strcmp(argv[1], "one") == 0 && strcmp(argv[2], "two") == 0);
  CHECK(argv[argc] == NULL);
  const char* check = getenv("TVR_START_CHECK");
  CHECK(check != NULL && strcmp(check, "yes") == 0);
  CHECK(getauxval(AT_PAGESZ) == (unsigned long)page);
  CHECK(getauxval(AT_ENTRY) != 0);

  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    if (kNames[i] != (i % 2 == 0 ? kFirst : kSecond)) {
      fprintf(stderr, "pointer %zu not relocated\n", i);
      ++failures;
      break;
    }
  }
  CHECK(strcmp(kNames[1], "second") == 0);
  for (size_t i = 0; i < sizeof kFunctions / sizeof kFunctions[0]; ++i) CHECK(kFunctions[i](21) == 42);

  /* The C library is set up: stdio, the heap and errno work. */
  char* heap = malloc(1 << 20);
  CHECK(heap != NULL);
  if (heap != NULL) memset(heap, 1, 1 << 20);
  free(heap);
  errno = 0;
  CHECK(close(-1) == -1 && errno == EBADF);

  if (failures == 0) printf("ok: %zu pages resident before main, %zu pointers relocated\n", pages,
                            sizeof kNames / sizeof kNames[0]);
  return failures == 0 ? 0 : 1;
}
