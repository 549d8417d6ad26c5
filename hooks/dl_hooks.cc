// dlsym, dlvsym and dlopen. What these do depends on who calls them (the
// objects after the caller for RTLD_NEXT, the caller's search paths for
// dlopen), which the C library learns from the return address: the entries
// are stubs that keep it, ask the routes of core/dl_doors.h, and then either
// continue in the C library's function or return the route's value.
#include "core/dl_doors.h"
#include "qellib/export.h"

extern "C" {
QEL_API void* dlsym(void* handle, const char* name);
QEL_API void* dlvsym(void* handle, const char* name, const char* version);
QEL_API void* dlopen(const char* file, int mode);
}

// Stack at entry is 8 bytes off 16; the pushes and the adjustment realign it
// for the call, and 24(%rsp) is then the caller's return address.
__asm__(R"(
    .text
    .globl dlsym
    .type dlsym, @function
dlsym:
    .cfi_startproc
    endbr64
    push %rdi
    .cfi_adjust_cfa_offset 8
    push %rsi
    .cfi_adjust_cfa_offset 8
    sub $8, %rsp
    .cfi_adjust_cfa_offset 8
    mov 24(%rsp), %rdx
    call qel_dlsym_route@PLT
    add $8, %rsp
    .cfi_adjust_cfa_offset -8
    pop %rsi
    .cfi_adjust_cfa_offset -8
    pop %rdi
    .cfi_adjust_cfa_offset -8
    test %rax, %rax
    jz 1f
    jmp *%rax
1:  mov %rdx, %rax
    ret
    .cfi_endproc
    .size dlsym, .-dlsym

    .globl dlvsym
    .type dlvsym, @function
dlvsym:
    .cfi_startproc
    endbr64
    push %rdi
    .cfi_adjust_cfa_offset 8
    push %rsi
    .cfi_adjust_cfa_offset 8
    push %rdx
    .cfi_adjust_cfa_offset 8
    mov 24(%rsp), %rcx
    call qel_dlvsym_route@PLT
    mov %rdx, %rcx
    pop %rdx
    .cfi_adjust_cfa_offset -8
    pop %rsi
    .cfi_adjust_cfa_offset -8
    pop %rdi
    .cfi_adjust_cfa_offset -8
    test %rax, %rax
    jz 1f
    jmp *%rax
1:  mov %rcx, %rax
    ret
    .cfi_endproc
    .size dlvsym, .-dlvsym

    .globl dlopen
    .type dlopen, @function
dlopen:
    .cfi_startproc
    endbr64
    push %rdi
    .cfi_adjust_cfa_offset 8
    push %rsi
    .cfi_adjust_cfa_offset 8
    sub $8, %rsp
    .cfi_adjust_cfa_offset 8
    call qel_dlopen_route@PLT
    add $8, %rsp
    .cfi_adjust_cfa_offset -8
    pop %rsi
    .cfi_adjust_cfa_offset -8
    pop %rdi
    .cfi_adjust_cfa_offset -8
    test %rax, %rax
    jz 1f
    mov %edx, %esi
    jmp *%rax
1:  xor %eax, %eax
    ret
    .cfi_endproc
    .size dlopen, .-dlopen
)");
