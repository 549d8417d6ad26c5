#include "lambdahooks/plthook.h"

#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "lambdahooks/internal.h"
#include "support/test_util.h"

namespace {

constexpr int kFakeFd = 4242;
int fake_open(const char*, int, ...) { return kFakeFd; }

using OpenFn = int (*)(const char*);

std::string module_path(const std::string& kind) {
  return std::string(QEL_BUILD_DIR) + "/lib/qeltest_slots_" + kind + ".so";
}

struct Module {
  void* handle = nullptr;
  OpenFn open_fn = nullptr;
  OpenFn open64_fn = nullptr;
  explicit Module(const std::string& kind) : Module(module_path(kind), 0) {}
  Module(const std::string& path, int) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    open_fn = reinterpret_cast<OpenFn>(dlsym(handle, "slots_open"));
    open64_fn = reinterpret_cast<OpenFn>(dlsym(handle, "slots_open64"));
  }
  ~Module() {
    if (handle != nullptr) dlclose(handle);
  }
};

// Protection of the page that holds addr, from /proc/self/maps.
int protection_of(const void* addr) {
  uintptr_t s = 0, e = 0;
  int prot = -1;
  if (qel::lambdahooks::mapping_of(reinterpret_cast<uintptr_t>(addr), &s, &e, &prot) != 0) return -1;
  return prot;
}

// Slot of name in the module (the first one listed), or null.
void** slot_of(plthook_t* h, const char* name) {
  unsigned int pos = 0;
  const char* n;
  void** slot;
  while (plthook_enum(h, &pos, &n, &slot) == 0)
    if (strcmp(n, name) == 0) return slot;
  return nullptr;
}

TEST(Plthook, ReplacesOneSlotAndKeepsEveryPageProtection) {
  struct Case {
    const char* kind;
    bool read_only_slot;  // the slot lies on a read-only page (RELRO)
  } kCases[] = {
      {"now", true},     // immediate binding: PLT slots in RELRO
      {"lazy", false},   // lazy binding: PLT slots stay writable
      {"noplt", true},   // no PLT: general-relocation GOT slots, in RELRO even when lazy
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    Module m(c.kind);
    ASSERT_NE(m.open_fn, nullptr) << dlerror();
    plthook_t* h = nullptr;
    ASSERT_EQ(plthook_open_by_handle(&h, m.handle), PLTHOOK_SUCCESS) << plthook_error();
    void** slot = slot_of(h, "open");
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(qel::lambdahooks::slot_in_relro(h, slot), c.read_only_slot);
    int prot_before = protection_of(slot);
    EXPECT_EQ((prot_before & PROT_WRITE) == 0, c.read_only_slot);

    void* old = nullptr;
    ASSERT_EQ(plthook_replace(h, "open", reinterpret_cast<void*>(&fake_open), &old), PLTHOOK_SUCCESS)
        << plthook_error();
    EXPECT_NE(old, nullptr);
    EXPECT_EQ(m.open_fn("/dev/null"), kFakeFd);
    int fd = m.open64_fn("/dev/null");
    EXPECT_GE(fd, 0) << "open64 must keep its own slot";
    EXPECT_NE(fd, kFakeFd);
    if (fd >= 0) close(fd);
    EXPECT_EQ(protection_of(slot), prot_before);

    ASSERT_EQ(plthook_replace(h, "open", old, nullptr), PLTHOOK_SUCCESS);
    fd = m.open_fn("/dev/null");
    EXPECT_NE(fd, kFakeFd);
    if (fd >= 0) close(fd);
    EXPECT_EQ(protection_of(slot), prot_before);
    plthook_close(h);
  }
}

