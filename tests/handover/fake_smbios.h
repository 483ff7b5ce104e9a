// SMBIOS structures and a firmware SMBIOS protocol that hands them out, for
// the tests of the runtime virtual-map decision.
#pragma once

#include <string>
#include <vector>

#include "efi/smbios.h"
#include "testing/fake_firmware/fake_protocols.h"

// SMBIOS structures are built as the platform fakes build them.
inline std::vector<UINT8> structure(UINT8 type, UINT8 length, const std::vector<std::string> &strings)
{
    return fake_protocols::smbios_structure(type, length, strings);
}

inline std::vector<UINT8> processor(UINT32 id, UINT8 version_number, const std::vector<std::string> &strings)
{
    return fake_protocols::smbios_processor(id, version_number, strings);
}

// The firmware's SMBIOS protocol over a list of structures; GetNext as the
// firmware does it, a type filter and a handle cursor.
struct fake_smbios {
    EFI_SMBIOS_PROTOCOL protocol{};
    std::vector<std::vector<UINT8>> records;
    EFI_STATUS get_next_status = EFI_SUCCESS;
    std::vector<EFI_SMBIOS_HANDLE> handles_asked;

    static inline fake_smbios *self = nullptr;

    fake_smbios()
    {
        self = this;
        protocol.GetNext = get_next;
        protocol.MajorVersion = 3;
        protocol.MinorVersion = 4;
    }
    ~fake_smbios() { self = nullptr; }

    static EFI_STATUS EFIAPI get_next(EFI_SMBIOS_PROTOCOL *, EFI_SMBIOS_HANDLE *handle, EFI_SMBIOS_TYPE *type,
                                      EFI_SMBIOS_TABLE_HEADER **record, EFI_HANDLE *producer)
    {
        self->handles_asked.push_back(*handle);
        if (self->get_next_status != EFI_SUCCESS)
            return self->get_next_status;
        size_t start = *handle == SMBIOS_HANDLE_PI_RESERVED ? 0 : size_t(*handle) + 1;
        for (size_t i = start; i < self->records.size(); i++) {
            if (type != nullptr && self->records[i][0] != *type)
                continue;
            *handle = EFI_SMBIOS_HANDLE(i);
            *record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(self->records[i].data());
            return EFI_SUCCESS;
        }
        *handle = SMBIOS_HANDLE_PI_RESERVED;
        return EFI_NOT_FOUND;
    }
};

