/*
 * Provides one static set of firmware tables whose services run on the host heap and on in-memory
 * records. Installing fills the tables and points fw_system_table at them, so it has to come
 * before any code that calls the firmware. Pool blocks are tracked by address from allocation to
 * release. An install clears the console record and the forced pool failure but not the tracked
 * blocks, so a block still held from before keeps counting as outstanding.
 */
#include "tests/fuzz/support/fuzz_firmware.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include "firmware/system.h"

namespace {

EFI_SYSTEM_TABLE table;
EFI_BOOT_SERVICES boot;
EFI_RUNTIME_SERVICES runtime;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
std::vector<std::u16string> console_calls;
std::set<void *> pool;
bool pool_fails;

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text)
{
    if (self != &con_out || !text)
        abort();
    console_calls.emplace_back(text);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, VOID **buffer)
{
    if (!buffer)
        abort();
    if (pool_fails)
        return EFI_OUT_OF_RESOURCES;
    // malloc(0) may return null, which would look like exhausted memory, so an empty request gets
    // one byte.
    void *p = malloc(size ? size : 1);
    if (!p)
        return EFI_OUT_OF_RESOURCES;
    pool.insert(p);
    *buffer = p;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pool(VOID *buffer)
{
    // The set drops the address on the first release, so a second release, a foreign pointer or
    // null erases nothing and aborts.
    if (pool.erase(buffer) != 1)
        abort(); // not ours, or freed twice
    free(buffer);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *, VOID *, VOID **interface)
{
    if (interface)
        *interface = nullptr;
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE, const EFI_GUID *, VOID **interface)
{
    if (interface)
        *interface = nullptr;
    return EFI_UNSUPPORTED;
}

VOID EFIAPI copy_mem(VOID *destination, const VOID *source, UINTN length) { memmove(destination, source, length); }
VOID EFIAPI set_mem(VOID *buffer, UINTN size, UINT8 value) { memset(buffer, value, size); }

} // namespace

void fuzz_firmware_install()
{
    // Starting from an empty table leaves every service not set below as a null pointer.
    boot = EFI_BOOT_SERVICES{};
    boot.AllocatePool = allocate_pool;
    boot.FreePool = free_pool;
    boot.LocateProtocol = locate_protocol;
    boot.HandleProtocol = handle_protocol;
    boot.CopyMem = copy_mem;
    boot.SetMem = set_mem;
    runtime = EFI_RUNTIME_SERVICES{};
    con_out = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL{};
    con_out.OutputString = output_string;
    table = EFI_SYSTEM_TABLE{};
    table.BootServices = &boot;
    table.RuntimeServices = &runtime;
    table.ConOut = &con_out;
    table.StdErr = &con_out;
    fw_system_table = &table;
    console_calls.clear();
    pool_fails = false;
}

const std::vector<std::u16string> &fuzz_console_calls() { return console_calls; }

size_t fuzz_pool_outstanding() { return pool.size(); }

void fuzz_fail_pool(bool fail) { pool_fails = fail; }

void fuzz_console_present(bool present)
{
    // StdErr keeps pointing at the console, so only output through ConOut is affected.
    table.ConOut = present ? &con_out : nullptr;
}
