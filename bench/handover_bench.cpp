// Cost of the memory reservations in the handover's device tree: the copy of
// the source tree into the 2 MiB working tree and the removal of its
// reservations, for source trees with 10 to 100,000 reservations in front of
// the same firmware-like body.  The cost per reservation is what each further
// reservation adds: the time beyond that of the next smaller tree (a tree
// with one reservation for the smallest), divided by the reservations it
// has more, so that the parts that come once per tree (copying the body,
// moving it over the removed entries) drop out.  It should stay flat.
// Beside it, the same with the reservations deleted one at a time by
// libfdt, whose cost per reservation grows with their count.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libfdt.h"

#include "handover/fdt_handover.h"
#include "testing/fdt/reservation_reference.h"

namespace {

constexpr int tree_bytes = int(fdt_working_tree_bytes);

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "handover_bench: %s\n", what);
    std::exit(1);
}

// Reservations, then a body like a small board's: cpus, memory, a few dozen
// devices with the usual properties.
std::vector<unsigned char> make_source(int reservations)
{
    std::vector<unsigned char> buf(size_t(reservations) * 16 + (1 << 16));
    void *t = buf.data();
    bool ok = fdt_create(t, int(buf.size())) == 0;
    for (int i = 0; i < reservations && ok; i++)
        ok = fdt_add_reservemap_entry(t, 0x80000000ull + uint64_t(i) * 0x2000, 0x1000) == 0;
    ok = ok && fdt_finish_reservemap(t) == 0 && fdt_begin_node(t, "") == 0 &&
         fdt_property_u32(t, "#address-cells", 2) == 0 && fdt_property_u32(t, "#size-cells", 2) == 0 &&
         fdt_property_string(t, "compatible", "vendor,board") == 0;
    for (int i = 0; i < 40 && ok; i++) {
        const std::string name = "device@" + std::to_string(0x09000000 + i * 0x1000);
        ok = fdt_begin_node(t, name.c_str()) == 0 && fdt_property_string(t, "compatible", "vendor,device") == 0 &&
             fdt_property_u64(t, "reg", 0x09000000ull + i * 0x1000) == 0 &&
             fdt_property_u32(t, "interrupts", 32 + i) == 0 && fdt_property_string(t, "status", "okay") == 0 &&
             fdt_end_node(t) == 0;
    }
    ok = ok && fdt_begin_node(t, "memory@40000000") == 0 &&
         fdt_property_string(t, "device_type", "memory") == 0 && fdt_end_node(t) == 0 && fdt_end_node(t) == 0 &&
         fdt_finish(t) == 0;
    if (!ok)
        fail("cannot write the source tree");
    buf.resize(fdt_totalsize(t));
    return buf;
}

using removal = void (*)(void *);

// Nanoseconds for one copy and removal: the least over several batches,
// each long enough for the clock.
double time_once(const std::vector<unsigned char> &source, void *tree, removal remove, double budget_s)
{
    using clock = std::chrono::steady_clock;
    auto run = [&](long n) {
        const auto t0 = clock::now();
        for (long i = 0; i < n; i++) {
            if (fdt_open_into(source.data(), tree, tree_bytes) != 0)
                fail("fdt_open_into failed");
            remove(tree);
        }
        return std::chrono::duration<double>(clock::now() - t0).count();
    };
    // Find a batch of at least 20 ms, unless a single run is already long.
    long n = 1;
    double t = run(n);
    while (t < 0.02) {
        n = t > 0 ? std::max(n * 2, long(n * 0.025 / t)) : n * 10;
        t = run(n);
    }
    double best = t / n;
    const int batches = t > budget_s ? 1 : 9;
    for (int b = 1; b < batches; b++)
        best = std::min(best, run(n) / n);
    if (fdt_num_mem_rsv(tree) != 0)
        fail("reservations were left");
    return best * 1e9;
}

} // namespace

int main()
{
    void *tree = std::aligned_alloc(64 * 1024, fdt_working_tree_bytes);
    if (tree == nullptr)
        fail("out of memory");
    std::memset(tree, 0, fdt_working_tree_bytes);

    const std::vector<int> counts = {10, 100, 1000, 10000, 100000};
    int previous = 1;
    const std::vector<unsigned char> first = make_source(previous);
    double previous_pass = time_once(first, tree, efi_drop_fdt_reservations, 1.0);
    double previous_loop = time_once(first, tree, fdt_reference::drop_reservations_one_by_one, 1.0);
    std::printf("source tree with one reservation: %zu bytes, copy and removal %.0f ns\n", first.size(),
                previous_pass);
    std::printf("%12s %14s %18s %24s\n", "reservations", "one pass, us", "ns per reservation",
                "one by one, ns per res.");

    std::vector<double> per;
    for (int count : counts) {
        const std::vector<unsigned char> source = make_source(count);
        const double pass = time_once(source, tree, efi_drop_fdt_reservations, 1.0);
        const double loop = time_once(source, tree, fdt_reference::drop_reservations_one_by_one, 0.5);
        per.push_back((pass - previous_pass) / (count - previous));
        std::printf("%12d %14.1f %18.2f %24.1f\n", count, pass / 1000, per.back(),
                    (loop - previous_loop) / (count - previous));
        std::fflush(stdout);
        previous = count;
        previous_pass = pass;
        previous_loop = loop;
    }
    const double largest = *std::max_element(per.begin(), per.end());
    const double smallest = *std::min_element(per.begin(), per.end());
    std::printf("handover: per-reservation cost, largest/smallest ratio %.2f\n", largest / smallest);
    return 0;
}
