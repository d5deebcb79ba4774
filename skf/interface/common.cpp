/*
 * Turns the token's answers into SAR codes and SKF buffer layouts, and keeps process-wide device
 * settings in step. Each command goes through run_command, and its result is read together with
 * last_status_word(), so a mapping call must follow its command before another exchange overwrites
 * that word. Enumeration answers are joined over several rounds and then rebuilt into a
 * NUL-separated list. Device-information answers update the values kept in process_state(), and
 * device handles copy those values. Token listing connects to and queries each registry device by
 * id, and library_reset, holding the library lock, clears the registry, handle and event lists and
 * sets the process values back to their defaults.
 */
#include "skf/interface/common.h"

#include <cstring>

#include "skf/device/registry.h"

namespace ukeylink {

namespace {

// One row per status word. Several words may share a SAR code, and a word that appears in no row
// maps to SAR_FAIL.
struct StatusRow {
    int sw;
    ULONG sar;
};

// Each word appears in exactly one row, so row order does not affect the result. The 63Cx words
// are absent: sar_for_status_word(0x63C2) gives SAR_FAIL, and only sar_for_pin_result decodes
// them.
constexpr StatusRow kStatusTable[] = {
    {0x9000, SAR_OK},
    {0x6581, SAR_UNKNOWNERR},
    {0x6A86, SAR_UNKNOWNERR},
    {0x6E00, SAR_UNKNOWNERR},
    {0x6700, SAR_INDATALENERR},
    {0x6982, SAR_USER_NOT_LOGGED_IN},
    {0x6983, SAR_PIN_LOCKED},
    {0x6984, SAR_INDATAERR},
    {0x6A80, SAR_INVALIDPARAMERR},
    {0x6A84, SAR_NO_ROOM},
    {0x6A88, SAR_APPLICATION_NOT_EXISTS},
    {0x6A8B, SAR_APPLICATION_NOT_EXISTS},
    {0x6A89, SAR_APPLICATION_EXISTS},
    {0x6A8C, SAR_KEYNOTFOUNTERR},
    {0x6A95, SAR_KEYNOTFOUNTERR},
    {0x6A91, UKEY_ERR_6A91},
    {0x6A94, UKEY_ERR_6A91},
    {0x6A92, SAR_FILE_ALREADY_EXIST},
    {0x6A93, SAR_FILE_NOT_EXIST},
    {0x6A96, SAR_CERTNOTFOUNTERR},
    {0x6A98, SAR_HASHNOTEQUALERR},
    {0x6A9A, UKEY_ERR_6A9A},
    {0x6B00, UKEY_ERR_6B00},
    {0x6E01, SAR_BUFFER_TOO_SMALL},
    {0x6E02, UKEY_ERR_6E02},
    {0x6F01, UKEY_ERR_6F01},
    {0x6F02, UKEY_ERR_6F02},
};

// ecb and cbc are the ids callers pass to translate_algorithm. token_ecb and token_cbc are what it
// returns in their place, and the key and block lengths, in bytes, hold for both modes.
struct AlgorithmRow {
    uint32_t ecb, cbc;
    uint32_t token_ecb, token_cbc;
    std::size_t key_bytes, block_bytes;
};

// Rows are searched in order and the first match wins. The third and fourth rows give the same
// token codes, so block_size_of(0x80000241) stops at the third row; both rows have 8-byte blocks,
// so the result is the same either way.
constexpr AlgorithmRow kAlgorithms[] = {
    {0x801, 0x802, 0x80000211, 0x80000212, 8, 8},
    {0x1001, 0x1002, 0x80000221, 0x80000222, 16, 8},
    {1, 2, 0x80000241, 0x80000242, 24, 8},
    {0x2001, 0x2002, 0x80000241, 0x80000242, 24, 8},
    {0x4001, 0x4002, 0x80000111, 0x80000112, 16, 16},
    {0x8001, 0x8002, 0x80000121, 0x80000122, 24, 16},
    {0x10001, 0x10002, 0x80000141, 0x80000142, 32, 16},
};

}  // namespace

// Linear scan of the table. For example, 0x9000 gives SAR_OK, 0x6A93 gives SAR_FILE_NOT_EXIST, and
// an unlisted word such as 0x6D00 gives SAR_FAIL.
ULONG sar_for_status_word(int sw) {
    for (const auto& row : kStatusTable)
        if (row.sw == sw) return row.sar;
    return SAR_FAIL;
}

// Only kCmdOk yields SAR_OK. Any other result reads the status word last stored for the process,
// so this must run right after the command it reports on.
ULONG sar_for_result(int result) {
    if (result == kCmdOk) return SAR_OK;
    if (result == kCmdTooLong) return SAR_FAIL;
    // Example: a failed result with a last word of 0x6A84 gives SAR_NO_ROOM, while a leftover
    // 0x9000 is turned into SAR_FAIL below.
    const ULONG sar = sar_for_status_word(last_status_word());
    // A failure must never read as success, whatever the last word was.
    return sar == SAR_OK ? SAR_FAIL : sar;
}

// Decodes 63Cx only when the command ended on a status word (kCmdStatus). 0x63C3 stores 3 and
// gives SAR_PIN_INCORRECT; 0x63C0 stores 0 and gives SAR_PIN_LOCKED. retry_count may be null, and
// it is left untouched for every other word, which goes through sar_for_result.
ULONG sar_for_pin_result(int result, ULONG* retry_count) {
    const int sw = last_status_word();
    if (result == kCmdStatus && (sw & 0xFFF0) == 0x63C0) {
        const ULONG left = static_cast<ULONG>(sw & 0x0F);
        if (retry_count) *retry_count = left;
        return left > 0 ? SAR_PIN_INCORRECT : SAR_PIN_LOCKED;
    }
    return sar_for_result(result);
}

// dev must not be null, because its device_id selects the token. The status word is read only
// after run_command returns, so the mapping describes this exchange.
ULONG command(const device_handle* dev, Cmd c, const Bytes& data, Bytes* answer, const CommandArgs& args) {
    return sar_for_result(run_command(dev->device_id, c, data, answer, args));
}

// out_len is both input and output: the capacity on entry, and the size needed or written on
// return. Example: size 40 with *out_len 32 gives *out_len 40 and SAR_BUFFER_TOO_SMALL, and out is
// left unwritten. data is read only when size is non-zero, so a null data with size 0 is accepted.
ULONG deliver(const uint8_t* data, std::size_t size, BYTE* out, ULONG* out_len) {
    if (!out_len) return SAR_INVALIDPARAMERR;
    if (!out) {
        *out_len = static_cast<ULONG>(size);
        return SAR_OK;
    }
    if (*out_len < size) {
        *out_len = static_cast<ULONG>(size);
        return SAR_BUFFER_TOO_SMALL;
    }
    if (size) std::memcpy(out, data, size);
    *out_len = static_cast<ULONG>(size);
    return SAR_OK;
}

// Empty names are dropped, and a final name without a NUL is still taken because i runs up to
// raw.size(). Example: "AB", 0, 0, "C" becomes "AB", 0, "C", 0, 0. An empty raw gives a single 0,
// which is the empty list.
Bytes name_list(const Bytes& raw) {
    Bytes out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= raw.size(); ++i) {
        if (i == raw.size() || raw[i] == 0) {
            if (i > start) {
                out.insert(out.end(), raw.begin() + static_cast<long>(start), raw.begin() + static_cast<long>(i));
                out.push_back(0);
            }
            start = i + 1;
        }
    }
    out.push_back(0);
    return out;
}

