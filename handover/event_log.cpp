// The measurement event-log table for the kernel.

#include "handover/event_log.h"

// Does not copy the firmware's event log yet: the kernel finds no table.
void efi_publish_event_log() {}
