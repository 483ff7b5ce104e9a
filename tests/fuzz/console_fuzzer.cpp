// Fuzzes the console writer and the levelled printer with arbitrary bytes.
// The first input byte picks the log threshold and a header; the rest is the
// text.  What reaches the console is compared with an independent decoder
// built on the table of well-formed UTF-8 byte sequences.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entry/options.h"
#include "firmware/console.h"
#include "tests/fuzz/support/fuzz_firmware.h"
#include "testing/fake_firmware/stub_state.h"

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "console fuzzer: %s\n", what);
        abort();
    }
}

bool in(uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; }

// The length of the well-formed sequence at p, or 0.
size_t well_formed(const uint8_t *p)
{
    uint8_t a = p[0];
    if (in(a, 0xC2, 0xDF))
        return in(p[1], 0x80, 0xBF) ? 2 : 0;
    if (a >= 0xE0 && a <= 0xEF) {
        uint8_t lo = a == 0xE0 ? 0xA0 : 0x80, hi = a == 0xED ? 0x9F : 0xBF;
        return in(p[1], lo, hi) && in(p[2], 0x80, 0xBF) ? 3 : 0;
    }
    if (a >= 0xF0 && a <= 0xF4) {
        uint8_t lo = a == 0xF0 ? 0x90 : 0x80, hi = a == 0xF4 ? 0x8F : 0xBF;
        return in(p[1], lo, hi) && in(p[2], 0x80, 0xBF) && in(p[3], 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

std::u16string expected_units(const std::string &text)
{
    std::u16string out;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text.c_str());
    while (*p) {
        size_t n = *p >= 0x80 ? well_formed(p) : 1;
        if (*p == '\n') {
            out += u"\r\n";
        } else if (n <= 1) {
            out += static_cast<char16_t>(*p);
            n = 1;
        } else {
            uint32_t cp = n == 2 ? p[0] & 0x1F : n == 3 ? p[0] & 0x0F : p[0] & 0x07;
            for (size_t i = 1; i < n; i++)
                cp = cp << 6 | (p[i] & 0x3F);
            if (cp < 0x10000) {
                out += static_cast<char16_t>(cp);
            } else {
                cp -= 0x10000;
                out += static_cast<char16_t>(0xD800 | cp >> 10);
                out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
            }
        }
        p += n;
    }
    return out;
}

// The calls of one write: each within the chunk limit, never splitting a
// CR LF or a surrogate pair, and together the expected units.
void check_write(const std::vector<std::u16string> &calls, size_t first, size_t last, const std::string &text)
{
    std::u16string joined;
    for (size_t i = first; i < last; i++) {
        const std::u16string &c = calls[i];
        check(!c.empty(), "empty OutputString call");
        check(c.size() <= 127, "chunk longer than 127 units");
        // LF and low surrogates come only as the second unit of a CR LF or a pair.
        check(c.front() != u'\n', "CR and LF split");
        check((c.front() & 0xFC00) != 0xDC00 && (c.back() & 0xFC00) != 0xD800, "surrogate pair split");
        joined += c;
    }
    check(joined == expected_units(text), "console units differ from the decoded text");
    size_t chunks = last - first;
    // Every chunk but the last is full: 126 units, or 127 after a pair or CR LF.
    check(chunks * 127 >= joined.size() && chunks <= joined.size() / 126 + 1, "unexpected number of chunks");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Every input starts from a freshly loaded image.
    reset_stub_state();
    if (size == 0)
        return 0;
    fuzz_firmware_install();
    const uint8_t control = data[0];
    std::string raw(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string text = raw.substr(0, raw.find('\0'));

    // The writer on its own.
    efi_write_console_utf8(text.c_str());
    check_write(fuzz_console_calls(), 0, fuzz_console_calls().size(), text);

    // The levelled printer, the text escaped so that it formats to itself.
    static const char headers[][3] = {"", "\x01" "0", "\x01" "3", "\x01" "4", "\x01" "6", "\x01" "7",
                                      "\x01" "c", "\x01" "8", "\x01", "\x02" "3"};
    const char *header = headers[(control & 0x0F) % (sizeof headers / sizeof headers[0])];
    int32_t threshold = static_cast<int32_t>(control >> 4) - 2; // -2 .. 13
    std::string format = header;
    for (char c : text) {
        format += c;
        if (c == '%')
            format += '%';
    }
    fuzz_firmware_install();
    reset_stub_state();
    log_threshold = threshold;
    int n = efi_log_message(format.c_str());

    // The header is whatever the first two bytes are, also when the text supplies the second.
    std::string unescaped = std::string(header) + text;
    int level = -1;
    bool strip = unescaped.size() >= 2 && unescaped[0] == 0x01 &&
                 ((unescaped[1] >= '0' && unescaped[1] <= '7') || unescaped[1] == 'c');
    if (strip && unescaped[1] != 'c')
        level = unescaped[1] - '0';
    std::string shown = strip ? unescaped.substr(2) : unescaped;
    const auto &calls = fuzz_console_calls();
    if (level >= threshold) {
        check(n == 0 && calls.empty(), "a dropped message printed something");
        return 0;
    }
    size_t at = 0;
    if (level >= 0) {
        check(!calls.empty() && calls[0] == u"EFI stub: ", "levelled message without its prefix");
        at = 1;
    }
    bool cut = shown.size() >= 256;
    size_t end = calls.size();
    if (cut) {
        check(n == -1, "a cut message did not return -1");
        check(end > at && calls.back() == u"[Message truncated]\r\n", "a cut message without its notice");
        end--;
        shown.resize(255);
    } else {
        check(n == static_cast<int>(shown.size()), "wrong length returned");
    }
    check_write(calls, at, end, shown);

    // Without a console nothing is written and nothing breaks.
    fuzz_firmware_install();
    fuzz_console_present(false);
    efi_write_console_utf8(text.c_str());
    (void)efi_log_message(format.c_str());
    check(fuzz_console_calls().empty(), "output without a console");
    return 0;
}