// Each round asks for up to 1024 bytes and appends them. The run ends with success only when the
// last word is 9000; any other word after a successful exchange counts as more to come. A failure
// in any round discards what was gathered, and 64 rounds without 9000 give SAR_FAIL.
ULONG enumerate(const device_handle* dev, Cmd c, const Bytes& data, int p1, int p2, Bytes* names) {
    Bytes raw;
    CommandArgs args;
    args.p1 = p1;
    args.p2 = p2;
    args.max_answer = 1024;
    args.enumeration = true;
    // A token that kept answering "more follow" would hold the library lock for ever.
    for (int round = 0; round < 64; ++round) {
        Bytes part;
        const int rc = run_command(dev->device_id, c, data, &part, args);
        if (rc != kCmdOk) return sar_for_result(rc);
        raw.insert(raw.end(), part.begin(), part.end());
        if (last_status_word() == 0x9000) {
            *names = name_list(raw);
            return SAR_OK;
        }
        // Names may be cut between two answers only at a NUL; keep the pieces apart otherwise.
        if (!part.empty() && part.back() != 0) raw.push_back(0);
    }
    return SAR_FAIL;
}

// Ids absent from the table pass through as the token code with a 16-byte key and block, the same
// shape as a match. Example: 0x1002 gives {0x80000222, 16, 8}.
AlgorithmInfo translate_algorithm(uint32_t id) {
    for (const auto& row : kAlgorithms) {
        if (id == row.ecb) return {row.token_ecb, row.key_bytes, row.block_bytes};
        if (id == row.cbc) return {row.token_cbc, row.key_bytes, row.block_bytes};
    }
    return {id, 16, 16};
}

