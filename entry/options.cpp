#include "entry/options.h"

#include "image/sections.h"

// The image layout reserves a fixed slot for the threshold so that an
// installer can patch the default without parsing the image.
STUB_DATA_HEAD_THRESHOLD int32_t log_threshold = 5;
uint8_t opt_no_kaslr;
uint8_t opt_no_soft_reserve;
uint8_t opt_no_initrd;
int32_t opt_mem_encrypt;
uint8_t opt_no_chunk;
uint8_t opt_no_vamap;
uint8_t opt_disable_early_pci_dma;
video_request opt_video;

void efi_reset_boot_options()
{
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
