// The fake's memory: an mmap'd arena described by a memory map of spans,
// page and pool allocation from it, and the map as GetMemoryMap reports it.
#include "testing/fake_firmware/internal.h"

#include <sys/mman.h>

#include <algorithm>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro, while Clang offers __has_feature, so both are
// tested.
#define FW_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The __has_feature test sits in its own nested #if because a compiler without that operator could
// not parse it as part of a combined condition.
#define FW_ASAN 1
#endif
#endif
#ifdef FW_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Held as uint64_t so that page counts multiply in 64 bits and the mask ~(page_bytes - 1) keeps
// the upper half of an address.
constexpr uint64_t page_bytes = EFI_PAGE_SIZE;
constexpr uint64_t two_mib = 2ull << 20;
// Attributes of the untouched arena. shape() defaults to EFI_MEMORY_WB alone, so a range shaped
// back to conventional memory with that default stays a separate map entry, because merging needs
// equal attributes.
constexpr uint64_t ram_attributes = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;

// Records who took a span, which its memory type cannot tell: pages and pool may both be
// EfiLoaderData. FreePages accepts only origin_pages, and only origin_map spans are free to hand
// out or reshape.
enum : uint8_t { origin_map = 0, origin_pages = 1, origin_pool = 2, origin_firmware = 3 };

// Decides which types a caller may request. Conventional, persistent and unaccepted memory are
// refused, as is everything from EfiMaxMemoryType up to 0x6fffffff. Because EfiMaxMemoryType can
// never be allocated, FreePages can use it to mean that no type has been seen yet.
bool allocatable_type(uint32_t type)
{
    if (type >= 0x70000000u)
        return true; // OEM and OS loader types
    return type < EfiMaxMemoryType && type != EfiConventionalMemory && type != EfiPersistentMemory &&
           type != EfiUnacceptedMemoryType;
}

} // namespace

void fake_firmware::internal::release_arena(void *base, uint64_t bytes) { munmap(base, bytes); }

namespace {

// One arena kept mapped for the next fake that asks for reuse.
struct kept_arena {
    void *map = nullptr;
    uint64_t map_bytes = 0, base = 0, bytes = 0, preferred_base = 0;
} kept;

} // namespace

// Makes ASan report any access to these bytes; without ASan it does nothing. Only access is
// affected: the contents stay, so memory that is freed and handed out again still holds its old
// bytes.
void fake_firmware::poison(uint64_t address, uint64_t bytes)
{
#ifdef FW_ASAN
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(address), bytes);
#else
    (void)address;
    (void)bytes;
#endif
}

void fake_firmware::unpoison(uint64_t address, uint64_t bytes)
{
#ifdef FW_ASAN
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(address), bytes);
#else
    (void)address;
    (void)bytes;
#endif
}

void fake_firmware::expose(uint64_t address, uint64_t bytes)
{
    unpoison(address, bytes);
    if (opts_.reuse_arena)
        touched_.emplace_back(address, bytes);
}

void fake_firmware::release_arena()
{
    if (!arena_)
        return;
    unpoison(reinterpret_cast<uint64_t>(arena_), arena_map_bytes_);
    if (opts_.reuse_arena && !kept.map) {
        for (const auto &[address, bytes] : touched_) {
            const uint64_t start = std::max(address, arena_base_), end = std::min(address + bytes, arena_end());
            if (start < end)
                std::memset(reinterpret_cast<void *>(start), 0, end - start);
        }
        kept = kept_arena{arena_, arena_map_bytes_, arena_base_, arena_bytes_, opts_.preferred_base};
    } else {
        internal::release_arena(arena_, arena_map_bytes_);
    }
    arena_ = nullptr;
    touched_.clear();
}

