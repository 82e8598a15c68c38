// The test run's guard against starting this computer's own browsers and the desktop's URL
// openers and default-handler queries. Every test program links it, and the program under test
// gets it preloaded (AppHome's environment): it stands in front of the C library's ways to start a
// program (the exec family, posix_spawn and posix_spawnp, through which GLib, Python and the
// program's own child processes go) and refuses, with EACCES, to start a program that is one of
// those and lives outside the run's own folders (the source tree, the build tree and the temporary
// folders, where the tests' stand-ins are). Each refusal is written as one line to the record,
// which the test program's listener (spawn_guard_gtest.cpp) turns into a failure of the test that
// was running, naming the program.
//
// The record: in a test program, a memory file this library makes when it is loaded (its forked
// children write to it through /proc); in the program under test, the file TD_SPAWN_GUARD_RECORD
// names (the test program's memory file through /proc). There the library takes itself out of LD_PRELOAD and drops
// TD_SPAWN_GUARD_RECORD, so the program's own children run without it.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/spawn_guard.h"

#ifndef TD_SOURCE_DIR
#error "TD_SOURCE_DIR names the source tree"
#endif
#ifndef TD_BINARY_DIR
#error "TD_BINARY_DIR names the build tree"
#endif

// The record: this process's own memory file (record_owner is this process), or the path of the
// test program's one, which a forked child whose descriptors were closed before its exec (GLib's
// and Python's way) and the program under test open for each line.
static int record_fd = -1;
static pid_t record_owner = 0;
static char record_path[PATH_MAX];

// The browsers' program names (their launchers, their real programs and their Flatpak
// launchers), then the desktop's URL openers and default-handler queries.
static const char* const kNames[] = {
    "chromium", "chromium-browser", "chrome", "google-chrome", "microsoft-edge", "msedge", "brave", "brave-browser",
    "vivaldi", "vivaldi-bin", "opera", "firefox", "firefox-esr", "firefox-bin", "iceweasel", "librewolf", "waterfox",
    "seamonkey", "epiphany", "epiphany-browser", "konqueror", "falkon", "midori", "qutebrowser",
    "org.chromium.Chromium", "com.google.Chrome", "com.microsoft.Edge", "com.brave.Browser", "com.vivaldi.Vivaldi",
    "org.mozilla.firefox", "com.opera.Opera", "io.gitlab.librewolf-community", "org.gnome.Epiphany",
    "xdg-open", "xdg-settings", "xdg-mime", "gio", "sensible-browser", "x-www-browser",
    "www-browser", "gnome-www-browser", "gnome-open", "gvfs-open", "kde-open", "kde-open5", "kde-open6", "kioclient",
    "kioclient5", "kfmclient", "exo-open", "wslview"};
// Names that begin so (channels and editions: google-chrome-stable, microsoft-edge-beta, ...).
static const char* const kPrefixes[] = {"google-chrome-", "microsoft-edge-", "brave-browser-", "vivaldi-",
                                        "firefox-", "opera-"};

static int named_so(const char* name) {
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    if (strcmp(name, kNames[i]) == 0) return 1;
  }
  for (size_t i = 0; i < sizeof kPrefixes / sizeof kPrefixes[0]; ++i) {
    if (strncmp(name, kPrefixes[i], strlen(kPrefixes[i])) == 0) return 1;
  }
  return 0;
}

static const char* file_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

