#include "testing/fake_firmware/stub_state.h"

#include "entry/options.h"
#include "entry/payload.h"
#include "firmware/system.h"
#include "handover/option_files.h"
#include "testing/arch/arch_host.h"

void reset_stub_state()
{
    efi_reset_boot_options();
    fw_exit_started = 0;
    payload_workspace = 0;
    payload_workspace_size = 0;
    devpath_from_text_cache = nullptr;
    arch_host::reset();
}
