// The library context record: all process-wide state of the library in one
// plain structure in static storage, zeroed by qellib_context_reset().
#pragma once

#include <stdint.h>
#include <sys/un.h>

#include <atomic>

#include "core/gate.h"
#include "core/identity_fields.h"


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
#define QEL_CONTEXT_MEMBER(member, ...) char* member;
  QEL_IDENTITY_FIELDS(QEL_CONTEXT_MEMBER)
#undef QEL_CONTEXT_MEMBER
  char* cont_level_encrypt;  // the container-level encryption switch's value

  // Process identity.
  char* proc_name;
  int saved_pid;
  char* cmd_procname;
  char* orig_procname;
  char* parent_procname;

  // Library paths.
  char* lib_path;
  char* full_lib_path;
  char* fnwarden_dir;

  char** startup_env;

  uint32_t qellib_ld;
  uint32_t call_by_fork;
};

extern Context g_ctx;

// Index of each workload identity field (kId<Key>).
enum IdentityField : int {
#define QEL_IDENTITY_INDEX(member, Key, ...) kId##Key,
  QEL_IDENTITY_FIELDS(QEL_IDENTITY_INDEX)
#undef QEL_IDENTITY_INDEX
  kIdentityCount
};

// Where an audit event carries an identity field: not at all, with the
// container and image names, with the workload user, among the workload
// facts reported only when known, as the container address (reported only
// when known), or in the serverless-function form.
enum IdentityEvent : int { kEvNone, kEvHead, kEvUser, kEvWorkload, kEvAddress, kEvFunction };

struct IdentityFieldInfo {
  char* Context::*member;
  const char* cont_info_key;  // "" when no container information line fills it
  const char* log_label;
  const char* event_key;  // "" when not reported
  IdentityEvent event_place;
};

// The rows of QEL_IDENTITY_FIELDS, indexed by IdentityField.
inline constexpr IdentityFieldInfo kIdentityFields[kIdentityCount] = {
#define QEL_IDENTITY_INFO(member, Key, key, getter, label, event_key, place) \
  {&Context::member, key, label, event_key, kEv##place},
    QEL_IDENTITY_FIELDS(QEL_IDENTITY_INFO)
#undef QEL_IDENTITY_INFO
};

// The text of identity field i (borrowed from the record, or null).
inline const char* identity_text(const Context& c, int i) { return c.*kIdentityFields[i].member; }

// The initialised marker is read by every interposer on every call, possibly
// while another thread runs the constructor or the destructor: always access
// it atomically (release on write, acquire on read). The pass-through word's
// closed bit follows it: opened after the marker is set, closed before it is
// cleared.
inline bool marker_is_set() {
  return std::atomic_ref<uint32_t>(g_ctx.initialised).load(std::memory_order_acquire) ==
         kInitialisedMarker;
}
inline void marker_store(uint32_t value) {
  bool set = value == kInitialisedMarker;
  if (!set) gate_set(kGateClosed, true);
  std::atomic_ref<uint32_t>(g_ctx.initialised).store(value, std::memory_order_release);
  if (set) gate_set(kGateClosed, false);
}

}  // namespace qel
