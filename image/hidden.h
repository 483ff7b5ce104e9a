// Forced into every target compilation.  With every symbol hidden, also the
// ones only declared, the compiler reaches code and data directly relative to
// the program counter instead of through a GOT, so the image needs no
// relocations and runs wherever it is loaded.
#pragma GCC visibility push(hidden)
