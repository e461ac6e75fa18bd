// Planted: a reference through the GOT.
extern "C" long planted_got() {
  long v;
  asm volatile("movq planted_elsewhere@GOTPCREL(%%rip), %0" : "=r"(v));
  return v;
}
extern "C" long planted_elsewhere = 1;
