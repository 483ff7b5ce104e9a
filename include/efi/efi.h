// Everything of the firmware interface that most files need.
#pragma once

#include "efi/types.h"
#include "efi/system_table.h"
#include "efi/console.h"
#include "efi/loaded_image.h"
