// The library context record: all process-wide state of the library in one
// plain structure in static storage, zeroed by qellib_context_reset().
#pragma once

#include <stdint.h>
#include <sys/un.h>

#include <atomic>


namespace qel {

// Value of the initialised marker once start-up is complete.
inline constexpr uint32_t kInitialisedMarker = 0xDEAD;

struct Context {
  uint32_t initialised;  // kInitialisedMarker once start-up completed; see marker helpers
  void* libc_handle;
  int agent_fd;
  struct sockaddr_un agent_addr;
  uint32_t boxwarden;
  uint32_t fnwarden;
  uint32_t interceptor;
  int debug_level;
  uint32_t same_ns_agent;

  // Workload identity texts (heap copies owned by the record; null = not set).
  char* user_name;
  char* user_id;
  char* audit_id;
  char* container_name;
  char* container_id;
  char* cont_level_encrypt;
  char* image_name;
  char* image_id;

  // Process identity.
  char* proc_name;
  int saved_pid;
  char* cmd_procname;
  char* orig_procname;
  char* parent_procname;

  char* profile_id;
  char* pod_name;
  char* pod_namespace;
  char* pod_deployment;
  char* pod_type;
  char* pod_daemonset;
  char* pod_job;
  char* cf_space;
  char* cf_app_name;
  char* cf_app_guid;
  char* cf_organization;
  char* aws_region;
  char* aws_lambda_function;

  // Library paths.
  char* lib_path;
  char* full_lib_path;
  char* fnwarden_dir;

  char* agent_pid_ns;
  char* cont_create_time;
  char* target_mounts;
  char* container_engine;
  char* container_ip;

  char** startup_env;

  uint32_t qellib_ld;
  uint32_t call_by_fork;
};

extern Context g_ctx;

// The initialised marker is read by every interposer on every call, possibly
// while another thread runs the constructor or the destructor: always access
// it atomically (release on write, acquire on read).
inline bool marker_is_set() {
  return std::atomic_ref<uint32_t>(g_ctx.initialised).load(std::memory_order_acquire) ==
         kInitialisedMarker;
}
inline void marker_store(uint32_t value) {
  std::atomic_ref<uint32_t>(g_ctx.initialised).store(value, std::memory_order_release);
}

}  // namespace qel
