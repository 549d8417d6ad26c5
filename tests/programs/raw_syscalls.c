// A program that enters the kernel with its own syscall instructions, in
// the shapes the instrumentation must handle, for the end-to-end tests.
//
//   raw_syscalls shapes            every site shape; prints "shapes ok" and
//                                  which ones were patched
//   raw_syscalls execve PATH       raw execve of PATH; prints its result
//   raw_syscalls vfork PATH        raw vfork, raw execve of PATH in the child;
//                                  prints the child's exit status
//   raw_syscalls execveat PATH     raw execveat of PATH; prints its result
//   raw_syscalls fork | clone | clone3
//                                  raw fork, clone or clone3; the child exits 7
//   raw_syscalls thread            raw clone of a thread on its own stack
//   raw_syscalls limit             a waiting child, then a raw fork, clone,
//                                  clone3 and thread; prints each outcome
//   raw_syscalls maps              prints "wx" for each writable and
//                                  executable mapping, the protection of a
//                                  patched site's code and of its trampoline,
//                                  then "maps ok"
//   raw_syscalls wxmap             maps a page writable and executable itself
//                                  (what a watch of the mappings must see)
//   raw_syscalls stdio             a printf, then a write(2) of its own
//   raw_syscalls forklock PATH     raw forks while another thread keeps
//                                  taking the library's policy lock; each
//                                  child makes a raw execve of PATH (refused)
//   raw_syscalls threads N PATH    N threads at once: raw getppid and raw
//                                  execve of PATH (refused) many times
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

long shape_mov_imm(void);
long shape_push(long nr);
long shape_riprel(void);
long shape_after_pad(long nr);
long shape_target(void);
long shape_redzone(long magic);
long raw_syscall3(long nr, long a, long b, long c);
long raw_syscall5(long nr, long a, long b, long c, long d, long e);
long raw_vfork_exec(const char* path, char* const argv[], char* const envp[]);
long raw_clone_thread(void* stack_top, volatile int* flag);
extern const unsigned char shape_mov_imm_site[], shape_push_site[], shape_riprel_site[],
    shape_after_pad_site[], shape_target_site[], shape_redzone_site[], raw_syscall3_site[];