void fake_firmware::map_arena(const options &opts)
{
    const uint64_t bytes = (opts.arena_bytes + two_mib - 1) & ~(two_mib - 1);
    touched_.clear();
    if (kept.map && (!opts.reuse_arena || kept.bytes != bytes || kept.preferred_base != opts.preferred_base)) {
        internal::release_arena(kept.map, kept.map_bytes);
        kept = kept_arena{};
    }
    uint64_t base;
    if (kept.map) {
        // The kept arena's pages are in memory and zero where they were used.
        arena_ = kept.map;
        arena_map_bytes_ = kept.map_bytes;
        base = kept.base;
        kept = kept_arena{};
    } else {
        void *p = MAP_FAILED;
        if (opts.preferred_base && (opts.preferred_base & (two_mib - 1)) == 0) {
            p = mmap(reinterpret_cast<void *>(opts.preferred_base), bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
            if (p != MAP_FAILED && reinterpret_cast<uint64_t>(p) != opts.preferred_base) {
                munmap(p, bytes);
                p = MAP_FAILED;
            }
        }
        if (p != MAP_FAILED) {
            arena_ = p;
            arena_map_bytes_ = bytes;
            base = reinterpret_cast<uint64_t>(p);
        } else {
            p = mmap(nullptr, bytes + two_mib, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
            if (p == MAP_FAILED) {
                std::fprintf(stderr, "fake firmware: cannot map a %llu-byte arena\n",
                             static_cast<unsigned long long>(bytes));
                std::abort();
            }
            arena_ = p;
            arena_map_bytes_ = bytes + two_mib;
            base = (reinterpret_cast<uint64_t>(p) + two_mib - 1) & ~(two_mib - 1);
        }
    }
    arena_base_ = base;
    arena_bytes_ = bytes;
    // Untouched arena bytes are off limits until allocated.
    poison(reinterpret_cast<uint64_t>(arena_), arena_map_bytes_);
    spans_.clear();
    spans_[base] = span{bytes / page_bytes, EfiConventionalMemory, ram_attributes, true, origin_map};
}

// ---- spans ---------------------------------------------------------------

void fake_firmware::split_at(uint64_t address)
{
    auto it = spans_.upper_bound(address);
    if (it == spans_.begin())
        return;
    --it;
    const uint64_t start = it->first;
    const uint64_t end = start + it->second.pages * page_bytes;
    if (address <= start || address >= end)
        return;
    span tail = it->second;
    it->second.pages = (address - start) / page_bytes;
    tail.pages = (end - address) / page_bytes;
    spans_[address] = tail;
}

// Joins neighbours that agree in every property, including origin and backing. Two separate
// allocations of one type can therefore end up in one span, so a span is not an allocation; pool_
// keeps the size of each pool block for that reason.
void fake_firmware::coalesce()
{
    auto it = spans_.begin();
    while (it != spans_.end()) {
        auto next = std::next(it);
        if (next == spans_.end())
            break;
        const span &a = it->second;
        const span &b = next->second;
        if (it->first + a.pages * page_bytes == next->first && a.type == b.type && a.attribute == b.attribute &&
            a.backed == b.backed && a.origin == b.origin) {
            // The iterator stays where it is after a merge, so the grown span is compared with its
            // new neighbour and a run of equal spans collapses in one pass.
            it->second.pages += b.pages;
            spans_.erase(next);
        } else {
            it = next;
        }
    }
}

// True when spans cover the whole range without a hole and pred accepts each of them. An empty
// range, or one whose end wraps past 2^64, gives false. pred sees the spans in ascending order and
// may gather state, as FreePages does; it sees whole spans, even those only partly inside the
// range.
bool fake_firmware::range_is(uint64_t start, uint64_t pages, const std::function<bool(const span &)> &pred) const
{
    if (pages == 0)
        return false;
    const uint64_t end = start + pages * page_bytes;
    if (end < start)
        return false;
    auto it = spans_.upper_bound(start);
    if (it == spans_.begin())
        return false;
    --it;
    uint64_t at = start;
    while (at < end) {
        // A span starting beyond the point reached so far means a hole, and the range fails even
        // if everything else matches.
        if (it == spans_.end() || it->first > at)
            return false;
        const uint64_t span_end = it->first + it->second.pages * page_bytes;
        if (span_end <= at || !pred(it->second))
            return false;
        at = span_end;
        ++it;
    }
    return true;
}

// Replaces the range completely, attributes and backing included, whereas take_pages changes only
// type and origin. Both ends are split first, so the erase loop removes exactly the spans inside
// the range.
void fake_firmware::set_range(uint64_t start, uint64_t pages, const span &s)
{
    const uint64_t end = start + pages * page_bytes;
    split_at(start);
    split_at(end);
    auto it = spans_.lower_bound(start);
    while (it != spans_.end() && it->first < end)
        it = spans_.erase(it);
    span n = s;
    n.pages = pages;
    spans_[start] = n;
    coalesce();
}

std::optional<uint64_t> fake_firmware::find_free(uint64_t pages, uint64_t limit_end) const
{
    const uint64_t bytes = pages * page_bytes;
    // Top down, as firmware hands out memory.
    for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
        const span &s = it->second;
        // Spans from add_region are not backed by host memory, so they are skipped even when
        // conventional. Memory marked EFI_MEMORY_SP is skipped as well, yet take_pages still
        // grants it when asked for by exact address.
        if (s.type != EfiConventionalMemory || !s.backed || s.origin != origin_map || (s.attribute & EFI_MEMORY_SP))
            continue;
        // Cuts the span at the caller's limit and takes the block from the top of what remains.
        // For a span from 0x40000000 to 0x44000000 without a lower limit, 2 pages come from
        // 0x43ffe000.
        const uint64_t end = std::min(it->first + s.pages * page_bytes, limit_end);
        if (end < it->first + bytes)
            continue;
        return end - bytes;
    }
    return std::nullopt;
}

EFI_STATUS fake_firmware::take_pages(EFI_ALLOCATE_TYPE how, uint32_t type, uint64_t pages, uint64_t *address,
                                     uint8_t origin)
{
    if (pages == 0 || pages > (UINT64_MAX >> EFI_PAGE_SHIFT))
        return how == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
    uint64_t start;
    if (how == AllocateAddress) {
        start = *address;
        if (start & (page_bytes - 1))
            return EFI_NOT_FOUND;
        if (!range_is(start, pages, [](const span &s) {
                return s.type == EfiConventionalMemory && s.backed && s.origin == origin_map;
            }))
            return EFI_NOT_FOUND;
    } else {
        uint64_t limit_end = UINT64_MAX & ~(page_bytes - 1);
        if (how == AllocateMaxAddress) {
            // The highest acceptable address is inclusive: the block's last
            // byte may be *address itself.
            const uint64_t max = *address;
            limit_end = max >= UINT64_MAX - page_bytes ? limit_end : ((max + 1) & ~(page_bytes - 1));
        }
        auto found = find_free(pages, limit_end);
        if (!found)
            return EFI_OUT_OF_RESOURCES;
        start = *found;
    }
    const uint64_t end = start + pages * page_bytes;
    split_at(start);
    split_at(end);
    for (auto it = spans_.lower_bound(start); it != spans_.end() && it->first < end; ++it) {
        it->second.type = type;
        it->second.origin = origin;
    }
    coalesce();
    bump_key();
    if (opts_.reuse_arena)
        touched_.emplace_back(start, end - start);
    *address = start;
    return EFI_SUCCESS;
}

// ---- test-facing map shaping ------------------------------------------------

void fake_firmware::shape(uint64_t start, uint64_t pages, uint32_t type, uint64_t attribute)
{
    if ((start & (page_bytes - 1)) || start < arena_base_ || pages == 0 ||
        start + pages * page_bytes > arena_end()) {
        ADD_FAILURE() << "shape() outside the arena: 0x" << std::hex << start << " + " << std::dec << pages
                      << " pages";
        return;
    }
    // Requiring origin_map throughout keeps a live allocation from being relabelled, after which
    // FreePages would no longer recognise it. On failure the test is marked failed and the map is
    // left unchanged.
    if (!range_is(start, pages, [](const span &s) { return s.origin == origin_map; })) {
        ADD_FAILURE() << "shape() over allocated memory at 0x" << std::hex << start;
        return;
    }
    set_range(start, pages, span{pages, type, attribute, true, origin_map});
    bump_key();
}

void fake_firmware::add_region(uint64_t start, uint64_t pages, uint32_t type, uint64_t attribute)
{
    const uint64_t end = start + pages * page_bytes;
    if ((start & (page_bytes - 1)) || pages == 0 || end < start) {
        ADD_FAILURE() << "add_region(): bad range";
        return;
    }
    // Spans must never overlap, since lookups consider only the nearest span at or below an
    // address. This also keeps added regions off the arena, which is itself always covered by
    // spans.
    for (const auto &[s, sp] : spans_) {
        if (start < s + sp.pages * page_bytes && s < end) {
            ADD_FAILURE() << "add_region() overlaps the map at 0x" << std::hex << s;
            return;
        }
    }
    spans_[start] = span{pages, type, attribute, false, origin_map};
    coalesce();
    bump_key();
}

std::vector<fake_firmware::region> fake_firmware::memory_map() const
{
    std::vector<region> out;
    for (const auto &[start, s] : spans_) {
        if (!out.empty()) {
            region &last = out.back();
            // Compares only what a descriptor shows. Spans that coalesce() keeps apart because of
            // their origin or backing, such as pool next to pages of the same type, come out here
            // as one entry.
            if (last.start + last.pages * page_bytes == start && last.type == s.type &&
                last.attribute == s.attribute) {
                last.pages += s.pages;
                continue;
            }
        }
        out.push_back(region{start, s.pages, s.type, s.attribute});
    }
    return out;
}

uint32_t fake_firmware::type_at(uint64_t address) const
{
    auto it = spans_.upper_bound(address);
    if (it == spans_.begin())
        return EfiMaxMemoryType;
    --it;
    if (address >= it->first + it->second.pages * page_bytes)
        return EfiMaxMemoryType;
    return it->second.type;
}

void fake_firmware::change_map()
{
    uint64_t address = 0;
    // The firmware origin keeps this page out of outstanding_pages(), so no_leaks() ignores it,
    // and FreePages refuses it. The page therefore stays taken for the life of the instance.
    if (take_pages(AllocateAnyPages, EfiBootServicesData, 1, &address, origin_firmware) != EFI_SUCCESS)
        ADD_FAILURE() << "change_map(): the arena is full";
}

std::vector<fake_firmware::page_block> fake_firmware::outstanding_pages() const
{
    std::vector<page_block> out;
    for (const auto &[start, s] : spans_) {
        if (s.origin != origin_pages)
            continue;
        // Adjacent blocks of one type are reported as one, so the number of entries is not the
        // number of AllocatePages calls.
        if (!out.empty() && out.back().address + out.back().pages * page_bytes == start &&
            out.back().type == s.type)
            out.back().pages += s.pages;
        else
            out.push_back(page_block{start, s.pages, s.type});
    }
    return out;
}

std::vector<fake_firmware::pool_block> fake_firmware::outstanding_pool() const
{
    std::vector<pool_block> out;
    for (const auto &[address, p] : pool_)
        out.push_back(pool_block{reinterpret_cast<void *>(address), p.size, p.type});
    return out;
}

::testing::AssertionResult fake_firmware::no_leaks(bool tables_allowed, std::vector<uint32_t> allowed_types) const
{
    std::ostringstream why;
    auto allowed = [&](uint32_t type) {
        return std::find(allowed_types.begin(), allowed_types.end(), type) != allowed_types.end();
    };
    for (const page_block &b : outstanding_pages())
        if (!allowed(b.type))
            why << "\n  pages at 0x" << std::hex << b.address << std::dec << ", " << b.pages << " pages, type "
                << b.type;
    for (const pool_block &b : outstanding_pool()) {
        if (allowed(b.type))
            continue;
        if (tables_allowed) {
            bool installed = false;
            for (const auto &t : tables_)
                installed |= t.VendorTable == b.address;
            if (installed)
                continue;
        }
        why << "\n  pool at " << b.address << ", " << b.size << " bytes, type " << b.type;
    }
    const std::string text = why.str();
    if (text.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "outstanding allocations:" << text;
}

// ---- services ---------------------------------------------------------------

EFI_STATUS EFIAPI fake_firmware::internal::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                                         UINTN pages, EFI_PHYSICAL_ADDRESS *memory)
{
    FW_ENTER_BOOT_OUT("AllocatePages", {}, nullptr, (out(memory)), fw_arg(type), fw_arg(memory_type), pages,
                      memory ? *memory : 0, fw_arg(memory));
    if (!fw.check_unpoisoned("AllocatePages", "Pages", pages))
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (!memory || type >= MaxAllocateType || !allocatable_type(memory_type))
        FW_RETURN(EFI_INVALID_PARAMETER);
    uint64_t address = *memory;
    const EFI_STATUS status = fw.take_pages(type, memory_type, pages, &address, origin_pages);
    if (status != EFI_SUCCESS)
        FW_RETURN(status);
    fw.unpoison(address, pages * page_bytes);
    *memory = address;
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    FW_ENTER_BOOT("FreePages", {}, memory, pages);
    if (!fw.check_unpoisoned("FreePages", "Memory", memory) || !fw.check_unpoisoned("FreePages", "Pages", pages))
        FW_RETURN(EFI_INVALID_PARAMETER);
    if ((memory & (page_bytes - 1)) || pages == 0 || pages > (UINT64_MAX >> EFI_PAGE_SHIFT) ||
        memory + pages * page_bytes < memory)
        FW_RETURN(EFI_INVALID_PARAMETER);
    // Every page must come from AllocatePages, all with one type.
    uint32_t type = EfiMaxMemoryType;
    bool same = true;
    const bool allocated = fw.range_is(memory, pages, [&](const span &s) {
        if (type == EfiMaxMemoryType)
            type = s.type;
        same &= s.type == type;
        return s.origin == origin_pages;
    });
    if (!allocated || !same)
        FW_RETURN(EFI_NOT_FOUND);
    if (!fw.check_unpublished("FreePages", memory, pages * page_bytes))
        FW_RETURN(EFI_INVALID_PARAMETER);
    const uint64_t end = memory + pages * page_bytes;
    fw.split_at(memory);
    fw.split_at(end);
    for (auto it = fw.spans_.lower_bound(memory); it != fw.spans_.end() && it->first < end; ++it) {
        it->second.type = EfiConventionalMemory;
        it->second.origin = origin_map;
    }
    fw.coalesce();
    fw.bump_key();
    fw.poison(memory, pages * page_bytes);
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map,
                                                        UINTN *map_key, UINTN *descriptor_size,
                                                        UINT32 *descriptor_version)
{
    FW_ENTER_BOOT_OUT("GetMemoryMap", {}, nullptr,
                      (out(map_size, true), out_bytes(map, map_size ? *map_size : 0), out(map_key),
                       out(descriptor_size), out(descriptor_version)),
                      fw_arg(map_size), fw_arg(map), fw_arg(map_key), fw_arg(descriptor_size),
                      fw_arg(descriptor_version), map_size ? *map_size : 0);
    if (map_size && !fw.check_unpoisoned("GetMemoryMap", "*MemoryMapSize", *map_size))
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (!map_size)
        FW_RETURN(EFI_INVALID_PARAMETER);
    const UINTN stride = fw.descriptor_size_;
    // Like real firmware, the descriptor format is reported even when the
    // buffer is too small, so a size probe learns it.
    if (descriptor_size)
        *descriptor_size = stride;
    if (descriptor_version)
        *descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
    const std::vector<region> regions = fw.memory_map();
    const UINTN needed = regions.size() * stride;
    if (*map_size < needed) {
        *map_size = needed;
        FW_RETURN(EFI_BUFFER_TOO_SMALL);
    }
    if (!map)
        FW_RETURN(EFI_INVALID_PARAMETER);
    auto *out = reinterpret_cast<uint8_t *>(map);
    for (const region &r : regions) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = r.type;
        d.PhysicalStart = r.start;
        d.VirtualStart = 0;
        d.NumberOfPages = r.pages;
        d.Attribute = r.attribute;
        // Bytes past the structure carry a pattern, so a reader that
        // ignores the descriptor size reads nonsense rather than zeros.
        if (stride > sizeof d)
            std::memset(out + sizeof d, 0xa5, stride - sizeof d);
        std::memcpy(out, &d, std::min<UINTN>(stride, sizeof d));
        out += stride;
    }
    *map_size = needed;
    if (map_key)
        *map_key = fw.map_key_;
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::AllocatePool(EFI_MEMORY_TYPE pool_type, UINTN size, VOID **buffer)
{
    FW_ENTER_BOOT_OUT("AllocatePool", {}, nullptr, (out(buffer)), fw_arg(pool_type), size, fw_arg(buffer));
    if (!fw.check_unpoisoned("AllocatePool", "Size", size))
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (!buffer || !allocatable_type(pool_type))
        FW_RETURN(EFI_INVALID_PARAMETER);
    FW_RETURN(fw.pool_alloc(pool_type, size, buffer));
}

EFI_STATUS fake_firmware::pool_alloc(uint32_t type, UINTN size, void **buffer)
{
    // Keeps the rounding below from wrapping, which would turn a huge request into a tiny block.
    if (size > (UINT64_MAX - page_bytes))
        return EFI_OUT_OF_RESOURCES;
    // Pool comes in whole pages of the pool's type, as the firmware's own
    // pool pages show in the map.
    const uint64_t pages = std::max<uint64_t>(1, (size + page_bytes - 1) / page_bytes);
    uint64_t address = 0;
    if (take_pages(AllocateAnyPages, type, pages, &address, origin_pool) != EFI_SUCCESS)
        return EFI_OUT_OF_RESOURCES;
    pool_[address] = pool_rec{size, type, pages};
    // Opens only the bytes asked for, not the whole pages: for 5000 bytes out of 8192 the rest
    // stays poisoned, and ASan reports an overrun.
    unpoison(address, size);
    *buffer = reinterpret_cast<void *>(address);
    return EFI_SUCCESS;
}

void *fake_firmware::firmware_pool(uint32_t type, size_t bytes)
{
    void *block = nullptr;
    return pool_alloc(type, bytes, &block) == EFI_SUCCESS ? block : nullptr;
}

std::optional<fake_firmware::pool_block> fake_firmware::pool_info(const void *address) const
{
    auto it = pool_.find(reinterpret_cast<uint64_t>(address));
    if (it == pool_.end())
        return std::nullopt;
    return pool_block{const_cast<void *>(address), it->second.size, it->second.type};
}

EFI_STATUS EFIAPI fake_firmware::internal::FreePool(VOID *buffer)
{
    FW_ENTER_BOOT("FreePool", {}, fw_arg(buffer));
    if (!fw.check_unpoisoned("FreePool", "Buffer", buffer))
        FW_RETURN(EFI_INVALID_PARAMETER);
    const uint64_t address = reinterpret_cast<uint64_t>(buffer);
    auto it = fw.pool_.find(address);
    if (!buffer || it == fw.pool_.end())
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (!fw.check_unpublished("FreePool", address, std::max<uint64_t>(it->second.size, 1)))
        FW_RETURN(EFI_INVALID_PARAMETER);
    const uint64_t pages = it->second.pages;
    fw.pool_.erase(it);
    const uint64_t end = address + pages * page_bytes;
    fw.split_at(address);
    fw.split_at(end);
    for (auto s = fw.spans_.lower_bound(address); s != fw.spans_.end() && s->first < end; ++s) {
        s->second.type = EfiConventionalMemory;
        s->second.origin = origin_map;
    }
    fw.coalesce();
    fw.bump_key();
    fw.poison(address, pages * page_bytes);
    FW_RETURN(EFI_SUCCESS);
}

VOID EFIAPI fake_firmware::internal::CopyMem(VOID *destination, const VOID *source, UINTN length)
{
    fake_firmware &fw = fake_firmware::current();
    const size_t index = fw.record("CopyMem", {fw_arg(destination), fw_arg(source), length});
    fw.leave(index, EFI_SUCCESS);
    if (!fw.check_boot_services("CopyMem") || !fw.check_unpoisoned("CopyMem", "Destination", destination) ||
        !fw.check_unpoisoned("CopyMem", "Source", source) || !fw.check_unpoisoned("CopyMem", "Length", length))
        return;
    if (length)
        std::memmove(destination, source, length);
}

VOID EFIAPI fake_firmware::internal::SetMem(VOID *buffer, UINTN size, UINT8 value)
{
    fake_firmware &fw = fake_firmware::current();
    const size_t index = fw.record("SetMem", {fw_arg(buffer), size, value});
    fw.leave(index, EFI_SUCCESS);
    if (!fw.check_boot_services("SetMem") || !fw.check_unpoisoned("SetMem", "Buffer", buffer) ||
        !fw.check_unpoisoned("SetMem", "Size", size))
        return;
    if (size)
        std::memset(buffer, value, size);
}
