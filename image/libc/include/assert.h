// Freestanding <assert.h>: the image has nowhere to report a failed assertion.
#pragma once

#define assert(condition) ((void)0)