__asm__(
    ".text\n"
    // mov of an immediate (5 bytes) then syscall: a 7-byte site.
    ".globl shape_mov_imm\n"
    "shape_mov_imm:\n"
    "shape_mov_imm_site:\n"
    "  mov $39, %eax\n"
    "  syscall\n"
    "  ret\n"
    // A 3-byte mov and a 1-byte push before the syscall: all three move.
    ".globl shape_push\n"
    "shape_push:\n"
    "shape_push_site:\n"
    "  mov %rdi, %rax\n"
    "  push %rbx\n"
    "  syscall\n"
    "  pop %rbx\n"
    "  ret\n"
    // A rip-relative lea right before the syscall: not movable, not patched.
    ".globl shape_riprel\n"
    "shape_riprel:\n"
    "  mov $39, %eax\n"
    "shape_riprel_site:\n"
    "  lea shape_mov_imm(%rip), %rcx\n"
    "  syscall\n"
    "  ret\n"
    // A function entry right after padding: its 2-byte mov and the syscall
    // are too short, and the padding before must not be taken.
    "  ret\n"
    "  .byte 0x0f, 0x1f, 0x40, 0x00\n"
    ".globl shape_after_pad\n"
    "shape_after_pad:\n"
    "shape_after_pad_site:\n"
    "  mov %edi, %eax\n"
    "  syscall\n"
    "  ret\n"
    // A jump lands on the syscall: the site before it must not be patched.
    ".globl shape_target\n"
    "shape_target:\n"
    "  xor %r8d, %r8d\n"
    "shape_target_site:\n"
    "  mov $39, %eax\n"
    "1:\n"
    "  syscall\n"
    "  inc %r8d\n"
    "  cmp $3, %r8d\n"
    "  je 4f\n"
    "  mov $39, %eax\n"
    "  jmp 1b\n"
    "4:\n"
    "  ret\n"
    // A leaf that keeps data in the red zone across its syscall.
    ".globl shape_redzone\n"
    "shape_redzone:\n"
    "  mov %rdi, -8(%rsp)\n"
    "  mov %rdi, -120(%rsp)\n"
    "shape_redzone_site:\n"
    "  mov $39, %eax\n"
    "  syscall\n"
    "  cmp %rdi, -8(%rsp)\n"
    "  jne 2f\n"
    "  cmp %rdi, -120(%rsp)\n"
    "  jne 2f\n"
    "  ret\n"
    "2:\n"
    "  mov $-1, %rax\n"
    "  ret\n"
    // Any call with up to three arguments.
    ".globl raw_syscall3\n"
    "raw_syscall3:\n"
    "  mov %rdi, %rax\n"
    "  mov %rsi, %rdi\n"
    "  mov %rdx, %rsi\n"
    "raw_syscall3_site:\n"
    "  mov %rcx, %rdx\n"
    "  syscall\n"
    "  ret\n"
    // Any call with up to five arguments.
    ".globl raw_syscall5\n"
    "raw_syscall5:\n"
    "  mov %rdi, %rax\n"
    "  mov %rsi, %rdi\n"
    "  mov %rdx, %rsi\n"
    "  mov %rcx, %rdx\n"
    "  mov %r8, %r10\n"
    "  mov %r9, %r8\n"
    "  syscall\n"
    "  ret\n"
    // vfork, then in the child execve and exit with minus its result.
    ".globl raw_vfork_exec\n"
    "raw_vfork_exec:\n"
    "  push %rbx\n"
    "  push %r12\n"
    "  push %r13\n"
    "  mov %rdi, %rbx\n"
    "  mov %rsi, %r12\n"
    "  mov %rdx, %r13\n"
    "  mov $58, %eax\n"
    "  syscall\n"
    "  test %rax, %rax\n"
    "  jnz 3f\n"
    "  mov %rbx, %rdi\n"
    "  mov %r12, %rsi\n"
    "  mov %r13, %rdx\n"
    "  mov $59, %eax\n"
    "  syscall\n"
    "  mov %rax, %rdi\n"
    "  neg %rdi\n"
    "  mov $60, %eax\n"
    "  syscall\n"
    "3:\n"
    "  pop %r13\n"
    "  pop %r12\n"
    "  pop %rbx\n"
    "  ret\n"
    // A thread made by clone on a stack of its own: it sets *flag and ends.
    ".globl raw_clone_thread\n"
    "raw_clone_thread:\n"
    "  push %r12\n"
    "  mov %rsi, %r12\n"
    "  mov %rdi, %rsi\n"
    "  xor %edx, %edx\n"
    "  xor %r10d, %r10d\n"
    "  xor %r8d, %r8d\n"
    "  mov $0x50f00, %edi\n"  // VM FS FILES SIGHAND THREAD SYSVSEM
    "  mov $56, %eax\n"
    "  syscall\n"
    "  test %rax, %rax\n"
    "  jnz 5f\n"
    "  movl $1, (%r12)\n"
    "  xor %edi, %edi\n"
    "  mov $60, %eax\n"
    "  syscall\n"
    "5:\n"
    "  pop %r12\n"
    "  ret\n");

extern char** environ;

static int child_status(long pid);

static int patched(const unsigned char* site) { return site[0] == 0xE9; }

static int shapes(void) {
  long pid = getpid();
  struct {
    const char* name;
    long got;
  } r[] = {
      {"mov_imm", shape_mov_imm()},
      {"push", shape_push(39)},
      {"riprel", shape_riprel()},
      {"after_pad", shape_after_pad(39)},
      {"target", shape_target()},
      {"redzone", shape_redzone(0x5a5a1234)},
      {"syscall3", raw_syscall3(39, 0, 0, 0)},
  };
  int bad = 0;
  for (size_t i = 0; i < sizeof r / sizeof r[0]; ++i)
    if (r[i].got != pid) {
      printf("shape %s returned %ld, not %ld\n", r[i].name, r[i].got, pid);
      bad = 1;
    }
  printf("patched: mov_imm=%d push=%d riprel=%d after_pad=%d target=%d redzone=%d syscall3=%d\n",
         patched(shape_mov_imm_site), patched(shape_push_site), patched(shape_riprel_site),
         patched(shape_after_pad_site), patched(shape_target_site), patched(shape_redzone_site),
         patched(raw_syscall3_site));
  if (!bad) printf("shapes ok\n");
  return bad;
}

// The protection ("r-xp", ...) of the mapping that holds addr into out, or
// "none".
static const char* perms_of(uintptr_t addr, char out[8]) {
  strcpy(out, "none");
  FILE* f = fopen("/proc/self/maps", "r");
  if (f == NULL) return out;
  char line[512];
  while (fgets(line, sizeof line, f) != NULL) {
    unsigned long lo, hi;
    char perms[8];
    if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) == 3 && lo <= addr && addr < hi) strcpy(out, perms);
  }
  fclose(f);
  return out;
}

