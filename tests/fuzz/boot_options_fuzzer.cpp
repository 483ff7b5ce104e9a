// Arbitrary bytes through the option parser, the argument splitter, the
// video reader and the number readers.  Every text lives in a heap block of
// exactly its size, so a read or write past its NUL is caught.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "entry/options.h"
#include "testing/fake_firmware/fake_firmware.h"
#include "testing/fake_firmware/stub_state.h"

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "boot_options_fuzzer: %s\n", what);
        std::abort();
    }
}

std::unique_ptr<char[]> exact_copy(const uint8_t *data, size_t size)
{
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    return text;
}

fake_firmware *firmware()
{
    // One firmware for the whole run: the parser frees what it takes, which
    // each input checks.
    static fake_firmware *fw = new fake_firmware(fake_firmware::options{.arena_bytes = 8ull << 20});
    return fw;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Every input starts from a freshly loaded image.
    reset_stub_state();
    fake_firmware &fw = *firmware();
    fw.clear_calls();
    const size_t pool_before = fw.outstanding_pool().size();

    // The whole parser.
    {
        auto text = exact_copy(data, size);
        const size_t length = std::strlen(text.get());
        auto before = exact_copy(data, size);
        check(efi_apply_cmdline(text.get()) == EFI_SUCCESS, "parser failed");
        check(std::memcmp(text.get(), before.get(), length + 1) == 0, "caller's line changed");
        check(opt_no_kaslr <= 1 && opt_no_initrd <= 1 && opt_no_vamap <= 1 && opt_no_chunk <= 1 &&
                  opt_no_soft_reserve <= 1 && opt_disable_early_pci_dma <= 1,
              "flag outside 0 and 1");
        check(opt_mem_encrypt >= -1 && opt_mem_encrypt <= 1, "mem_encrypt outside -1..1");
        check(log_threshold == 3 || log_threshold == 5 || log_threshold == 10, "unexpected threshold");
        check(opt_video.kind <= video_request_list, "unknown video request");
        check(fw.outstanding_pool().size() == pool_before, "parser copy not freed");
        check(fw.count("AllocatePool") == 1 && fw.count("FreePool") == 1, "one copy per line");
    }

    // The splitter over the whole text, as the parser walks it.
    {
        auto text = exact_copy(data, size);
        char *const end = text.get() + std::strlen(text.get());
        char *cursor = efi_skip_blanks(text.get());
        while (*cursor) {
            char *name = nullptr;
            char *value = nullptr;
            char *next = efi_split_next_param(cursor, &name, &value);
            check(next > cursor && next <= end, "splitter did not move forward");
            check(name >= cursor && name <= end, "name outside the text");
            check(!value || (value > name && value <= end), "value outside the text");
            cursor = next;
        }
    }

    // The video reader on the raw text.
    {
        auto text = exact_copy(data, size);
        opt_video = {};
        efi_read_video_options(text.get());
        check(opt_video.kind <= video_request_list, "unknown video request");
        if (opt_video.kind == video_request_resolution)
            check(opt_video.pixel_format >= -1 && opt_video.pixel_format <= 1, "unknown pixel format");
    }

    // The number readers: the first byte picks a capacity.
    if (size > 0) {
        const int32_t capacity = int32_t(int8_t(data[0])) % 24;
        auto text = exact_copy(data + 1, size - 1);
        char *const end = text.get() + std::strlen(text.get());
        const size_t slots = capacity > 0 ? size_t(capacity) : 1;
        std::unique_ptr<int32_t[]> array(new int32_t[slots]);
        char *stop = efi_take_int_list(text.get(), capacity, array.get());
        check(stop >= text.get() && stop <= end, "list reader stopped outside the text");
        if (capacity == 1 || capacity < 0)
            check(array[0] == 0, "count without slots");

        char *cursor = text.get();
        int32_t value;
        for (int items = 0; items < 64; items++) {
            char *at = cursor;
            const int32_t kind = efi_take_int_item(&cursor, &value);
            check(kind >= 0 && kind <= 3, "unknown item result");
            check(cursor >= at && cursor <= end, "item reader outside the text");
            if (kind == 0 || kind == 1)
                break;
            if (kind == 3)
                cursor++; // past the '-' it stopped on
        }

        char *size_end = nullptr;
        (void)efi_parse_size_suffix(text.get(), &size_end);
        check(size_end >= text.get() && size_end <= end, "size reader ended outside the text");
    }
    return 0;
}
