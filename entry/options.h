// The boot options: what the command line asked for, read by every step.
#pragma once

#include <stdint.h>

#include "efi/types.h"

enum video_kind : uint32_t {
    video_request_none = 0,
    video_request_mode = 1,
    video_request_resolution = 2,
    video_request_auto = 3,
    video_request_list = 4,
};

struct video_request {
    uint32_t kind;
    uint32_t mode_or_width;
    uint32_t height_px;
    int32_t pixel_format;
    uint8_t bits_per_pixel;
};

// boot_option_state
extern int32_t log_threshold;
extern uint8_t opt_no_kaslr;
extern uint8_t opt_no_soft_reserve;
extern uint8_t opt_no_initrd;
extern int32_t opt_mem_encrypt;
extern uint8_t opt_no_chunk;
extern uint8_t opt_no_vamap;
extern uint8_t opt_disable_early_pci_dma;
extern video_request opt_video;

// Returns all options to their values at load; host tests use it between cases.
void efi_reset_boot_options();

[[nodiscard]] EFI_STATUS efi_apply_cmdline(const char *cmdline);
char *efi_skip_blanks(char *s);
char *efi_split_next_param(char *s, char **param, char **value);
int32_t efi_list_has_word(const char *list, const char *word);
int32_t efi_take_int_item(char **cursor, int32_t *value);
char *efi_take_int_list(char *s, int32_t capacity, int32_t *array);
uint64_t efi_parse_size_suffix(const char *s, char **end);
void efi_read_video_options(const char *items);
