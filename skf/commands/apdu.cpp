/*
 * Turns an apdu_command into wire bytes and runs the one send-and-receive path for token commands.
 * encode_apdu resolves the auto forms to a short or extended form and hands over to encode_form.
 * encode_form checks the command against that form and writes it through put, so a full buffer
 * ends as kEncodeNoRoom rather than an overrun. exchange_apdu encodes into a wiped buffer and
 * looks the device up in the process registry on each of up to three attempts. It stores every
 * outcome, transport failures included, in the process-wide last status word that last_status_word
 * reads back.
 */
#include "skf/commands/apdu.h"

#include <chrono>
#include <thread>

#include "skf/crypto/soft_crypto.h"
#include "skf/device/registry.h"
#include "skf/device/settings.h"

namespace ukeylink {

namespace {

// Appends one byte only while pos is below capacity; a false result carries through the && chains
// in encode_form, so later writes are skipped.
bool put(uint8_t* out, std::size_t capacity, std::size_t& pos, uint8_t b) {
    if (pos >= capacity) return false;
    out[pos++] = b;
    return true;
}

int encode_form(const apdu_command& c, int form, uint8_t* out, std::size_t capacity) {
    const bool has_data = !c.data.empty();
    const bool has_le = c.le != kNoLe;
    // Only the three extended forms count as extended; kFormHeader and the short forms are written
    // without the 00 marker and with one-byte lengths.
    const bool extended = form >= kFormExtLe && form <= kFormExtDataLe;
    // In any form lc runs from 0 to 65535 and le from kNoLe to 65536; short forms further cap them
    // at 255 and 256.
    if (c.lc < 0 || c.lc > 65535 || c.le < kNoLe || c.le > 65536) return kEncodeBadCommand;
    if (!extended && (c.lc > 255 || c.le > 256)) return kEncodeBadCommand;
    switch (form) {
        case kFormHeader:
            if (has_data || c.lc || has_le) return kEncodeBadCommand;
            break;
        case kFormShortLe:
        case kFormExtLe:
            if (has_data || c.lc || !has_le) return kEncodeBadCommand;
            break;
        case kFormShortData:
        case kFormExtData:
            // A data form needs the declared lc to equal the data size, so a stale lc is refused
            // rather than encoded.
            if (!has_data || c.lc == 0 || static_cast<std::size_t>(c.lc) != c.data.size() || has_le)
                return kEncodeBadCommand;
            break;
        case kFormShortDataLe:
        case kFormExtDataLe:
            if (!has_data || c.lc == 0 || static_cast<std::size_t>(c.lc) != c.data.size() || !has_le)
                return kEncodeBadCommand;
            break;
        default:
            return kEncodeBadForm;
    }
    std::size_t pos = 0;
    bool ok = put(out, capacity, pos, c.cla) && put(out, capacity, pos, c.ins) && put(out, capacity, pos, c.p1) &&
              put(out, capacity, pos, c.p2);
    // The maximum Le is written as zero: 65536 in any form, and 256 in a short form. For example,
    // an extended Le of 256 goes out as 01 00, and a short one as 00.
    const int le = c.le == 65536 || (!extended && c.le == 256) ? 0 : c.le;
    // Extended forms mark themselves with a 00 byte right after the header, before Lc or Le.
    if (extended && form != kFormHeader) ok = ok && put(out, capacity, pos, 0);
    if (has_data) {
        if (extended)
            ok = ok && put(out, capacity, pos, static_cast<uint8_t>(c.lc >> 8));
        ok = ok && put(out, capacity, pos, static_cast<uint8_t>(c.lc & 0xFF));
        // Room for the whole data is checked before copying, since std::copy does not stop at
        // capacity.
        if (ok && capacity - pos < c.data.size()) ok = false;
        if (ok) {
            std::copy(c.data.begin(), c.data.end(), out + pos);
            pos += c.data.size();
        }
    }
    if (has_le) {
        if (extended) ok = ok && put(out, capacity, pos, static_cast<uint8_t>(le >> 8));
        ok = ok && put(out, capacity, pos, static_cast<uint8_t>(le & 0xFF));
    }
    // Example: GenRandom in kFormExtLe with le 8 writes CLA INS P1 P2 00 00 08 and returns 7.
    return ok ? static_cast<int>(pos) : kEncodeNoRoom;
}

}  // namespace

int encode_apdu(const apdu_command& c, uint8_t* out, std::size_t capacity) {
    int form = c.form;
    // Auto forms map by offset: kFormAutoData (0x23) with lc 300 becomes (0x23 - 0x22) + 18 = 19,
    // kFormExtData, and with lc 10 it becomes 1 + 2 = 3, kFormShortData.
    if (form >= kFormAutoLe && form <= kFormAutoDataLe) {
        const bool big = c.lc > 255 || c.le > 256;
        form = (form - kFormAutoLe) + (big ? kFormExtLe : kFormShortLe);
    }
    return encode_form(c, form, out, capacity);
}

int last_status_word() { return process_state().last_status_word; }

int exchange_apdu(uint64_t device_id, apdu_command& command) {
    ProcessState& state = process_state();
    // The encoded command carries what the command data carries (PIN blocks, key bytes).
    SecretBytes wire(7 + command.data.size() + 2);
    const int length = encode_apdu(command, wire.data(), wire.size());
    if (length < 0) {
        state.last_status_word = kSwNotEncodable;
        return 2;
    }
    uint8_t answer[kResponseBuffer];
    std::size_t answer_length = 0;
    bool answered = false;
    // The device is looked up again on each attempt, so a token removed between attempts ends with
    // 3 instead of another send. A failed send or receive leaves its transport code and retries
    // after the configured pause.
    for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(settings().retry_pause_ms.load()));
        device_winscard* device = state.registry.find_id(device_id);
        if (!device || device->is_removed() || device->get_state() == kStateRemoved) {
            // Removed devices stay in the registry until a wait reports them; they answer nothing.
            if (device && device->is_removed()) state.registry.mark_removed(device);
            state.last_status_word = kSwSendFailed;
            return 3;
        }
        if (device->send(wire.data(), static_cast<std::size_t>(length)) != 0) {
            state.last_status_word = kSwSendFailed;
        } else {
            // exchange_delay_ms in the process state is an optional pause between send and
            // receive.
            if (state.exchange_delay_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(state.exchange_delay_ms));
            if (device->receive(answer, sizeof answer, &answer_length) != 0)
                state.last_status_word = kSwReceiveFailed;
            else
                answered = true;
        }
    }
    if (!answered) {
        // pcsc-lite keeps a reader whose token was pulled out; a token that stayed away through
        // all three attempts is marked removed, so that its handles fail at once and the next
        // listing takes the reader afresh. It is not purged here: the removal is the wait's to
        // report.
        if (device_winscard* device = state.registry.find_id(device_id); device && device->card_gone())
            state.registry.mark_removed(device);
        // The stack buffer is wiped on every exit because it may hold decrypted data.
        Wipe(answer, sizeof answer);
        return 7;
    }
    if (answer_length < 2) {
        Wipe(answer, sizeof answer);
        state.last_status_word = kSwShortAnswer;
        return 6;
    }
    // The last two bytes are SW1 SW2 and the answer keeps only what precedes them, so a 2-byte
    // answer leaves command.answer empty.
    command.sw1 = answer[answer_length - 2];
    command.sw2 = answer[answer_length - 1];
    command.answer.assign(answer, answer + answer_length - 2);
    Wipe(answer, sizeof answer);
    // For example, 90 00 is stored as 0x9000.
    state.last_status_word = command.sw1 * 256 + command.sw2;
    return 0;
}

}  // namespace ukeylink
