// A fake UEFI firmware for host tests: a system table whose services work on
// a host memory arena (physical address = host address), a memory map that
// tests shape, handles and protocols, configuration tables, variables, a
// recording console, virtual time, call recording and failure injection.
//
// One instance is active at a time; its services reach it through
// fake_firmware::current().  Constructing one points fw_system_table at its
// system table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/efi.h"

struct fake_firmware {
    struct options {
        uint64_t arena_bytes = 64ull << 20;
        // Where the arena is mapped when the host allows it (2 MiB aligned
        // in any case); fixed addresses keep runs repeatable.
        uint64_t preferred_base = 0x40000000;
        UINTN descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR);
        bool console_out = true;
        bool console_in = true;
        // Set the system table's console and boot-services fields to NULL
        // after a successful ExitBootServices, as UEFI requires.
        bool clear_table_on_exit = true;
        // Keep the arena mapped for the next fake of the same size instead of
        // unmapping it: every page it handed out is zeroed again, so the next
        // one starts as from a fresh mapping, without faulting its pages in
        // anew.  For fuzzers, which build a fake per input.
        bool reuse_arena = false;
        // Fill every output of a call that fails by injection with the
        // bytes of poison_value.
        bool poison_failed_outputs = true;
        // Keep, with every recorded call, the return addresses on the stack
        // when the service was entered (testing/fake_firmware/callers.h), so
        // that a test can tell which step of the boot made the call.
        bool record_callers = false;
    };

    // What an injected failure leaves in the call's outputs: every byte of
    // every output is a byte of this value, little-endian, repeated.  As a
    // pointer it is non-canonical on x86-64 and outside any 48- or 52-bit
    // AArch64 address space, so a dereference faults at once; as a size it
    // is far beyond any arena.  FreePool, FreePages, CloseEvent and the
    // other services that take a pointer or a size fail the test when they
    // are handed a value whose upper half is 0xDEADBEEF.
    static constexpr uint64_t poison_value = 0xDEADBEEFDEADBEEFull;
    static bool is_poison(uint64_t value) { return (value >> 32) == (poison_value >> 32); }
    // A 32-bit output (a mode number, a descriptor version) holds the low
    // half of the pattern.
    static bool is_poison32(uint32_t value) { return value == uint32_t(poison_value); }
    template <class T> static bool is_poison(T *pointer) { return is_poison(reinterpret_cast<uintptr_t>(pointer)); }

    // One output of a service: the bytes it may write.  kept_when_too_small
    // marks the sizes (and the attributes of GetVariable) that UEFI defines
    // for EFI_BUFFER_TOO_SMALL: an injected EFI_BUFFER_TOO_SMALL leaves them
    // untouched.
    struct out_param {
        void *where;
        size_t bytes;
        bool kept_when_too_small = false;
    };
    template <class T> static out_param out(T *p, bool kept_when_too_small = false)
    {
        return out_param{p, p ? sizeof(T) : 0, kept_when_too_small};
    }
    static out_param out_bytes(void *p, size_t bytes) { return out_param{p, p ? bytes : 0, false}; }

    // One recorded service call.
    struct call {
        std::string service;        // "AllocatePages", "OutputString", "ReadKeyStroke", ...
        std::vector<uint64_t> args; // the arguments in order, pointers as integers
        std::u16string text;        // the string argument, if any (OutputString, variable names)
        std::optional<EFI_GUID> guid; // the GUID argument, if any (protocols, tables, variables)
        EFI_STATUS status = EFI_SUCCESS; // what the service returned
        std::vector<uintptr_t> callers; // return addresses, innermost first (options.record_callers)
    };

    struct page_block {
        uint64_t address;
        uint64_t pages;
        uint32_t type;
    };
    struct pool_block {
        void *address;
        UINTN size;
        uint32_t type;
    };
    struct region {
        uint64_t start;
        uint64_t pages;
        uint32_t type;
        uint64_t attribute;
    };
    struct virtual_map_call {
        UINTN map_size;
        UINTN descriptor_size;
        UINT32 descriptor_version;
        std::vector<uint8_t> map; // a copy of the descriptors passed
    };
    struct variable {
        uint32_t attributes;
        std::vector<uint8_t> data;
    };

    using call_hook = std::function<void(fake_firmware &, const call &)>;
    using call_predicate = std::function<bool(const call &)>;

    fake_firmware();
    explicit fake_firmware(const options &opts);
    ~fake_firmware();
    fake_firmware(const fake_firmware &) = delete;
    fake_firmware &operator=(const fake_firmware &) = delete;

    static fake_firmware &current();
    // The CRC32 of the table headers, for tests that check them.
    static uint32_t crc32(const void *data, size_t size);

    EFI_SYSTEM_TABLE *system_table() { return &st_; }
    EFI_BOOT_SERVICES *boot_services() { return &bs_; }
    EFI_RUNTIME_SERVICES *runtime_services() { return &rt_; }

    // ---- memory -------------------------------------------------------
    uint64_t arena_base() const { return arena_base_; }
    uint64_t arena_bytes() const { return arena_bytes_; }
    uint64_t arena_end() const { return arena_base_ + arena_bytes_; }
    // Gives a range of the arena a type and attributes (no allocation may
    // be inside it).  Conventional memory so marked can be allocated.
    void shape(uint64_t start, uint64_t pages, uint32_t type,
               uint64_t attribute = EFI_MEMORY_WB);
    // Adds a region outside the arena, e.g. MMIO or memory above the arena.
    // It is listed in the map but never handed out, whatever its type.
    void add_region(uint64_t start, uint64_t pages, uint32_t type, uint64_t attribute = 0);
    // The map as GetMemoryMap would report it now (adjacent equal entries merged).
    std::vector<region> memory_map() const;
    UINTN map_key() const { return map_key_; }
    void set_descriptor_size(UINTN size) { descriptor_size_ = size; }
    UINTN descriptor_size() const { return descriptor_size_; }
    // The type the map gives to an address (EfiMaxMemoryType when unmapped).
    uint32_t type_at(uint64_t address) const;
    // Makes the map change as firmware does behind a caller's back: a page
    // of firmware data appears.  The key moves on.
    void change_map();

    // What is allocated and not freed, through AllocatePages / AllocatePool.
    std::vector<page_block> outstanding_pages() const;
    std::vector<pool_block> outstanding_pool() const;
    // Pool that the firmware hands out from inside a service or a protocol
    // (mode information, converted device paths): not recorded, never
    // failed by injection, the caller's to free.  NULL when the arena is full.
    void *firmware_pool(uint32_t type, size_t bytes);
    // The pool block that starts at address, if one is allocated there.
    std::optional<pool_block> pool_info(const void *address) const;
    // Success when nothing is outstanding except pool blocks currently
    // installed as configuration tables (when tables_allowed) and blocks of
    // the listed types.
    ::testing::AssertionResult no_leaks(bool tables_allowed = false,
                                        std::vector<uint32_t> allowed_types = {}) const;
    // Unpoisons bytes of the arena for a test that writes memory it did not
    // allocate (only matters under ASan, which flags untouched arena bytes).
    void expose(uint64_t address, uint64_t bytes);

    // ---- handles and protocols ---------------------------------------
    EFI_HANDLE create_handle();
    // Puts a protocol on a handle (a new one when handle is NULL); returns the handle.
    EFI_HANDLE install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
    template <class P> EFI_HANDLE install_protocol(EFI_HANDLE handle, P *interface)
    {
        return install_protocol(handle, efi_protocol_guid<P>::value, interface);
    }
    void uninstall_protocol(EFI_HANDLE handle, const EFI_GUID &guid);
    void *protocol_on(EFI_HANDLE handle, const EFI_GUID &guid) const;
    // The device path GUID used by LocateDevicePath.
    static const EFI_GUID device_path_guid;
    // A handle with an EFI_LOADED_IMAGE_PROTOCOL whose load options are the
    // given UTF-16 text plus a NUL (LoadOptionsSize counts the NUL).
    EFI_HANDLE add_loaded_image(const std::u16string &load_options, EFI_HANDLE device = nullptr);
    EFI_HANDLE add_loaded_image_raw(const std::vector<uint8_t> &load_options, EFI_HANDLE device = nullptr);
    EFI_LOADED_IMAGE_PROTOCOL *loaded_image(EFI_HANDLE image);
    struct disconnect_call {
        EFI_HANDLE controller, driver, child;
    };
    const std::vector<disconnect_call> &disconnects() const { return disconnects_; }

    // ---- configuration tables -----------------------------------------
    void install_table(const EFI_GUID &guid, void *table); // NULL removes
    void *table(const EFI_GUID &guid) const;
    std::vector<EFI_CONFIGURATION_TABLE> tables() const;

    // ---- variables -----------------------------------------------------
    void set_variable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                      const std::vector<uint8_t> &data);
    std::optional<variable> get_variable(const std::u16string &name, const EFI_GUID &guid) const;
    const std::vector<virtual_map_call> &virtual_map_calls() const { return vamap_calls_; }

    // ---- console ---------------------------------------------------------
    // Every OutputString call, one entry each, as UTF-16.
    const std::vector<std::u16string> &output_calls() const { return output_calls_; }
    // Everything written, as UTF-8 (CR LF kept as the stub sent it).
    const std::string &output() const { return output_; }
    void clear_output();
    void set_console_out(bool present);
    void set_console_in(bool present);
    // A key that becomes readable at the given virtual time (default: now).
    void queue_key(EFI_INPUT_KEY key, std::optional<uint64_t> at_us = std::nullopt);
    void queue_key(char16_t ch) { queue_key(EFI_INPUT_KEY{0, ch}); }
    size_t keys_pending() const { return keys_.size(); }
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con_out() { return &con_out_; }
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in() { return &con_in_; }

    // ---- time and events ------------------------------------------------
    uint64_t now_us() const { return now_100ns_ / 10; }
    uint64_t now_100ns() const { return now_100ns_; }
    // Every Stall, in microseconds.
    const std::vector<UINTN> &stalls() const { return stalls_; }
    // Events created by the caller and not closed.
    size_t open_events() const;

    // ---- boot services lifetime -----------------------------------------
    bool exited() const { return exited_; }
    // Called at the start of every ExitBootServices, before the key check.
    void before_exit_boot_services(std::function<void(fake_firmware &)> hook) { exit_hook_ = std::move(hook); }
    // The next n ExitBootServices calls each find the map changed.
    void change_map_before_exit(unsigned n = 1) { exit_map_changes_ = n; }

    // ---- recording and failure injection ---------------------------------
    const std::vector<call> &calls() const { return calls_; }
    std::vector<call> calls(const std::string &service) const;
    size_t count(const std::string &service) const;
    // Names of the recorded calls in order, restricted to the given services
    // when the list is not empty.
    std::vector<std::string> sequence(const std::vector<std::string> &services = {}) const;
    void clear_calls() { calls_.clear(); }
    // Fail a service with status: every call (nth = 0), or only the nth call
    // (1-based) counted from now.
    void fail(const std::string &service, EFI_STATUS status, unsigned nth = 0);
    // Fail the calls for which the predicate holds (an empty service name:
    // calls of every service, protocol fakes included).
    void fail_if(const std::string &service, EFI_STATUS status, call_predicate when);
    // Fail the call that will stand at position index of the call record,
    // whatever its service (protocol fakes included).
    void fail_at(size_t index, EFI_STATUS status);
    void clear_failures() { rules_.clear(); }
    // Runs before the service does its work (after it is recorded).
    void on_call(const std::string &service, call_hook hook);
    void clear_hooks() { hooks_.clear(); }

    // ---- used by the services themselves --------------------------------
    size_t record(const char *service, std::vector<uint64_t> args, std::u16string text = {},
                  const EFI_GUID *guid = nullptr);
    std::optional<EFI_STATUS> injected(size_t index);
    // As injected(index), and when a failure is injected and poisoning is
    // on, fills the outputs with the poison pattern.
    std::optional<EFI_STATUS> injected(size_t index, std::initializer_list<out_param> outputs);
    void set_poison_failed_outputs(bool on) { opts_.poison_failed_outputs = on; }
    bool poison_failed_outputs() const { return opts_.poison_failed_outputs; }
    // False (and a test failure naming the service and argument) when value
    // is poison: the caller used an output of a call that had failed.
    bool check_unpoisoned(const char *service, const char *argument, uint64_t value);
    template <class T> bool check_unpoisoned(const char *service, const char *argument, T *pointer)
    {
        return check_unpoisoned(service, argument, reinterpret_cast<uintptr_t>(pointer));
    }
    bool check_unpoisoned32(const char *service, const char *argument, uint32_t value);
    EFI_STATUS leave(size_t index, EFI_STATUS status)
    {
        calls_[index].status = status;
        return status;
    }
    bool check_boot_services(const char *service); // false (and a test failure) after exit
    // False (and a test failure naming the table) when an installed
    // configuration table points into [start, start + bytes): freeing it would
    // leave the table pointing at memory the firmware hands out again.
    bool check_unpublished(const char *service, uint64_t start, uint64_t bytes);

    struct internal;

  private:
    friend struct internal;

    struct span {
        uint64_t pages;
        uint32_t type;
        uint64_t attribute;
        bool backed;
        uint8_t origin; // 0 map itself, 1 AllocatePages, 2 pool, 3 firmware
        bool operator==(const span &) const = default;
    };
    struct pool_rec {
        UINTN size;
        uint32_t type;
        uint64_t pages;
    };
    struct protocol_rec {
        EFI_GUID guid;
        void *interface;
    };
    struct handle_rec {
        std::vector<protocol_rec> protocols;
    };
    struct event_rec {
        uint32_t type;
        EFI_TPL tpl;
        EFI_EVENT_NOTIFY notify;
        void *context;
        bool signaled = false;
        bool key_event = false;
        std::optional<uint64_t> deadline; // virtual time, 100 ns units
        uint64_t period = 0;
    };
    struct queued_key {
        EFI_INPUT_KEY key;
        uint64_t at_100ns;
    };
    struct rule {
        std::string service;
        EFI_STATUS status;
        unsigned nth;
        unsigned seen;
        call_predicate when;
        std::optional<size_t> at; // fail_at: the call's position
    };
    struct loaded_image_rec {
        EFI_LOADED_IMAGE_PROTOCOL protocol;
        std::vector<uint8_t> options;
    };

    void build(const options &opts);
    void map_arena(const options &opts);
    void release_arena();
    void bump_key() { map_key_++; }
    void split_at(uint64_t address);
    void coalesce();
    void set_range(uint64_t start, uint64_t pages, const span &s);
    bool range_is(uint64_t start, uint64_t pages, const std::function<bool(const span &)> &pred) const;
    std::optional<uint64_t> find_free(uint64_t pages, uint64_t limit_end) const;
    EFI_STATUS take_pages(EFI_ALLOCATE_TYPE how, uint32_t type, uint64_t pages, uint64_t *address,
                          uint8_t origin);
    // Pool for the firmware's own answers (handle buffers): not recorded,
    // not subject to injected failures, but the caller's to free.
    EFI_STATUS pool_alloc(uint32_t type, UINTN size, void **buffer);
    void poison(uint64_t address, uint64_t bytes);
    void unpoison(uint64_t address, uint64_t bytes);
    handle_rec *find_handle(EFI_HANDLE handle) const;
    event_rec *find_event(EFI_EVENT event) const;
    void refresh_tables();
    void refresh_console();
    void update_crc();
    void enter_exited_state();
    bool key_ready() const;

    options opts_;
    EFI_SYSTEM_TABLE st_{};
    EFI_BOOT_SERVICES bs_{};
    EFI_RUNTIME_SERVICES rt_{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out_{};
    SIMPLE_TEXT_OUTPUT_MODE con_out_mode_{};
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in_{};
    std::u16string vendor_;

    void *arena_ = nullptr;
    uint64_t arena_map_bytes_ = 0;
    uint64_t arena_base_ = 0;
    uint64_t arena_bytes_ = 0;
    std::map<uint64_t, span> spans_;
    // Every range handed out or exposed: what a reused arena must zero.
    std::vector<std::pair<uint64_t, uint64_t>> touched_;
    std::map<uint64_t, pool_rec> pool_;
    UINTN map_key_ = 1;
    UINTN descriptor_size_ = sizeof(EFI_MEMORY_DESCRIPTOR);

    std::vector<std::unique_ptr<handle_rec>> handles_;
    EFI_HANDLE console_in_handle_ = nullptr;
    EFI_HANDLE console_out_handle_ = nullptr;
    std::vector<std::unique_ptr<loaded_image_rec>> images_;
    std::vector<disconnect_call> disconnects_;

    std::vector<EFI_CONFIGURATION_TABLE> tables_;
    std::map<std::pair<std::u16string, std::string>, variable> variables_;
    std::vector<virtual_map_call> vamap_calls_;

    std::vector<std::u16string> output_calls_;
    std::string output_;
    std::deque<queued_key> keys_;

    uint64_t now_100ns_ = 0;
    uint64_t monotonic_ = 0;
    std::vector<UINTN> stalls_;
    std::vector<std::unique_ptr<event_rec>> events_;
    event_rec *wait_for_key_ = nullptr;

    bool exited_ = false;
    std::function<void(fake_firmware &)> exit_hook_;
    unsigned exit_map_changes_ = 0;

    std::vector<call> calls_;
    std::vector<rule> rules_;
    std::multimap<std::string, call_hook> hooks_;
};

// Base fixture for host tests: a fresh fake firmware, boot options and
// architecture recorder reset for every test.
struct FirmwareTest : ::testing::Test {
    FirmwareTest();
    fake_firmware fw;
};

// GUIDs as strings in test messages.
std::string to_string(const EFI_GUID &guid);
// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string to_utf8(const std::u16string &text);
