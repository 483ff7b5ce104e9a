// The console: output recorded call by call, input from a queue of keys that
// arrive at virtual times.
#include "testing/fake_firmware/internal.h"

namespace {

// The two GUIDs differ only in the last digit of the first field, 1 for input and 2 for output.
const EFI_GUID text_in_guid = {0x387477c1, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
const EFI_GUID text_out_guid = {0x387477c2, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

} // namespace

// Fills in both protocol tables and registers them. It has to run before refresh_console(), which
// copies the two handles obtained here into the system table.
void fake_firmware::internal::install_console(fake_firmware &fw)
{
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL &out = fw.con_out_;
    out.Reset = OutReset;
    out.OutputString = OutputString;
    out.TestString = TestString;
    out.QueryMode = QueryMode;
    out.SetMode = SetMode;
    out.SetAttribute = SetAttribute;
    out.ClearScreen = ClearScreen;
    out.SetCursorPosition = SetCursorPosition;
    out.EnableCursor = EnableCursor;
    // One mode exists, number 0, with attribute 0x07, the cursor at 0,0 and visible. QueryMode and
    // SetMode accept that number alone.
    fw.con_out_mode_ = SIMPLE_TEXT_OUTPUT_MODE{1, 0, 0x07, 0, 0, 1};
    out.Mode = &fw.con_out_mode_;

    EFI_SIMPLE_TEXT_INPUT_PROTOCOL &in = fw.con_in_;
    in.Reset = InReset;
    in.ReadKeyStroke = ReadKeyStroke;
    // The key event sits in events_ so that find_event() accepts it, but key_event sets it apart:
    // its readiness comes from the key queue instead of the signaled flag, CloseEvent refuses it
    // and open_events() leaves it out.
    auto key = std::make_unique<event_rec>();
    key->type = EVT_NOTIFY_WAIT;
    key->key_event = true;
    // The raw pointers are taken before the move; moving the unique_ptr does not move the record,
    // so they stay valid.
    fw.wait_for_key_ = key.get();
    in.WaitForKey = key.get();
    fw.events_.push_back(std::move(key));

    fw.console_out_handle_ = fw.install_protocol(nullptr, text_out_guid, &fw.con_out_);
    fw.console_in_handle_ = fw.install_protocol(nullptr, text_in_guid, &fw.con_in_);
}

// An absent console shows as null in both the protocol and the handle field, and standard error
// follows the output. These fields are part of the checksummed table, hence the new CRC at the
// end.
void fake_firmware::refresh_console()
{
    st_.ConOut = opts_.console_out ? &con_out_ : nullptr;
    st_.ConsoleOutHandle = opts_.console_out ? console_out_handle_ : nullptr;
    st_.StdErr = st_.ConOut;
    st_.StandardErrorHandle = st_.ConsoleOutHandle;
    st_.ConIn = opts_.console_in ? &con_in_ : nullptr;
    st_.ConsoleInHandle = opts_.console_in ? console_in_handle_ : nullptr;
    update_crc();
}

// Changes only what the system table shows; the protocol registered by install_console() is not
// touched.
void fake_firmware::set_console_out(bool present)
{
    opts_.console_out = present;
    refresh_console();
}

void fake_firmware::set_console_in(bool present)
{
    opts_.console_in = present;
    refresh_console();
}

// Drops both views of the output together, the separate calls and the joined text. The log of
// service calls is kept.
void fake_firmware::clear_output()
{
    output_calls_.clear();
    output_.clear();
}

EFI_STATUS EFIAPI fake_firmware::internal::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *string)
{
    FW_ENTER_BOOT("OutputString", fw_str16(string), fw_arg(self), fw_arg(string));
    if (self != &fw.con_out_ || !string)
        FW_RETURN(EFI_INVALID_PARAMETER);
    fw.output_calls_.emplace_back(string);
    // Each call is converted on its own, so a surrogate pair split over two calls becomes two
    // U+FFFD characters.
    fw.output_ += to_utf8(fw.output_calls_.back());
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN ext)
{
    FW_ENTER_BOOT("ConOut.Reset", {}, fw_arg(self), ext);
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *string)
{
    FW_ENTER_BOOT("TestString", fw_str16(string), fw_arg(self), fw_arg(string));
    FW_RETURN(string ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

EFI_STATUS EFIAPI fake_firmware::internal::QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode_number,
                                                     UINTN *columns, UINTN *rows)
{
    FW_ENTER_BOOT_OUT("ConOut.QueryMode", {}, nullptr, (out(columns), out(rows)), fw_arg(self), mode_number,
                      fw_arg(columns), fw_arg(rows));
    if (mode_number != 0)
        FW_RETURN(EFI_UNSUPPORTED);
    if (columns)
        *columns = 80;
    if (rows)
        *rows = 25;
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode_number)
{
    FW_ENTER_BOOT("ConOut.SetMode", {}, fw_arg(self), mode_number);
    FW_RETURN(mode_number == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fake_firmware::internal::SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute)
{
    FW_ENTER_BOOT("ConOut.SetAttribute", {}, fw_arg(self), attribute);
    // out.Mode points at this record, so a caller reading the mode sees the new attribute at once.
    fw.con_out_mode_.Attribute = static_cast<INT32>(attribute);
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self)
{
    FW_ENTER_BOOT("ConOut.ClearScreen", {}, fw_arg(self));
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column,
                                                             UINTN row)
{
    FW_ENTER_BOOT("ConOut.SetCursorPosition", {}, fw_arg(self), column, row);
    // Positions count from 0: column 79, row 24 is the last one accepted in the 80x25 mode.
    FW_RETURN(column < 80 && row < 25 ? EFI_SUCCESS : EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fake_firmware::internal::EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible)
{
    FW_ENTER_BOOT("ConOut.EnableCursor", {}, fw_arg(self), visible);
    fw.con_out_mode_.CursorVisible = visible;
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, BOOLEAN ext)
{
    FW_ENTER_BOOT("ConIn.Reset", {}, fw_arg(self), ext);
    // Keys already typed are discarded; ones still to come stay.
    while (fw.key_ready())
        fw.keys_.pop_front();
    FW_RETURN(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_firmware::internal::ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key)
{
    FW_ENTER_BOOT_OUT("ReadKeyStroke", {}, nullptr, (out(key)), fw_arg(self), fw_arg(key));
    if (self != &fw.con_in_ || !key)
        FW_RETURN(EFI_INVALID_PARAMETER);
    if (!fw.key_ready())
        FW_RETURN(EFI_NOT_READY);
    *key = fw.keys_.front().key;
    fw.keys_.pop_front();
    FW_RETURN(EFI_SUCCESS);
}
