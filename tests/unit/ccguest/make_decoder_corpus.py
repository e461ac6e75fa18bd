#!/usr/bin/env python3
"""Builds the decoder's golden corpus: instructions from templates, assembled
by GNU as for 64-bit and 32-bit mode; each instruction's bytes and length
come from the object (labels between instructions). Writes
decoder_corpus.inc, which is committed so the tests do not depend on the
assembler's version. Run: python3 make_decoder_corpus.py [output]"""
import os
import re
import subprocess
import sys
import tempfile

R64 = {8: ["al", "cl", "dl", "bl", "spl", "sil", "r8b", "r15b"],
       16: ["ax", "cx", "si", "r9w"], 32: ["eax", "ecx", "esp", "r10d"], 64: ["rax", "rcx", "rsp", "r11", "r15"]}
R32 = {8: ["al", "cl", "bh"], 16: ["ax", "cx", "di"], 32: ["eax", "ecx", "esp", "ebp"]}
PTR = {8: "byte ptr", 16: "word ptr", 32: "dword ptr", 64: "qword ptr"}


def mem64():
    return ["[rax]", "[rsp]", "[rbp]", "[r12]", "[r13]", "[rax+0x10]", "[rax-0x80]", "[rax+0x12345]",
            "[rsp+0x10]", "[rbp-0x1000]", "[rax+rcx*4]", "[rax+rcx*8+0x10]", "[rax+r9*2+0x12345678]",
            "[rbp+rcx*1]", "[r13+r14*4]", "[rcx*4+0x100]", "[rip+0x100]", "[rip-0x10]",
            "ds:0x12345678", "[eax]", "[eax+ecx*2+0x10]", "fs:[rax]", "gs:[rbx+0x10]"]


def mem32():
    return ["[eax]", "[esp]", "[ebp]", "[eax+0x10]", "[eax-0x80]", "[eax+0x12345]", "[esp+0x10]",
            "[ebp-0x1000]", "[eax+ecx*4]", "[eax+ecx*8+0x10]", "[ebp+esi*1]", "[ecx*4+0x100]",
            "ds:0x12345678", "[bx+si]", "[bp+di]", "[bp]", "[bx+0x10]", "[bp+si+0x1234]", "[si]",
            "ds:[0x1234]", "es:[eax]", "fs:[ebx+0x10]"]


def sized_regs(mode, size):
    return (R64 if mode == 64 else R32).get(size, [])


