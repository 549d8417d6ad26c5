// Audit events from a child that shares its memory with its parent (vfork,
// posix_spawn): the same fields as the cJSON builder, written into a stack
// buffer, and delivered through the agent channel's allocation-free send.
#include "audit/event_fields.h"
#include "audit/internal.h"
#include "audit/stack_text.h"

namespace qel {

size_t build_shared_child_event(const AuditFacts& facts, char* out, size_t size) {
  StackText t(out, size);
  t.raw(facts.fnwarden ? "{" : "alert:{");
  bool ok = walk_event(facts, t);
  t.raw("}\n");
  return ok && t.ok() ? t.size() : 0;
}

AgentResult audit_event_in_shared_child(const AgentEndpoint& ep, const AuditFacts& facts) {
  char line[8192];
  size_t len = build_shared_child_event(facts, line, sizeof line);
  if (len == 0) return AgentResult::kTooLong;
  return agent_send_from_shared_child(ep, line, len);
}

}  // namespace qel
