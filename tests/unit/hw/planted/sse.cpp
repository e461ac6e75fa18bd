// Planted: an SSE instruction in an image object.
extern "C" void planted_sse() { asm volatile("xorps %%xmm0, %%xmm0" ::: "memory"); }
