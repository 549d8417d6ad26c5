// Recognising the dynamic loader by what it is rather than by what it is
// called: a renamed or copied loader still runs any program it is given.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace qel {

// Reads n bytes at offset off of some file into buf; false when they are not
// all there.
using ReadAt = bool (*)(void* ctx, uint64_t off, void* buf, size_t n);

// True when the ELF file behind `read` is a dynamic loader: a 64-bit shared
// object that asks for no interpreter and whose DT_SONAME is one of the
// loaders' names. Every offset and size is checked against what `read`
// returns; anything malformed is "not a loader".
bool elf_is_loader(ReadAt read, void* ctx);

// True when the file at path (links followed) is the same file as one of the
// loaders, or a regular file whose ELF identity is a loader's.
bool loader_file(const char* path);

// True when the kernel started this process's executable without an
// interpreter: a dynamically linked library is then only loaded when the
// executable is itself a dynamic loader, run as a command.
bool started_as_loader();

}  // namespace qel