static int maps(void) {
  // Run the site once, so that everything the first call sets up is there.
  if (shape_mov_imm() != getpid()) printf("mov_imm failed\n");
  FILE* f = fopen("/proc/self/maps", "r");
  if (f == NULL) return 2;
  char line[512];
  while (fgets(line, sizeof line, f) != NULL) {
    char perms[8];
    if (sscanf(line, "%*s %7s", perms) == 1 && perms[1] == 'w' && perms[2] == 'x') printf("wx %s", line);
  }
  fclose(f);
  // The jump at the patched site leads to its trampoline.
  uintptr_t site = (uintptr_t)shape_mov_imm_site;
  char text[8], stub[8] = "none";
  if (patched(shape_mov_imm_site)) {
    int32_t disp;
    memcpy(&disp, shape_mov_imm_site + 1, 4);
    perms_of(site + 5 + (intptr_t)disp, stub);
  }
  printf("text %s trampoline %s\n", perms_of(site, text), stub);
  printf("maps ok\n");
  return 0;
}

// The library's policy lock, taken and given back in a loop until stop.
static void (*g_policy_lock)(void);
static void (*g_policy_unlock)(void);
static atomic_int g_lock_stop;

static void* lock_taker(void* arg) {
  (void)arg;
  while (!atomic_load(&g_lock_stop)) {
    g_policy_lock();
    for (volatile int i = 0; i < 20000; ++i) {
    }
    g_policy_unlock();
    for (volatile int i = 0; i < 500; ++i) {
    }
  }
  return NULL;
}

// Raw forks while another thread keeps taking the library's lock: a child
// that inherits the lock taken must still be judged and refused, not hang
// (alarm ends a child that would). Prints whether a child did otherwise, and
// its status.
static int forklock(const char* path) {
  g_policy_lock = (void (*)(void))dlsym(RTLD_DEFAULT, "qellib_policy_lock");
  g_policy_unlock = (void (*)(void))dlsym(RTLD_DEFAULT, "qellib_policy_unlock");
  if (g_policy_lock == NULL || g_policy_unlock == NULL) {
    printf("forklock: the library is not loaded\n");
    return 1;
  }
  pthread_t t;
  if (pthread_create(&t, NULL, lock_taker, NULL) != 0) return 2;
  int bad = 0, last = 0;
  for (int i = 0; i < 100; ++i) {
    fflush(stdout);
    long pid = raw_syscall3(57, 0, 0, 0);
    if (pid == 0) {
      alarm(10);
      char* args[] = {(char*)path, NULL};
      long rc = raw_syscall3(59, (long)path, (long)args, (long)environ);
      _exit(rc == -13 ? 13 : 1);
    }
    int st = child_status(pid);
    if (st != 13) {
      // One is enough; a child that hangs costs its alarm.
      ++bad;
      last = st;
      break;
    }
  }
  atomic_store(&g_lock_stop, 1);
  pthread_join(t, NULL);
  printf("forklock bad %d (last %d)\n", bad, last);
  return 0;
}

// A raw clone3 with nothing but an exit signal: a child like fork's.
static long raw_clone3_fork(void) {
  uint64_t args[8] = {0};  // flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls
  args[4] = SIGCHLD;
  return raw_syscall3(435, (long)args, (long)sizeof args, 0);
}

