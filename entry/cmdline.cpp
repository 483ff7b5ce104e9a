#include "entry/cmdline.h"

#include "entry/options.h"
#include "firmware/console.h"
#include "firmware/format.h"
#include "firmware/measure.h"
#include "firmware/system.h"
#include "lib/ctype.h"

// Parsed as well when the load options give an empty line; a build may
// supply its own.
#ifndef STUB_BUILTIN_CMDLINE
#define STUB_BUILTIN_CMDLINE ""
#endif

namespace {

constexpr char builtin_cmdline[] = STUB_BUILTIN_CMDLINE;

// The kernel takes at most this many bytes with the terminating NUL.
constexpr size_t cmdline_limit = 2048;

constexpr char msg_too_long[] = log_level_error "ERROR: Command line is too long: truncated to %d bytes\n";
constexpr char msg_no_pool[] = log_level_error "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n";
constexpr char msg_parse_failed[] = log_level_error "ERROR: Failed to parse EFI load options\n";
constexpr char msg_builtin_failed[] = log_level_error "ERROR: Failed to parse built-in command line\n";

bool is_high_surrogate(CHAR16 unit) { return (unit & 0xFC00) == 0xD800; }
bool is_low_surrogate(CHAR16 unit) { return (unit & 0xFC00) == 0xDC00; }

// UTF-8 bytes of the text up to its first NUL or line feed; a longer text is
// cut at its last blank outside double quotes so that no option is split.
size_t measure_utf8_length(const CHAR16 *text, size_t units)
{
    size_t count = 0;
    size_t cut = 0;
    bool quoted = false;
    for (size_t i = 0; i < units; i++) {
        const CHAR16 unit = text[i];
        if (unit == 0 || unit == u'\n')
            return count;
        if (unit == u'"') {
            quoted = !quoted;
            count += 1;
        } else if (unit < 0x80) {
            if (!quoted && efi_isspace(static_cast<unsigned char>(unit)))
                cut = count;
            count += 1;
        } else if (unit < 0x800) {
            count += 2;
        } else if (is_high_surrogate(unit)) {
            // A high surrogate at the very end converts to nothing.
            if (i + 1 == units)
                return count;
            if (is_low_surrogate(text[i + 1])) {
                count += 4;
                i++;
            } else {
                count += 3;
            }
        } else {
            count += 3;
        }
        if (count >= cmdline_limit) {
            efi_log_message(msg_too_long, static_cast<int>(cut));
            return cut;
        }
    }
    return count;
}

} // namespace

char *efi_fetch_load_options(EFI_LOADED_IMAGE_PROTOCOL *loaded)
{
    const auto *text = static_cast<const CHAR16 *>(loaded->LoadOptions);
    const UINT32 size = loaded->LoadOptionsSize;

    // The raw bytes are measured before anything reads them; a failure is
    // reported there and changes nothing here.
    if (size != 0 && text)
        (void)efi_measure_blob(text, size, measure_event_load_options);

    const size_t length = text ? measure_utf8_length(text, size / sizeof(CHAR16)) : 0;

    char *buffer = nullptr;
    if (EFI_ERROR(efi_boot_services()->AllocatePool(EfiLoaderData, length + 1, reinterpret_cast<VOID **>(&buffer))))
        return nullptr;
    // "%ls" takes UTF-16 here, not the host's wchar_t.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    efi_format(buffer, length + 1, "%.*ls", static_cast<int>(length), text);
#pragma GCC diagnostic pop
    return buffer;
}

EFI_STATUS efi_obtain_cmdline(EFI_LOADED_IMAGE_PROTOCOL *loaded, char **cmdline)
{
    char *line = efi_fetch_load_options(loaded);
    if (!line) {
        efi_log_message(msg_no_pool);
        return EFI_OUT_OF_RESOURCES;
    }

    EFI_STATUS status = efi_apply_cmdline(line);
    if (status != EFI_SUCCESS) {
        efi_log_message(msg_parse_failed);
        (void)efi_boot_services()->FreePool(line);
        return status;
    }

    if (line[0] == '\0') {
        status = efi_apply_cmdline(builtin_cmdline);
        if (status != EFI_SUCCESS) {
            efi_log_message(msg_builtin_failed);
            (void)efi_boot_services()->FreePool(line);
            return status;
        }
    }

    *cmdline = line;
    return EFI_SUCCESS;
}