def gp_templates(mode):
    out = []
    sizes = [8, 16, 32, 64] if mode == 64 else [8, 16, 32]
    mems = mem64() if mode == 64 else mem32()
    alu = ["add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"]
    for op in alu + ["mov", "test", "xchg"]:
        for size in sizes:
            regs = sized_regs(mode, size)
            for m in mems:
                out.append(f"{op} {PTR[size]} {m}, {regs[1]}")
                if op not in ("test", "xchg"):
                    out.append(f"{op} {regs[1]}, {PTR[size]} {m}")
            out.append(f"{op} {regs[0]}, {regs[-1]}")
            if op in alu + ["test", "mov"]:
                imms = ["0x7f", "-1", "0x12"] if size == 8 else ["0x7f", "-0x80", "0x1234", "0x12345678" if size > 16 else "0x7fff"]
                for imm in imms:
                    out.append(f"{op} {regs[0]}, {imm}")
                    out.append(f"{op} {regs[1]}, {imm}")
                    out.append(f"{op} {PTR[size]} {mems[5]}, {imm}")
    for size in sizes[1:]:
        regs = sized_regs(mode, size)
        for m in mems[:8]:
            out += [f"lea {regs[1]}, {m}", f"imul {regs[1]}, {PTR[size]} {m}", f"imul {regs[1]}, {PTR[size]} {m}, 0x10",
                    f"imul {regs[1]}, {PTR[size]} {m}, 0x1234", f"movzx {regs[1]}, byte ptr {m}",
                    f"bt {PTR[size]} {m}, 3", f"bts {PTR[size]} {m}, {regs[0]}", f"shld {PTR[size]} {m}, {regs[1]}, 3",
                    f"shrd {PTR[size]} {m}, {regs[1]}, cl", f"cmovne {regs[1]}, {PTR[size]} {m}",
                    f"xadd {PTR[size]} {m}, {regs[1]}", f"lock cmpxchg {PTR[size]} {m}, {regs[1]}",
                    f"bsf {regs[1]}, {regs[0]}", f"popcnt {regs[1]}, {PTR[size]} {m}",
                    f"lzcnt {regs[1]}, {regs[0]}", f"tzcnt {regs[1]}, {regs[0]}"]
        out += [f"movsx {regs[1]}, byte ptr [{'rax' if mode == 64 else 'eax'}]"]
    for size in sizes:
        regs = sized_regs(mode, size)
        m = mems[5]
        for op in ["rol", "ror", "rcl", "rcr", "shl", "shr", "sar"]:
            out += [f"{op} {regs[0]}, 1", f"{op} {regs[0]}, 5", f"{op} {regs[0]}, cl", f"{op} {PTR[size]} {m}, 3"]
        for op in ["not", "neg", "mul", "imul", "div", "idiv", "inc", "dec"]:
            out += [f"{op} {regs[1]}", f"{op} {PTR[size]} {m}"]
        out += [f"test {PTR[size]} {m}, 0x11"]
    # Stack, branches, immediates of every width.
    if mode == 64:
        out += ["push rax", "push r12", "pop rbx", "pop r15", "push 0x10", "push 0x12345678", "push qword ptr [rax]",
                "pop qword ptr [rax+0x10]", "pushfq", "popfq", "push fs", "pop gs", "leave", "ret", "ret 0x10",
                "call qword ptr [rax]", "jmp qword ptr [rip+0x10]", "call rax", "jmp r11",
                "movabs rax, 0x1122334455667788", "movabs r9, 0x1122334455667788", "mov eax, 0x12345678",
                "mov ax, 0x1234", "mov r10, -1", "movabs al, ds:0x1122334455667788", "movabs ds:0x1122334455667788, eax",
                "movabs rax, ds:0x1122334455667788", "movabs ax, ds:0x1122334455667788",
                "addr32 mov al, ds:0x12345678", "movsxd rax, dword ptr [rcx]", "cqo", "cdqe", "syscall", "sysret",
                "swapgs", "iretq", "retf", "lret 8", "jmp far ptr [rax]"]
    else:
        out += ["push eax", "pop ebx", "push 0x10", "push 0x12345678", "push dword ptr [eax]", "pushad", "popad",
                "pushfd", "popfd", "push es", "pop ds", "push cs", "push ss", "pop ss", "daa", "das", "aaa", "aas",
                "aam", "aad", "aam 0x10", "into", "bound eax, qword ptr [ecx]", "lds eax, fword ptr [ecx]",
                "les eax, fword ptr [ecx]", "call dword ptr [eax]", "call eax", "leave", "ret", "ret 0x10",
                "jmp 0x10:0x12345678", "call 0x10:0x12345678", "jmp 0x10:0x1234", "data16 jmp 0x10:0x1234",
                "data16 call 0x10:0x1234", "mov al, ds:0x12345678", "mov eax, ds:0x12345678", "mov ds:0x12345678, al",
                "mov ax, ds:0x12345678", "addr16 mov al, ds:0x1234", "addr16 mov eax, ds:0x1234",
                "mov eax, 0x12345678", "mov ax, 0x1234", "arpl word ptr [eax], cx", "salc", "iretd", "retf", "lret 8"]
    out += ["enter 0x10, 0", "enter 0x1234, 3", "int 3", "int 0x80", "int1", "hlt", "nop", "pause", "cpuid",
            "nop dword ptr [" + ("rax" if mode == 64 else "eax") + "+0x10]", "nop word ptr [" + ("rax" if mode == 64 else "eax") + "]",
            "ud2", "ud1 eax, dword ptr [" + ("rax" if mode == 64 else "eax") + "]", "clc", "stc", "cld", "std", "cli", "sti",
            "lahf", "sahf", "cwde", "cdq", "xlatb", "wait", "fld dword ptr [" + ("rax" if mode == 64 else "eax") + "]",
            "fadd st, st(1)", "fstp qword ptr [" + ("rax" if mode == 64 else "eax") + "+0x10]", "fnstsw ax",
            "bswap eax", "movbe eax, dword ptr [" + ("rcx" if mode == 64 else "ecx") + "]", "crc32 eax, byte ptr [" + ("rcx" if mode == 64 else "ecx") + "]",
            "crc32 eax, dword ptr [" + ("rcx" if mode == 64 else "ecx") + "]", "rdrand eax", "rdseed eax", "xgetbv",
            "lfence", "mfence", "sfence", "clflush byte ptr [" + ("rax" if mode == 64 else "eax") + "]",
            "prefetcht0 byte ptr [" + ("rax" if mode == 64 else "eax") + "]", "lgdt [" + ("rax" if mode == 64 else "eax") + "]",
            "sgdt [" + ("rax" if mode == 64 else "eax") + "]", "lidt [" + ("rax" if mode == 64 else "eax") + "]", "sldt ax",
            "ltr ax", "verr ax", "invlpg byte ptr [" + ("rax" if mode == 64 else "eax") + "]", "rdpid " + ("rax" if mode == 64 else "eax"),
            "rdpkru", "wrpkru", "xsave [" + ("rax" if mode == 64 else "eax") + "]", "xrstor [" + ("rax" if mode == 64 else "eax") + "]",
            "fxsave [" + ("rax" if mode == 64 else "eax") + "]", "ldmxcsr dword ptr [" + ("rax" if mode == 64 else "eax") + "]",
            "cmpxchg8b qword ptr [" + ("rax" if mode == 64 else "eax") + "]", "endbr64", "endbr32", "rdsspd eax"]
    for cc in ["o", "b", "e", "ne", "be", "a", "s", "l", "g"]:
        out += [f"set{cc} al", f"set{cc} byte ptr [{'rax' if mode == 64 else 'eax'}]"]
    for i in range(4):
        out += [f"loop .+{0x10 + i}", f"jrcxz .+0x10" if mode == 64 else f"jecxz .+0x10"]
    out += ["jmp .+0x10", "jmp .+0x12345", "call .+0x12345", "jne .+0x10", "jne .+0x12345", "jo .+0x1000"]
    if mode == 32:
        out += ["data16 call .+0x1234", "data16 jmp .+0x1234"]
    return out


