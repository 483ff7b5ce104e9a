#include "entry/options.h"

#include "efi/efi.h"
#include "firmware/system.h"
#include "image/sections.h"
#include "lib/ctype.h"
#include "lib/string.h"

// The threshold has a fixed place in the head of the data section.
STUB_DATA_HEAD_THRESHOLD int32_t log_threshold = 5;
uint8_t opt_no_kaslr;
uint8_t opt_no_soft_reserve;
uint8_t opt_no_initrd;
// 1 after mem_encrypt=on, -1 after mem_encrypt=off, 0 while neither was given.
int32_t opt_mem_encrypt;
uint8_t opt_no_chunk;
uint8_t opt_no_vamap;
uint8_t opt_disable_early_pci_dma;
video_request opt_video;

void efi_reset_boot_options()
{
    // Must repeat the initializer above; an option added there needs its line here too.
    log_threshold = 5;
    opt_no_kaslr = 0;
    opt_no_soft_reserve = 0;
    opt_no_initrd = 0;
    opt_mem_encrypt = 0;
    opt_no_chunk = 0;
    opt_no_vamap = 0;
    opt_disable_early_pci_dma = 0;
    opt_video = video_request{};
}

namespace {

// A line longer than this is never built; longer input is parsed only this far.
constexpr size_t cmdline_parse_max = 2047;

bool is_blank(char c) { return efi_isspace(static_cast<unsigned char>(c)); }

template <size_t N> bool is_name(const char *name, const char (&option)[N]) { return efi_strcmp(name, option) == 0; }

template <size_t N> bool has_prefix(const char *text, const char (&prefix)[N])
{
    // N counts the literal's NUL, which must not take part in the comparison.
    return efi_strncmp(text, prefix, N - 1) == 0;
}

// A later efi= list replaces opt_no_chunk and opt_no_soft_reserve even when it names neither,
// while opt_no_vamap stays set once a list has named it.
void apply_efi_list(const char *list)
{
    opt_no_chunk = efi_list_has_word(list, "nochunk");
    opt_no_vamap |= efi_list_has_word(list, "novamap");
    opt_no_soft_reserve = efi_list_has_word(list, "nosoftreserve");
    if (efi_list_has_word(list, "disable_early_pci_dma"))
        opt_disable_early_pci_dma = 1;
    // Tested second, so the no_ form wins when one list holds both words.
    if (efi_list_has_word(list, "no_disable_early_pci_dma"))
        opt_disable_early_pci_dma = 0;
    if (efi_list_has_word(list, "debug"))
        log_threshold = 10;
}

// Applies one argument; false when it ends the options.
bool apply_param(const char *name, const char *value)
{
    // A bare "--" ends the options; "--=x" carries a value, so parsing goes on.
    if (is_name(name, "--"))
        return value != nullptr;
    if (is_name(name, "nokaslr")) {
        opt_no_kaslr = 1;
    } else if (is_name(name, "quiet")) {
        log_threshold = 3;
    } else if (is_name(name, "noinitrd")) {
        opt_no_initrd = 1;
    } else if (is_name(name, "mem_encrypt")) {
        if (!value)
            return true;
        // "on,off" gives 1, and a value with neither word leaves the option as it was.
        if (efi_list_has_word(value, "on"))
            opt_mem_encrypt = 1;
        else if (efi_list_has_word(value, "off"))
            opt_mem_encrypt = -1;
    } else if (is_name(name, "efi")) {
        if (value)
            apply_efi_list(value);
    } else if (is_name(name, "video")) {
        if (value && has_prefix(value, "efifb:"))
            efi_read_video_options(value + sizeof("efifb:") - 1);
    }
    return true;
}

} // namespace

EFI_STATUS efi_apply_cmdline(const char *cmdline)
{
    if (!cmdline)
        return EFI_SUCCESS;

    const size_t n = efi_strnlen(cmdline, cmdline_parse_max);
    efi_pool_guard<char> copy;
    EFI_STATUS status =
        copy.take(efi_boot_services()->AllocatePool(EfiLoaderData, n + 1, reinterpret_cast<VOID **>(copy.out())));
    if (EFI_ERROR(status))
        return status;
    char *text = copy.get();
    for (size_t i = 0; i < n; i++)
        text[i] = cmdline[i];
    text[n] = '\0';

    char *cursor = efi_skip_blanks(text);
    while (*cursor) {
        char *name;
        char *value;
        cursor = efi_split_next_param(cursor, &name, &value);
        if (!apply_param(name, value))
            break;
    }
    return EFI_SUCCESS;
}

char *efi_skip_blanks(char *s)
{
    while (is_blank(*s))
        s++;
    return s;
}