// The read-only region comes from the program headers the loader mapped: a
// module whose file is gone, or whose path now names another file, is still
// written and left as it was.
TEST(Plthook, TheReadOnlyRegionIsTakenFromTheLoadedModule) {
  struct Case {
    const char* what;
    bool replace_file;  // a file that is not ELF takes the module's path
  } kCases[] = {
      {"file removed", false},
      {"path names another file", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    qeltest::TempDir dir;
    const std::string path = dir.path() + "/module.so";
    {
      std::ifstream in(module_path("now"), std::ios::binary);
      std::ofstream out(path, std::ios::binary);
      out << in.rdbuf();
    }
    Module m(path, 0);
    ASSERT_NE(m.open_fn, nullptr) << dlerror();
    ASSERT_EQ(unlink(path.c_str()), 0);
    if (c.replace_file) dir.write("module.so", "not an ELF file");
    plthook_t* h = nullptr;
    ASSERT_EQ(plthook_open_by_handle(&h, m.handle), PLTHOOK_SUCCESS) << plthook_error();
    void** slot = slot_of(h, "open");
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(qel::lambdahooks::slot_in_relro(h, slot));
    int prot_before = protection_of(slot);
    EXPECT_EQ(prot_before & PROT_WRITE, 0);
    void* old = nullptr;
    ASSERT_EQ(plthook_replace(h, "open", reinterpret_cast<void*>(&fake_open), &old), PLTHOOK_SUCCESS)
        << plthook_error();
    EXPECT_EQ(m.open_fn("/dev/null"), kFakeFd);
    EXPECT_EQ(protection_of(slot), prot_before);
    ASSERT_EQ(plthook_replace(h, "open", old, nullptr), PLTHOOK_SUCCESS);
    plthook_close(h);
  }
}

// A page that is read-only outside the read-only region (a lazily bound
// module whose slots someone made read-only) is written too, and gets back
// exactly the protection it had, whatever that was.
TEST(Plthook, EveryPageGetsBackExactlyItsProtection) {
  struct Case {
    const char* what;
    int prot;
  } kCases[] = {
      {"read-only", PROT_READ},
      {"read and execute", PROT_READ | PROT_EXEC},
      {"writable", PROT_READ | PROT_WRITE},
  };
  Module m("lazy");
  ASSERT_NE(m.open_fn, nullptr) << dlerror();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    plthook_t* h = nullptr;
    ASSERT_EQ(plthook_open_by_handle(&h, m.handle), PLTHOOK_SUCCESS) << plthook_error();
    void** slot = slot_of(h, "open");
    ASSERT_NE(slot, nullptr);
    ASSERT_FALSE(qel::lambdahooks::slot_in_relro(h, slot));
    const size_t ps = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(slot) & ~(ps - 1));
    ASSERT_EQ(mprotect(page, ps, c.prot), 0);
    void* old = nullptr;
    EXPECT_EQ(plthook_replace(h, "open", reinterpret_cast<void*>(&fake_open), &old), PLTHOOK_SUCCESS)
        << plthook_error();
    EXPECT_EQ(protection_of(slot), c.prot);
    EXPECT_EQ(m.open_fn("/dev/null"), kFakeFd);
    EXPECT_EQ(plthook_replace(h, "open", old, nullptr), PLTHOOK_SUCCESS);
    EXPECT_EQ(protection_of(slot), c.prot);
    ASSERT_EQ(mprotect(page, ps, PROT_READ | PROT_WRITE), 0);
    plthook_close(h);
  }
}

// While a pass holds one reading of the mappings, slots of modules mapped
// before that reading and of modules mapped after it (which the reading
// does not hold) are written, and every page gets back exactly its
// protection: read-only where the loader made it so, writable where it was.
TEST(Plthook, AHeldReadingOfTheMappingsKeepsEveryPageProtection) {
  struct Written {
    void** slot;
    void* old;
    int prot_before;
  };
  auto write_open = [](Module& m, Written* w) {
    plthook_t* h = nullptr;
    ASSERT_EQ(plthook_open_by_handle(&h, m.handle), PLTHOOK_SUCCESS) << plthook_error();
    w->slot = slot_of(h, "open");
    ASSERT_NE(w->slot, nullptr);
    w->prot_before = protection_of(w->slot);
    ASSERT_EQ(plthook_replace(h, "open", reinterpret_cast<void*>(&fake_open), &w->old), PLTHOOK_SUCCESS)
        << plthook_error();
    EXPECT_EQ(m.open_fn("/dev/null"), kFakeFd);
    EXPECT_EQ(protection_of(w->slot), w->prot_before);
    ASSERT_EQ(plthook_replace(h, "open", w->old, nullptr), PLTHOOK_SUCCESS);
    EXPECT_EQ(protection_of(w->slot), w->prot_before);
    plthook_close(h);
  };
  Module before("now");
  ASSERT_NE(before.open_fn, nullptr) << dlerror();
  qel::lambdahooks::hold_mappings();
  Written w{};
  {
    SCOPED_TRACE("mapped before the reading");
    write_open(before, &w);
    EXPECT_EQ(w.prot_before & PROT_WRITE, 0);
  }
  struct Case {
    const char* kind;
    bool read_only_slot;
  } kCases[] = {
      {"lazy", false},
      {"noplt", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("mapped after the reading: ") + c.kind);
    Module after(c.kind);
    ASSERT_NE(after.open_fn, nullptr) << dlerror();
    write_open(after, &w);
    EXPECT_EQ((w.prot_before & PROT_WRITE) == 0, c.read_only_slot);
  }
  qel::lambdahooks::release_mappings();
}

