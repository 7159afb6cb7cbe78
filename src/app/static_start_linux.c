/* Entry point of the static, position-independent Linux build (TVR_STATIC_PIE).
 *
 * Such a program relocates itself: before main, the C library's start-up writes the load
 * address into every pointer of its read-only-after-relocation data. For tvr that is some
 * hundred pages (OpenSSL's tables, mostly), and the first write to each is a copy-on-write
 * page fault of its own; where faults are dear (a virtual machine: 10 to 30 microseconds
 * each) that is most of the start-up. So the entry point first asks the kernel to make the
 * whole writable segment present and private in one call (MADV_POPULATE_WRITE, Linux 5.14),
 * then goes on to the C library's own _start as if it had been entered directly. On an older
 * kernel the call fails and nothing else changes.
 *
 * Nothing here may use a relocated pointer, thread-local storage or the stack protector: the
 * code runs before any of them is set up. Addresses come from the program's own ELF header,
 * found relative to the instruction pointer. */
#if defined(__linux__) && defined(__x86_64__)

#include <elf.h>
#include <link.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/syscall.h>

extern const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

__attribute__((no_stack_protector, used, visibility("hidden"))) void tvr_populate_writable(void) {
  const ElfW(Ehdr)* header = &__ehdr_start;
  const ElfW(Phdr)* segments = (const ElfW(Phdr)*)((const char*)header + header->e_phoff);
  /* Position-independent: the first segment is linked at address 0, so the header's address
   * is the load address. */
  const size_t base = (size_t)header;
  for (unsigned i = 0; i < header->e_phnum; ++i) {
    const ElfW(Phdr)* s = &segments[i];
    if (s->p_type != PT_LOAD || (s->p_flags & PF_W) == 0) continue;
    const size_t start = (base + s->p_vaddr) & ~(size_t)4095;
    const size_t end = base + s->p_vaddr + s->p_memsz;
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "0"((long)SYS_madvise), "D"(start), "S"(end - start), "d"((long)MADV_POPULATE_WRITE)
                     : "rcx", "r11", "memory");
    (void)result;
  }
}

/* The kernel enters with the stack pointer at argc (16-byte aligned) and %rdx holding a
 * function for atexit (none for a static program); both reach _start unchanged. */
__asm__(".text\n"
        ".globl tvr_static_start\n"
        ".type tvr_static_start,@function\n"
        "tvr_static_start:\n"
        "  endbr64\n"
        "  mov %rdx, %r12\n"
        "  mov %rsp, %r13\n"
        "  and $-16, %rsp\n"
        "  call tvr_populate_writable\n"
        "  mov %r13, %rsp\n"
        "  mov %r12, %rdx\n"
        "  jmp _start\n"
        ".size tvr_static_start, .-tvr_static_start\n");

#endif
