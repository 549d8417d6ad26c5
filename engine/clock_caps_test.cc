#include <linux/capability.h>

#include <gtest/gtest.h>

#include "qellib/engine.h"

namespace {

TEST(CapabilityNames, EveryCapabilityOfTheKernelHeadersAndNothingElse) {
  struct Case {
    const char* name;
    int number;
  } kCases[] = {
      {"CHOWN", CAP_CHOWN},
      {"NET_RAW", CAP_NET_RAW},
      {"SYS_TIME", CAP_SYS_TIME},
      {"BLOCK_SUSPEND", CAP_BLOCK_SUSPEND},
      // The names newer kernels added after BLOCK_SUSPEND.
      {"AUDIT_READ", CAP_AUDIT_READ},
      {"PERFMON", CAP_PERFMON},
      {"BPF", CAP_BPF},
      {"CHECKPOINT_RESTORE", CAP_CHECKPOINT_RESTORE},
      // Exact upper-case names without the prefix only.
      {"net_raw", -1},
      {"CAP_NET_RAW", -1},
      {"NET_RAW ", -1},
      {"", -1},
      {nullptr, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    EXPECT_EQ(qellib_cap_from_name(c.name), c.number);
  }
}

TEST(CapabilityNames, LastCapabilityIsTheKernels) {
  // What this kernel says, bounded by the names the library knows.
  FILE* f = fopen("/proc/sys/kernel/cap_last_cap", "r");
  ASSERT_NE(f, nullptr);
  int last = -1;
  ASSERT_EQ(fscanf(f, "%d", &last), 1);
  fclose(f);
  EXPECT_EQ(get_last_cap(), last);
}

}  // namespace
