// Report fields on the measurement event log the stub published: evlog_bytes
// (0x0: no table), evlog_final (bytes of final events), evlog_format, and
// evlog_options: how many tagged events of the load options the log holds,
// evlog_initrd: how many of the initrd, and for a crypto-agile log
// evlog_walk: where a walk over its entries from the first byte ends (the
// log's length when the copy ends with a whole entry).
#pragma once

#include "boot_state.h"

void probe_event_log(const boot_state &state);
