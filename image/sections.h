// Where the image's mutable state lives.  The linker script puts the data
// section's fixed head first (the display-table GUID, then the log threshold)
// and every other variable after it; the host build ignores the placement.
#pragma once

#if defined(STUB_TARGET)
#define STUB_DATA_HEAD_GUID __attribute__((section(".data.head.0guid")))
#define STUB_DATA_HEAD_THRESHOLD __attribute__((section(".data.head.1threshold")))
#else
#define STUB_DATA_HEAD_GUID
#define STUB_DATA_HEAD_THRESHOLD
#endif