// A read-only page whose protection cannot be lifted (here: a child whose
// mprotect calls are refused) is not written: the call fails with the
// internal-error code and its message, and the slot and the page are as
// they were.
TEST(Plthook, APageThatCannotBeLiftedIsLeftAsItWas) {
  Module m("now");
  ASSERT_NE(m.open_fn, nullptr) << dlerror();
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    plthook_t* h = nullptr;
    if (plthook_open_by_handle(&h, m.handle) != PLTHOOK_SUCCESS) _exit(10);
    void** slot = slot_of(h, "open");
    if (slot == nullptr) _exit(11);
    void* before = *slot;
    int prot_before = protection_of(slot);
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mprotect, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
      _exit(12);
    void* old = nullptr;
    int rc = plthook_replace(h, "open", reinterpret_cast<void*>(&fake_open), &old);
    char line[600];
    int n = snprintf(line, sizeof line, "rc=%d same_slot=%d same_prot=%d old_untouched=%d\n%s\n", rc,
                     *slot == before, protection_of(slot) == prot_before, old == nullptr, plthook_error());
    if (write(report[1], line, static_cast<size_t>(n)) != n) _exit(13);
    _exit(0);
  }
  close(report[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(report[0]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st)) << "the child died: " << st;
  ASSERT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(got.substr(0, got.find('\n') + 1), "rc=6 same_slot=1 same_prot=1 old_untouched=1\n") << got;
  EXPECT_NE(got.find("Could not change the process memory protection at "), std::string::npos) << got;
}

TEST(Plthook, NoPltModuleIsListedThroughItsGeneralRelocations) {
  Module m("noplt");
  ASSERT_NE(m.handle, nullptr) << dlerror();
  plthook_t* h = nullptr;
  ASSERT_EQ(plthook_open_by_handle(&h, m.handle), PLTHOOK_SUCCESS) << plthook_error();
  EXPECT_NE(slot_of(h, "open"), nullptr);
  EXPECT_NE(slot_of(h, "open64"), nullptr);
  plthook_close(h);
}

TEST(Plthook, OpenErrors) {
  plthook_t* h = reinterpret_cast<plthook_t*>(1);
  EXPECT_EQ(plthook_open(&h, "/nonexistent/libnothing.so"), PLTHOOK_FILE_NOT_FOUND);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(std::string(plthook_error()).rfind("dlopen error: ", 0), 0u) << plthook_error();
  EXPECT_EQ(plthook_open_by_handle(&h, nullptr), PLTHOOK_FILE_NOT_FOUND);
  EXPECT_STREQ(plthook_error(), "NULL handle");
  EXPECT_EQ(plthook_replace(nullptr, "open", nullptr, nullptr), PLTHOOK_INVALID_ARGUMENT);
  plthook_close(nullptr);
}

TEST(Plthook, ReplaceMatchesWholeNamesAndVersions) {
  // This test program imports open64-like names; "ope" names no slot.
  plthook_t* h = nullptr;
  ASSERT_EQ(plthook_open_by_address(&h, reinterpret_cast<void*>(&protection_of)), PLTHOOK_SUCCESS)
      << plthook_error();
  EXPECT_EQ(plthook_replace(h, "ope", reinterpret_cast<void*>(&fake_open), nullptr), PLTHOOK_FUNCTION_NOT_FOUND);
  EXPECT_STREQ(plthook_error(), "no such function: ope");
  plthook_close(h);
}

}  // namespace
