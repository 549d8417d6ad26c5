// Linked into the shared libraries only. The compiler's start files leave
// optional references of their own in every shared object: __gmon_start__
// (called from _init when defined, for profiling) and the transactional-memory
// clone table hooks (called from the constructors' prologue when defined),
// all weak and all resolvable from the host program, which could then run
// code inside the library's start. Marking them hidden here resolves them to
// null at link time, so they leave the dynamic symbol table. __cxa_finalize,
// the C library's own, is referenced strongly, so the loader binds it there
// and the table keeps no weak reference at all.
asm(".weak __gmon_start__\n"
    ".hidden __gmon_start__\n"
    ".weak _ITM_registerTMCloneTable\n"
    ".hidden _ITM_registerTMCloneTable\n"
    ".weak _ITM_deregisterTMCloneTable\n"
    ".hidden _ITM_deregisterTMCloneTable\n"
    // The directives take effect only for symbols the object refers to.
    ".pushsection .rodata\n"
    ".balign 8\n"
    ".quad __gmon_start__, _ITM_registerTMCloneTable, _ITM_deregisterTMCloneTable\n"
    ".popsection\n"
    ".pushsection .data.rel.ro, \"aw\"\n"
    ".balign 8\n"
    ".quad __cxa_finalize\n"
    ".popsection\n");