def vc_templates(mode):
    """The instructions the #VC handlers decode: port I/O in every form,
    string I/O with its prefixes, MSRs, CPUID, timestamps, and friends."""
    out = ["cpuid", "rdtsc", "rdtscp", "rdmsr", "wrmsr", "rdpmc", "wbinvd", "invd", "vmmcall", "monitor", "mwait",
           "hlt", "mov eax, dr7" if mode == 32 else "mov rax, dr7", "mov dr7, eax" if mode == 32 else "mov dr7, rax",
           "mov eax, cr0" if mode == 32 else "mov rax, cr4"]
    for port in ["0x71", "0x80", "0xf4", "0x3f8" if False else "0xed"]:
        out += [f"in al, {port}", f"in ax, {port}", f"in eax, {port}", f"out {port}, al", f"out {port}, ax", f"out {port}, eax"]
    out += ["in al, dx", "in ax, dx", "in eax, dx", "out dx, al", "out dx, ax", "out dx, eax"]
    strings = ["insb", "insw", "insd", "outsb", "outsw", "outsd"]
    for s in strings:
        out += [s, f"rep {s}", f"repne {s}", f"data16 {s}", f"addr{'32' if mode == 64 else '16'} {s}",
                f"rep addr{'32' if mode == 64 else '16'} {s}", f"data16 rep {s}"]
        if mode == 64:
            out += [f"rex.w {s}", f"rep rex.w {s}", f"data16 rex.w {s}"]
    out += ["outs dx, byte ptr fs:[rsi]" if mode == 64 else "outs dx, byte ptr fs:[esi]",
            "rep outs dx, dword ptr gs:[rsi]" if mode == 64 else "rep outs dx, dword ptr es:[esi]",
            "data16 in al, dx", "addr16 in al, dx" if mode == 32 else "addr32 in al, dx"]
    return out