static int child_status(long pid) {
  int st = 0;
  if (pid <= 0) return -1000 + (int)pid;
  if (waitpid((pid_t)pid, &st, 0) != pid) return -2000;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

struct stress {
  const char* path;
  int rounds;
  int failures;
};

static pthread_barrier_t g_start;

static void* stress_thread(void* arg) {
  struct stress* s = arg;
  char* argv[] = {(char*)s->path, NULL};
  long ppid = getppid();
  pthread_barrier_wait(&g_start);
  for (int i = 0; i < s->rounds; ++i) {
    if (raw_syscall3(110, 0, 0, 0) != ppid) __atomic_add_fetch(&s->failures, 1, __ATOMIC_RELAXED);
    if (raw_syscall3(59, (long)s->path, (long)argv, (long)environ) != -13)
      __atomic_add_fetch(&s->failures, 1, __ATOMIC_RELAXED);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* mode = argv[1];
  // Before any change of ours to stdout: with output to a pipe or a file
  // the printf stays in its buffer until exit, after the direct write.
  if (strcmp(mode, "stdio") == 0) {
    printf("buffered\n");
    if (write(1, "direct\n", 7) != 7) return 1;
    return 0;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (strcmp(mode, "forklock") == 0 && argc > 2) return forklock(argv[2]);
  if (strcmp(mode, "shapes") == 0) return shapes();
  if (strcmp(mode, "maps") == 0) return maps();
  if (strcmp(mode, "wxmap") == 0) {
    void* p = mmap(NULL, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    printf("wxmap %s\n", p == MAP_FAILED ? "refused" : "mapped");
    return 0;
  }
  if (strcmp(mode, "execve") == 0 && argc > 2) {
    char* args[] = {argv[2], NULL};
    long rc = raw_syscall3(59, (long)argv[2], (long)args, (long)environ);
    printf("execve %ld\n", rc);
    return 0;
  }
  if (strcmp(mode, "execveat") == 0 && argc > 2) {
    char* args[] = {argv[2], NULL};
    long rc = raw_syscall5(322, AT_FDCWD, (long)argv[2], (long)args, (long)environ, 0);
    printf("execveat %ld\n", rc);
    return 0;
  }
  if (strcmp(mode, "vfork") == 0 && argc > 2) {
    char* args[] = {argv[2], NULL};
    printf("vfork child %d\n", child_status(raw_vfork_exec(argv[2], args, environ)));
    return 0;
  }
  if (strcmp(mode, "fork") == 0 || strcmp(mode, "clone") == 0 || strcmp(mode, "clone3") == 0) {
    fflush(stdout);
    long pid = strcmp(mode, "fork") == 0    ? raw_syscall3(57, 0, 0, 0)
               : strcmp(mode, "clone") == 0 ? raw_syscall3(56, SIGCHLD, 0, 0)
                                            : raw_clone3_fork();
    if (pid == 0) _exit(7);
    printf("%s child %d\n", mode, child_status(pid));
    return 0;
  }
  if (strcmp(mode, "limit") == 0) {
    // One child that waits, then a raw fork, a raw clone and a raw thread.
    fflush(stdout);
    long first = raw_syscall3(57, 0, 0, 0);
    if (first == 0) {
      pause();
      _exit(0);
    }
    long second = raw_syscall3(57, 0, 0, 0);
    if (second == 0) _exit(7);
    long third = raw_syscall3(56, SIGCHLD, 0, 0);
    if (third == 0) _exit(7);
    long fourth = raw_clone3_fork();
    if (fourth == 0) _exit(7);
    static char tstack[65536] __attribute__((aligned(16)));
    static volatile int tflag;
    long thr = raw_clone_thread(tstack + sizeof tstack, &tflag);
    for (int i = 0; i < 10000 && thr > 0 && !tflag; ++i) usleep(1000);
    printf("first %s fork %ld clone %ld clone3 %ld thread %s\n", first > 0 ? "ok" : "failed",
           second > 0 ? (long)child_status(second) : second, third > 0 ? (long)child_status(third) : third,
           fourth > 0 ? (long)child_status(fourth) : fourth, thr > 0 && tflag ? "ok" : "failed");
    if (first > 0) {
      kill((pid_t)first, SIGKILL);
      child_status(first);
    }
    return 0;
  }
  if (strcmp(mode, "thread") == 0) {
    static char stack[65536] __attribute__((aligned(16)));
    static volatile int flag;
    long rc = raw_clone_thread(stack + sizeof stack, &flag);
    for (int i = 0; i < 10000 && rc > 0 && !flag; ++i) usleep(1000);
    if (rc > 0 && flag)
      printf("thread ok\n");
    else
      printf("thread clone %ld flag %d\n", rc, flag);
    return 0;
  }
  if (strcmp(mode, "threads") == 0 && argc > 3) {
    int n = atoi(argv[2]);
    if (n < 1 || n > 64) return 2;
    struct stress s = {argv[3], 200, 0};
    pthread_t t[64];
    pthread_barrier_init(&g_start, NULL, (unsigned)n);
    for (int i = 0; i < n; ++i) pthread_create(&t[i], NULL, stress_thread, &s);
    for (int i = 0; i < n; ++i) pthread_join(t[i], NULL);
    printf("threads failures %d\n", s.failures);
    return s.failures != 0;
  }
  return 2;
}
