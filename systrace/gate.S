// The gate every trampoline calls before its system call.
//
// On entry the trampoline has run the site's displaced instructions, stepped
// below the red zone and called here: [rsp] is the return address into the
// trampoline, every register holds what the program had at its syscall.
// The gate preserves all registers and the flags; rcx and r11 it may use,
// as the system call itself overwrites them.
//
// Calls other than process creation return at once: the trampoline then
// makes the system call itself, on the program's own stack and with nothing
// of ours left on it, which is what a child that starts on another stack
// (a thread) or on its parent's stack (vfork) needs.
//
// Process creation takes one of the private stacks (a bit in a busy mask,
// claimed with a locked bit test-and-set, so any number of threads may
// come at once; a thread that finds none free waits), saves the general
// registers and the extended state there, and calls qel_handle_syscall
// with a pointer to the saved registers. A non-zero result skips the system
// call: the gate returns past it, with rax as the handler left it.

        .text
        .globl  qel_syscall_gate
        .hidden qel_syscall_gate
        .type   qel_syscall_gate, @function
        .p2align 4
qel_syscall_gate:
        .cfi_startproc
        endbr64
        pushfq
        .cfi_adjust_cfa_offset 8
        // The kernel reads the low 32 bits of rax; the x32 bit is dropped
        // so that those numbers are judged too.
        mov     %eax, %ecx
        and     $0xbfffffff, %ecx
        cmp     $56, %ecx               // clone, fork, vfork, execve
        jb      .Lpass
        cmp     $59, %ecx
        jbe     .Lslow
        cmp     $322, %ecx              // execveat
        je      .Lslow
        cmp     $435, %ecx              // clone3
        je      .Lslow
        cmp     $520, %ecx              // x32 execve
        je      .Lslow
        cmp     $545, %ecx              // x32 execveat
        je      .Lslow
.Lpass:
        popfq
        .cfi_adjust_cfa_offset -8
        ret
        .cfi_adjust_cfa_offset 8

.Lslow:
        mov     qel_gate_busy(%rip), %ecx
        not     %ecx
        bsf     %ecx, %ecx
        jz      .Lwait
        lock btsl %ecx, qel_gate_busy(%rip)
        jc      .Lslow
        lea     qel_gate_tops(%rip), %r11
        mov     (%r11,%rcx,8), %r11
        mov     %rsp, -8(%r11)          // the program's stack pointer
        mov     %rcx, -16(%r11)         // the stack taken
        lea     -16(%r11), %rsp
        pushq   $0                      // GateRegs.skip
        push    %rax
        push    %rbx
        push    %rdx
        push    %rsi
        push    %rdi
        push    %rbp
        push    %r8
        push    %r9
        push    %r10
        push    %r12
        push    %r13
        push    %r14
        push    %r15
        mov     %rsp, %rbx              // GateRegs*
        cld
        mov     qel_gate_xsave_size(%rip), %rcx
        sub     %rcx, %rsp
        and     $-64, %rsp
        // The save area's header must start zeroed for xrstor.
        xor     %eax, %eax
        mov     %rax, 512(%rsp)
        mov     %rax, 520(%rsp)
        mov     %rax, 528(%rsp)
        mov     %rax, 536(%rsp)
        mov     %rax, 544(%rsp)
        mov     %rax, 552(%rsp)
        mov     %rax, 560(%rsp)
        mov     %rax, 568(%rsp)
        mov     qel_gate_xmask(%rip), %eax
        mov     qel_gate_xmask+4(%rip), %edx
        xsave64 (%rsp)
        mov     %rsp, %r12              // kept across the call
        mov     %rbx, %rdi
        call    qel_handle_syscall
        mov     %rax, 104(%rbx)         // GateRegs.skip
        mov     qel_gate_xmask(%rip), %eax
        mov     qel_gate_xmask+4(%rip), %edx
        xrstor64 (%r12)
        mov     %rbx, %rsp
        pop     %r15
        pop     %r14
        pop     %r13
        pop     %r12
        pop     %r10
        pop     %r9
        pop     %r8
        pop     %rbp
        pop     %rdi
        pop     %rsi
        pop     %rdx
        pop     %rbx
        pop     %rax
        mov     8(%rsp), %ecx           // the stack taken
        mov     (%rsp), %r11            // skip
        mov     16(%rsp), %rsp          // back on the program's stack
        lock btrl %ecx, qel_gate_busy(%rip)
        test    %r11, %r11
        jnz     .Lskip
        popfq
        .cfi_adjust_cfa_offset -8
        ret
        .cfi_adjust_cfa_offset 8
.Lskip:
        mov     8(%rsp), %r11
        lea     15(%r11), %r11          // the trampoline's path without the syscall
        popfq
        lea     8(%rsp), %rsp
        jmp     *%r11
.Lwait:
        pause
        jmp     .Lslow
        .cfi_endproc
        .size   qel_syscall_gate, .-qel_syscall_gate

        .section .note.GNU-stack, "", @progbits
