// The device tree handed to the kernel: a copy of the "dtb=" files' tree, of
// the firmware's tree or a new empty one, with /chosen filled in; then the
// exit from boot services, the runtime map and the jump.

#include "handover/fdt_handover.h"

#include "arch/arch.h"
#include "entry/options.h"
#include "firmware/config_table.h"
#include "firmware/console.h"
#include "firmware/pages.h"
#include "firmware/random.h"
#include "firmware/system.h"
#include "handover/exit.h"
#include "handover/option_files.h"
#include "handover/runtime_map.h"
#include "handover/secure_boot.h"
#include "lib/string.h"

#include "libfdt.h"

namespace {

constexpr char msg_runtime_map[] = log_level_error "ERROR: Unable to retrieve UEFI memory map.\n";
constexpr char msg_load_dtb[] = log_level_error "ERROR: Failed to load device tree!\n";
constexpr char msg_ignore_dtb[] = log_level_error "ERROR: Ignoring DTB from command line.\n";
constexpr char msg_dtb_files[] = log_level_info "Using DTB from command line\n";
constexpr char msg_dtb_table[] = log_level_info "Using DTB from configuration table\n";
constexpr char msg_dtb_empty[] = log_level_info "Generating empty DTB\n";
constexpr char msg_firmware_header[] =
    log_level_error "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n";
constexpr char msg_exiting[] = log_level_info "Exiting boot services...\n";
constexpr char msg_tree_alloc[] = log_level_error "ERROR: Unable to allocate memory for new device tree.\n";
constexpr char msg_header[] = log_level_error "ERROR: Device Tree header not valid!\n";
constexpr char msg_truncated[] = log_level_error "ERROR: Truncated device tree! foo!\n";
constexpr char msg_construct[] = log_level_error "ERROR: Unable to construct new device tree.\n";
constexpr char msg_exit[] = log_level_error "ERROR: Exit boot services failed.\n";
constexpr char msg_final[] = log_level_error "ERROR: Failed to update FDT and exit boot services\n";

constexpr CHAR16 dtb_prefix[] = {u'd', u't', u'b', u'='};
static_assert(sizeof(dtb_prefix) == 8);

constexpr UINT64 no_limit = ~UINT64(0);

bool contains_dtb_option(const char *s)
{
    for (; *s != '\0'; s++)
        if (s[0] == 'd' && s[1] == 't' && s[2] == 'b' && s[3] == '=')
            return true;
    return false;
}

// Steps of the tree construction; any failure is a failed construction.
// The seed buffer belongs to the caller, so that it outlives this call and
// can be seen to be wiped.
bool build_tree(void *tree, const void *source, UINT64 source_bytes, const char *cmdline, UINT8 (&seed)[8])
{
    constexpr int tree_bytes = static_cast<int>(fdt_working_tree_bytes);

    if (source != nullptr) {
        if (fdt_check_header(source) != 0) {
            efi_log_message(msg_header);
            return false;
        }
        if (source_bytes != 0 && source_bytes < fdt_totalsize(source)) {
            efi_log_message(msg_truncated);
            return false;
        }
        // The copy sizes the reservation block from this count without
        // looking at its sign: a map that runs off the tree is refused here.
        if (fdt_num_mem_rsv(source) < 0)
            return false;
        if (fdt_open_into(source, tree, tree_bytes) != 0)
            return false;
    } else {
        if (fdt_create_empty_tree(tree, tree_bytes) != 0)
            return false;
        int root = fdt_path_offset(tree, "/");
        fdt32_t two = cpu_to_fdt32(2);
        (void)fdt_setprop(tree, root, "#address-cells", &two, sizeof(two));
        (void)fdt_setprop(tree, root, "#size-cells", &two, sizeof(two));
    }

    // The kernel takes its reservations from the memory map, not from here.
    efi_drop_fdt_reservations(tree);

    int chosen = fdt_subnode_offset(tree, 0, "chosen");
    if (chosen < 0)
        chosen = fdt_add_subnode(tree, 0, "chosen");
    if (chosen < 0)
        return false;

    if (cmdline[0] != '\0') {
        if (fdt_setprop(tree, chosen, "bootargs", cmdline, static_cast<int>(efi_strlen(cmdline) + 1)) != 0)
            return false;
    }

    // Adding "bootargs" may have moved the node.
    chosen = fdt_subnode_offset(tree, 0, "chosen");

    fdt64_t system_table = cpu_to_fdt64(reinterpret_cast<UINT64>(fw_system_table));
    if (fdt_setprop(tree, chosen, "tavro,uefi-system-table", &system_table, sizeof(system_table)) != 0)
        return false;

    // Placeholders of the final widths, overwritten in place just before the
    // exit, when nothing may be allocated any more.
    fdt64_t placeholder64 = ~fdt64_t(0);
    fdt32_t placeholder32 = ~fdt32_t(0);
    if (fdt_setprop(tree, chosen, "tavro,uefi-mmap-start", &placeholder64, sizeof(placeholder64)) != 0 ||
        fdt_setprop(tree, chosen, "tavro,uefi-mmap-size", &placeholder32, sizeof(placeholder32)) != 0 ||
        fdt_setprop(tree, chosen, "tavro,uefi-mmap-desc-size", &placeholder32, sizeof(placeholder32)) != 0 ||
        fdt_setprop(tree, chosen, "tavro,uefi-mmap-desc-ver", &placeholder32, sizeof(placeholder32)) != 0)
        return false;

    if (!opt_no_kaslr) {
        if (efi_get_random_bytes(sizeof(seed), seed) == EFI_SUCCESS) {
            int err = fdt_setprop(tree, chosen, "kaslr-seed", seed, sizeof(seed));
            efi_wipe_secret(seed, sizeof(seed));
            if (err != 0)
                return false;
        } else {
            // A failed draw may still have left bytes behind.
            efi_wipe_secret(seed, sizeof(seed));
        }
    }
    return true;
}

// What a failed handover gives back.
struct handover_holdings {
    EFI_MEMORY_DESCRIPTOR *runtime_buffer;
    UINT64 file_addr; // pages of "dtb=" files; the firmware's own tree is never freed
    UINT64 file_bytes;
    bool tree_taken;
    UINT64 tree_addr;
};

EFI_STATUS give_back(const handover_holdings &held)
{
    if (held.tree_taken) {
        // The tree may carry the kaslr seed: none of it goes back to the firmware.
        efi_wipe_secret(reinterpret_cast<void *>(held.tree_addr), fdt_working_tree_bytes);
        efi_return_pages(fdt_working_tree_bytes, held.tree_addr);
    }
    efi_return_pages(held.file_bytes, held.file_addr); // size 0 returns nothing
    // The fill may turn the virtual map off by itself, so the buffer, not the
    // option, says whether there is one to free.
    if (held.runtime_buffer != nullptr)
        (void)efi_boot_services()->FreePool(held.runtime_buffer);
    efi_log_message(msg_final);
    return EFI_LOAD_ERROR;
}

} // namespace