def vector_templates(mode):
    m = "[rax+0x10]" if mode == 64 else "[eax+0x10]"
    ms = "[rax+rcx*4+0x100]" if mode == 64 else "[eax+ecx*4+0x100]"
    out = []
    for op in ["addps", "addpd", "addss", "addsd", "mulps", "subpd", "minss", "maxsd", "andps", "xorpd", "sqrtps",
               "rsqrtss", "rcpps", "unpcklps", "movups", "movupd", "movss", "movsd", "movaps", "comiss", "ucomisd",
               "cvtps2pd", "cvtpd2ps", "cvtdq2ps", "cvttps2dq", "cvtps2dq", "punpcklbw", "packsswb", "pcmpeqb",
               "paddq", "pmullw", "psubusb", "pmaddwd", "pavgb", "movdqa", "movdqu", "pshufb", "phaddw", "pmulld",
               "pminsd", "ptest", "pcmpeqq", "pcmpgtq", "packusdw", "aesenc", "aesdec", "aesimc", "sha1nexte",
               "sha256rnds2", "haddps", "addsubpd", "movsldup", "movddup"]:
        out += [f"{op} xmm1, xmm2", f"{op} xmm1, {m}", f"{op} xmm9, {ms}" if mode == 64 else f"{op} xmm7, {ms}"]
    for op in ["pshufd", "pshufhw", "pshuflw", "palignr", "pblendw", "roundps", "dpps", "pclmulqdq", "aeskeygenassist",
               "cmpps", "shufps", "pcmpestri", "pcmpistrm", "mpsadbw", "blendps", "insertps", "sha1rnds4", "gf2p8affineqb"]:
        out += [f"{op} xmm1, xmm2, 5", f"{op} xmm1, {m}, 0x11"]
    out += ["pextrw eax, xmm1, 3", "pinsrw xmm1, eax, 3", "pextrd eax, xmm1, 1", "pinsrb xmm1, eax, 1", "extractps eax, xmm1, 1",
            "movd xmm1, eax", "movd eax, xmm1", "movq xmm1, " + m.replace("[", "qword ptr ["), "movmskps eax, xmm1", "pmovmskb eax, xmm1",
            "psrlw xmm1, 3", "psrad xmm1, 3", "psllq xmm1, 3", "psrldq xmm1, 3", "pslldq xmm1, 3", "maskmovdqu xmm1, xmm2",
            "movntdq " + m + ", xmm1", "lddqu xmm1, " + m, "cvtsi2ss xmm1, eax", "cvttsd2si eax, xmm1", "cvtpi2ps xmm1, mm2",
            "paddb mm1, mm2", "psrlw mm1, 3", "pshufw mm1, mm2, 3", "movq mm1, mm2", "emms", "pshufb mm1, mm2",
            "blendvps xmm1, xmm2, xmm0", "pblendvb xmm1, xmm2, xmm0", "crc32 eax, cx", "movdq2q mm1, xmm2", "movq2dq xmm1, mm2"]
    # AVX and AVX2.
    for op in ["vaddps", "vaddpd", "vmulps", "vxorps", "vpaddd", "vpshufb", "vpermd", "vpermps", "vpsllvd", "vpsravd",
               "vfmadd231ps", "vfmadd132pd", "vfnmsub213ps", "vandnps", "vunpckhpd", "vpcmpeqb", "vpmaxsd", "vmaskmovps",
               "vaesenc", "vpmaddubsw"]:
        out += [f"{op} ymm1, ymm2, ymm3", f"{op} xmm1, xmm2, {m}", f"{op} ymm1, ymm2, {ms}"]
    for op in ["vpermq", "vpermpd", "vpshufd", "vroundps"]:
        out += [f"{op} ymm1, ymm2, 0x1b", f"{op} ymm1, {m}, 0x1b"]
    out += ["vperm2f128 ymm1, ymm2, ymm3, 1", "vinsertf128 ymm1, ymm2, xmm3, 1", "vextracti128 xmm1, ymm2, 1",
            "vblendvps ymm1, ymm2, ymm3, ymm4", "vpblendvb xmm1, xmm2, xmm3, xmm4", "vbroadcastss ymm1, dword ptr " + m,
            "vpbroadcastd ymm1, xmm2", "vgatherdps xmm1, [" + ("rax" if mode == 64 else "eax") + "+xmm2*4], xmm3",
            "vpgatherqq ymm1, [" + ("rax" if mode == 64 else "eax") + "+ymm2*8], ymm3", "vzeroupper", "vzeroall",
            "vmovdqa ymm1, ymm2", "vmovdqu ymm1, " + m, "vmovss xmm1, xmm2, xmm3", "vmovsd xmm1, qword ptr " + m,
            "vpsrlw ymm1, ymm2, 3", "vpslldq ymm1, ymm2, 3", "vpsrad xmm1, xmm2, 5", "vpsrlq xmm1, xmm2, 5",
            "vcvtph2ps ymm1, xmm2", "vcvtps2ph xmm1, ymm2, 3", "vtestps ymm1, ymm2", "vptest ymm1, ymm2",
            "vpextrw eax, xmm1, 3", "vpinsrd xmm1, xmm2, eax, 1", "vmovd xmm1, eax", "vldmxcsr dword ptr " + m,
            "vpclmulqdq xmm1, xmm2, xmm3, 0x11", "vaesimc xmm1, xmm2", "vpdpbusd ymm1, ymm2, ymm3" if False else "vmovmskps eax, ymm1",
            "andn eax, ecx, edx", "bextr eax, ecx, edx", "bzhi eax, ecx, edx", "pdep eax, ecx, edx", "pext eax, ecx, edx",
            "mulx eax, ecx, edx", "rorx eax, ecx, 3", "sarx eax, ecx, edx", "shlx eax, ecx, edx", "shrx eax, ecx, edx",
            "blsr eax, ecx", "blsmsk eax, dword ptr " + m, "blsi eax, ecx", "adcx eax, ecx", "adox eax, ecx",
            "kandw k1, k2, k3", "kmovw k1, eax", "kmovw eax, k1", "kmovb k1, k2", "kmovd k1, eax", "kmovq k1, k2",
            "kortestw k1, k2", "knotw k1, k2", "kshiftlw k1, k2, 3", "kunpckbw k1, k2, k3"]
    if mode == 64:
        out += ["andn rax, rcx, rdx", "bzhi rax, rcx, rdx", "rorx rax, rcx, 3", "kmovq k1, rax", "vpermq ymm9, ymm10, 0x1b",
                "vaddps ymm9, ymm10, ymmword ptr [r13+r14*8+0x100]", "vmovq xmm1, rax", "vpextrq rax, xmm1, 1"]
    # AVX-512 and AVX-512 FP16.
    z = ["zmm1", "zmm2", "zmm3"]
    for op in ["vaddps", "vaddpd", "vpaddd", "vpaddq", "vpandd", "vpternlogd", "vpermi2d", "vpermt2q", "vpermb",
               "vfmadd231ps", "vscalefps", "vpmullq", "vpsravq", "vprolvd", "vpmadd52luq", "vpdpbusd",
               "vaddph", "vmulph", "vfmadd132ph", "vscalefph"]:
        third = ", 0x11" if op == "vpternlogd" else ""
        out += [f"{op} zmm1, zmm2, zmm3{third}", f"{op} zmm1{{k1}}{{z}}, zmm2, {m}{third}",
                f"{op} ymm1, ymm2, ymm3{third}"]
    out += ["vcvttpd2uqq zmm1, zmm2", "vcvtpd2qq zmm1, zmm2", "vcvtudq2pd zmm1, ymm2", "vcvtusi2sd xmm1, xmm2, eax",
            "vcvttss2usi eax, xmm1", "vmovdqu8 zmm1, zmm2", "vmovdqu16 zmm1, " + m, "vmovdqa64 zmm1{k1}, zmm2",
            "vpcompressd " + m + "{k1}, zmm1", "vpexpandq zmm1, " + m, "vgatherdps zmm1{k1}, [" + ("rax" if mode == 64 else "eax") + "+zmm2*4]",
            "vpscatterdd [" + ("rax" if mode == 64 else "eax") + "+zmm2*4]{k1}, zmm1", "vpbroadcastd zmm1, eax",
            "vpbroadcastmb2q zmm1, k1", "vpmovm2d zmm1, k1", "vpmovd2m k1, zmm1", "vpmovwb ymm1, zmm2", "vptestmd k1, zmm1, zmm2",
            "vpcmpd k1, zmm1, zmm2, 3", "vpcmpub k1, zmm1, zmm2, 3", "vshuff32x4 zmm1, zmm2, zmm3, 3",
            "vinserti32x8 zmm1, zmm2, ymm3, 1", "vextractf32x8 ymm1, zmm2, 1", "vrangeps zmm1, zmm2, zmm3, 3",
            "vfixupimmps zmm1, zmm2, zmm3, 3", "vgetmantps zmm1, zmm2, 3", "vfpclassps k1, zmm1, 3", "vpshldd zmm1, zmm2, zmm3, 3",
            "vprord zmm1, zmm2, 3", "vprolq zmm1, zmm2, 3", "vpsrad zmm1, zmm2, 3", "vpsraq zmm1, zmm2, 3", "vrcp14ps zmm1, zmm2",
            "vgetexpps zmm1, zmm2", "vplzcntd zmm1, zmm2", "vpconflictd zmm1, zmm2", "vpopcntd zmm1, zmm2",
            "vpmultishiftqb zmm1, zmm2, zmm3", "vpshufbitqmb k1, zmm1, zmm2", "vp2intersectd k2, zmm1, zmm2",
            "vdpbf16ps zmm1, zmm2, zmm3", "vcvtne2ps2bf16 zmm1, zmm2, zmm3", "vcvtneps2bf16 ymm1, zmm2",
            "vaddps zmm1, zmm2, dword ptr [" + ("rax" if mode == 64 else "eax") + "+0x40]{1to16}", "vaddps zmm1, zmm2, zmm3, {rn-sae}",
            "vmovsh xmm1, word ptr " + m, "vmovsh xmm1, xmm2, xmm3", "vmovw xmm1, eax", "vmovw eax, xmm1", "vcvtph2pd zmm1, xmm2",
            "vcvtsh2ss xmm1, xmm2, xmm3", "vcvtph2psx zmm1, ymm2", "vcvtw2ph zmm1, zmm2", "vcvtuw2ph zmm1, zmm2",
            "vcvttph2qq zmm1, xmm2", "vcvtsh2usi eax, xmm1", "vcvtusi2sh xmm1, xmm2, eax", "vfmaddcph zmm1, zmm2, zmm3",
            "vfcmulcph zmm1, zmm2, zmm3", "vrcpph zmm1, zmm2", "vgetexpsh xmm1, xmm2, xmm3", "vcomish xmm1, xmm2",
            "vsqrtph zmm1, zmm2", "vfmadd231sh xmm1, xmm2, xmm3", "vexp2ps zmm1, zmm2", "vrcp28ps zmm1, zmm2",
            "vgatherpf0dps [" + ("rax" if mode == 64 else "eax") + "+zmm1*4]{k1}", "vscatterpf1qps [" + ("rax" if mode == 64 else "eax") + "+zmm1*8]{k1}",
            "v4fmaddps zmm1, zmm2, xmmword ptr " + m, "vp4dpwssd zmm1, zmm4, xmmword ptr " + m]
    if mode == 64:
        out += ["vaddps zmm17, zmm18, zmm31", "vpaddq zmm1{k7}, zmm25, [r13+r14*8+0x100]", "vmovdqu64 zmm30, zmm1"]
    # XOP and TBM.
    out += ["vprotb xmm1, xmm2, 5", "vprotd xmm1, xmm2, xmm3", "vpcmov xmm1, xmm2, xmm3, xmm4", "vpperm xmm1, xmm2, xmm3, xmm4",
            "vpcomb xmm1, xmm2, xmm3, 3", "vpmacsdd xmm1, xmm2, xmm3, xmm4", "vphaddbw xmm1, xmm2", "vfrczps xmm1, xmm2",
            "vpshab xmm1, xmm2, xmm3", "vphsubdq xmm1, " + m, "blcfill eax, ecx", "blsic eax, ecx", "t1mskc eax, ecx",
            "blcmsk eax, ecx", "bextr eax, ecx, 0x1234", "llwpcb eax", "lwpins eax, ecx, 0x12345678", "lwpval eax, ecx, 0x10"]
    # 3DNow.
    out += ["pfadd mm1, mm2", "pfmul mm1, qword ptr " + m, "pi2fd mm1, mm2", "pf2id mm1, mm2", "pfrcp mm1, mm2",
            "pavgusb mm1, mm2", "pmulhrw mm1, mm2", "pswapd mm1, mm2", "femms", "prefetch byte ptr " + m]
    return out


