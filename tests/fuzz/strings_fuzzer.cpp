// Fuzzes the string and number helpers against the C library where the two
// are meant to agree: the same results (comparisons by sign), and for the
// number reader the same value and end wherever the C reader neither skips
// blanks, takes a sign nor saturates.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/ctype.h"
#include "lib/string.h"
#include "testing/fake_firmware/stub_state.h"

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "strings fuzzer: %s\n", what);
        abort();
    }
}

int sign(int v) { return (v > 0) - (v < 0); }

// Holds the readers to their own rules first (end inside the text, 0 when nothing was read,
// negation) and only then to strtoull, on the inputs where both should agree.
void check_number(const char *s, int base)
{
    char *ours_end = nullptr;
    uint64_t ours = efi_strtoul(s, &ours_end, base);
    check(ours_end >= s && ours_end <= s + strlen(s), "end outside the text");
    if (ours_end == s)
        check(ours == 0, "no digits but not 0");

    int64_t signed_ours = efi_strtol(s, &ours_end, base);
    // For "-12" the magnitude is 12 and 0 - 12 wraps to -12 after the cast. For a lone "-" the
    // unsigned reader consumes nothing, so the end must fall back to s, not to the character after
    // the sign.
    if (s[0] == '-') {
        char *unsigned_end;
        uint64_t magnitude = efi_strtoul(s + 1, &unsigned_end, base);
        check(signed_ours == static_cast<int64_t>(0 - magnitude), "signed reader does not negate");
        check(ours_end == (unsigned_end == s + 1 ? s : unsigned_end), "signed reader's end");
    }

    if (efi_isspace(s[0]) || s[0] == '+' || s[0] == '-' || isspace(static_cast<unsigned char>(s[0])))
        return;
    errno = 0;
    char *their_end = nullptr;
    unsigned long long theirs = strtoull(s, &their_end, base);
    // An overflowing number makes strtoull return its maximum with ERANGE, and the two readers are
    // not meant to agree there.
    if (errno == ERANGE)
        return;
    ours = efi_strtoul(s, &ours_end, base);
    check(ours == theirs, "value differs from strtoull");
    check(ours_end == their_end, "end differs from strtoull");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Every input starts from a freshly loaded image.
    reset_stub_state();
    if (size < 2)
        return 0;
    const uint8_t control = data[0];
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t half = rest.size() / 2;
    std::string a = rest.substr(0, half), b = rest.substr(half);
    const size_t n = control % 24;

    check(efi_strlen(a.c_str()) == strlen(a.c_str()), "strlen");
    check(efi_strnlen(a.c_str(), n) == strnlen(a.c_str(), n), "strnlen");
    check(efi_strcmp(a.c_str(), b.c_str()) == sign(strcmp(a.c_str(), b.c_str())), "strcmp");
    check(efi_strncmp(a.c_str(), b.c_str(), n) == sign(strncmp(a.c_str(), b.c_str(), n)), "strncmp");
    size_t common = a.size() < b.size() ? a.size() : b.size();
    size_t m = n < common ? n : common;
    check(efi_memcmp(a.data(), b.data(), m) == sign(memcmp(a.data(), b.data(), m)), "memcmp");
    const int c = b.empty() ? 0 : static_cast<unsigned char>(b[0]);
    check(efi_strchr(a.c_str(), c) == strchr(a.c_str(), c), "strchr");
    check(efi_strrchr(a.c_str(), c) == strrchr(a.c_str(), c), "strrchr");
    check(efi_memchr(a.data(), c, a.size()) == memchr(a.data(), c, a.size()), "memchr");

    static const int bases[] = {0, 8, 10, 16, 2, 36};
    check_number(a.c_str(), bases[control % 6]);
    check_number(b.c_str(), 0);
    return 0;
}