static int inside(const char* path, const char* root) {
  size_t n = strlen(root);
  while (n > 1 && root[n - 1] == '/') --n;
  return n > 0 && strncmp(path, root, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

// The run's own folders: what a test made or brought.
static int own_place(const char* path) {
  const char* tmp = getenv("TMPDIR");
  return inside(path, TD_SOURCE_DIR) || inside(path, TD_BINARY_DIR) || (tmp && tmp[0] == '/' && inside(path, tmp)) ||
         inside(path, "/tmp") || inside(path, "/var/tmp") || inside(path, "/dev/shm");
}

// The guard's working space: taken from the system for each start, not from the stack, which is
// small where a start happens (GoogleTest's death tests clone their child with two pages of it).
struct Scratch {
  char path[PATH_MAX];
  char link[PATH_MAX];
  char joined[PATH_MAX];
  char launched[PATH_MAX];
  char candidate[PATH_MAX];
  char line[4096];
  char who[64];
};

static struct Scratch* take_scratch(void) {
  void* space = mmap(NULL, sizeof(struct Scratch), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return space == MAP_FAILED ? NULL : (struct Scratch*)space;
}

static void give_back(struct Scratch* scratch) {
  if (scratch) munmap(scratch, sizeof *scratch);
}

// `a` then `b` into `out` (cut at its size).
static void join(char* out, size_t size, const char* a, const char* b) {
  size_t used = 0;
  for (const char* part = a; part; part = part == a ? b : NULL) {
    for (const char* c = part; *c && used + 1 < size; ++c) out[used++] = *c;
  }
  out[used] = '\0';
}

// Takes "." and ".." and doubled slashes out of an absolute path, in place.
static void tidy(char* path) {
  char* out = path;
  const char* in = path;
  while (*in) {
    while (*in == '/') ++in;
    if (!*in) break;
    const char* end = in;
    while (*end && *end != '/') ++end;
    const size_t n = (size_t)(end - in);
    if (n == 1 && in[0] == '.') {
    } else if (n == 2 && in[0] == '.' && in[1] == '.') {
      while (out > path && *(out - 1) != '/') --out;
      if (out > path) --out;
    } else {
      *out++ = '/';
      memmove(out, in, n);
      out += n;
    }
    in = end;
  }
  if (out == path) *out++ = '/';
  *out = '\0';
}

// Whether `program` is refused: one of the names above, as it was asked for or along the links it
// leads through, unless where the links end is one of the run's own folders. A program that is not
// there is judged by the name it was asked by.
static int judge(const char* program, struct Scratch* s) {
  if (!program || !*program) return 0;
  if (program[0] == '/') {
    join(s->path, sizeof s->path, program, "");
  } else {
    if (!getcwd(s->joined, sizeof s->joined)) return named_so(file_name(program));
    join(s->link, sizeof s->link, s->joined, "/");
    join(s->path, sizeof s->path, s->link, program);
  }
  tidy(s->path);
  int named = named_so(file_name(s->path));
  for (int hop = 0; hop < 40; ++hop) {
    const ssize_t n = readlink(s->path, s->link, sizeof s->link - 1);
    if (n <= 0) break;
    s->link[n] = '\0';
    if (s->link[0] == '/') {
      join(s->path, sizeof s->path, s->link, "");
    } else {
      char* slash = strrchr(s->path, '/');
      slash[1] = '\0';
      join(s->joined, sizeof s->joined, s->path, s->link);
      join(s->path, sizeof s->path, s->joined, "");
    }
    tidy(s->path);
    named = named || named_so(file_name(s->path));
  }
  if (own_place(s->path)) return 0;
  return named;
}

int td_spawn_guard_refuses(const char* program) {
  struct Scratch* scratch = take_scratch();
  if (!scratch) return 0;
  const int refuses = judge(program, scratch);
  give_back(scratch);
  return refuses;
}

// The program execvp and posix_spawnp would start: `file` itself when it holds a slash, else the
// first executable file of that name on this process's PATH. Empty when there is none.
static void search_path(const char* file, char* out, size_t size, struct Scratch* s) {
  out[0] = '\0';
  if (!file || !*file) return;
  if (strchr(file, '/')) {
    join(out, size, file, "");
    return;
  }
  const char* path = getenv("PATH");
  if (!path) path = "/bin:/usr/bin";
  for (const char* dir = path;; ++dir) {
    const char* end = strchr(dir, ':');
    const size_t length = end ? (size_t)(end - dir) : strlen(dir);
    if (length == 0 || length + 2 >= sizeof s->joined) {
      join(s->candidate, sizeof s->candidate, file, "");
    } else {
      memcpy(s->joined, dir, length);
      s->joined[length] = '/';
      s->joined[length + 1] = '\0';
      join(s->candidate, sizeof s->candidate, s->joined, file);
    }
    struct stat st;
    if (stat(s->candidate, &st) == 0 && S_ISREG(st.st_mode) && access(s->candidate, X_OK) == 0) {
      join(out, size, s->candidate, "");
      return;
    }
    if (!end) return;
    dir = end;
  }
}

static void append(char* line, size_t size, size_t* used, const char* text) {
  while (*text && *used + 1 < size) line[(*used)++] = *text++;
  line[*used] = '\0';
}

// GLib starts a desktop entry's program (the desktop's default handler, say) through its helper,
// gio-launch-desktop, with the program as its first argument: that program is the one judged.
static const char* launched_program(const char* program, char* const argv[], struct Scratch* s) {
  if (strcmp(file_name(program), "gio-launch-desktop") != 0 || !argv || !argv[0] || !argv[1]) return program;
  search_path(argv[1], s->launched, sizeof s->launched, s);
  return s->launched;
}

// Writes the refusal's line to the record and says whether the start is refused. `program` is the
// file that would be started.
static int refused_in(const char* asked, char* const argv[], struct Scratch* s) {
  const char* program = launched_program(asked, argv, s);
  if (!judge(program, s)) return 0;
  char* line = s->line;
  size_t used = 0;
  s->who[0] = '\0';
  const int comm = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (comm >= 0) {
    const ssize_t n = read(comm, s->who, sizeof s->who - 1);
    close(comm);
    s->who[n > 0 ? n : 0] = '\0';
    char* newline = strchr(s->who, '\n');
    if (newline) *newline = '\0';
  }
  char pid[24];
  snprintf(pid, sizeof pid, "%d", (int)getpid());
  append(line, sizeof s->line, &used, "spawn guard: ");
  append(line, sizeof s->line, &used, s->who);
  append(line, sizeof s->line, &used, " (pid ");
  append(line, sizeof s->line, &used, pid);
  append(line, sizeof s->line, &used, ") was kept from starting ");
  append(line, sizeof s->line, &used, program);
  append(line, sizeof s->line, &used,
         ", a browser or URL opener of this computer outside the test's fixture:");
  for (int i = 0; argv && argv[i] && i < 16; ++i) {
    append(line, sizeof s->line, &used, " ");
    append(line, sizeof s->line, &used, argv[i]);
  }
  if (used + 2 >= sizeof s->line) used = sizeof s->line - 2;
  line[used++] = '\n';
  line[used] = '\0';
  if (record_fd >= 0 && getpid() == record_owner) {
    const ssize_t written = write(record_fd, line, used);
    (void)written;
  } else if (record_path[0]) {
    const int fd = open(record_path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      const ssize_t written = write(fd, line, used);
      (void)written;
      close(fd);
    }
  }
  // In the test program and its forked children the listener reports it; in the program under test
  // its own output says so too.
  if (record_owner == 0) {
    const ssize_t said = write(STDERR_FILENO, line, used);
    (void)said;
  }
  return 1;
}

// The same on working space of its own; `searched` looks `asked` up on PATH first.
static int refused_as(const char* asked, char* const argv[], int searched) {
  struct Scratch* scratch = take_scratch();
  if (!scratch) return 0;
  const char* program = asked;
  if (searched) {
    search_path(asked, scratch->launched, sizeof scratch->launched, scratch);
    join(scratch->path, sizeof scratch->path, scratch->launched, "");
    program = scratch->path;
  }
  // launched_program and judge reuse the fields above: the program's name is copied first.
  char* asked_copy = scratch->candidate;
  join(asked_copy, sizeof scratch->candidate, program, "");
  const int refuses = refused_in(asked_copy, argv, scratch);
  give_back(scratch);
  return refuses;
}

static int refused(const char* program, char* const argv[]) { return refused_as(program, argv, 0); }
static int refused_on_path(const char* file, char* const argv[]) { return refused_as(file, argv, 1); }

int td_spawn_guard_owns_record(void) { return record_fd >= 0 && getpid() == record_owner; }
int td_spawn_guard_record(void) { return record_fd; }

const char* td_spawn_guard_library(void) {
  static char path[PATH_MAX];
  if (!path[0]) {
    Dl_info info;
    if (dladdr((void*)&td_spawn_guard_library, &info) && info.dli_fname) {
      if (!realpath(info.dli_fname, path)) snprintf(path, sizeof path, "%s", info.dli_fname);
    }
  }
  return path;
}

// Takes this library out of LD_PRELOAD: the program's own children run without it.
static void leave_preload(void) {
  const char* preload = getenv("LD_PRELOAD");
  if (!preload) return;
  const char* self = td_spawn_guard_library();
  char kept[4096] = "";
  size_t used = 0;
  const char* item = preload;
  while (*item) {
    while (*item == ':' || *item == ' ') ++item;
    if (!*item) break;
    const char* end = item + strcspn(item, ": ");
    char entry[PATH_MAX];
    snprintf(entry, sizeof entry, "%.*s", (int)(end - item), item);
    char real[PATH_MAX];
    const char* resolved = realpath(entry, real) ? real : entry;
    if (strcmp(resolved, self) != 0 && strcmp(file_name(entry), "libtd_spawn_guard.so") != 0) {
      if (used) append(kept, sizeof kept, &used, ":");
      append(kept, sizeof kept, &used, entry);
    }
    item = end;
  }
  if (used) {
    setenv("LD_PRELOAD", kept, 1);
  } else {
    unsetenv("LD_PRELOAD");
  }
}

__attribute__((constructor)) static void start_guard(void) {
  const char* named = getenv("TD_SPAWN_GUARD_RECORD");
  if (named && *named) {
    snprintf(record_path, sizeof record_path, "%s", named);
    unsetenv("TD_SPAWN_GUARD_RECORD");
    leave_preload();
    return;
  }
  record_fd = memfd_create("td-spawn-guard", MFD_CLOEXEC);
  if (record_fd >= 0) {
    fcntl(record_fd, F_SETFL, O_APPEND);
    record_owner = getpid();
    snprintf(record_path, sizeof record_path, "/proc/%d/fd/%d", (int)record_owner, record_fd);
  }
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

typedef int (*execve_fn)(const char*, char* const[], char* const[]);
typedef int (*execv_fn)(const char*, char* const[]);
typedef int (*execveat_fn)(int, const char*, char* const[], char* const[], int);
typedef int (*fexecve_fn)(int, char* const[], char* const[]);
typedef int (*spawn_fn)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                        char* const[], char* const[]);

int execve(const char* path, char* const argv[], char* const envp[]) {
  if (refused(path, argv)) {
    errno = EACCES;
    return -1;
  }
  return REAL("execve", execve_fn)(path, argv, envp);
}

int execv(const char* path, char* const argv[]) {
  if (refused(path, argv)) {
    errno = EACCES;
    return -1;
  }
  return REAL("execv", execv_fn)(path, argv);
}

int execvp(const char* file, char* const argv[]) {
  if (refused_on_path(file, argv)) {
    errno = EACCES;
    return -1;
  }
  return REAL("execvp", execv_fn)(file, argv);
}

int execvpe(const char* file, char* const argv[], char* const envp[]) {
  if (refused_on_path(file, argv)) {
    errno = EACCES;
    return -1;
  }
  return REAL("execvpe", execve_fn)(file, argv, envp);
}

int fexecve(int fd, char* const argv[], char* const envp[]) {
  char program[64];
  snprintf(program, sizeof program, "/proc/self/fd/%d", fd);
  if (refused(program, argv)) {
    errno = EACCES;
    return -1;
  }
  return REAL("fexecve", fexecve_fn)(fd, argv, envp);
}

int execveat(int dirfd, const char* path, char* const argv[], char* const envp[], int flags) {
  int refuses = 0;
  if (path[0] == '/' || dirfd == AT_FDCWD) {
    refuses = refused(path, argv);
  } else {
    char folder[64];
    snprintf(folder, sizeof folder, "/proc/self/fd/%d%s", dirfd, (flags & AT_EMPTY_PATH) && path[0] == '\0' ? "" : "/");
    struct Scratch* scratch = take_scratch();
    if (scratch) {
      join(scratch->joined, sizeof scratch->joined, folder, path);
      join(scratch->candidate, sizeof scratch->candidate, scratch->joined, "");
      refuses = refused_in(scratch->candidate, argv, scratch);
      give_back(scratch);
    }
  }
  if (refuses) {
    errno = EACCES;
    return -1;
  }
  return REAL("execveat", execveat_fn)(dirfd, path, argv, envp, flags);
}

// The variadic forms gather their arguments and go through the forms above.
#define GATHER(first, last_out)                                 \
  va_list count;                                                \
  va_start(count, first);                                       \
  size_t n = 1;                                                 \
  while (va_arg(count, const char*) != NULL) ++n;               \
  va_end(count);                                                \
  char** args = __builtin_alloca((n + 1) * sizeof(char*));      \
  va_list each;                                                 \
  va_start(each, first);                                        \
  args[0] = (char*)(first);                                     \
  for (size_t i = 1; i <= n; ++i) args[i] = va_arg(each, char*); \
  last_out;                                                     \
  va_end(each)

int execl(const char* path, const char* arg, ...) {
  GATHER(arg, (void)0);
  return execv(path, args);
}

int execlp(const char* file, const char* arg, ...) {
  GATHER(arg, (void)0);
  return execvp(file, args);
}

int execle(const char* path, const char* arg, ...) {
  char* const* envp = NULL;
  GATHER(arg, envp = va_arg(each, char* const*));
  return execve(path, args, envp);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
                char* const argv[], char* const envp[]) {
  if (refused(path, argv)) return EACCES;
  return REAL("posix_spawn", spawn_fn)(pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  if (refused_on_path(file, argv)) return EACCES;
  return REAL("posix_spawnp", spawn_fn)(pid, file, actions, attr, argv, envp);
}
