// Events, timers and virtual time, Stall, and the end of boot services.
#include "testing/fake_firmware/internal.h"

#include <algorithm>

namespace {
constexpr EFI_TPL tpl_application = 4;
}

// Compares addresses without following the handle, so a closed or made-up event gives nullptr
// instead of a bad access.
fake_firmware::event_rec *fake_firmware::find_event(EFI_EVENT event) const
{
    for (const auto &e : events_)
        if (e.get() == event)
            return e.get();
    return nullptr;
}

// The console's own key event is not counted, so a caller that closed all it created sees 0.
size_t fake_firmware::open_events() const
{
    return std::count_if(events_.begin(), events_.end(), [](const auto &e) { return !e->key_event; });
}

// The queue is sorted by arrival, so looking at the front key is enough.
bool fake_firmware::key_ready() const { return !keys_.empty() && keys_.front().at_100ns <= now_100ns_; }

void fake_firmware::queue_key(EFI_INPUT_KEY key, std::optional<uint64_t> at_us)
{
    // at_us is an absolute virtual time, not a delay, and the clock counts 100 ns ticks: 1500 us
    // becomes 15000. Without it the key has arrived already.
    const uint64_t at = at_us ? *at_us * 10 : now_100ns_;
    // Keys stay in arrival order.
    auto pos = std::upper_bound(keys_.begin(), keys_.end(), at,
                                [](uint64_t t, const queued_key &k) { return t < k.at_100ns; });
    // upper_bound places the key behind those with the same time, so keys due together are read in
    // the order they were queued.
    keys_.insert(pos, queued_key{key, at});
}

// No level is tracked: the previous one is always reported as application level. Neither this nor
// RestoreTPL returns a status, so injected() is not asked.
EFI_TPL EFIAPI fake_firmware::internal::RaiseTPL(EFI_TPL new_tpl)
{
    fake_firmware &fw = fake_firmware::current();
    fw.leave(fw.record("RaiseTPL", {new_tpl}), EFI_SUCCESS);
    return tpl_application;
}

