// Arbitrary load options through the command-line step on the fake
// firmware: whatever the bytes, the line stays within its limit, is the
// start of the text's UTF-8 form, and nothing outlives the step but the line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entry/cmdline.h"
#include "entry/options.h"
#include "testing/fake_firmware/fake_firmware.h"
#include "testing/fake_firmware/stub_state.h"

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "load_options_fuzzer: %s\n", what);
        std::abort();
    }
}

// The text up to its first NUL or line feed, with unpaired surrogates as U+FFFD.
std::string expected_text(const std::vector<uint8_t> &bytes)
{
    std::u16string units;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t unit = char16_t(bytes[i] | bytes[i + 1] << 8);
        if (unit == 0 || unit == u'\n')
            break;
        units.push_back(unit);
    }
    return to_utf8(units);
}

bool ends_in_replacement(const std::string &s) { return s.size() >= 3 && s.compare(s.size() - 3, 3, "\xef\xbf\xbd") == 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Every input starts from a freshly loaded image.
    reset_stub_state();
    // The first byte picks the run's conditions, the rest are the load options.
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> options(data + 1, data + size);

    fake_firmware fw{fake_firmware::options{.arena_bytes = 8ull << 20, .reuse_arena = true}};
    EFI_LOADED_IMAGE_PROTOCOL *image = fw.loaded_image(fw.add_loaded_image_raw(options));
    if (mode & 1)
        image->LoadOptions = nullptr;
    // Fail one of the first few allocations now and then.
    if (mode & 2)
        fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES, 1 + (mode >> 2) % 4);

    char *line = nullptr;
    const EFI_STATUS status = efi_obtain_cmdline(image, &line);
    if (status != EFI_SUCCESS) {
        check(line == nullptr, "output written on failure");
        check(fw.no_leaks(), "pool left behind after a failure");
        return 0;
    }
    check(line != nullptr, "no line on success");
    const std::string got(line);
    check(got.size() <= 2047, "line longer than 2047 bytes");

    const std::string whole = (mode & 1) ? std::string() : expected_text(options);
    check(whole.compare(0, got.size(), got) == 0, "line is not the start of the text");
    if (whole.size() <= 2047 && !ends_in_replacement(whole))
        check(got == whole, "short text not converted whole");
    if (got.size() < whole.size() && whole.size() > 2047 && !got.empty()) {
        // The cut is at a blank; the conversion may stop one character
        // earlier, before an unpaired high surrogate whose three bytes would
        // just reach the cut.
        size_t at = got.size();
        if (whole.compare(at, 3, "\xef\xbf\xbd") == 0)
            at += 3;
        const char next = at < whole.size() ? whole[at] : ' ';
        check(next == ' ' || (next >= 9 && next <= 13), "long text not cut at a blank");
    }

    check(opt_no_kaslr <= 1 && opt_no_initrd <= 1 && opt_no_vamap <= 1 && opt_no_chunk <= 1 &&
              opt_no_soft_reserve <= 1 && opt_disable_early_pci_dma <= 1,
          "flag outside 0 and 1");
    check(log_threshold == 3 || log_threshold == 5 || log_threshold == 10, "unexpected threshold");

    check(fw.boot_services()->FreePool(line) == EFI_SUCCESS, "line not a pool block");
    check(fw.no_leaks(), "pool left behind");
    return 0;
}
