// Arbitrary load options through the gathering of "initrd=" files on the
// fake firmware, against a plain model of the search: whatever the units, the
// files read are the ones named, in order, back to back; a name that is not on
// the volume fails the call; nothing is left held or open but the buffer of a
// success.  Enough names outgrow the fake's arena (the buffer grows by copying,
// so the old and the new block are held at once); the firmware's refusal must
// then end the call with EFI_OUT_OF_RESOURCES and the stub's message, as
// cleanly as any other failure.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "entry/options.h"
#include "firmware/pages.h"
#include "handover/option_files.h"
#include "tests/handover/fake_files.h"
#include "testing/fake_firmware/stub_state.h"

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "option_files_fuzzer: %s\n", what);
        std::abort();
    }
}

const std::u16string prefix = u"initrd=";

// The line the stub prints when the pages for the files cannot be had.
const std::string no_memory_message = "EFI stub: ERROR: Failed to allocate memory for files\r\n";

// Whether the arena ran out as the buffer grew to one of the running totals:
// the firmware's last AllocatePages, with nothing asked after it, was refused
// for want of memory, and it asked for one of those totals in granules, with
// less than a granule more for the alignment.
bool ran_out_growing_to(const fake_firmware &fw, const std::vector<uint64_t> &totals)
{
    const std::vector<fake_firmware::call> allocations = fw.calls("AllocatePages");
    if (allocations.empty() || allocations.back().status != EFI_OUT_OF_RESOURCES)
        return false;
    const uint64_t asked = allocations.back().args[2] * EFI_PAGE_SIZE;
    for (const uint64_t total : totals) {
        uint64_t rounded = 0;
        if (efi_round_to_granule(total, &rounded) && asked >= rounded && asked < rounded + page_granule)
            return true;
    }
    return false;
}

// The names the options give, as Open receives them: found anywhere, at
// least one unit after the prefix, leading separators skipped, ended by NUL,
// line feed or blank, cut at 255 units, '/' turned into '\'.
std::vector<std::u16string> model_names(const std::u16string &options)
{
    std::vector<std::u16string> names;
    size_t at = 0;
    for (;;) {
        const size_t found = options.find(prefix, at);
        if (found == std::u16string::npos || found + prefix.size() >= options.size())
            return names;
        size_t i = found + prefix.size();
        while (i < options.size() && (options[i] == u'/' || options[i] == u'\\'))
            i++;
        std::u16string name;
        while (i < options.size() && name.size() < 255) {
            const char16_t u = options[i++];
            if (u == 0 || u == u'\n' || u == u' ')
                break;
            name.push_back(u == u'/' ? u'\\' : u);
        }
        names.push_back(name);
        at = i;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Every input starts from a freshly loaded image.
    reset_stub_state();
    // The first byte picks how the volume reads, the rest are the options.
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> raw(data + 1, data + size);

    fake_firmware fw{fake_firmware::options{.arena_bytes = 8ull << 20, .reuse_arena = true}};
    fake_file_recording = false;
    fake_volume boot{"boot"};
    // How the volume reads: whole requests; short reads, one byte at a time
    // for the small files and 4093 bytes (less than a page, so no read ends
    // on a page) for the large one, which byte-wise would cost 70,000 Reads
    // an input; a page; more than a 64 KiB granule.
    const uint64_t chunks[] = {UINT64_MAX, 1, 4096, 65537};
    const std::pair<const char16_t *, size_t> files[] = {
        {u"a", 100}, {u"b", 70000}, {u"e", 0}, {u"boot\\c", 10}, {u"", 3}};
    constexpr size_t file_count = sizeof(files) / sizeof(files[0]);
    // The contents are made once: the pattern loop is instrumented and
    // would cost more than the gathering it feeds.
    static const std::vector<std::vector<uint8_t>> contents = [&] {
        std::vector<std::vector<uint8_t>> all;
        for (size_t i = 0; i < file_count; i++)
            all.push_back(pattern(files[i].second, uint8_t(i)));
        return all;
    }();
    for (size_t i = 0; i < file_count; i++) {
        const uint64_t chunk = chunks[mode & 3];
        boot.add(files[i].first, contents[i]).read_chunk = chunk == 1 && files[i].second > 4096 ? 4093 : chunk;
    }
    EFI_HANDLE device = boot.install(fw);
    EFI_LOADED_IMAGE_PROTOCOL *image = fw.loaded_image(fw.add_loaded_image_raw(raw, device));
    if (raw.empty() && (mode & 4))
        image->LoadOptions = nullptr;

    UINT64 addr = 0x5eed, bytes = 0x5eed;
    const EFI_STATUS status = efi_gather_option_files(image, reinterpret_cast<const CHAR16 *>(prefix.data()),
                                                      INT32(prefix.size() * 2), ~UINT64(0), ~UINT64(0), &addr,
                                                      &bytes);

    std::u16string options;
    for (size_t i = 0; i + 1 < raw.size(); i += 2)
        options.push_back(char16_t(raw[i] | raw[i + 1] << 8));
    std::vector<uint8_t> expected;
    // The size of the buffer after each file up to the first missing name.
    std::vector<uint64_t> totals;
    bool missing = false;
    for (const std::u16string &name : model_names(options)) {
        auto it = boot.files.find(name);
        if (it == boot.files.end()) {
            missing = true;
            break;
        }
        expected.insert(expected.end(), it->second.data.begin(), it->second.data.end());
        totals.push_back(expected.size());
    }

    check(boot.open_handles() == 0, "a file or volume left open");
    if (status == EFI_OUT_OF_RESOURCES) {
        // Only a real refusal by the firmware excuses the call, and the stub
        // must say so once, last, and give everything back.
        check(ran_out_growing_to(fw, totals), "out of resources without the arena running out");
        const std::string &out = fw.output();
        check(out.ends_with(no_memory_message) && out.find(no_memory_message) == out.size() - no_memory_message.size(),
              "running out of memory is not reported once, as the last line");
        check(addr == 0x5eed && bytes == 0x5eed, "outputs written on failure");
        check(fw.no_leaks(), "memory left held after running out of it");
    } else if (missing) {
        check(status == EFI_NOT_FOUND, "a missing name did not fail the call");
        check(addr == 0x5eed && bytes == 0x5eed, "outputs written on failure");
        check(fw.no_leaks(), "pages left after a failure");
    } else if (expected.empty()) {
        check(status == EFI_NOT_READY, "nothing gathered is not EFI_NOT_READY");
        check(addr == 0 && bytes == 0, "outputs not cleared");
        check(fw.no_leaks(), "pages taken for nothing");
    } else {
        check(status == EFI_SUCCESS, "the named files were not gathered");
        check(bytes == expected.size(), "wrong byte count");
        check(std::memcmp(reinterpret_cast<const void *>(addr), expected.data(), expected.size()) == 0,
              "the buffer is not the files back to back");
        const auto pages = fw.outstanding_pages();
        check(pages.size() == 1 && pages[0].address == addr &&
                  pages[0].pages * EFI_PAGE_SIZE == (bytes + page_granule - 1) / page_granule * page_granule,
              "the buffer is not exactly the pages held");
        efi_return_pages(bytes, addr);
        check(fw.no_leaks(), "pages left beside the buffer");
    }
    return 0;
}
