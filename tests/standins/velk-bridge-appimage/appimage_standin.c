/* Stands in for the bridge app's AppImage, for tests: a real Linux program whose installer mode
 * ("--install --no-launch") installs the app for the user of HOME the way the real one does:
 * run.sh and the version link velk-bridge-app.AppImage in ~/.local/share/velk-bridge-app. The
 * installed app is a copy of the Python interpreter at
 * .../appimage_extracted_standin/usr/bin/velk-bridge running the stand-in bridge's script, so
 * the process table shows a bridge running from an unpacked AppImage.
 *
 * TD_VB_STANDIN_MODE picks a fault: "fail" (exit 3, nothing written), "no-run-sh" (exit 0,
 * nothing written), "linger" (writes everything, then keeps running), "wait" (writes nothing and
 * keeps running, like an installer waiting for a sign-in). TD_VB_STANDIN_PORT is the port the
 * installed bridge listens on (default 24680).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef STANDIN_VERSION
#define STANDIN_VERSION "1.4.2"
#endif

/* A HOME long enough to cut a path short would have the installer write somewhere else than
 * the app's own folder; the installer gives up instead (exit 11). */
static int cut_short(int written, size_t size) { return written < 0 || (size_t)written >= size; }

static int make_dirs(const char* path) {
  char buffer[PATH_MAX];
  snprintf(buffer, sizeof buffer, "%s", path);
  for (char* p = buffer + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    if (mkdir(buffer, 0700) != 0 && errno != EEXIST) return -1;
    *p = '/';
  }
  return mkdir(buffer, 0700) != 0 && errno != EEXIST ? -1 : 0;
}

static int copy_file(const char* from, const char* to, mode_t mode) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  unlink(to);
  int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    close(in);
    return -1;
  }
  char chunk[65536];
  ssize_t n;
  while ((n = read(in, chunk, sizeof chunk)) > 0) {
    if (write(out, chunk, (size_t)n) != n) n = -1;
    if (n < 0) break;
  }
  close(in);
  close(out);
  return n < 0 ? -1 : 0;
}

static void linger(void) {
  fflush(stdout);
  for (int i = 0; i < 600; ++i) sleep(1);
}

int main(int argc, char** argv) {
  if (argc < 3 || strcmp(argv[1], "--install") != 0 || strcmp(argv[2], "--no-launch") != 0) {
    fprintf(stderr, "usage: %s --install --no-launch\n", argv[0]);
    return 2;
  }
  const char* mode = getenv("TD_VB_STANDIN_MODE");
  if (mode == NULL) mode = "";
  printf("Velk Bridge %s installer\n\n", STANDIN_VERSION);
  printf("APPIMAGE_EXTRACT_AND_RUN=%s\n", getenv("APPIMAGE_EXTRACT_AND_RUN") ? getenv("APPIMAGE_EXTRACT_AND_RUN") : "");
  if (strcmp(mode, "fail") == 0) {
    printf("install failed on purpose\n");
    return 3;
  }
  if (strcmp(mode, "no-run-sh") == 0) return 0;
  if (strcmp(mode, "wait") == 0) {
    printf("waiting for a sign-in in the browser\n");
    linger();
    return 0;
  }
  const char* home = getenv("HOME");
  if (home == NULL) return 4;
  char dir[PATH_MAX], bin[PATH_MAX], exe[PATH_MAX], image[PATH_MAX], link[PATH_MAX], run_sh[PATH_MAX];
  if (cut_short(snprintf(dir, sizeof dir, "%s/.local/share/velk-bridge-app", home), sizeof dir)) return 11;
  if (cut_short(snprintf(bin, sizeof bin, "%s/appimage_extracted_standin/usr/bin", dir), sizeof bin)) return 11;
  if (make_dirs(bin) != 0) return 5;
  char python[PATH_MAX];
  if (realpath("/usr/bin/python3", python) == NULL) return 6;
  if (cut_short(snprintf(exe, sizeof exe, "%s/velk-bridge", bin), sizeof exe)) return 11;
  if (copy_file(python, exe, 0700) != 0) return 7;
  const int image_length =
      snprintf(image, sizeof image, "%s/velk-bridge_%s_linux_x86_64.AppImage", dir, STANDIN_VERSION);
  if (cut_short(image_length, sizeof image)) return 11;
  if (copy_file("/proc/self/exe", image, 0700) != 0) return 8;
  if (cut_short(snprintf(link, sizeof link, "%s/velk-bridge-app.AppImage", dir), sizeof link)) return 11;
  unlink(link);
  if (symlink(image, link) != 0) return 9;
  const char* port = getenv("TD_VB_STANDIN_PORT");
  if (port == NULL || *port == '\0') port = "24680";
  if (cut_short(snprintf(run_sh, sizeof run_sh, "%s/run.sh", dir), sizeof run_sh)) return 11;
  FILE* script = fopen(run_sh, "w");
  if (script == NULL) return 10;
  fprintf(script,
          "#!/bin/sh\n"
          "PYTHONHOME=/usr exec '%s' '%s' --port %s --log '%s/bridge-requests.jsonl' --version %s \"$@\"\n",
          exe, STANDIN_SCRIPT, port, dir, STANDIN_VERSION);
  fclose(script);
  chmod(run_sh, 0700);
  printf("installed Velk Bridge %s in %s\n", STANDIN_VERSION, dir);
  if (strcmp(mode, "linger") == 0) linger();
  return 0;
}
