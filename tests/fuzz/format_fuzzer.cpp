// Fuzzes the formatter.  The input is a format text, a NUL, then a pool of
// bytes from which the arguments are drawn.  The fuzzer reads the format
// with its own small parser and runs every conversion as a call of its own,
// so each gets exactly the arguments it consumes, of the right types.
//
// Checked for every call: size 0 touches nothing; every size returns the
// same count; bytes at and past the size are never written; what is stored
// is the head of the whole result, cut at most inside one UTF-8 sequence,
// and NUL-terminated; strings are read no further than allowed (ASan).
// Where the C library defines the same output, the results must agree.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/types.h"
#include "firmware/format.h"
#include "testing/fake_firmware/stub_state.h"

namespace {

int vcall(char *buffer, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = efi_vformat(buffer, size, format, args);
    va_end(args);
    return n;
}

struct pool_reader {
    const uint8_t *p;
    size_t left;
    uint8_t byte()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
    uint64_t bytes(unsigned n)
    {
        uint64_t v = 0;
        for (unsigned i = 0; i < n; i++)
            v = v << 8 | byte();
        return v;
    }
};

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "format fuzzer: %s\n", what);
        abort();
    }
}

constexpr unsigned char sentinel = 0xA5;
constexpr size_t max_result = 1 << 16;

// Runs one call at several sizes and checks the buffer rules.
template <class Call> std::optional<std::string> run_checked(Call call, pool_reader &pool)
{
    unsigned char guard[8];
    memset(guard, sentinel, sizeof guard);
    int whole = call(reinterpret_cast<char *>(guard), 0);
    for (unsigned char g : guard)
        check(g == sentinel, "size 0 wrote to the buffer");
    // Widths near 2^31 are beyond what callers pass; measuring them is all.
    if (whole < 0 || static_cast<size_t>(whole) >= max_result)
        return std::nullopt;
    size_t n = static_cast<size_t>(whole);

    std::vector<unsigned char> full(n + 1 + 16, sentinel);
    check(call(reinterpret_cast<char *>(full.data()), n + 1) == whole, "count depends on the size");
    check(full[n] == 0, "no NUL after the whole result");
    for (size_t i = n + 1; i < full.size(); i++)
        check(full[i] == sentinel, "byte written past the size");

    size_t sizes[3] = {1, static_cast<size_t>(pool.byte()) % (n + 2), n ? n : 1};
    for (size_t size : sizes) {
        if (size == 0)
            continue;
        std::vector<unsigned char> cut(size + 16, sentinel);
        check(call(reinterpret_cast<char *>(cut.data()), size) == whole, "count depends on the size");
        size_t k = n < size - 1 ? n : size - 1;
        check(cut[k] == 0, "final NUL misplaced");
        for (size_t i = size; i < cut.size(); i++)
            check(cut[i] == sentinel, "byte written past the size");
        size_t j = 0;
        while (j < k && cut[j] == full[j])
            j++;
        if (j < k) {
            // A sequence that did not fit: a NUL where it began, then nothing.
            check(cut[j] == 0 && full[j] >= 0xC0, "stored bytes differ from the result");
            check(k - j <= 3, "more than one sequence's bytes missing");
            for (size_t i = j + 1; i < k; i++)
                check(cut[i] == sentinel, "bytes stored after a cut sequence");
        }
    }
    return std::string(reinterpret_cast<char *>(full.data()), n);
}

enum class arg_kind { none, int32, int64, pointer, bytes, units };

struct format_piece {
    std::string text; // literal head and the conversion
    int stars = 0;
    arg_kind kind = arg_kind::none;
    bool supported = false;
    bool width_star = false;
    bool precision_star = false;
    long precision = -1; // when given as digits
    bool hash = false, zero = false;
    char conversion = 0;
    char modifier = 0;
    bool wide = false;
};