// Matches either the caller's id or the token code, so the same answer comes back before and after
// translation. Anything else gives 16.
std::size_t block_size_of(uint32_t code) {
    for (const auto& row : kAlgorithms)
        if (code == row.token_ecb || code == row.token_cbc || code == row.ecb || code == row.cbc)
            return row.block_bytes;
    return 16;
}

// strnlen looks at no more than max_len + 1 bytes, which is enough to spot a string that is too
// long. Example with max_len 16: a 17-character string gives n 17 and false. The view points into
// the caller's memory and is valid only while s is.
bool text_arg(const char* s, std::size_t max_len, std::string_view* out) {
    if (!s) return false;
    const std::size_t n = strnlen(s, max_len + 1);
    if (n == 0 || n > max_len) return false;
    *out = std::string_view(s, n);
    return true;
}

void put_app(Bytes& b, uint16_t app) { put16(b, app); }

// Writes 68 bytes: the 32-bit length 256, whatever BitLen the key holds, then bytes 32 to 63 of
// each 64-byte coordinate.
void put_pub(Bytes& b, const ECCPUBLICKEYBLOB& key) {
    put32(b, 256);
    b.insert(b.end(), key.XCoordinate + 32, key.XCoordinate + 64);
    b.insert(b.end(), key.YCoordinate + 32, key.YCoordinate + 64);
}

// token_pub must hold 68 bytes: a 4-byte field that is skipped, then X at offset 4 and Y at offset
// 36, each 32 bytes. Each is copied to offset 32 of its blob coordinate.
void get_pub(const uint8_t* token_pub, ECCPUBLICKEYBLOB* blob) {
    // Only the 32-byte coordinates are significant; the leading halves are zeroed rather than
    // left as the caller's memory held them.
    std::memset(blob, 0, sizeof *blob);
    blob->BitLen = 256;
    std::memcpy(blob->XCoordinate + 32, token_pub + 4, 32);
    std::memcpy(blob->YCoordinate + 32, token_pub + 36, 32);
}

