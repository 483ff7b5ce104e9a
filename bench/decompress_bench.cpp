// Decoding speed of the image's zstd decoder, on the host as a stand-in for
// the target CPU: one frame made as the image build makes the kernel's,
// decoded whole, round after round, by
//   image       the decoder objects built with the image's own per-file flags,
//               called as the image calls it: a static context in a workspace
//               of the library's estimated size, one call into a buffer of
//               exactly the expanded size;
//   full-speed  the same sources built as zstd optimises its library (-O3),
//               called the same way;
//   system      the system's libzstd, called the same way (for information:
//               on x86 it uses assembly and BMI2 that aarch64 has not);
//   memcpy      a copy of the same size.
// Each decoder lives in a shared object loaded with dlopen, so that the
// equal names of the three never meet.  The rounds interleave the four, in
// an order that turns from round to round; every output is compared with
// the input.
//
//   decompress_bench INPUT FRAME IMAGE_SO FULL_SPEED_SO [ROUNDS]
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Both the decoder objects' small export table (decoder_*) and libzstd's own
// names give these four.
struct decoder {
    const char *name;
    size_t (*estimate)();
    void *(*init_static)(void *workspace, size_t bytes);
    size_t (*decompress)(void *context, void *dst, size_t capacity, const void *src, size_t src_bytes);
    unsigned (*is_error)(size_t result);
};

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "decompress_bench: %s\n", what.c_str());
    std::exit(1);
}

void *must(void *lib, const std::string &symbol, const char *path)
{
    void *p = dlsym(lib, symbol.c_str());
    if (p == nullptr)
        fail(std::string(path) + " has no " + symbol);
    return p;
}

decoder load(const char *name, const char *path, const std::string &prefix, const std::string &init,
             const std::string &estimate)
{
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
        fail(std::string("cannot load ") + path + ": " + dlerror());
    decoder d{name, nullptr, nullptr, nullptr, nullptr};
    d.estimate = reinterpret_cast<size_t (*)()>(must(lib, prefix + estimate, path));
    d.init_static = reinterpret_cast<void *(*)(void *, size_t)>(must(lib, prefix + init, path));
    d.decompress = reinterpret_cast<size_t (*)(void *, void *, size_t, const void *, size_t)>(
        must(lib, prefix + (prefix.empty() ? "ZSTD_decompressDCtx" : "decompress"), path));
    d.is_error = reinterpret_cast<unsigned (*)(size_t)>(
        must(lib, prefix + (prefix.empty() ? "ZSTD_isError" : "is_error"), path));
    return d;
}

std::vector<unsigned char> read_file(const char *path)
{
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr)
        fail(std::string("cannot open ") + path);
    std::vector<unsigned char> data;
    unsigned char chunk[1 << 16];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), f)) > 0)
        data.insert(data.end(), chunk, chunk + got);
    std::fclose(f);
    return data;
}

void *pages(size_t bytes)
{
    const size_t granule = 64 * 1024;
    void *p = std::aligned_alloc(granule, (bytes + granule - 1) / granule * granule);
    if (p == nullptr)
        fail("out of memory");
    return p;
}

// The p-quantile of the values, by linear interpolation between the two
// nearest ranks: the sorted values sit at ranks 0 to n-1, and the quantile at
// rank (n-1)p.  At p = 0.5 that is the usual median, the middle value or the
// mean of the middle two.
double quantile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    const double rank = double(v.size() - 1) * p;
    const size_t below = size_t(rank);
    if (below + 1 >= v.size())
        return v[below];
    return v[below] + (v[below + 1] - v[below]) * (rank - double(below));
}

double median(const std::vector<double> &v) { return quantile(v, 0.5); }

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5 || argc > 6) {
        std::fprintf(stderr, "usage: %s INPUT FRAME IMAGE_SO FULL_SPEED_SO [ROUNDS]\n", argv[0]);
        return 2;
    }
    const int rounds = argc == 6 ? std::atoi(argv[5]) : 12;
    if (rounds < 1)
        fail("at least one round");
    const std::vector<unsigned char> input = read_file(argv[1]);
    const std::vector<unsigned char> frame = read_file(argv[2]);

    std::vector<decoder> decoders = {
        load("image", argv[3], "decoder_", "init_static", "estimate"),
        load("full-speed", argv[4], "decoder_", "init_static", "estimate"),
        load("system", "libzstd.so.1", "", "ZSTD_initStaticDCtx", "ZSTD_estimateDCtxSize"),
    };
    const size_t count = decoders.size() + 1; // and memcpy

    const size_t size = input.size();
    auto *dst = static_cast<unsigned char *>(pages(size));
    std::memset(dst, 0, size); // the pages exist before the first round
    size_t workspace_bytes = 0;
    for (const decoder &d : decoders)
        workspace_bytes = std::max(workspace_bytes, d.estimate());
    void *workspace = pages(workspace_bytes);

    std::printf("input: %zu bytes, frame %zu bytes; %d rounds\n", size, frame.size(), rounds);
    for (const decoder &d : decoders)
        std::printf("%-10s context workspace %zu bytes\n", d.name, d.estimate());

    std::vector<std::vector<double>> speed(count); // MB/s, 10^6 bytes a second
    for (int r = 0; r < rounds; r++) {
        for (size_t k = 0; k < count; k++) {
            const size_t which = (k + r) % count;
            std::memset(dst, 0x5A, size); // a decoder that writes nothing is caught
            const auto t0 = std::chrono::steady_clock::now();
            if (which < decoders.size()) {
                const decoder &d = decoders[which];
                void *context = d.init_static(workspace, d.estimate());
                if (context == nullptr)
                    fail(std::string(d.name) + ": no static context");
                const size_t got = d.decompress(context, dst, size, frame.data(), frame.size());
                if (d.is_error(got) || got != size)
                    fail(std::string(d.name) + ": decoding failed or gave the wrong size");
            } else {
                std::memcpy(dst, input.data(), size);
            }
            const auto t1 = std::chrono::steady_clock::now();
            if (std::memcmp(dst, input.data(), size) != 0)
                fail("the output differs from the input");
            speed[which].push_back(double(size) / std::chrono::duration<double>(t1 - t0).count() / 1e6);
        }
    }

    std::printf("%-10s %12s %12s\n", "", "min MB/s", "median MB/s");
    for (size_t i = 0; i < count; i++) {
        const char *name = i < decoders.size() ? decoders[i].name : "memcpy";
        std::printf("%-10s %12.1f %12.1f\n", name, *std::min_element(speed[i].begin(), speed[i].end()),
                    median(speed[i]));
    }
    // Ratios of the image's speed to the others', each the median of the
    // rounds' own ratios: the two runs of a round lie close together in time,
    // so a slow stretch of the machine weighs on both.  Beside each median
    // stand the quartiles of the same ratios, interpolated as the median is:
    // how far the rounds spread, against which to read its third decimal.
    // A build whose code is merely laid out differently moves the median by
    // about a hundredth as well, which no spread within one run shows.
    std::string ratios;
    for (size_t other = 1; other < count; other++) {
        std::vector<double> v;
        for (int r = 0; r < rounds; r++)
            v.push_back(speed[0][r] / speed[other][r]);
        const char *name = other < decoders.size() ? decoders[other].name : "memcpy";
        char text[96];
        std::snprintf(text, sizeof(text), "%simage/%s ratio %.3f (quartiles %.3f-%.3f)", other > 1 ? ", " : "",
                      name, median(v), quantile(v, 0.25), quantile(v, 0.75));
        ratios += text;
    }
    std::printf("decompress: %s\n", ratios.c_str());
    return 0;
}
