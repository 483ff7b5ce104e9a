#include "efi/efi.h"