void efi_drop_fdt_reservations(void *tree)
{
    const int count = fdt_num_mem_rsv(tree);
    if (count <= 0)
        return;
    // Deleting the entry one past the last runs libfdt's write check, which
    // every deletion runs first, and is refused with FDT_ERR_NOTFOUND
    // exactly when the tree passes it (a later version is then brought down
    // to 17, as by the first deletion).  A tree that fails it is left alone,
    // as every single deletion would leave it.
    if (fdt_del_mem_rsv(tree, count) != -FDT_ERR_NOTFOUND)
        return;

    // Deleting the entries from the last to the first moves everything from
    // the entry behind the deleted one up to the end of the strings by one
    // entry each time, gaps between the blocks included, and shifts the two
    // blocks' offsets.  All the deletions together: the terminating entry
    // and all behind it move once, by all the entries, to the start of the
    // map.
    const UINT64 gone = UINT64(count) * sizeof(fdt_reserve_entry);
    const UINT64 map = fdt_off_mem_rsvmap(tree);
    const UINT64 structure = fdt_off_dt_struct(tree);
    const UINT64 strings = fdt_off_dt_strings(tree);
    const UINT64 end = strings + fdt_size_dt_strings(tree);
    if (structure < map + gone || end < structure || end > fdt_totalsize(tree)) {
        // A layout that libfdt's copy never produces: each deletion then
        // decides for itself.
        for (int i = count - 1; i >= 0; i--)
            (void)fdt_del_mem_rsv(tree, i);
        return;
    }
    char *base = static_cast<char *>(tree);
    memmove(base + map, base + map + gone, end - map - gone);
    fdt_set_off_dt_struct(tree, static_cast<uint32_t>(structure - gone));
    fdt_set_off_dt_strings(tree, static_cast<uint32_t>(strings - gone));
}

void *efi_find_firmware_fdt(UINT64 *bytes)
{
    void *fdt = efi_lookup_config_table(EFI_DTB_TABLE_GUID);
    if (fdt == nullptr)
        return nullptr;
    if (fdt_check_header(fdt) != 0) {
        efi_log_message(msg_firmware_header);
        return nullptr;
    }
    *bytes = fdt_totalsize(fdt);
    return fdt;
}

