/* A library whose constructor starts a thread before qellib's own
 * constructor runs, so that the program is no longer single-threaded when
 * the library starts. The thread waits until the process ends. */
#include <pthread.h>
#include <unistd.h>

static void* wait_forever(void* arg) {
  (void)arg;
  for (;;) pause();
  return NULL;
}

__attribute__((constructor)) static void early_thread(void) {
  pthread_t t;
  if (pthread_create(&t, NULL, wait_forever, NULL) == 0) pthread_detach(t);
}
