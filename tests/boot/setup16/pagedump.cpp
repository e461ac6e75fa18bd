// Reports the hand-off state on COM1, one "pagedump: " line per fact, then
// leaves through isa-debug-exit.
#include <cstdint>

// Prints a register snapshot taken before this code runs, then live machine state and raw memory.
// pagedump_main sets up the serial port first because all text goes out through putc. Registers,
// segments and table registers come from pagedump_regs, while the PIC masks, the A20 probe and the
// hook marker are read at report time. The closing dumps take their addresses from the snapshot's
// gdtr and esi.
struct pagedump_state {
  uint32_t eax, ebx, ecx, edx, esi, edi, ebp, esp, eflags, cr0;
  uint16_t cs, ds, es, fs, gs, ss, tr;
  uint8_t gdtr[6], idtr[6];
} __attribute__((packed));
// pagedump_entry.S stores at these offsets.
static_assert(__builtin_offsetof(pagedump_state, eax) == 0);
static_assert(__builtin_offsetof(pagedump_state, esp) == 28);
static_assert(__builtin_offsetof(pagedump_state, eflags) == 32);
static_assert(__builtin_offsetof(pagedump_state, cr0) == 36);
static_assert(__builtin_offsetof(pagedump_state, cs) == 40);
static_assert(__builtin_offsetof(pagedump_state, ss) == 50);
static_assert(__builtin_offsetof(pagedump_state, tr) == 52);
static_assert(__builtin_offsetof(pagedump_state, gdtr) == 54);
static_assert(__builtin_offsetof(pagedump_state, idtr) == 60);
static_assert(sizeof(pagedump_state) == 66);

extern "C" {
pagedump_state pagedump_regs;
extern uint32_t pagedump_page_offset;
void pagedump_main();
}

namespace {

constexpr uint16_t com1 = 0x3f8;

uint8_t inb(uint16_t port) {
  uint8_t v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }

void putc(char c) {
  // The wait for the transmitter-empty bit is bounded, so a port that never becomes ready slows
  // the report but cannot hang it.
  for (int i = 0; i < 100000 && !(inb(com1 + 5) & 0x20); i++) {
  }
  outb(com1, uint8_t(c));
}
void puts(const char* s) {
  while (*s) putc(*s++);
}
void hex(uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; i--) putc("0123456789abcdef"[(v >> (4 * i)) & 0xf]);
}
void field(const char* name, uint32_t v, int digits = 8) {
  putc(' ');
  puts(name);
  putc('=');
  hex(v, digits);
}
void bytes(const char* what, uint32_t first, uint32_t count) {
  const volatile uint8_t* p = reinterpret_cast<const volatile uint8_t*>(first);
  // Each line starts with its offset: 0x7b bytes give three lines of 32 and a last one of 27 at
  // 060.
  for (uint32_t at = 0; at < count; at += 32) {
    puts("pagedump: ");
    puts(what);
    putc(' ');
    hex(at, 3);
    putc(' ');
    for (uint32_t i = at; i < at + 32 && i < count; i++) hex(p[i], 2);
    putc('\n');
  }
}
// The top byte is widened before its shift, as a promoted int would overflow from 0x80 up.
uint32_t u32_at(const uint8_t* p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// A20: a word at 1 MiB + x must not show through at x.
bool a20_open() {
  volatile uint32_t* lo = reinterpret_cast<volatile uint32_t*>(0x80000);
  volatile uint32_t* hi = reinterpret_cast<volatile uint32_t*>(0x180000);
  // The addresses differ only in bit 20. If they alias, both saves hold the same word, so the
  // restores still put it back.
  uint32_t save_lo = *lo, save_hi = *hi;
  *lo = 0x11111111;
  *hi = 0x22222222;
  bool open = *lo == 0x11111111;
  *hi = save_hi;
  *lo = save_lo;
  return open;
}

}  // namespace

void pagedump_main() {
  outb(com1 + 1, 0);
  // Bit 7 turns offsets 0 and 1 into the baud divisor (1 is 115200); writing 0x03 afterwards
  // restores them and selects 8N1.
  outb(com1 + 3, 0x80);
  outb(com1 + 0, 1);
  outb(com1 + 1, 0);
  outb(com1 + 3, 0x03);
  const pagedump_state& r = pagedump_regs;
  puts("pagedump: regs");
  field("eax", r.eax);
  field("ebx", r.ebx);
  field("ecx", r.ecx);
  field("edx", r.edx);
  field("esi", r.esi);
  field("edi", r.edi);
  field("ebp", r.ebp);
  field("esp", r.esp);
  field("eflags", r.eflags);
  field("cr0", r.cr0);
  putc('\n');
  puts("pagedump: segs");
  field("cs", r.cs, 4);
  field("ds", r.ds, 4);
  field("es", r.es, 4);
  field("fs", r.fs, 4);
  field("gs", r.gs, 4);
  field("ss", r.ss, 4);
  field("tr", r.tr, 4);
  putc('\n');
  puts("pagedump: tables");
  field("gdt_limit", uint32_t(r.gdtr[0] | r.gdtr[1] << 8), 4);
  field("gdt_base", u32_at(r.gdtr + 2));
  field("idt_limit", uint32_t(r.idtr[0] | r.idtr[1] << 8), 4);
  field("idt_base", u32_at(r.idtr + 2));
  putc('\n');
  puts("pagedump: machine");
  field("pic1_mask", inb(0x21), 2);
  field("pic2_mask", inb(0xa1), 2);
  field("a20", a20_open() ? 1 : 0, 1);
  field("hook_marker", *reinterpret_cast<volatile uint32_t*>(0x4f0));
  putc('\n');
  bytes("gdt", u32_at(r.gdtr + 2), 40);
  bytes("page", r.esi, 4096);
  // Taking the page's offset from its address in esi gives the start of the setup, so this dumps
  // the setup's own header, not the page's copy.
  bytes("header", r.esi - pagedump_page_offset + 0x1f1, 0x7b);
  puts("pagedump: end\n");
  // QEMU exits with (value << 1) | 1, here 33.
  outb(0xf4, 0x10);
}
