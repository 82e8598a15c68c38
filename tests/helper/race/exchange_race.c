// Stands in for the workspace machine's root in the helper's race test: it swaps entries of the
// tree with their partners (a folder of the tree with a link out of it) by renameat2 with
// RENAME_EXCHANGE, pair after pair, round after round, each relative to a folder it holds open,
// until its standard input ends or it has made ROUNDS rounds; then it puts back every pair it left
// swapped and prints how many exchanges it made. A line "pause" on standard input puts the pairs
// back and answers "paused" (the test then changes the tree undisturbed); the next line, "go",
// starts the race again from the pairs as they are then.
//   exchange_race ROUNDS FOLDER NAME PARTNER [FOLDER NAME PARTNER ...]
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

struct pair {
  int folder;
  const char* name;
  const char* partner;
  unsigned long swapped;  // exchanges since the last start: odd means the pair is the other way round
};

static unsigned long made, failed;

static int exchange(struct pair* p) {
  if (syscall(SYS_renameat2, p->folder, p->name, p->folder, p->partner, RENAME_EXCHANGE) != 0) {
    ++failed;
    return -1;
  }
  ++p->swapped;
  ++made;
  return 0;
}

// Puts back the pairs that are swapped, where both names are still there.
static void put_back(struct pair* pairs, int count) {
  for (int i = 0; i < count; ++i) {
    if (pairs[i].swapped % 2 == 1) exchange(&pairs[i]);
    pairs[i].swapped = 0;
  }
}

// One line of standard input (without its newline); 0 at its end.
static int read_line(char* line, size_t size) {
  size_t n = 0;
  char c;
  for (;;) {
    ssize_t got = read(0, &c, 1);
    if (got <= 0) return 0;
    if (c == '\n') break;
    if (n + 1 < size) line[n++] = c;
  }
  line[n] = '\0';
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 2) % 3 != 0) {
    fprintf(stderr, "usage: %s ROUNDS FOLDER NAME PARTNER [FOLDER NAME PARTNER ...]\n", argv[0]);
    return 2;
  }
  char* end = NULL;
  const unsigned long rounds = strtoul(argv[1], &end, 10);
  if (*end != '\0' || rounds == 0) return 2;
  const int count = (argc - 2) / 3;
  struct pair* pairs = calloc((size_t)count, sizeof *pairs);
  if (pairs == NULL) return 1;
  for (int i = 0; i < count; ++i) {
    pairs[i].folder = open(argv[2 + 3 * i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pairs[i].folder < 0) {
      perror(argv[2 + 3 * i]);
      return 1;
    }
    pairs[i].name = argv[3 + 3 * i];
    pairs[i].partner = argv[4 + 3 * i];
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  printf("ready\n");

  char line[32];
  for (unsigned long round = 0; round < rounds; ++round) {
    struct pollfd in = {.fd = 0, .events = POLLIN};
    if (poll(&in, 1, 0) > 0) {
      if (!read_line(line, sizeof line) || strcmp(line, "pause") != 0) break;
      put_back(pairs, count);
      printf("paused\n");
      if (!read_line(line, sizeof line) || strcmp(line, "go") != 0) break;
    }
    for (int i = 0; i < count; ++i) exchange(&pairs[i]);
  }
  put_back(pairs, count);
  printf("exchanges %lu failed %lu\n", made, failed);
  return 0;
}
