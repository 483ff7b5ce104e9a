/*
 * Reads a comma-separated list of video items into the global opt_video. The readers are tried in
 * turn on the same position: the one that accepts fills opt_video and reports where its item
 * ended, while one that refuses has changed neither. Items are taken left to right, so the last
 * one understood decides the kind.
 */
#include "entry/options.h"

#include "lib/ctype.h"
#include "lib/string.h"

namespace {

bool ends_item(char c) { return c == ',' || c == '\0'; }

bool is_decimal(char c) { return efi_isdigit(static_cast<unsigned char>(c)); }

template <size_t N> bool starts_with(const char *text, const char (&keyword)[N])
{
    // N counts the keyword's NUL, so N - 1 compares its letters only and the text may go on after
    // them.
    return efi_strncmp(text, keyword, N - 1) == 0;
}

// "mode=" and a number in base 0.
bool read_mode(const char *item, const char **rest)
{
    if (!starts_with(item, "mode="))
        return false;
    char *end;
    const uint64_t mode = efi_strtoul(item + 5, &end, 0);
    if (!ends_item(*end))
        return false;
    opt_video.kind = video_request_mode;
    opt_video.mode_or_width = static_cast<uint32_t>(mode);
    *rest = end;
    return true;
}

// Width "x" height, then optionally "-" and "rgb", "bgr" or a depth.
bool read_resolution(const char *item, const char **rest)
{
    if (!is_decimal(item[0]))
        return false;
    char *end;
    const uint64_t width = efi_strtoul(item, &end, 10);
    if (end[0] != 'x' || !is_decimal(end[1]))
        return false;
    const uint64_t height = efi_strtoul(end + 1, &end, 10);

    // -1 and depth 0 remain when the item ends after the height.
    int32_t format = -1;
    uint64_t depth = 0;
    if (*end == '-') {
        const char *tail = end + 1;
        if (starts_with(tail, "rgb")) {
            format = 0;
            // end still points at the '-', so 4 skips it and the three letters.
            end += 4;
        } else if (starts_with(tail, "bgr")) {
            format = 1;
            end += 4;
        } else if (is_decimal(*tail)) {
            depth = efi_strtoul(tail, &end, 10);
        } else {
            return false;
        }
    }
    if (!ends_item(*end))
        return false;
    opt_video.kind = video_request_resolution;
    opt_video.mode_or_width = static_cast<uint32_t>(width);
    opt_video.height_px = static_cast<uint32_t>(height);
    opt_video.pixel_format = format;
    opt_video.bits_per_pixel = static_cast<uint8_t>(depth);
    *rest = end;
    return true;
}

template <size_t N> bool read_keyword(const char *item, const char (&keyword)[N], uint32_t kind, const char **rest)
{
    // item[N - 1] is the byte after the keyword, read only once the keyword has matched;
    // "automatic" is refused here.
    if (!starts_with(item, keyword) || !ends_item(item[N - 1]))
        return false;
    opt_video.kind = kind;
    *rest = item + N - 1;
    return true;
}

} // namespace

void efi_read_video_options(const char *items)
{
    const char *p = items;
    while (*p) {
        const char *rest;
        if (read_mode(p, &rest) || read_resolution(p, &rest) || read_keyword(p, "auto", video_request_auto, &rest) ||
            read_keyword(p, "list", video_request_list, &rest)) {
            // Steps over a comma but stays on the NUL, which ends the loop.
            p = *rest ? rest + 1 : rest;
            continue;
        }
        // Not understood: on to the next item.
        while (*p && *p != ',')
            p++;
        if (*p)
            p++;
    }
}
