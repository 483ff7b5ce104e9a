#include "testing/fake_firmware/callers.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace {

struct stack_bounds {
    uintptr_t low = 0, high = 0;
};

stack_bounds thread_stack()
{
    // Asking is costly for the main thread (glibc reads /proc/self/maps), so
    // each thread asks once.
    thread_local stack_bounds bounds = [] {
        stack_bounds b;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *addr = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
                b.low = reinterpret_cast<uintptr_t>(addr);
                b.high = b.low + size;
            }
            pthread_attr_destroy(&attr);
        }
        return b;
    }();
    return bounds;
}

struct function_range {
    uintptr_t start, end;
    std::string name;
};

// "efi_obtain_initrd(EFI_LOADED_IMAGE_PROTOCOL*, ...)" and
// "(anonymous namespace)::install_memreserve_head() [clone .cold]" become
// their bare names.
std::string plain_name(const char *symbol)
{
    int status = -1;
    char *demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : symbol;
    std::free(demangled);
    const std::string anonymous = "(anonymous namespace)::";
    for (size_t at; (at = name.find(anonymous)) != std::string::npos;)
        name.erase(at, anonymous.size());
    name = name.substr(0, name.find('('));
    const size_t scope = name.rfind("::");
    if (scope != std::string::npos)
        name.erase(0, scope + 2);
    const size_t dot = name.find('.'); // C clones: "foo.part.0"
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

int main_program_bias(dl_phdr_info *info, size_t, void *out)
{
    *static_cast<uintptr_t *>(out) = info->dlpi_addr;
    return 1; // the first object is the program itself
}

// Every function of the test program, from its own symbol table.
const std::vector<function_range> &program_functions()
{
    static const std::vector<function_range> functions = [] {
        std::vector<function_range> out;
        const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return out;
        struct stat st {};
        void *file = fstat(fd, &st) == 0 ? mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                                         : MAP_FAILED;
        close(fd);
        if (file == MAP_FAILED)
            return out;
        uintptr_t bias = 0;
        dl_iterate_phdr(main_program_bias, &bias);

        const auto *base = static_cast<const uint8_t *>(file);
        const auto *header = reinterpret_cast<const Elf64_Ehdr *>(base);
        const auto *sections = reinterpret_cast<const Elf64_Shdr *>(base + header->e_shoff);
        for (unsigned s = 0; s < header->e_shnum; s++) {
            if (sections[s].sh_type != SHT_SYMTAB)
                continue;
            const auto *symbols = reinterpret_cast<const Elf64_Sym *>(base + sections[s].sh_offset);
            const size_t count = sections[s].sh_size / sizeof(Elf64_Sym);
            const char *strings = reinterpret_cast<const char *>(base + sections[sections[s].sh_link].sh_offset);
            for (size_t i = 0; i < count; i++) {
                if (ELF64_ST_TYPE(symbols[i].st_info) != STT_FUNC || symbols[i].st_size == 0 ||
                    symbols[i].st_shndx == SHN_UNDEF)
                    continue;
                const uintptr_t start = bias + symbols[i].st_value;
                out.push_back(function_range{start, start + symbols[i].st_size,
                                             plain_name(strings + symbols[i].st_name)});
            }
        }
        munmap(file, size_t(st.st_size));
        std::sort(out.begin(), out.end(),
                  [](const function_range &a, const function_range &b) { return a.start < b.start; });
        return out;
    }();
    return functions;
}

} // namespace

namespace fake_callers {

// Reads the frames of other functions, so it must not be instrumented as
// ordinary loads of its own.
__attribute__((no_sanitize_address, noinline)) std::vector<uintptr_t> walk_stack()
{
    const stack_bounds bounds = thread_stack();
    std::vector<uintptr_t> out;
    // Frame record: the caller's frame pointer, then the return address.
    auto *frame = static_cast<uintptr_t *>(__builtin_frame_address(0));
    frame = reinterpret_cast<uintptr_t *>(frame[0]); // skip walk_stack's caller itself
    while (out.size() < 64) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(frame);
        if (at < bounds.low || at + 2 * sizeof(uintptr_t) > bounds.high || at % sizeof(uintptr_t))
            break;
        const uintptr_t return_address = frame[1];
        const auto *next = reinterpret_cast<uintptr_t *>(frame[0]);
        if (return_address == 0)
            break;
        out.push_back(return_address);
        if (next <= frame)
            break;
        frame = const_cast<uintptr_t *>(next);
    }
    return out;
}

const std::string &function_at(uintptr_t address)
{
    static const std::string none;
    const std::vector<function_range> &functions = program_functions();
    // A return address follows its call, which may be a function's last
    // instruction: look up the byte before it.
    const uintptr_t a = address - 1;
    auto it = std::upper_bound(functions.begin(), functions.end(), a,
                               [](uintptr_t v, const function_range &f) { return v < f.start; });
    if (it == functions.begin())
        return none;
    --it;
    return a < it->end ? it->name : none;
}

bool has_function(const std::string &function)
{
    const std::vector<function_range> &functions = program_functions();
    return std::any_of(functions.begin(), functions.end(), [&](const function_range &f) { return f.name == function; });
}

bool called_from(const std::vector<uintptr_t> &stack, const std::string &function)
{
    return std::any_of(stack.begin(), stack.end(),
                       [&](uintptr_t address) { return function_at(address) == function; });
}

} // namespace fake_callers
