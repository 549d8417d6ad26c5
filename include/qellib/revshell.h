// Exported reverse-shell detection: the shell list, the registration of
// descriptors that become sockets on the standard streams or terminals, and
// the judgement at exec time.
#pragma once

#include <stdint.h>

#include "qellib/export.h"

struct qellib_policy;

QEL_EXTERN_C_BEGIN

// Re-reads /etc/shells while some policy blocks reverse shells; 0, or 1
// when the file could not be read (the list is then empty).
QEL_API int qellib_get_shell_list(void);
// 1 for a stream socket with a non-zero domain and protocol, else 0.
QEL_API int qellib_is_socket(int fd);
// Registers fd when it is a socket on descriptor 0 or 1, or a terminal
// (with path: when the path begins with /dev/tty), and a reverse-shell
// policy applies to the process and peer.
QEL_API void qellib_add_reverse_shell_fd(int fd, const char* path);
QEL_API void qellib_add_reverse_shell_socket_fd(int fd);
QEL_API void qellib_add_reverse_shell_tty_fd(int fd);
// Unregisters fd; safe in a signal handler.
QEL_API void qellib_del_reverse_shell_fd(int fd);
// 1 when no reverse-shell policy applies to fd and process, 2 when an
// enforcing one does, 3 when an audit-only one does. Takes the policy lock
// unless the caller holds it.
QEL_API int qellib_check_allow_reverse_shell(int fd, const char* process);
// The first applicable policy: enforcing ones for selector 1, the others
// for 0; borrowed, or null (policy lock held).
QEL_API struct qellib_policy* qellib_get_block_reverse_shell_policy(int selector, int fd, const char* process);
// 1 when the process, or the peer of fd, is exempt under the policy.
QEL_API int is_reverse_shell_proc_white_list(const struct qellib_policy* policy, const char* process);
QEL_API int is_reverse_shell_ip_white_list(const struct qellib_policy* policy, int fd);
// 1 when executing epath (invoked as path, may be null) starts a reverse shell.
QEL_API int qellib_check_if_revshell(const char* epath, const char* path);
// The first loaded policy whose name has the hash; borrowed, or null.
QEL_API struct qellib_policy* qellib_get_policy_by_name_hash(uint64_t hash);

QEL_EXTERN_C_END
