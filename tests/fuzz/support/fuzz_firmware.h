// A small firmware for the fuzzers: pool memory from the host heap (every
// block tracked, so leaks and bad frees abort), a console that keeps what it
// is given, and "not found" for every protocol lookup.  It needs no test
// framework, so a fuzzer can run millions of inputs through it quickly.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "efi/efi.h"

// Points fw_system_table at the fuzz firmware and forgets earlier output.
void fuzz_firmware_install();
// Every OutputString call since the last install, as UTF-16.
const std::vector<std::u16string> &fuzz_console_calls();
// Pool blocks taken and not given back.
size_t fuzz_pool_outstanding();
// Makes AllocatePool fail with EFI_OUT_OF_RESOURCES while set.
void fuzz_fail_pool(bool fail);
// Takes ConOut away from the system table, or gives it back.
void fuzz_console_present(bool present);
