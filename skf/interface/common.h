// What every SKF implementation function shares: the status-word table, the turning of command
// results into SAR codes, the buffer conventions, name lists and the session-key algorithm table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "skf/commands/commands.h"
#include "skf/interface/handles.h"
#include "skf/interface/skf.h"

namespace ukeylink {

// The SAR code for a status word (9000 gives SAR_OK; unknown words and transport codes SAR_FAIL).
ULONG sar_for_status_word(int sw);

// A command result (kCmd*) as a SAR code, read from the last status word. An answer longer than
// its receiving buffer is an error of its own: the caller would otherwise see success and no data.
ULONG sar_for_result(int result);

// 63Cx handling of the PIN functions: fills the retry count and returns the code; any other
// failure goes through the table.
ULONG sar_for_pin_result(int result, ULONG* retry_count);

// Runs a command for a device handle and maps a failure. On success *answer holds the data.
ULONG command(const device_handle* dev, Cmd c, const Bytes& data, Bytes* answer = nullptr,
              const CommandArgs& args = {});

// Buffer conventions for a variable-length result: null buffer asks for the size, a short buffer
// gets the size and SAR_BUFFER_TOO_SMALL.
ULONG deliver(const uint8_t* data, std::size_t size, BYTE* out, ULONG* out_len);

// Builds a name list (each name NUL-terminated, then one more NUL) from concatenated answers.
Bytes name_list(const Bytes& raw);

// Runs an enumeration, repeating while the token answers 6A9E.
ULONG enumerate(const device_handle* dev, Cmd c, const Bytes& data, int p1, int p2, Bytes* names);

// Session-key algorithms: the token's code, key and block sizes.
struct AlgorithmInfo {
    uint32_t token_code;
    std::size_t key_bytes;
    std::size_t block_bytes;
};
AlgorithmInfo translate_algorithm(uint32_t skf_id);
// Block size of a key by its stored (token) code.
std::size_t block_size_of(uint32_t token_code);

// A C string argument that is non-null and non-empty, cut at max_len (returns false if longer).
bool text_arg(const char* s, std::size_t max_len, std::string_view* out);

void put_app(Bytes& b, uint16_t app);
// PUB: bit length 256, then the low 32 bytes of X and of Y.
void put_pub(Bytes& b, const ECCPUBLICKEYBLOB& key);
// Writes a 68-byte token public key (bit length, X, Y) into a blob: BitLen 256, right-aligned.
void get_pub(const uint8_t* token_pub, ECCPUBLICKEYBLOB* blob);

// Updates M and the exchange delay from a device-information answer.
void apply_device_info(const Bytes& info, device_handle* dev);

// Connects each registry device in the given state (or all when state < 0), checks it with
// GetDevInfo and appends its name and a NUL; at most capacity bytes. Does not add the final NUL.
std::string list_tokens(int state, std::size_t capacity);
// The same for the devices with these ids; `listed` receives the ids that made it into the list.
std::string list_tokens(const std::vector<uint64_t>& ids, std::size_t capacity, std::vector<uint64_t>* listed);

// Refreshes and purges; returns the number of matching readers.
int refresh_and_purge();

}  // namespace ukeylink

namespace ukeylink {
// Back to the state of a freshly loaded library: watch thread stopped, every handle and device
// dropped, process values at their defaults. Used at unload and by tests.
void library_reset();
}  // namespace ukeylink