def assemble(mode, lines):
    """Returns [(text, bytes)] for the lines the assembler accepts."""
    ok = []
    with tempfile.TemporaryDirectory() as d:
        # Drop the lines this assembler refuses, one by one, so the rest stays.
        src = os.path.join(d, "t.s")
        obj = os.path.join(d, "t.o")
        accepted = []
        for line in lines:
            with open(src, "w") as f:
                f.write(f".intel_syntax noprefix\n.code{mode}\n{line}\n")
            r = subprocess.run(["as", "--64" if mode == 64 else "--32", "-o", obj, src], capture_output=True, text=True)
            if r.returncode == 0 and not r.stderr.strip():
                accepted.append(line)
        with open(src, "w") as f:
            f.write(f".intel_syntax noprefix\n.code{mode}\n.text\n")
            for i, line in enumerate(accepted):
                f.write(f"i{i}: {line}\n")
            f.write(f"i{len(accepted)}:\n")
        subprocess.run(["as", "--64" if mode == 64 else "--32", "-o", obj, src], check=True)
        binf = os.path.join(d, "t.bin")
        subprocess.run(["objcopy", "-O", "binary", "-j", ".text", obj, binf], check=True)
        data = open(binf, "rb").read()
        syms = {}
        for l in subprocess.run(["nm", obj], capture_output=True, text=True, check=True).stdout.splitlines():
            mm = re.match(r"([0-9a-f]+) \w i(\d+)$", l)
            if mm:
                syms[int(mm.group(2))] = int(mm.group(1), 16)
        for i, line in enumerate(accepted):
            b = data[syms[i]:syms[i + 1]]
            if 0 < len(b) <= 15:
                ok.append((line, b))
    return ok


def main():
    outpath = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "decoder_corpus.inc")
    rows = []
    seen = set()
    for mode in (64, 32):
        lines = vc_templates(mode) + gp_templates(mode) + vector_templates(mode)
        for text, b in assemble(mode, lines):
            key = (mode, b)
            if key in seen:
                continue
            seen.add(key)
            rows.append((mode, b, text))
    with open(outpath, "w") as f:
        f.write("// Generated by make_decoder_corpus.py from GNU as output; do not edit.\n")
        f.write("// {mode, instruction bytes, length, source text}\n")
        for mode, b, text in rows:
            hx = " ".join(f"{x:02x}" for x in b)
            t = text.replace("\\", "\\\\").replace('"', '\\"')
            f.write(f'{{{mode}, "{hx}", {len(b)}, "{t}"}},\n')
    print(f"{len(rows)} rows written to {outpath}")


if __name__ == "__main__":
    main()
