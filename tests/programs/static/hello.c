// A program the library cannot load into: built static, static-pie and with
// musl. It prints one line with the number of sockets it was started with,
// so that a test sees that it ran and that no connection was left open for
// it.
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void) {
  int sockets = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == NULL) return 2;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    char path[64], target[64];
    snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      if (strncmp(target, "socket:", 7) == 0) ++sockets;
    }
  }
  closedir(d);
  printf("static ran, sockets %d\n", sockets);
  return 0;
}