bool is_flag(char c) { return c == '0' || c == '-' || c == '+' || c == ' ' || c == '#'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the next literal run and conversion from the format.  Returns false
// when nothing is left or the format goes where the fuzzer will not follow
// (numbers of more than four digits).
bool next_piece(const char *&f, format_piece &s)
{
    s = format_piece{};
    while (*f) {
        if (f[0] == '%' && f[1] == '%') {
            s.text += "%%";
            f += 2;
        } else if (f[0] == '%') {
            break;
        } else {
            s.text += *f++;
        }
    }
    if (!*f)
        return !s.text.empty();
    s.text += *f++;
    while (is_flag(*f)) {
        s.hash |= *f == '#';
        s.zero |= *f == '0';
        s.text += *f++;
    }
    auto number = [&](bool precision) {
        if (*f == '*') {
            s.stars++;
            (precision ? s.precision_star : s.width_star) = true;
            s.text += *f++;
            return true;
        }
        int digits = 0;
        long value = 0;
        while (is_digit(*f)) {
            if (++digits > 4)
                return false;
            value = value * 10 + (*f - '0');
            s.text += *f++;
        }
        if (precision)
            s.precision = value;
        return true;
    };
    if (!number(false))
        return false;
    if (*f == '.') {
        s.text += *f++;
        if (!number(true))
            return false;
    }
    if (*f == 'h' || *f == 'l') {
        s.modifier = *f;
        s.text += *f++;
        if (*f == s.modifier) {
            s.text += *f++;
        } else if (s.modifier == 'l') {
            s.wide = true;
        }
    }
    s.conversion = *f;
    if (*f)
        s.text += *f++;
    bool long_form = s.modifier == 'l' && !s.wide;
    switch (s.conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        s.kind = (s.wide || long_form) ? arg_kind::int64 : arg_kind::int32;
        s.supported = true;
        break;
    case 'p':
        s.kind = arg_kind::pointer;
        s.supported = true;
        break;
    case 'c':
        s.kind = arg_kind::int32;
        s.supported = true;
        break;
    case 's':
        s.kind = s.wide ? arg_kind::units : arg_kind::bytes;
        s.supported = true;
        break;
    default:
        break; // ends the output; only the '*' arguments are consumed
    }
    return true;
}

int small_int(pool_reader &pool)
{
    uint8_t b = pool.byte();
    if (b == 0xFF)
        return static_cast<int>(pool.bytes(4)); // any int at all, rarely
    return static_cast<int>(b) - 128;
}

// The library's printf agrees with ours on the plain integer conversions
// and on strings and characters without the '0' flag or a precision.
bool comparable_with_libc(const format_piece &s)
{
    switch (s.conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        return !s.wide && (!s.hash || s.conversion == 'o');
    // The C library reads c and s under 'll' as wide, so only h and hh compare.
    case 'c':
        return s.modifier != 'l' && !s.zero && s.precision < 0 && !s.precision_star;
    case 's':
        return s.modifier != 'l' && !s.zero;
    default:
        return false;
    }
}

void run_piece(const format_piece &s, pool_reader &pool)
{
    const char *format = s.text.c_str();
    int star[2] = {small_int(pool), small_int(pool)};
    // The precision in force decides how much of a string may be read.
    long precision = s.precision;
    if (s.precision_star) {
        int given = star[s.width_star ? 1 : 0];
        precision = given >= 0 ? given : -1;
    }

    int32_t i32 = static_cast<int32_t>(pool.bytes(4));
    long long i64 = static_cast<long long>(pool.bytes(8));
    void *pointer = reinterpret_cast<void *>(static_cast<uintptr_t>(pool.bytes(8)));

    // Strings of exact heap size, so a read beyond what is allowed is caught.
    std::unique_ptr<char[]> bytes;
    size_t bytes_length = 0;
    std::unique_ptr<CHAR16[]> units;
    bool null_string = pool.byte() == 0x00;
    if (!null_string) {
        size_t length = pool.byte() % 64;
        if (s.kind == arg_kind::bytes) {
            std::string text;
            for (size_t i = 0; i < length; i++)
                text += static_cast<char>(pool.byte());
            // Unterminated only where the precision stops the reading first.
            bool terminate = precision < 0 || static_cast<size_t>(precision) > text.size();
            bytes_length = text.size();
            bytes.reset(new char[text.size() + terminate]);
            memcpy(bytes.get(), text.data(), text.size());
            if (terminate)
                bytes[text.size()] = 0;
        } else if (s.kind == arg_kind::units) {
            units.reset(new CHAR16[length + 1]);
            for (size_t i = 0; i < length; i++) {
                uint8_t sel = pool.byte();
                // Lean towards the interesting ranges: ASCII, 2- and 3-byte forms, surrogates.
                CHAR16 u = static_cast<CHAR16>(pool.bytes(2));
                switch (sel & 3) {
                case 0: u &= 0x7F; break;
                case 1: u = static_cast<CHAR16>(0xD800 | (u & 0x7FF)); break;
                default: break;
                }
                units[i] = u;
            }
            units[length] = 0;
        }
    }

    auto compare = [&](const std::optional<std::string> &ours, auto... args) {
        if (!ours || !comparable_with_libc(s))
            return;
        std::vector<char> theirs(ours->size() + 2);
        int n = snprintf(theirs.data(), theirs.size(), format, args...);
        if (n != static_cast<int>(ours->size()) || memcmp(theirs.data(), ours->data(), ours->size()) != 0)
            fprintf(stderr, "format '%s': ours '%s' (%zu), the C library's '%s' (%d)\n", format, ours->c_str(),
                    ours->size(), theirs.data(), n);
        check(n == static_cast<int>(ours->size()), "length differs from the C library's");
        check(memcmp(theirs.data(), ours->data(), ours->size()) == 0, "result differs from the C library's");
    };

    auto with_stars = [&](auto... stars) {
        switch (s.kind) {
        case arg_kind::none: {
            auto call = [&](char *b, size_t n) { return vcall(b, n, format, stars...); };
            run_checked(call, pool);
            break;
        }
        case arg_kind::int32: {
            auto call = [&](char *b, size_t n) { return vcall(b, n, format, stars..., i32); };
            compare(run_checked(call, pool), stars..., i32);
            break;
        }
        case arg_kind::int64: {
            auto call = [&](char *b, size_t n) { return vcall(b, n, format, stars..., i64); };
            compare(run_checked(call, pool), stars..., i64);
            break;
        }
        case arg_kind::pointer: {
            auto call = [&](char *b, size_t n) { return vcall(b, n, format, stars..., pointer); };
            run_checked(call, pool);
            break;
        }
        case arg_kind::bytes: {
            const char *text = bytes.get();
            auto call = [&](char *b, size_t n) { return vcall(b, n, format, stars..., text); };
            auto ours = run_checked(call, pool);
            // The C library gets a terminated copy: what it reads is not under test.
            if (text) {
                std::string copy(text, bytes_length);
                compare(ours, stars..., copy.c_str());
            }
            break;
        }
        case arg_kind::units: {
            const CHAR16 *text = units.get();
            auto call = [&](char *b, size_t n) { return vcall(b, n, format, stars..., text); };
            run_checked(call, pool);
            break;
        }
        }
    };
    switch (s.stars) {
    case 0:
        with_stars();
        break;
    case 1:
        with_stars(star[0]);
        break;
    default:
        with_stars(star[0], star[1]);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Every input starts from a freshly loaded image.
    reset_stub_state();
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
    size_t format_length = nul ? static_cast<size_t>(nul - data) : size;
    std::string format(reinterpret_cast<const char *>(data), format_length);
    pool_reader pool{nul ? nul + 1 : data + size, nul ? size - format_length - 1 : 0};

    // Every piece is a call of its own, also those after an unsupported
    // conversion, which would end the output of a single call.
    const char *f = format.c_str();
    format_piece s;
    for (int pieces = 0; pieces < 64 && next_piece(f, s); pieces++)
        run_piece(s, pool);
    return 0;
}
