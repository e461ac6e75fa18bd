// The shape kernel's own check (tk.expect=shape): after the jump, every
// segment's block holds its bytes, every generated field holds the running
// address it names, and the whole kernel, its zero-initialised data
// included, lies clear of the boot parameter page and the command line.
#include "image/boot_param_page.h"
#include "shape_layout.h"
#include "tk.h"

// Running address of a generated piece, found PC-relative (make_shape.py).
extern "C" uint64_t shape_address(unsigned id);

namespace {

struct __attribute__((packed, may_alias)) loose_u64 { uint64_t value; };
struct __attribute__((packed, may_alias)) loose_i32 { int32_t value; };

bool check_block(unsigned s) {
  auto* p = reinterpret_cast<const uint8_t*>(shape_address(s));
  uint32_t x = shape_block_seeds[s];
  for (uint32_t i = 0; i < shape_block_sizes[s]; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (p[i] != uint8_t(x >> 24)) {
      tk_fail("shape", "segment %u: byte %x of its block is %x, not %x", s, i, p[i], uint8_t(x >> 24));
      return false;
    }
  }
  return true;
}

bool check_tables(unsigned s, unsigned* fields) {
  auto* t64 = reinterpret_cast<const loose_u64*>(shape_address(shape_id_table64 + s));
  auto* t32 = reinterpret_cast<const loose_i32*>(shape_address(shape_id_table32 + s));
  for (unsigned i = 0; i < shape_entries; ++i) {
    shape_target t = shape_target_of(s, i);
    uint64_t want = shape_address(t.block) + t.offset;
    if (t64[i].value != want) {
      tk_fail("shape", "segment %u: 64-bit field %u holds %x, not %x", s, i, t64[i].value, want);
      return false;
    }
    uint64_t found32 = uint64_t(int64_t(t32[i].value));
    if (found32 != want) {
      tk_fail("shape", "segment %u: 32-bit field %u holds %x, not %x", s, i, found32, want);
      return false;
    }
    *fields += 2;
  }
  return true;
}

bool overlaps(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len) { return a < b + b_len && b < a + a_len; }

}  // namespace

void tk_check_shape() {
  bool good = true;
  unsigned fields = 0;
  for (unsigned s = 0; s < shape_segments && good; ++s) good = check_block(s) && check_tables(s, &fields);
  if (!good) return;

  auto* last = reinterpret_cast<const loose_i32*>(shape_address(shape_id_last32));
  if (uint64_t(int64_t(last->value)) != shape_address(0))
    return tk_fail("shape", "the last loaded field holds %x, not %x", uint64_t(int64_t(last->value)),
                   shape_address(0));
  if (reinterpret_cast<uint64_t>(last) + 4 != tk_st.virt + tk_st.size)
    return tk_fail("shape", "the last field at %x does not end the kernel at %x", reinterpret_cast<uint64_t>(last),
                   tk_st.virt + tk_st.size);

  // The kernel cleared its 6 MiB itself: a page or command line in there
  // would already be lost.
  const auto* page = reinterpret_cast<const boot_param_page*>(tk_st.page);
  uint64_t bss = shape_address(shape_id_bss) - tk_st.shift;
  uint64_t cmd = uint64_t(page->cmdline_address_high) << 32 | page->boot_protocol_header.cmdline_address_low;
  uint64_t cmd_len = cmd ? tk_strlen(tk_cmdline()) + 1 : 0;
  if (overlaps(tk_st.phys, tk_st.size, tk_st.page, boot_param_page_size))
    return tk_fail("shape", "the boot parameter page %x lies in the kernel [%x, +%x) (bss at %x)", tk_st.page,
                   tk_st.phys, tk_st.size, bss);
  if (cmd_len && overlaps(tk_st.phys, tk_st.size, cmd, cmd_len))
    return tk_fail("shape", "the command line %x lies in the kernel [%x, +%x) (bss at %x)", cmd, tk_st.phys,
                   tk_st.size, bss);
  tk_fact("shape", "%u segments, %u fields, bss [%x, +%x)", shape_segments, fields + 1, bss, shape_bss_size);
  tk_ok("shape");
}
