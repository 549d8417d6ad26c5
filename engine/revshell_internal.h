// What the descriptor interposers and the tests use of the reverse-shell
// detector beyond its plug-in points (engine/plugins.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace qel {

// Room of each descriptor list (sockets, terminals).
inline constexpr int kRevshellSlots = 64;

// Bits of the seen flags: a terminal, a socket was ever registered.
inline constexpr uint32_t kSeenTty = 1;
inline constexpr uint32_t kSeenSocket = 2;

// True while some enabled policy blocks reverse shells (read without a lock).
bool revshell_active();

// Removes fd from both lists. Lock-free and allocation-free: safe in a
// signal handler that interrupted the library.
void revshell_forget_fd(int fd);

// The seen flags.
uint32_t revshell_seen();

// True when fd is registered as a socket (socket) or a terminal; *armed,
// when given, receives its armed value (a policy name hash, 0 for none,
// or 1 << 63 when the policies are asked at exec time).
bool revshell_registered(int fd, bool socket, uint64_t* armed);

// Fills the shell list from the text of a shells file; returns the entries.
int parse_shell_list(const char* text, size_t len);

// Empties every list, for tests.
void revshell_reset_for_tests();

}  // namespace qel
