// The GHCB page as the exception handlers and the start-up see it.
#pragma once

#include <cstdint>

// Fields of the page (offsets); a save-area field's valid bit is offset / 8.
constexpr uint32_t ghcb_sw_exitcode_offset = 0x390;
constexpr uint32_t ghcb_sw_exitinfo1_offset = 0x398;
constexpr uint32_t ghcb_sw_exitinfo2_offset = 0x3a0;
constexpr uint32_t ghcb_valid_bitmap_offset = 0x3f0;
constexpr uint32_t ghcb_valid_bitmap_bytes = 16;
constexpr uint32_t ghcb_protocol_version_offset = 0xffa;
constexpr uint32_t ghcb_usage_offset = 0xffc;

// Exit code of a termination request made through the page.
constexpr uint64_t ghcb_exit_terminate = 0x8000fffe;

extern "C" {
extern uint8_t ghcb_page[4096];
// Address of ghcb_page while a GHCB is in use, else 0.
extern uint64_t ghcb_page_ptr;
// Puts the page into use; true when it is ready.
bool ghcb_page_setup();
// True when address lies in the GHCB page (whether or not it is in use).
bool is_ghcb_page(uint64_t address);
// Gives the GHCB page back to encrypted use before the kernel starts.
void ghcb_page_teardown();
}
