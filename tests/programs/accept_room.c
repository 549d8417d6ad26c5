/* An accept whose address room is smaller than a peer's address: listens
 * on ADDR PORT, writes READY once listening, and accepts one client into a
 * 4-byte room followed by a guard area. The kernel fills only the room and
 * reports the full length; a refused client before it must not make the
 * next try write past the room. Prints the length, the family from the room
 * and whether the guard area is untouched.
 * Usage: qeltest_accept_room ADDR PORT READY. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_port = htons((unsigned short)atoi(argv[2]));
  inet_pton(AF_INET, argv[1], &sin.sin_addr);
  if (bind(fd, (struct sockaddr*)&sin, sizeof sin) != 0 || listen(fd, 8) != 0) {
    perror("listen");
    return 1;
  }
  FILE* ready = fopen(argv[3], "w");
  if (ready != NULL) fclose(ready);
  struct {
    unsigned char room[4];
    unsigned char guard[60];
  } buf;
  memset(&buf, 0xA5, sizeof buf);
  socklen_t len = sizeof buf.room;
  int c = accept(fd, (struct sockaddr*)&buf, &len);
  if (c < 0) {
    perror("accept");
    return 1;
  }
  int intact = 1;
  for (size_t i = 0; i < sizeof buf.guard; ++i) intact &= buf.guard[i] == 0xA5;
  sa_family_t family;
  memcpy(&family, buf.room, sizeof family);
  printf("len %u family %s guard %s\n", (unsigned)len, family == AF_INET ? "inet" : "other",
         intact ? "intact" : "overwritten");
  close(c);
  return 0;
}