VOID EFIAPI fake_firmware::internal::RestoreTPL(EFI_TPL old_tpl)
{
    fake_firmware &fw = fake_firmware::current();
    fw.leave(fw.record("RestoreTPL", {old_tpl}), EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::CreateEvent(UINT32 type, EFI_TPL notify_tpl,
                                                       EFI_EVENT_NOTIFY notify_function, VOID *notify_context,
                                                       EFI_EVENT *event)
{
    FW_ENTER_BOOT_OUT("CreateEvent", {}, nullptr, (out(event)), type, notify_tpl, fw_arg(notify_function),
                      fw_arg(notify_context), fw_arg(event));
    if (!event)
        FW_RETURN(EFI_INVALID_PARAMETER);
    const bool wait = type & EVT_NOTIFY_WAIT;
    const bool signal = type & EVT_NOTIFY_SIGNAL;
    if ((wait && signal) || ((wait || signal) && !notify_function))
        FW_RETURN(EFI_INVALID_PARAMETER);
    // Timer, runtime, wait, signal, and the exit / address-change groups.
    constexpr UINT32 known = EVT_TIMER | 0x40000000u | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL | 0x1u | 0x20000002u;
    if (type & ~known)
        FW_RETURN(EFI_INVALID_PARAMETER);
    auto e = std::make_unique<event_rec>();
    e->type = type;
    e->tpl = notify_tpl;
    e->notify = notify_function;
    e->context = notify_context;
    *event = e.get();
    fw.events_.push_back(std::move(e));
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time)
{
    FW_ENTER_BOOT("SetTimer", {}, fw_arg(event), fw_arg(type), trigger_time);
    if (!fw.check_unpoisoned("SetTimer", "Event", event))
        FW_RETURN(EFI_INVALID_PARAMETER);
    event_rec *e = fw.find_event(event);
    if (!e || !(e->type & EVT_TIMER) || type > TimerRelative)
        FW_RETURN(EFI_INVALID_PARAMETER);
    switch (type) {
    case TimerCancel:
        e->deadline.reset();
        e->period = 0;
        break;
    case TimerPeriodic:
        e->period = std::max<UINT64>(trigger_time, 1);
        e->deadline = fw.now_100ns_ + e->period;
        break;
    case TimerRelative:
        e->period = 0;
        e->deadline = fw.now_100ns_ + trigger_time;
        break;
    }
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::WaitForEvent(UINTN number_of_events, EFI_EVENT *event, UINTN *index)
{
    FW_ENTER_BOOT_OUT("WaitForEvent", {}, nullptr, (out(index)), number_of_events, fw_arg(event), fw_arg(index),
                      number_of_events > 0 && event ? fw_arg(event[0]) : 0,
                      number_of_events > 1 && event ? fw_arg(event[1]) : 0);
    for (UINTN i = 0; event && i < number_of_events && i < 2; i++)
        if (!fw.check_unpoisoned("WaitForEvent", "Event[i]", event[i]))
            FW_RETURN(EFI_INVALID_PARAMETER);
    if (number_of_events == 0 || !event || !index)
        FW_RETURN(EFI_INVALID_PARAMETER);
    for (UINTN i = 0; i < number_of_events; i++) {
        event_rec *e = fw.find_event(event[i]);
        if (!e || (e->type & EVT_NOTIFY_SIGNAL)) {
            *index = i;
            FW_RETURN(EFI_INVALID_PARAMETER);
        }
    }
    for (;;) {
        std::optional<uint64_t> wake;
        for (UINTN i = 0; i < number_of_events; i++) {
            event_rec *e = fw.find_event(event[i]);
            if (e->key_event) {
                if (fw.key_ready()) {
                    *index = i;
                    FW_RETURN(EFI_SUCCESS);
                }
                if (!fw.keys_.empty())
                    wake = std::min(wake.value_or(UINT64_MAX), fw.keys_.front().at_100ns);
                continue;
            }
            if (e->deadline && *e->deadline <= fw.now_100ns_) {
                e->signaled = true;
                e->deadline = e->period ? std::optional<uint64_t>(*e->deadline + e->period) : std::nullopt;
            }
            if (e->signaled) {
                e->signaled = false; // waiting consumes the signal
                *index = i;
                FW_RETURN(EFI_SUCCESS);
            }
            if (e->deadline)
                wake = std::min(wake.value_or(UINT64_MAX), *e->deadline);
        }
        if (!wake) {
            ADD_FAILURE() << "WaitForEvent would wait forever: no timer set and no key queued";
            FW_RETURN(EFI_UNSUPPORTED);
        }
        fw.now_100ns_ = std::max(fw.now_100ns_, *wake);
    }
}

EFI_STATUS EFIAPI fake_firmware::internal::SignalEvent(EFI_EVENT event)
{
    FW_ENTER_BOOT("SignalEvent", {}, fw_arg(event));
    event_rec *e = fw.find_event(event);
    if (!e)
        FW_RETURN(EFI_INVALID_PARAMETER);
    e->signaled = true;
    // The function runs at once, inside this call, whatever its level. It may close the event, so
    // e must not be used after it returns.
    if ((e->type & EVT_NOTIFY_SIGNAL) && e->notify)
        e->notify(event, e->context);
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::CheckEvent(EFI_EVENT event)
{
    FW_ENTER_BOOT("CheckEvent", {}, fw_arg(event));
    event_rec *e = fw.find_event(event);
    if (!e || (e->type & EVT_NOTIFY_SIGNAL))
        FW_RETURN(EFI_INVALID_PARAMETER);
    // The key event holds no signal to consume: it stays ready until ReadKeyStroke or a console
    // reset takes the key.
    if (e->key_event)
        FW_RETURN(fw.key_ready() ? EFI_SUCCESS : EFI_NOT_READY);
    // Expiry is noticed only when somebody looks, here or in WaitForEvent; moving the clock does
    // not itself signal timers.
    if (e->deadline && *e->deadline <= fw.now_100ns_) {
        e->signaled = true;
        e->deadline = e->period ? std::optional<uint64_t>(*e->deadline + e->period) : std::nullopt;
    }
    if (!e->signaled)
        FW_RETURN(EFI_NOT_READY);
    e->signaled = false;
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::CloseEvent(EFI_EVENT event)
{
    FW_ENTER_BOOT("CloseEvent", {}, fw_arg(event));
    if (!fw.check_unpoisoned("CloseEvent", "Event", event))
        FW_RETURN(EFI_INVALID_PARAMETER);
    event_rec *e = fw.find_event(event);
    if (!e || e->key_event)
        FW_RETURN(EFI_INVALID_PARAMETER);
    std::erase_if(fw.events_, [&](const auto &p) { return p.get() == e; });
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::Stall(UINTN microseconds)
{
    FW_ENTER_BOOT("Stall", {}, microseconds);
    fw.stalls_.push_back(microseconds);
    // One microsecond is 10 ticks, so Stall(50) adds 500. Timers and keys that fall due meanwhile
    // show up at the next check.
    fw.now_100ns_ += uint64_t(microseconds) * 10;
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::GetNextMonotonicCount(UINT64 *count)
{
    FW_ENTER_BOOT_OUT("GetNextMonotonicCount", {}, nullptr, (out(count)), fw_arg(count));
    if (!count)
        FW_RETURN(EFI_INVALID_PARAMETER);
    *count = ++fw.monotonic_;
    FW_RETURN(EFI_SUCCESS);
}

// The request is recorded and accepted, but no timeout is ever armed.
EFI_STATUS EFIAPI fake_firmware::internal::SetWatchdogTimer(UINTN timeout, UINT64 watchdog_code, UINTN data_size,
                                                            CHAR16 *watchdog_data)
{
    FW_ENTER_BOOT("SetWatchdogTimer", {}, timeout, watchdog_code, data_size, fw_arg(watchdog_data));
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::ExitBootServices(EFI_HANDLE image_handle, UINTN map_key)
{
    FW_ENTER_BOOT("ExitBootServices", {}, fw_arg(image_handle), map_key);
    if (!fw.check_unpoisoned("ExitBootServices", "MapKey", map_key))
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (fw.exit_hook_)
        fw.exit_hook_(fw);
    if (fw.exit_map_changes_) {
        fw.exit_map_changes_--;
        fw.change_map();
    }
    if (map_key != fw.map_key_)
        FW_RETURN(EFI_INVALID_PARAMETER);
    fw.enter_exited_state();
    FW_RETURN(EFI_SUCCESS);
}

// Replaces the stubs that build() put in the slots, so it must run after them. Slots not assigned
// here, such as LoadImage or CreateEventEx, keep answering EFI_UNSUPPORTED.
void fake_firmware::internal::install_boot_services(fake_firmware &fw)
{
    EFI_BOOT_SERVICES &bs = fw.bs_;
    bs.RaiseTPL = RaiseTPL;
    bs.RestoreTPL = RestoreTPL;
    bs.AllocatePages = AllocatePages;
    bs.FreePages = FreePages;
    bs.GetMemoryMap = GetMemoryMap;
    bs.AllocatePool = AllocatePool;
    bs.FreePool = FreePool;
    bs.CreateEvent = CreateEvent;
    bs.SetTimer = SetTimer;
    bs.WaitForEvent = WaitForEvent;
    bs.SignalEvent = SignalEvent;
    bs.CloseEvent = CloseEvent;
    bs.CheckEvent = CheckEvent;
    bs.InstallProtocolInterface = InstallProtocolInterface;
    bs.UninstallProtocolInterface = UninstallProtocolInterface;
    bs.HandleProtocol = HandleProtocol;
    bs.LocateHandle = LocateHandle;
    bs.LocateDevicePath = LocateDevicePath;
    bs.InstallConfigurationTable = InstallConfigurationTable;
    bs.ExitBootServices = ExitBootServices;
    bs.GetNextMonotonicCount = GetNextMonotonicCount;
    bs.Stall = Stall;
    bs.SetWatchdogTimer = SetWatchdogTimer;
    bs.ConnectController = ConnectController;
    bs.DisconnectController = DisconnectController;
    bs.OpenProtocol = OpenProtocol;
    bs.CloseProtocol = CloseProtocol;
    bs.ProtocolsPerHandle = ProtocolsPerHandle;
    bs.LocateHandleBuffer = LocateHandleBuffer;
    bs.LocateProtocol = LocateProtocol;
    bs.CalculateCrc32 = CalculateCrc32;
    bs.CopyMem = CopyMem;
    bs.SetMem = SetMem;
}
