// Everything the stub keeps in its data section between calls, put back to
// its state at image load.  A real boot starts from a freshly loaded image;
// host tests, fuzzers and the fault sweep run many boots in one process and
// must start each one the same way.
#pragma once

// Resets the boot options and the log threshold, the exit flag, the
// decompressor workspace record, the device-path-from-text cache and the
// architecture recorder.  fw_system_table is left alone: whoever installs a
// firmware points it there.
void reset_stub_state();
