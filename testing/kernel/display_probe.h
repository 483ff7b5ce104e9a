// Report fields on the display table the stub published: display (0x0: no
// table), and from the table display_kind, display_width, display_height,
// display_bpp, display_line (bytes per scan line), display_fb (the whole
// framebuffer base), display_fb_bytes, display_colours (the eight colour
// bytes from red's width to the spare shift, as one hex number),
// display_pages, display_caps, and display_zero: whether every byte that
// belongs to no field is 0.
#pragma once

#include "boot_state.h"

void probe_display(const boot_state &state);
