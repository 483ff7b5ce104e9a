// Where a firmware call came from: the return addresses on the stack when a
// service was entered, and the names of the program's functions that hold
// them.  A test can then judge a call by the step of the boot it stands in
// (the initrd loader, the graphics setup) rather than by the service alone.
//
// The walk follows frame pointers, which the host build keeps
// (-fno-omit-frame-pointer); the names come from the test program's own
// symbol table, so functions with internal linkage are found too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fake_callers {

// The return addresses of the frames that called walk_stack()'s caller,
// innermost first; the walk ends where the frame chain leaves the thread's
// stack.
std::vector<uintptr_t> walk_stack();

// The plain name of the function whose code holds address ("efi_obtain_initrd",
// "install_memreserve_head": no namespace, no parameters), or "" when the
// address is in no function of the program.
const std::string &function_at(uintptr_t address);

// True when the program has a function of that plain name.
bool has_function(const std::string &function);

// True when a function of that plain name is on the walked stack.
bool called_from(const std::vector<uintptr_t> &stack, const std::string &function);

} // namespace fake_callers