// Each field is read only when the answer is long enough for it, and shorter answers leave the
// earlier values. Byte 196 below 2 sets a delay of 3; any other value sets 0.
void apply_device_info(const Bytes& info, device_handle* dev) {
    ProcessState& state = process_state();
    if (info.size() > 196) state.exchange_delay_ms = info[196] < 2 ? 3 : 0;
    if (info.size() >= 226) {
        // M is n - 32, kept within 16..2016. Example: n 1056 gives 1024; n 40 gives 8, which is
        // raised to 16; n 4000 gives 2016.
        const int n = static_cast<int>(get16(info.data() + 224));
        // Bounded so that a ReadFile of M bytes and its status word fit the 2048-byte answer
        // buffer, and so that a nonsense value cannot stall the chunking loops.
        int m = n - 32;
        if (m < 16) m = 16;
        if (m > 2016) m = 2016;
        state.max_command_data = m;
    }
    // dev may be null, in which case only the process values change. A handle takes the
    // process-wide M even when this answer was too short to change it.
    if (dev) {
        dev->max_command_data = state.max_command_data;
        if (info.size() >= 200) {
            dev->firmware[0] = info[198];
            dev->firmware[1] = info[199];
        }
    }
}

// Ids are collected first and handed to the other overload, which looks each device up again
// instead of keeping pointers across exchanges.
std::string list_tokens(int state, std::size_t capacity) {
    std::vector<uint64_t> ids;
    for (device_winscard* device : process_state().registry.devices())
        if (state < 0 || device->get_state() == state) ids.push_back(device->id());
    return list_tokens(ids, capacity, nullptr);
}

std::string list_tokens(const std::vector<uint64_t>& ids, std::size_t capacity, std::vector<uint64_t>* listed) {
    std::string out;
    // By id, and each device looked up again after its exchange: a failing exchange marks it removed.
    for (uint64_t id : ids) {
        device_winscard* device = process_state().registry.find_id(id);
        if (!device || device->get_state() == kStateRemoved) continue;
        // A device that fails to connect or to answer GetDevInfo is skipped without any error
        // being reported.
        if (device->connect() != 0) continue;
        Bytes info;
        CommandArgs args;
        args.max_answer = 288;
        if (run_command(device->id(), Cmd::GetDevInfo, {}, &info, args) != kCmdOk) continue;
        device = process_state().registry.find_id(id);
        if (!device || device->get_state() == kStateRemoved) continue;
        // The serial is the 32 bytes at offset 164. An answer shorter than 196 bytes leaves the
        // stored serial as it was.
        if (info.size() >= 196) device->set_serial(reinterpret_cast<const char*>(info.data() + 164), 32);
        const std::string& name = device->device_name();
        // Each name needs its length plus one NUL. The loop stops at the first name that does not
        // fit, so later, shorter names are not tried. Example: capacity 10 with 6 bytes used and a
        // 4-character name needs 11, which ends the list.
        if (out.size() + name.size() + 1 > capacity) break;
        out += name;
        out.push_back('\0');
        if (listed) listed->push_back(id);
    }
    return out;
}

// The count comes from the refresh. purge_removed then drops removed devices from the registry and
// does not change that count.
int refresh_and_purge() {
    device_sc_manager& registry = process_state().registry;
    const int readers = registry.refresh_count(filter_list());
    registry.purge_removed();
    return readers;
}

}  // namespace ukeylink

#include "skf/device/events.h"
#include "skf/device/locks.h"

namespace ukeylink {

// The watch thread is cancelled before the lock is waited on, and all of the clearing below runs
// with the lock held.
void library_reset() {
    cancel_watch_thread();
    // A call of another thread may still be running: the lists go only once it is done. Other
    // processes have lists of their own, and a stalled one must not hold up this one's exit.
    zq_mutex& lock = library_lock();
    lock.acquire(-1, false);
    // Releases the lock on every way out, including an exception thrown by one of the clears.
    struct Release {
        zq_mutex& lock;
        ~Release() { lock.release(); }
    } release{lock};
    event_queue().clear();
    device_handles().clear();
    ProcessState& state = process_state();
    state.registry.clear();
    // Device handles copy these values until apply_device_info replaces them with figures from a
    // device-information answer.
    state.max_command_data = 1024;
    state.exchange_delay_ms = 4;
    state.last_status_word = 0;
}

}  // namespace ukeylink
