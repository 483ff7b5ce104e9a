// The host build's payload: tests hand the entry a frame of their own.
#pragma once

#include <stdint.h>

#include <vector>

// Installs a frame and its trailer (expanded_bytes) for efi_locate_payload().
void host_payload_set(const std::vector<uint8_t> &frame, uint32_t expanded_bytes, uint32_t image_code_bytes);

// zstd-compresses data into one frame with a content checksum and no
// content size, as the image build does.
std::vector<uint8_t> host_payload_compress(const std::vector<uint8_t> &data);
