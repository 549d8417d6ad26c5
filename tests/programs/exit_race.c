/* Threads keep calling intercepted functions while the main thread returns
 * from main, so some of their calls land during and after the library's
 * destructor. They must pass through; the process must exit cleanly. */
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

static void* worker(void* arg) {
  (void)arg;
  for (;;) {
    int fd = open("/proc/self/comm", O_RDONLY);
    if (fd >= 0) close(fd);
    struct stat st;
    stat("/tmp", &st);
    FILE* f = fopen("/proc/self/stat", "r");
    if (f != NULL) fclose(f);
  }
  return NULL;
}

int main(void) {
  pthread_t t[4];
  for (int i = 0; i < 4; ++i) pthread_create(&t[i], NULL, worker, NULL);
  usleep(20000);
  printf("main returns\n");
  return 0;
}
