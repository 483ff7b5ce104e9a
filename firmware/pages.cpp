#include "firmware/pages.h"

#include "entry/options.h"
#include "firmware/memmap.h"
#include "firmware/system.h"

namespace {

constexpr bool is_power_of_two(UINT64 x) { return x != 0 && (x & (x - 1)) == 0; }

} // namespace

EFI_STATUS efi_alloc_pages_capped(UINT64 size, UINT64 *addr, UINT64 max)
{
    if (max > page_address_limit)
        max = page_address_limit;
    return efi_alloc_pages_trimmed(size, addr, max, page_granule, EfiLoaderData);
}

EFI_STATUS efi_alloc_pages_trimmed(UINT64 size, UINT64 *addr, UINT64 max, UINT64 align, UINT32 memory_type)
{
    if (max > page_address_limit)
        max = page_address_limit;
    if (align < page_granule)
        align = page_granule;
    if (!is_power_of_two(align))
        return EFI_INVALID_PARAMETER;
    // Below one alignment step the only aligned block would start at 0.
    if (max < align)
        return EFI_INVALID_PARAMETER;

    UINT64 size64;
    if (!efi_round_to_granule(size, &size64))
        return EFI_OUT_OF_RESOURCES;
    const UINT64 pages = size64 / EFI_PAGE_SIZE;
    const UINT64 align_pages = align / EFI_PAGE_SIZE;
    // Enough spare pages that an aligned start exists wherever the firmware
    // puts the block.
    const UINT64 slack = align_pages - 1;
    const UINT64 limit = ((max + 1) & ~(align - 1)) - 1;
    // More pages than lie below the limit: no firmware can answer that, and
    // not every firmware sizes such a request without overflow.
    if (pages + slack > (limit + 1) / EFI_PAGE_SIZE)
        return EFI_OUT_OF_RESOURCES;

    EFI_PHYSICAL_ADDRESS p = limit;
    EFI_STATUS status = efi_boot_services()->AllocatePages(
        AllocateMaxAddress, static_cast<EFI_MEMORY_TYPE>(memory_type), pages + slack, &p);
    if (EFI_ERROR(status))
        return status;

    const UINT64 aligned = (p + align - 1) & ~(align - 1);
    *addr = aligned;

    const UINT64 head = (p & (align - 1)) / EFI_PAGE_SIZE;
    if (head == 0) {
        (void)efi_boot_services()->FreePages(aligned + size64, slack);
    } else {
        (void)efi_boot_services()->FreePages(p, align_pages - head);
        if (head > 1)
            (void)efi_boot_services()->FreePages(aligned + size64, head - 1);
    }
    return EFI_SUCCESS;
}

void efi_return_pages(UINT64 size, UINT64 addr)
{
    UINT64 size64;
    // A size past the last granule was never handed out.
    if (size == 0 || !efi_round_to_granule(size, &size64))
        return;
    (void)efi_boot_services()->FreePages(addr, size64 / EFI_PAGE_SIZE);
}

EFI_STATUS efi_alloc_pages_from_floor(UINT64 size, UINT64 align, UINT64 *addr, UINT64 floor)
{
    UINT64 size64;
    if (!efi_round_to_granule(size, &size64))
        return EFI_OUT_OF_RESOURCES;
    if (align < page_granule)
        align = page_granule;
    if (!is_power_of_two(align))
        return EFI_INVALID_PARAMETER;
    const UINT64 pages = size64 / EFI_PAGE_SIZE;

    efi_pool_guard<memmap_buffer> snapshot;
    EFI_STATUS status = snapshot.take(efi_snapshot_memory_map(snapshot.out(), 0));
    if (EFI_ERROR(status))
        return status;

    const UINT64 count = efi_memmap_entry_count(snapshot.get());
    const int avoid_soft_reserved = efi_must_avoid_soft_reserved();
    for (UINT64 i = 0; i < count; i++) {
        const EFI_MEMORY_DESCRIPTOR *d = efi_memmap_entry(snapshot.get(), i);
        if (d->Type != EfiConventionalMemory)
            continue;
        if (d->Attribute & EFI_MEMORY_HOT_PLUGGABLE)
            continue;
        if ((d->Attribute & EFI_MEMORY_SP) && avoid_soft_reserved)
            continue;
        if (d->NumberOfPages < pages)
            continue;
        UINT64 region_end;
        if (!efi_memmap_region_end(d, &region_end))
            continue;

        UINT64 start = d->PhysicalStart > floor ? d->PhysicalStart : floor;
        if (start > ~UINT64(0) - (align - 1))
            continue;
        start = (start + align - 1) & ~(align - 1);
        // The block's last byte, start + size64 - 1, must not pass the
        // region's; size 0 fits anywhere the start does.
        if (start > region_end || size64 - (size64 != 0) > region_end - start)
            continue;

        EFI_PHYSICAL_ADDRESS where = start;
        status = efi_boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &where);
        if (!EFI_ERROR(status)) {
            *addr = start;
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

int efi_must_avoid_soft_reserved() { return opt_no_soft_reserve ? 0 : 1; }
