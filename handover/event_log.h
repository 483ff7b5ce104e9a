// The measurement event log, copied into a table the kernel can read after
// boot services are gone.
#pragma once

void efi_publish_event_log();