EFI_STATUS efi_fill_fdt_before_exit(memmap_buffer *map, void *context)
{
    exit_handover_context *ctx = static_cast<exit_handover_context *>(context);
    ctx->memory_map = map;
    (void)efi_fill_runtime_buffer(map->MemoryMap, map->MemoryMapSize, map->DescriptorSize, ctx->runtime_buffer,
                                  ctx->runtime_capacity, &ctx->runtime_count);

    void *tree = ctx->device_tree;
    int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen < 0)
        return EFI_LOAD_ERROR;

    fdt64_t start = cpu_to_fdt64(reinterpret_cast<UINT64>(map->MemoryMap));
    fdt32_t size = cpu_to_fdt32(static_cast<UINT32>(map->MemoryMapSize));
    fdt32_t desc_size = cpu_to_fdt32(static_cast<UINT32>(map->DescriptorSize));
    fdt32_t desc_ver = cpu_to_fdt32(map->DescriptorVersion);
    if (fdt_setprop_inplace(tree, chosen, "tavro,uefi-mmap-start", &start, sizeof(start)) != 0 ||
        fdt_setprop_inplace(tree, chosen, "tavro,uefi-mmap-size", &size, sizeof(size)) != 0 ||
        fdt_setprop_inplace(tree, chosen, "tavro,uefi-mmap-desc-size", &desc_size, sizeof(desc_size)) != 0 ||
        fdt_setprop_inplace(tree, chosen, "tavro,uefi-mmap-desc-ver", &desc_ver, sizeof(desc_ver)) != 0)
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

EFI_STATUS efi_handover_via_fdt(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded, UINT64 image_base,
                                const char *cmdline)
{
    exit_handover_context ctx = {};
    handover_holdings held = {};
    UINT64 descriptor_size = 0;
    UINT32 descriptor_version = 0;

    if (!opt_no_vamap) {
        EFI_STATUS status = efi_alloc_runtime_buffer(&ctx.runtime_buffer, &descriptor_size, &descriptor_version,
                                                     &ctx.runtime_capacity);
        if (status != EFI_SUCCESS) {
            efi_log_message(msg_runtime_map);
            efi_log_message(msg_final);
            return status;
        }
    }
    held.runtime_buffer = ctx.runtime_buffer;

    UINT64 source_bytes = 0;
    const void *source = nullptr;
    if (efi_query_secure_boot() == secure_boot_off) {
        UINT64 addr = 0;
        EFI_STATUS status =
            efi_gather_option_files(loaded, dtb_prefix, sizeof(dtb_prefix), no_limit, no_limit, &addr, &source_bytes);
        if (status == EFI_SUCCESS) {
            held.file_addr = addr;
            held.file_bytes = source_bytes;
            source = reinterpret_cast<const void *>(addr);
        } else if (status != EFI_NOT_READY) {
            efi_log_message(msg_load_dtb);
            return give_back(held);
        }
    } else if (contains_dtb_option(cmdline)) {
        efi_log_message(msg_ignore_dtb);
    }

    if (held.file_bytes != 0) {
        efi_log_message(msg_dtb_files);
    } else {
        source = efi_find_firmware_fdt(&source_bytes);
        efi_log_message(source != nullptr ? msg_dtb_table : msg_dtb_empty);
    }

    efi_log_message(msg_exiting);

    UINT64 tree_addr = 0;
    if (efi_alloc_pages_capped(fdt_working_tree_bytes, &tree_addr, no_limit) != EFI_SUCCESS) {
        efi_log_message(msg_tree_alloc);
        return give_back(held);
    }
    held.tree_taken = true;
    held.tree_addr = tree_addr;
    void *tree = reinterpret_cast<void *>(tree_addr);

    UINT8 seed[8];
    if (!build_tree(tree, source, source_bytes, cmdline, seed)) {
        efi_log_message(msg_construct);
        return give_back(held);
    }

    (void)fdt_pack(tree);
    ctx.device_tree = tree;

    if (efi_leave_boot_services(image, &ctx, efi_fill_fdt_before_exit) != EFI_SUCCESS) {
        efi_log_message(msg_exit);
        return give_back(held);
    }

    // Boot services are gone: from here on nothing is printed or freed.
    if (!opt_no_vamap)
        efi_set_runtime_virtual_map(ctx.runtime_buffer, ctx.runtime_count, descriptor_size, descriptor_version,
                                    ctx.memory_map);

    efi_branch_to_image(image_base, tree);
}

UINT64 efi_get_image_start_offset() { return 0; }

void efi_branch_to_image(UINT64 image_base, void *device_tree)
{
    arch_enter_kernel(image_base + efi_get_image_start_offset(), reinterpret_cast<UINT64>(device_tree));
}
