// What the boot stub handed over besides the registers: the device tree and
// its /chosen node, the memory-map table it names, the memreserve head and
// the runtime regions' virtual addresses.  The layouts are read here from
// their external definitions, not from the stub's headers, so a stub that
// disagrees with them shows up.
#include "handover_probe.h"

#include <stddef.h>
#include <stdint.h>

#include "libfdt.h"
#include "report.h"

// Declared as arrays so that the names themselves yield the addresses of the image's bounds; no
// content is read through them here.
extern "C" char kernel_image_start[];
extern "C" char kernel_image_end[];

namespace {

// Descriptor extents for the overlap test, sorted by start.
struct extent {
    uint64_t start, end;
};
constexpr uint64_t max_extents = 256; // on the stack: 4 KiB of its 16

struct guid {
    uint8_t bytes[16];
};

// 800F683F-D08B-423A-A293-965C3C6FE2B4, in memory order.
constexpr guid memmap_table_guid = {{0x3f, 0x68, 0x0f, 0x80, 0x8b, 0xd0, 0x3a, 0x42, 0xa2, 0x93, 0x96, 0x5c, 0x3c,
                                     0x6f, 0xe2, 0xb4}};
// 888EB0C6-8EDE-4FF5-A8F0-9AEE5CB977C2
constexpr guid memreserve_table_guid = {{0xc6, 0xb0, 0x8e, 0x88, 0xde, 0x8e, 0xf5, 0x4f, 0xa8, 0xf0, 0x9a, 0xee,
                                         0x5c, 0xb9, 0x77, 0xc2}};

// EFI system table: NumberOfTableEntries at 0x68, ConfigurationTable at 0x70;
// each entry a 16-byte GUID and a pointer.
constexpr size_t systab_entries = 0x68;
constexpr size_t systab_tables = 0x70;
constexpr size_t config_entry_bytes = 24;
constexpr uint64_t systab_signature = 0x5453595320494249ull; // "IBI SYST"

// The memory-map record: size, descriptor size, version, key, capacity,
// then the descriptors at 40.
constexpr size_t mmap_header_bytes = 40;
constexpr uint64_t memory_runtime = 1ull << 63;
constexpr uint32_t loader_code = 1;

// Built from single bytes, so p needs no alignment. The loop starts at the highest address because
// that byte is the most significant.
uint64_t load64(const void *p)
{
    const auto *b = static_cast<const uint8_t *>(p);
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | b[i];
    return v;
}

uint32_t load32(const void *p)
{
    const auto *b = static_cast<const uint8_t *>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Device-tree numbers are big-endian, hence the opposite direction to load64. A len of 0 gives 0;
// beyond 8 the leading bytes would be shifted out, so callers keep len within 8.
uint64_t be_value(const void *p, int len)
{
    const auto *b = static_cast<const uint8_t *>(p);
    uint64_t v = 0;
    for (int i = 0; i < len; i++)
        v = v << 8 | b[i];
    return v;
}

bool same_guid(const uint8_t *a, const guid &b)
{
    for (int i = 0; i < 16; i++)
        if (a[i] != b.bytes[i])
            return false;
    return true;
}

// The memory map as /chosen describes it, for address translation.
struct map_view {
    const uint8_t *descriptors;
    uint64_t bytes;
    // The step from one descriptor to the next, which may be more than the 40 bytes read from
    // each; indexing by a fixed struct size would drift.
    uint64_t stride;
};

// After SetVirtualAddressMap the firmware has turned the system table's
// pointers into virtual addresses of its runtime regions; the map says where
// they are physically.
uint64_t to_physical(const map_view &map, uint64_t address)
{
    // Fields are read up to byte 39 of a descriptor, and a stride of 0 would keep the loop below
    // from advancing. The address then passes through unchanged.
    if (map.stride < 40)
        return address;
    for (uint64_t off = 0; off + map.stride <= map.bytes; off += map.stride) {
        const uint8_t *d = map.descriptors + off;
        const uint64_t phys = load64(d + 8);
        const uint64_t virt = load64(d + 16);
        const uint64_t bytes = load64(d + 24) * 4096;
        // Comparing address with virt first keeps the unsigned subtraction from wrapping. With
        // phys 0x40000000, virt 0x20000000 and two pages, 0x20001010 is 0x1010 into the region and
        // becomes 0x40001010.
        if ((load64(d + 32) & memory_runtime) && address >= virt && address - virt < bytes)
            return phys + (address - virt);
    }
    // An address in no runtime region is taken to be physical already.
    return address;
}

// Only the pointer to the entry array goes through to_physical; the table pointer of the matching
// entry is returned as stored. The first match wins.
const uint8_t *find_table(const uint8_t *systab, const map_view &map, const guid &g)
{
    uint64_t n = load64(systab + systab_entries);
    const auto *entries = reinterpret_cast<const uint8_t *>(to_physical(map, load64(systab + systab_tables)));
    if (entries == nullptr)
        return nullptr;
    for (uint64_t i = 0; i < n && i < 1024; i++) {
        const uint8_t *e = entries + i * config_entry_bytes;
        if (same_guid(e, g))
            return reinterpret_cast<const uint8_t *>(load64(e + 16));
    }
    return nullptr;
}

// A list of names separated by ';' (property names hold commas), built in a
// fixed buffer.
struct name_list {
    char text[1024];
    size_t used = 0;
    void add(const char *name)
    {
        // The last byte of text is kept for the terminator, so a name that does not fit is cut
        // short and used stops at 1023. Adding "a,b" and then "c" gives "a,b;c".
        if (used != 0 && used < sizeof(text) - 1)
            text[used++] = ';';
        for (; *name != '\0' && used < sizeof(text) - 1; name++)
            text[used++] = *name;
        text[used] = '\0';
    }
    name_list() { text[0] = '\0'; }
};

// Appends v as 0x and its digits without leading zeros, either whole or not at all, so that a full
// buffer never holds a truncated number that reads as a valid one.
void append_hex(char *buf, size_t cap, size_t &used, uint64_t v)
{
    char digits[16];
    int n = 0;
    // Digits come out lowest first, 0x1f as 'f' then '1', and are copied back in reverse. Testing
    // at the end gives zero its one digit.
    do {
        digits[n++] = "0123456789abcdef"[v & 0xf];
        v >>= 4;
    } while (v != 0);
    // Leaves a byte for the terminator: a 16-digit value needs 19 free bytes.
    if (used + 2 + n >= cap)
        return;
    buf[used++] = '0';
    buf[used++] = 'x';
    while (n > 0)
        buf[used++] = digits[--n];
    buf[used] = '\0';
}

// Lists a node's property names and, if nodes_key is given, the names of its direct children, both
// in tree order. A node with none still reports its key with an empty text.
void report_node(const void *fdt, int node, const char *props_key, const char *nodes_key)
{
    name_list props;
    int off;
    fdt_for_each_property_offset(off, fdt, node)
    {
        const char *name = nullptr;
        if (fdt_getprop_by_offset(fdt, off, &name, nullptr) != nullptr && name != nullptr)
            props.add(name);
    }
    report_text(props_key, props.text);
    if (nodes_key == nullptr)
        return;
    name_list nodes;
    int child;
    fdt_for_each_subnode(child, fdt, node)
    {
        const char *name = fdt_get_name(fdt, child, nullptr);
        if (name != nullptr)
            nodes.add(name);
    }
    report_text(nodes_key, nodes.text);
}

// One /chosen property as a number; absent: no field at all.
bool chosen_number(const void *fdt, int chosen, const char *name, const char *key, int width, uint64_t *out)
{
    int len = 0;
    const void *p = fdt_getprop(fdt, chosen, name, &len);
    if (p == nullptr)
        return false;
    // A wrong width stays distinguishable from an absent property: a 4-byte mmap-start reports
    // mmap_start as 0 and then bad_width as 4. The caller's *out is left untouched.
    if (len != width) {
        report_dec(key, 0);
        report_dec("bad_width", len);
        return false;
    }
    *out = be_value(p, len);
    report_hex(key, *out);
    return true;
}

// Compares the record's header with the four values from /chosen, then gathers everything else in
// one pass over the descriptors: order, extents, the image's coverage and the runtime list. The
// results are reported after the pass, since each depends on the whole map. The descriptors are
// taken from behind the record's own header, not from start.
void probe_memory_map(const uint8_t *table, uint64_t start, uint64_t size, uint64_t desc_size, uint64_t desc_ver)
{
    uint64_t map_size = load64(table + 0);
    uint64_t stride = load64(table + 8);
    uint32_t version = load32(table + 16);
    report_hex("mmap_table", reinterpret_cast<uint64_t>(table));
    // The tree carries both sizes in 4 bytes, so only the low halves of the record's 64-bit values
    // are compared. A record at 0x48000000 calls for a start of 0x48000028, just past the header.
    report_bool("mmap_match", start == reinterpret_cast<uint64_t>(table) + mmap_header_bytes &&
                                  size == (map_size & 0xffffffff) && desc_size == (stride & 0xffffffff) &&
                                  desc_ver == version);
    // The stride test comes first and so also guards the division against zero. The count must fit
    // the extents array: at a stride of 48, 12288 bytes make 256 entries and pass, while 12336
    // make 257 and are reported as 0.
    if (stride < 40 || map_size / stride > max_extents) {
        report_dec("mmap_entries", 0);
        return;
    }
    uint64_t entries = map_size / stride;
    report_dec("mmap_entries", entries);

    const uint8_t *d = table + mmap_header_bytes;
    extent extents[max_extents];
    bool sorted = true;
    bool overlap = false;
    uint64_t prev_start = 0;
    const uint64_t image_start = reinterpret_cast<uint64_t>(kernel_image_start);
    const uint64_t image_end = reinterpret_cast<uint64_t>(kernel_image_end);
    uint64_t covered = 0; // bytes of the image inside EfiLoaderCode descriptors
    // All ones remains if no descriptor contains the image's first byte.
    uint64_t kernel_type = ~uint64_t(0);
    uint64_t rt_count = 0;
    char rt[3072]; // "phys:virt:pages," per runtime descriptor
    size_t rt_used = 0;
    rt[0] = '\0';
    for (uint64_t i = 0; i < entries; i++, d += stride) {
        const uint32_t type = load32(d);
        const uint64_t phys = load64(d + 8);
        const uint64_t virt = load64(d + 16);
        const uint64_t pages = load64(d + 24);
        const uint64_t end = phys + pages * 4096;
        const uint64_t attr = load64(d + 32);
        // The first descriptor has no predecessor to compare with; equal starts still count as
        // sorted.
        if (i != 0)
            sorted = sorted && phys >= prev_start;
        prev_start = phys;
        // Insertion by start: firmware need not list its map in address order.
        uint64_t j = i;
        // The i extents so far are in order, so those that start later move up one slot. With
        // 0x40000000 and 0x80000000 present, 0x60000000 pushes the latter to slot 2 and takes slot
        // 1.
        for (; j > 0 && extents[j - 1].start > phys; j--)
            extents[j] = extents[j - 1];
        extents[j] = extent{phys, end};

        if (image_start >= phys && image_start < end)
            kernel_type = type;
        if (type == loader_code) {
            // Clips the descriptor to the image. For an image at 0x40200000 to 0x40210000, a
            // descriptor from 0x40208000 to 0x40300000 adds 0x8000. Without the test hi > lo, a
            // disjoint one would add a wrapped difference.
            uint64_t lo = phys > image_start ? phys : image_start;
            uint64_t hi = end < image_end ? end : image_end;
            if (hi > lo)
                covered += hi - lo;
        }
        if (attr & memory_runtime) {
            // Separators also leave room for the terminator, and the comma goes only between
            // records.
            if (rt_used != 0 && rt_used < sizeof(rt) - 1) {
                rt[rt_used++] = ',';
                rt[rt_used] = '\0';
            }
            append_hex(rt, sizeof(rt), rt_used, phys);
            if (rt_used < sizeof(rt) - 1) {
                rt[rt_used++] = ':';
                rt[rt_used] = '\0';
            }
            append_hex(rt, sizeof(rt), rt_used, virt);
            if (rt_used < sizeof(rt) - 1) {
                rt[rt_used++] = ':';
                rt[rt_used] = '\0';
            }
            append_hex(rt, sizeof(rt), rt_used, pages);
            rt_count++;
        }
    }
    // Checking neighbours is enough once the extents are sorted by start: if an extent reaches
    // into a later one, it also reaches the start of the one right after it. Extents that merely
    // touch do not overlap.
    for (uint64_t i = 1; i < entries; i++)
        overlap = overlap || extents[i].start < extents[i - 1].end;
    report_bool("mmap_sorted", sorted);
    report_bool("mmap_overlap", overlap);
    report_hex("kernel_type", kernel_type);
    // Several loader-code descriptors may cover the image together, as each adds its share.
    // Overlapping ones count twice, so this field is best read beside mmap_overlap.
    report_bool("kernel_loader_code", covered == image_end - image_start);
    report_dec("rt_count", rt_count);
    report_text("rt", rt);
}

// Reports the head's two 32-bit counts and its 64-bit link, or just a zero address if the table is
// not installed.
void probe_memreserve(const uint8_t *systab, const map_view &map)
{
    const uint8_t *head = find_table(systab, map, memreserve_table_guid);
    report_hex("memreserve", reinterpret_cast<uint64_t>(head));
    if (head == nullptr)
        return;
    report_dec("memreserve_slots", load32(head));
    report_dec("memreserve_used", load32(head + 4));
    report_hex("memreserve_next", load64(head + 8));
}

} // namespace

// Works from the outside in: tree header, root, /chosen, system table, then the tables it lists.
// Each stage relies on the one before, so an early return shows up as later fields being absent
// from the report.
void probe_handover(const boot_state &state)
{
    const void *fdt = reinterpret_cast<const void *>(state.x0);
    const bool fdt_ok = fdt != nullptr && fdt_check_header(fdt) == 0;
    report_bool("fdt_ok", fdt_ok);
    if (!fdt_ok)
        return;
    report_hex("fdt_bytes", fdt_totalsize(fdt));
    report_dec("fdt_rsv", fdt_num_mem_rsv(fdt));

    report_node(fdt, 0, "root_props", "root_nodes");
    int len = 0;
    const void *cells = fdt_getprop(fdt, 0, "#address-cells", &len);
    if (cells != nullptr && len == 4)
        report_dec("address_cells", be_value(cells, 4));
    cells = fdt_getprop(fdt, 0, "#size-cells", &len);
    if (cells != nullptr && len == 4)
        report_dec("size_cells", be_value(cells, 4));

    int chosen = fdt_path_offset(fdt, "/chosen");
    report_bool("chosen", chosen >= 0);
    if (chosen < 0)
        return;
    report_node(fdt, chosen, "chosen_props", nullptr);

    const void *bootargs = fdt_getprop(fdt, chosen, "bootargs", &len);
    if (bootargs != nullptr) {
        // With its NUL, as the stub must write it.
        const char *text = static_cast<const char *>(bootargs);
        report_bool("bootargs_nul", len > 0 && text[len - 1] == '\0');
        // The terminator is left out of the text: "quiet" with its NUL has len 6 and reports 5
        // bytes. Without a NUL all len bytes are reported.
        report_bytes("bootargs", text, len > 0 && text[len - 1] == '\0' ? len - 1 : len);
    }
    const void *seed = fdt_getprop(fdt, chosen, "kaslr-seed", &len);
    if (seed != nullptr) {
        report_dec("kaslr_seed_bytes", len);
        // Only the first 8 bytes fit into the number; the full length is in the field before.
        report_hex("kaslr_seed", be_value(seed, len > 8 ? 8 : len));
    }

    uint64_t systab = 0, start = 0, size = 0, desc_size = 0, desc_ver = 0;
    bool have = chosen_number(fdt, chosen, "tavro,uefi-system-table", "systab", 8, &systab);
    // The call stands left of && on purpose: with have first, one missing property would keep the
    // remaining ones from being read and reported.
    have = chosen_number(fdt, chosen, "tavro,uefi-mmap-start", "mmap_start", 8, &start) && have;
    have = chosen_number(fdt, chosen, "tavro,uefi-mmap-size", "mmap_size", 4, &size) && have;
    have = chosen_number(fdt, chosen, "tavro,uefi-mmap-desc-size", "mmap_desc_size", 4, &desc_size) && have;
    have = chosen_number(fdt, chosen, "tavro,uefi-mmap-desc-ver", "mmap_desc_ver", 4, &desc_ver) && have;
    if (!have || systab == 0)
        return;

    const auto *st = reinterpret_cast<const uint8_t *>(systab);
    // Checked before any other field of the system table is used, as the table count and pointer
    // mean nothing behind a wrong signature.
    report_bool("systab_ok", load64(st) == systab_signature);
    if (load64(st) != systab_signature)
        return;
    // Translation relies on the tree's values, because the record that could confirm them is
    // itself found through this map.
    const map_view map = {reinterpret_cast<const uint8_t *>(start), size, desc_size};
    // True when the array pointer lies in a runtime region whose virtual address differs from its
    // physical one.
    report_bool("systab_tables_moved",
                to_physical(map, load64(st + systab_tables)) != load64(st + systab_tables));
    const uint8_t *table = find_table(st, map, memmap_table_guid);
    if (table == nullptr)
        report_hex("mmap_table", 0);
    else
        probe_memory_map(table, start, size, desc_size, desc_ver);
    probe_memreserve(st, map);
}
