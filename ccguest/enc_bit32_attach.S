/* 32-bit encryption-bit support of entry32, as on a machine without memory
 * encryption: no exception gate is needed, no bit is found, nothing to verify.
 * Weak: the confidential-guest code replaces them. Callers keep ESI/EBP. */

        .text
        .code32
        .weak idt32_load
        .type idt32_load, @function
idt32_load:
        ret
        .size idt32_load, . - idt32_load

        .weak sev_encryption_bit_probe32
        .type sev_encryption_bit_probe32, @function
sev_encryption_bit_probe32:
        xorl    %eax, %eax
        ret
        .size sev_encryption_bit_probe32, . - sev_encryption_bit_probe32

        .weak verify_encryption_bit32
        .type verify_encryption_bit32, @function
verify_encryption_bit32:
        ret
        .size verify_encryption_bit32, . - verify_encryption_bit32
        .code64

        .section .note.GNU-stack, "", @progbits