// Cuts one argument out of s in place and returns the start of the next. For a="b c" d the '=' is
// at 1 and the length is 7: the bytes at 1, 6 and 7 become NUL, param is a, value is b c, and the
// result points at d. Without an '=' value is null.
char *efi_split_next_param(char *s, char **param, char **value)
{
    const size_t q = *s == '"' ? 1 : 0;
    char *t = s + q;
    *param = t;
    *value = nullptr;
    if (*t == '\0')
        return t;

    // Find the argument's length and its first '=' after the first byte;
    // blanks inside double quotes belong to it.
    size_t length = 0;
    size_t split = 0;
    bool have_split = false;
    if (q || !is_blank(t[0])) {
        bool quoted = q != 0;
        for (size_t i = 0;; i++) {
            if (t[i] == '"')
                quoted = !quoted;
            else if (t[i] == '=' && i > 0 && !have_split) {
                split = i;
                have_split = true;
            }
            // Looks one byte ahead, which stays in bounds because t[0] is known not to be NUL.
            if (t[i + 1] == '\0' || (!quoted && is_blank(t[i + 1]))) {
                length = i + 1;
                break;
            }
        }
    }

    if (have_split) {
        t[split] = '\0';
        *value = t + split + 1;
        if (t[split + 1] == '"') {
            *value = t + split + 2;
            if (t[length - 1] == '"')
                t[length - 1] = '\0';
        }
    }
    if (q && length > 0 && t[length - 1] == '"')
        t[length - 1] = '\0';

    char *next = t + length;
    // Steps over the blank only if there is one; at the end of the text next must stay on the NUL.
    if (is_blank(*next))
        *next++ = '\0';
    return efi_skip_blanks(next);
}

// Matches whole comma-separated elements only: "debug" is found in "novamap,debug" but not in
// "debugger".
int32_t efi_list_has_word(const char *list, const char *word)
{
    if (!list || !*list)
        return 0;
    const size_t length = efi_strlen(word);
    for (const char *element = list;;) {
        if (efi_strncmp(element, word, length) == 0 && (element[length] == ',' || element[length] == '\0'))
            return 1;
        while (*element && *element != ',')
            element++;
        if (!*element)
            return 0;
        element++;
    }
}

namespace {

// An optional '-' and a number in base 0; false when no digit follows.
bool read_signed(char **cursor, int64_t *value)
{
    char *p = *cursor;
    const bool negative = *p == '-';
    if (negative)
        p++;
    char *end;
    const uint64_t magnitude = efi_strtoul(p, &end, 0);
    if (end == p)
        return false;
    *value = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
    *cursor = end;
    return true;
}

// Keeps the low 32 bits, so 4294967295 becomes -1.
int32_t low_32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

} // namespace

// Returns 0 when no number was read, 1 when the number ends the list, 2 when a comma followed and
// was skipped, and 3 when a '-' follows, which is left for the caller to treat as a range.
int32_t efi_take_int_item(char **cursor, int32_t *value)
{
    if (!cursor || !*cursor || !**cursor)
        return 0;
    int64_t number;
    if (!read_signed(cursor, &number))
        return 0;
    if (value)
        *value = low_32(number);
    if (**cursor == '-')
        return 3;
    if (**cursor == ',') {
        (*cursor)++;
        return 2;
    }
    return 1;
}

// Stores values from array[1] on and their count in array[0]. With capacity 8, "1-3,7" gives 4, 1,
// 2, 3, 7: the range adds 1 and 2, then parsing resumes at its upper bound, so 3 is read as an
// ordinary item.
char *efi_take_int_list(char *s, int32_t capacity, int32_t *array)
{
    if (capacity == 1 || capacity < 0) {
        array[0] = 0;
        return s;
    }
    // Capacity 0 only counts: every value lands in array[0].
    const bool count_only = capacity == 0;
    int64_t count = 0;
    char *p = s;
    for (;;) {
        if (!count_only && count >= capacity - 1)
            break;
        int32_t *slot = count_only ? &array[0] : &array[count + 1];
        const int32_t kind = efi_take_int_item(&p, slot);
        if (kind == 0)
            break;
        if (kind == 3) {
            // A range a-b: a to b-1 now, b as the next item.
            const int32_t first = *slot;
            char *b_text = p + 1;
            char *b_end = b_text;
            int64_t last = 0;
            if (read_signed(&b_end, &last))
                last = low_32(last);
            // A descending range ends the list; its first value is not counted and the returned
            // pointer stays at the '-'.
            if (last < first)
                break;
            // 64-bit, since two int32_t bounds can lie further apart than an int32_t holds.
            const int64_t span = last - first;
            const int64_t room = count_only ? span : capacity - 1 - count;
            if (count_only && span > 0)
                array[0] = low_32(last - 1);
            for (int64_t j = 1; !count_only && j < span && j < room; j++)
                array[count + 1 + j] = low_32(first + j);
            count += span;
            p = b_text;
            if (span > room)
                break;
            continue;
        }
        count++;
        if (kind == 1)
            break;
    }
    array[0] = low_32(count);
    return p;
}

uint64_t efi_parse_size_suffix(const char *s, char **end)
{
    char *e;
    uint64_t value = efi_strtoul(s, &e, 0);
    if (e != s) {
        unsigned shift = 0;
        switch (*e) {
        case 'K': case 'k': shift = 10; break;
        case 'M': case 'm': shift = 20; break;
        case 'G': case 'g': shift = 30; break;
        case 'T': case 't': shift = 40; break;
        case 'P': case 'p': shift = 50; break;
        case 'E': case 'e': shift = 60; break;
        default: break;
        }
        if (shift) {
            e++;
            // The bits that the shift would push out are tested first: "15E" fits, while "16E"
            // gives UINT64_MAX. A zero shift never gets here, as shifting by 64 is undefined.
            value = (value >> (64 - shift)) ? UINT64_MAX : value << shift;
        }
    }
    if (end)
        *end = e;
    return value;
}
