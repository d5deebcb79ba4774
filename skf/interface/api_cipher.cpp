// Session keys, block encryption and decryption, digests, MACs and closing small handles.
#include <algorithm>
#include <cstring>

#include "skf/interface/api.h"
#include "skf/interface/common.h"

namespace ukeylink::api {

namespace {

// Caps the answer of each Update and Final command, and so also caps how large one portion of
// streamed data may be.
constexpr std::size_t kMaxPortionAnswer = 1024;

// Writes the three identifiers that address a key on the token, ahead of the data; these are the
// six bytes that the size calculations below set aside beside each portion.
void put_key_ids(Bytes& b, const gm_sc_key& k) {
    put16(b, k.application_id);
    put16(b, k.container_id);
    put16(b, k.key_id);
}

// Same layout as put_key_ids, taken from a MAC handle; MacInit copies those identifiers from its
// key, so MAC commands address the key the MAC was started under.
void put_mac_ids(Bytes& b, const gm_sc_mac& m) {
    put16(b, m.application_id);
    put16(b, m.container_id);
    put16(b, m.key_id);
}

// True when the low four bits of the token algorithm code are 1 or 2. Encrypt uses this to insist
// on whole blocks when no padding was asked for.
bool ecb_or_cbc(uint32_t code) {
    const uint32_t mode = code & 0xF;
    return mode == 1 || mode == 2;
}

// Registers a key handle. A key with a container goes into that container's list, otherwise into
// the device's list. The raw pointer handed out stays valid as long as the owning unique_ptr
// remains in that list. Block size and command limit are cached so later cipher calls need no
// device query.
ULONG add_key(device_handle* dev, container* con, uint16_t app_id, uint16_t key_id, uint32_t code, HANDLE* out) {
    auto key = std::make_unique<gm_sc_key>();
    key->key_id = key_id;
    key->algorithm = code;
    key->container_id = con ? con->id : 0;
    key->application_id = app_id;
    key->block = block_size_of(code);
    key->max_command_data = dev->max_command_data;
    *out = key.get();
    (con ? con->keys : dev->keys).push_back(std::move(key));
    return SAR_OK;
}

// The key's streaming state is reset only after the token accepts the init command. On failure the
// key keeps its earlier mode, padding and buffered bytes.
ULONG cipher_init(HANDLE hKey, const BLOCKCIPHERPARAM& param, bool decrypt) {
    const Found f = find_key(hKey);
    if (!f.key) return SAR_INVALIDHANDLEERR;
    gm_sc_key& k = *f.key;
    // IV lengths above MAX_IV_LEN are refused before any IV bytes are copied from param.IV.
    if (param.IVLen > MAX_IV_LEN) return SAR_INVALIDPARAMERR;
    // Only encryption with the listed algorithm codes demands exactly 16 IV bytes; decryption
    // accepts any IV length up to the cap.
    if (!decrypt) {
        switch (k.algorithm) {
            case 0x102: case 0x104: case 0x108: case 0x202: case 0x204: case 0x208:
            case 0x402: case 0x404: case 0x408:
                if (param.IVLen != 16) return SAR_INVALIDPARAMERR;
                break;
            default:
                break;
        }
    }
    Bytes data;
    put_key_ids(data, k);
    put16(data, param.IVLen);
    data.insert(data.end(), param.IV, param.IV + param.IVLen);
    put32(data, param.PaddingType);
    put32(data, param.FeedBitLen);
    if (ULONG rv = command(f.device, decrypt ? Cmd::DecryptInit : Cmd::EncryptInit, data)) return rv;
    // Padding type 1 is the one the rest of the file treats as padded: Final sizes grow by a
    // block, and decryption holds its last block back.
    k.padding = static_cast<int32_t>(param.PaddingType);
    k.decrypting = decrypt;
    // Bytes left over from an earlier operation are wiped before the clear, so none of them remain
    // in the buffer's capacity.
    Wipe(k.stream.data(), k.stream.size());
    k.stream.clear();
    k.stream.reserve(2 * static_cast<std::size_t>(f.device->max_command_data));
    // A portion must fit one command beside the three identifiers, and its answer the 1024
    // bytes an Update may return.
    const std::size_t room = std::min<std::size_t>(static_cast<std::size_t>(f.device->max_command_data) - 6,
                                                   kMaxPortionAnswer);
    // Whole blocks only, never fewer than one. Example: max_command_data 255 gives room 249, and
    // with a 16-byte block the portion is 240. With max_command_data 2000 the room is 1024, and
    // the portion is 1024.
    k.portion = std::max(room / k.block * k.block, k.block);
    return SAR_OK;
}

// The size of the next portion ready to send, 0 if none.
std::size_t ready_portion(const gm_sc_key& k) {
    // Starts from everything buffered, then trims it to what may be sent now.
    std::size_t avail = k.stream.size();
    // Decrypting with padding keeps the last block back for the final command.
    if (k.decrypting && k.padding == 1) avail = avail > k.block ? avail - k.block : 0;
    // Rounded down to whole blocks and capped at one portion. Example: 2500 buffered bytes,
    // portion 240, block 16 gives 240; the loop in send_portions takes the rest in later passes.
    return std::min(avail / k.block * k.block, k.portion);
}

// Total output of an Update once extra bytes are appended, summed over all portions and not
// capped. Example: 10 buffered and 40 new bytes with block 16 and no padding gives 48, and 2 bytes
// stay buffered.
std::size_t ready_total(const gm_sc_key& k, std::size_t extra) {
    std::size_t avail = k.stream.size() + extra;
    if (k.decrypting && k.padding == 1) avail = avail > k.block ? avail - k.block : 0;
    return avail / k.block * k.block;
}

// Drops the first n bytes of the streaming buffer; no copy of them stays behind in it.
void consume(SecretBytes& stream, std::size_t n) {
    Wipe(stream.data(), n);
    // The rotate keeps the remaining bytes in order at the front; the wiped bytes move to the
    // tail, where the resize drops them.
    std::rotate(stream.begin(), stream.begin() + static_cast<long>(n), stream.end());
    stream.resize(stream.size() - n);
}

// Plaintext goes out in (encryption) or comes back in (decryption) these: wiping buffers.
ULONG send_portions(const Found& f, SecretBytes* out) {
    gm_sc_key& k = *f.key;
    // Each pass sends the largest ready portion. The loop ends once less than a block, or only the
    // held-back block, remains.
    for (std::size_t n; (n = ready_portion(k)) > 0;) {
        Bytes data, a;
        data.reserve(6 + n);
        put_key_ids(data, k);
        data.insert(data.end(), k.stream.begin(), k.stream.begin() + static_cast<long>(n));
        CommandArgs args;
        args.max_answer = kMaxPortionAnswer;
        const ULONG rv = command(f.device, k.decrypting ? Cmd::DecryptUpdate : Cmd::EncryptUpdate, data, &a, args);
        // Command data is wiped whether or not the command succeeded.
        Wipe(data.data(), data.size());
        // On failure the portion is not consumed; output gathered from earlier passes stays in
        // out.
        if (rv) return rv;
        // Bytes leave the buffer only after the token has accepted them.
        consume(k.stream, n);
        out->insert(out->end(), a.begin(), a.end());
        Wipe(a.data(), a.size());
    }
    return SAR_OK;
}

// Sends every remaining buffered byte, possibly none, in a single Final command. The buffer is
// wiped and cleared even when the command fails, so a failed Final still ends the streaming state.
ULONG send_final(const Found& f, SecretBytes* out) {
    gm_sc_key& k = *f.key;
    Bytes data, a;
    data.reserve(6 + k.stream.size());
    put_key_ids(data, k);
    data.insert(data.end(), k.stream.begin(), k.stream.end());
    CommandArgs args;
    args.max_answer = kMaxPortionAnswer;
    const ULONG rv = command(f.device, k.decrypting ? Cmd::DecryptFinal : Cmd::EncryptFinal, data, &a, args);
    Wipe(data.data(), data.size());
    Wipe(k.stream.data(), k.stream.size());
    k.stream.clear();
    // The answer is appended only on success.
    if (rv) return rv;
    out->insert(out->end(), a.begin(), a.end());
    Wipe(a.data(), a.size());
    return SAR_OK;
}

// Copies what the token produced; more than the caller was told to expect is an error, never an
// overrun.
template <class Buffer>
ULONG hand_out(Buffer& produced, BYTE* out, ULONG* out_len) {
    // If the output does not fit, the needed size is reported and the produced bytes are still
    // wiped, so that output cannot be fetched again by retrying.
    ULONG rv = SAR_OK;
    if (produced.size() > *out_len) {
        *out_len = static_cast<ULONG>(produced.size());
        rv = SAR_BUFFER_TOO_SMALL;
    } else {
        // memcpy is skipped when the token produced nothing.
        if (!produced.empty()) std::memcpy(out, produced.data(), produced.size());
        *out_len = static_cast<ULONG>(produced.size());
    }
    Wipe(produced.data(), produced.size());
    return rv;
}

// Replaces the buffer with the whole input, sends it as portions and then a Final. The buffer is
// wiped on every path, and output reaches the caller only if both steps succeed. The caller sets
// decrypting, and padding stays as the last init left it.
ULONG one_shot(const Found& f, const BYTE* in, ULONG len, BYTE* out, ULONG* out_len) {
    gm_sc_key& k = *f.key;
    Wipe(k.stream.data(), k.stream.size());
    k.stream.assign(in, in + len);
    SecretBytes produced;
    ULONG rv = send_portions(f, &produced);
    if (rv == SAR_OK) rv = send_final(f, &produced);
    Wipe(k.stream.data(), k.stream.size());
    k.stream.clear();
    if (rv) return rv;
    return hand_out(produced, out, out_len);
}

// Digest length in bytes. Codes with no case here yield 0, so the size checks in Digest and
// DigestFinal pass for any buffer, and only hand_out limits the copy.
std::size_t hash_size(uint32_t alg) {
    switch (alg) {
        case SGD_SM3: case SGD_SHA256: return 32;
        case SGD_SHA1: return 20;
        case 0x81: return 16;
        default: return 0;
    }
}

// SHA-256 is sent as 3; every other algorithm id is sent as its low byte.
uint8_t digest_p2(uint32_t alg) { return alg == SGD_SHA256 ? 3 : static_cast<uint8_t>(alg); }

// Splits data into pieces of at most max_command_data, with no identifiers in front. Example: 600
// bytes with a limit of 255 go as 255, 255 and 90. Zero length sends nothing.
ULONG digest_update(const Found& f, const BYTE* data, std::size_t len) {
    const std::size_t m = static_cast<std::size_t>(f.device->max_command_data);
    for (std::size_t done = 0; done < len;) {
        const std::size_t n = std::min(m, len - done);
        if (ULONG rv = command(f.device, Cmd::DigestUpdate, Bytes(data + done, data + done + n))) return rv;
        done += n;
    }
    return SAR_OK;
}

ULONG digest_final(const Found& f, Bytes* hash) {
    CommandArgs args;
    // The final command sends no data; its answer is capped at 64 bytes.
    args.max_answer = 64;
    return command(f.device, Cmd::DigestFinal, {}, hash, args);
}

// Like digest_update, but each piece is prefixed with the six identifier bytes, so the piece size
// is six less: a limit of 255 gives 249-byte pieces.
ULONG mac_update(const Found& f, const BYTE* data, std::size_t len) {
    const std::size_t m = static_cast<std::size_t>(f.device->max_command_data) - 6;
    for (std::size_t done = 0; done < len;) {
        const std::size_t n = std::min(m, len - done);
        Bytes cmd;
        put_mac_ids(cmd, *f.mac);
        cmd.insert(cmd.end(), data + done, data + done + n);
        if (ULONG rv = command(f.device, Cmd::MacUpdate, cmd)) return rv;
        done += n;
    }
    return SAR_OK;
}

ULONG mac_final(const Found& f, Bytes* mac) {
    Bytes cmd;
    put_mac_ids(cmd, *f.mac);
    CommandArgs args;
    // The MAC answer is capped at 32 bytes.
    args.max_answer = 32;
    return command(f.device, Cmd::MacFinal, cmd, mac, args);
}

}  // namespace

// Loads a caller-supplied key under application and container id 0; info.key_bytes bytes are read
// from pbKey. The token's answer must be exactly the 2-byte key id. The key is registered on the
// device, not on a container.
ULONG SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
    device_handle* dev = find_device(hDev);
    if (!dev || !pbKey || !phKey) return SAR_INVALIDPARAMERR;
    const AlgorithmInfo info = translate_algorithm(ulAlgID);
    Bytes data, a;
    put16(data, 0);
    put16(data, 0);
    put32(data, info.token_code);
    data.insert(data.end(), pbKey, pbKey + info.key_bytes);
    CommandArgs args;
    args.max_answer = 2;
    const ULONG rv = command(dev, Cmd::SetSessionKeyWithKey, data, &a, args);
    // The command data holds key bytes, so it is wiped before any return.
    Wipe(data.data(), data.size());
    if (rv) return rv;
    if (a.size() != 2) return SAR_FAIL;
    return add_key(dev, nullptr, 0, static_cast<uint16_t>(get16(a.data())), info.token_code, phKey);
}

// The token creates the key inside the container; the first two answer bytes are its id, and any
// further bytes are ignored.
ULONG GenerateKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE* phSessionKey) {
    const Found f = find_container(hContainer);
    if (!f.con) return SAR_INVALIDHANDLEERR;
    if (!phSessionKey) return SAR_INVALIDPARAMERR;
    const uint32_t code = translate_algorithm(ulAlgId).token_code;
    Bytes data, a;
    put16(data, f.app->id);
    put16(data, f.con->id);
    put32(data, code);
    if (ULONG rv = command(f.device, Cmd::SetSessionKeyPlain, data, &a)) return rv;
    if (a.size() < 2) return SAR_FAIL;
    return add_key(f.device, f.con, f.app->id, static_cast<uint16_t>(get16(a.data())), code, phSessionKey);
}

ULONG ImportSessionKeyEx(HCONTAINER hContainer, ULONG ulAlgId, BOOL bSignFlag, BYTE* pbWrapedData, ULONG ulWrapedLen,
                         HANDLE* phKey) {
    const Found f = find_container(hContainer);
    if (!f.con) return SAR_INVALIDHANDLEERR;
    // Wrapped data must be 1 to 1024 bytes.
    if (!pbWrapedData || !ulWrapedLen || !phKey || ulWrapedLen > 1024) return SAR_INVALIDPARAMERR;
    const uint32_t code = translate_algorithm(ulAlgId).token_code;
    Bytes data, a;
    put16(data, f.app->id);
    put16(data, f.con->id);
    put32(data, code);
    put32(data, ulWrapedLen);
    data.insert(data.end(), pbWrapedData, pbWrapedData + ulWrapedLen);
    CommandArgs args;
    // The sign flag travels as p1, either 1 or 0.
    args.p1 = bSignFlag ? 1 : 0;
    if (ULONG rv = command(f.device, Cmd::ImportSessionKey, data, &a, args)) return rv;
    if (a.size() < 2) return SAR_FAIL;
    return add_key(f.device, f.con, f.app->id, static_cast<uint16_t>(get16(a.data())), code, phKey);
}

ULONG ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey) {
    // Same as ImportSessionKeyEx with the sign flag FALSE.
    return ImportSessionKeyEx(hContainer, ulAlgId, FALSE, pbWrapedData, ulWrapedLen, phKey);
}

ULONG EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) { return cipher_init(hKey, EncryptParam, false); }

ULONG DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) { return cipher_init(hKey, DecryptParam, true); }

// Output size is the input rounded up to whole blocks, plus one block when padding 1 meets an
// exact multiple. Example with block 16: 32 bytes give 48 and 20 bytes give 32. A null or short
// buffer gets that size back through deliver before any command is sent.
ULONG Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
    const Found f = find_key(hKey);
    if (!f.key) return SAR_INVALIDHANDLEERR;
    if (!pulEncryptedLen || (ulDataLen && !pbData)) return SAR_INVALIDPARAMERR;
    const std::size_t block = f.key->block;
    if (f.key->padding != 1 && ecb_or_cbc(f.key->algorithm) && ulDataLen % block) return SAR_INVALIDPARAMERR;
    std::size_t size = (ulDataLen + block - 1) / block * block;
    if (f.key->padding == 1 && ulDataLen % block == 0) size += block;
    if (!pbEncryptedData || *pulEncryptedLen < size) return deliver(nullptr, size, pbEncryptedData, pulEncryptedLen);
    // Forces the encrypt commands in one_shot without a new init; padding stays as the last init
    // set it.
    f.key->decrypting = false;
    return one_shot(f, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

// The required size is the input length itself, so the size query is answered before the handle is
// even looked up.
ULONG Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
    if (!pulDataLen) return SAR_INVALIDPARAMERR;
    if (!pbData) {
        *pulDataLen = ulEncryptedLen;
        return SAR_OK;
    }
    const Found f = find_key(hKey);
    if (!f.key) return SAR_INVALIDHANDLEERR;
    if (*pulDataLen < ulEncryptedLen) {
        *pulDataLen = ulEncryptedLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (ulEncryptedLen && !pbEncryptedData) return SAR_INVALIDPARAMERR;
    // Ciphertext must be whole blocks, otherwise SAR_INDATALENERR comes back and nothing is sent.
    if (ulEncryptedLen % f.key->block) return SAR_INDATALENERR;
    f.key->decrypting = true;
    return one_shot(f, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

ULONG EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
    const Found f = find_key(hKey);
    if (!f.key) return SAR_INVALIDHANDLEERR;
    // Needs a key whose last init was for encryption.
    if (!pulEncryptedLen || (ulDataLen && !pbData) || f.key->decrypting) return SAR_INVALIDPARAMERR;
    // The size is computed before the input is buffered, so a call with a short output buffer
    // leaves the stream untouched and can be repeated with a larger one.
    const std::size_t size = ready_total(*f.key, ulDataLen);
    if (!pbEncryptedData || *pulEncryptedLen < size) return deliver(nullptr, size, pbEncryptedData, pulEncryptedLen);
    f.key->stream.insert(f.key->stream.end(), pbData, pbData + ulDataLen);
    SecretBytes produced;
    if (ULONG rv = send_portions(f, &produced)) return rv;
    return hand_out(produced, pbEncryptedData, pulEncryptedLen);
}

ULONG DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
    const Found f = find_key(hKey);
    if (!f.key) return SAR_INVALIDHANDLEERR;
    // Needs a key whose last init was for decryption.
    if (!pulDataLen || (ulEncryptedLen && !pbEncryptedData) || !f.key->decrypting) return SAR_INVALIDPARAMERR;
    // With padding, the held-back final block is left out of this size, because ready_total trims
    // it.
    const std::size_t size = ready_total(*f.key, ulEncryptedLen);
    if (!pbData || *pulDataLen < size) return deliver(nullptr, size, pbData, pulDataLen);
    f.key->stream.insert(f.key->stream.end(), pbEncryptedData, pbEncryptedData + ulEncryptedLen);
    SecretBytes produced;
    if (ULONG rv = send_portions(f, &produced)) return rv;
    return hand_out(produced, pbData, pulDataLen);
}

ULONG EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
    const Found f = find_key(hKey);
    if (!f.key) return SAR_INVALIDHANDLEERR;
    if (!pulEncryptedDataLen || f.key->decrypting) return SAR_INVALIDPARAMERR;
    // Example with block 16: 5 leftover bytes need 16; 0 leftover bytes need 16 with padding and 0
    // without.
    const std::size_t block = f.key->block, left = f.key->stream.size();
    std::size_t size = (left + block - 1) / block * block;
    if (f.key->padding == 1 && left % block == 0) size += block;
    if (!pbEncryptedData || *pulEncryptedDataLen < size)
        return deliver(nullptr, size, pbEncryptedData, pulEncryptedDataLen);
    SecretBytes produced;
    if (ULONG rv = send_final(f, &produced)) return rv;
    return hand_out(produced, pbEncryptedData, pulEncryptedDataLen);
}

ULONG DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
    const Found f = find_key(hKey);
    if (!f.key) return SAR_INVALIDHANDLEERR;
    if (!pulDecryptedDataLen || !f.key->decrypting) return SAR_INVALIDPARAMERR;
    // The buffered bytes bound the plaintext; with padding they include the held-back block.
    const std::size_t size = f.key->stream.size();
    if (!pbDecryptedData || *pulDecryptedDataLen < size)
        return deliver(nullptr, size, pbDecryptedData, pulDecryptedDataLen);
    SecretBytes produced;
    if (ULONG rv = send_final(f, &produced)) return rv;
    return hand_out(produced, pbDecryptedData, pulDecryptedDataLen);
}

ULONG DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID, ULONG ulIDLen,
                 HANDLE* phHash) {
    device_handle* dev = find_device(hDev);
    // The ID may be at most 8191 bytes, and the device is checked before anything is sent.
    if (!dev || !phHash || (ulIDLen && !pucID) || ulIDLen > 8191) return SAR_INVALIDPARAMERR;
    Bytes info;
    CommandArgs info_args;
    info_args.max_answer = 288;
    // Device information is read before the algorithm is checked; its bytes 198 and 199 choose the
    // key path below.
    if (ULONG rv = command(dev, Cmd::GetDevInfo, {}, &info, info_args)) return rv;
    switch (ulAlgID) {
        case SGD_SM3: case SGD_SHA1: case SGD_SHA256: case 0x80: case 0x81: case 0x82: case 0x83: break;
        default: return SAR_INVALIDPARAMERR;
    }
    // A public key counts only for SM3 and only when one is given; other algorithms ignore it.
    const bool with_key = ulAlgID == SGD_SM3 && pPubKey;
    const bool old_firmware = info.size() >= 200 && info[198] == 1 && info[199] <= 0x51;
    CommandArgs init;
    init.p2 = digest_p2(ulAlgID);
    Found f;
    f.device = dev;
    if (with_key && old_firmware) {
        // Firmware up to 1.81 cannot take the key: Z is hashed here, through the token, and fed
        // to the caller's digest as its first data.
        const Bytes pre = sm2_identity_preimage(pucID, ulIDLen, pPubKey->XCoordinate + 32, pPubKey->YCoordinate + 32);
        Bytes z;
        if (ULONG rv = command(dev, Cmd::DigestInitPlain, {}, nullptr, init)) return rv;
        if (ULONG rv = digest_update(f, pre.data(), pre.size())) return rv;
        if (ULONG rv = digest_final(f, &z)) return rv;
        // The digest is started again after z is computed, so z becomes the first data of the
        // caller's digest.
        if (ULONG rv = command(dev, Cmd::DigestInitPlain, {}, nullptr, init)) return rv;
        if (ULONG rv = digest_update(f, z.data(), z.size())) return rv;
    } else if (with_key) {
        Bytes data;
        // Works on a copy so that capping BitLen at 256 never changes the caller's blob.
        ECCPUBLICKEYBLOB capped = *pPubKey;
        capped.BitLen = std::min<ULONG>(capped.BitLen, 256);
        put32(data, capped.BitLen);
        data.insert(data.end(), capped.XCoordinate + 32, capped.XCoordinate + 64);
        data.insert(data.end(), capped.YCoordinate + 32, capped.YCoordinate + 64);
        put32(data, ulIDLen);
        if (ulIDLen) data.insert(data.end(), pucID, pucID + ulIDLen);
        if (ULONG rv = command(dev, Cmd::DigestInitKey, data, nullptr, init)) return rv;
    } else {
        if (ULONG rv = command(dev, Cmd::DigestInitPlain, {}, nullptr, init)) return rv;
    }
    // Every digest handle lives in the device's list and keeps only its algorithm.
    auto digest = std::make_unique<gm_sc_digest>();
    digest->algorithm = ulAlgID;
    *phHash = digest.get();
    dev->digests.push_back(std::move(digest));
    return SAR_OK;
}

ULONG Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
    const Found f = find_digest(hHash);
    if (!f.digest) return SAR_INVALIDHANDLEERR;
    if (!pulHashLen || (ulDataLen && !pbData)) return SAR_INVALIDPARAMERR;
    const std::size_t size = hash_size(f.digest->algorithm);
    if (!pbHashData) {
        *pulHashLen = static_cast<ULONG>(size);
        return SAR_OK;
    }
    if (*pulHashLen < size) {
        *pulHashLen = static_cast<ULONG>(size);
        return SAR_BUFFER_TOO_SMALL;
    }
    // Empty data needs only the final command. Data shorter than max_command_data goes in one
    // Digest command. Anything longer goes in update pieces followed by a final. With a limit of
    // 255, 254 bytes take the single command and 255 bytes take the pieces.
    const std::size_t m = static_cast<std::size_t>(f.device->max_command_data);
    Bytes hash;
    if (ulDataLen == 0) {
        // A Digest command cannot carry empty data; the final command hashes what was given.
        if (ULONG rv = digest_final(f, &hash)) return rv;
    } else if (ulDataLen < m) {
        CommandArgs args;
        args.max_answer = 64;
        if (ULONG rv = command(f.device, Cmd::Digest, Bytes(pbData, pbData + ulDataLen), &hash, args)) return rv;
    } else {
        if (ULONG rv = digest_update(f, pbData, ulDataLen)) return rv;
        if (ULONG rv = digest_final(f, &hash)) return rv;
    }
    return hand_out(hash, pbHashData, pulHashLen);
}

ULONG DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
    const Found f = find_digest(hHash);
    if (!f.digest) return SAR_INVALIDHANDLEERR;
    if (!pbData && ulDataLen) return SAR_INVALIDPARAMERR;
    // Zero length sends nothing and returns SAR_OK.
    return digest_update(f, pbData, ulDataLen);
}

ULONG DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
    const Found f = find_digest(hHash);
    if (!f.digest) return SAR_INVALIDHANDLEERR;
    if (!pulHashLen) return SAR_INVALIDPARAMERR;
    const std::size_t size = hash_size(f.digest->algorithm);
    // A null or short buffer only gets the size back; no final is sent, so the digest can still be
    // completed.
    if (!pHashData || *pulHashLen < size) return deliver(nullptr, size, pHashData, pulHashLen);
    Bytes hash;
    if (ULONG rv = digest_final(f, &hash)) return rv;
    return hand_out(hash, pHashData, pulHashLen);
}

ULONG MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
    const Found f = find_key(hKey);
    if (!f.key) return SAR_INVALIDHANDLEERR;
    // The MAC init command has the same layout as the cipher init, and the same IV cap applies.
    if (!pMacParam || !phMac || pMacParam->IVLen > MAX_IV_LEN) return SAR_INVALIDPARAMERR;
    Bytes data;
    put_key_ids(data, *f.key);
    put16(data, pMacParam->IVLen);
    data.insert(data.end(), pMacParam->IV, pMacParam->IV + pMacParam->IVLen);
    put32(data, pMacParam->PaddingType);
    put32(data, pMacParam->FeedBitLen);
    if (ULONG rv = command(f.device, Cmd::MacInit, data)) return rv;
    // The MAC copies the key's identifiers and algorithm rather than pointing at the key. It is
    // kept beside the key in the container's or device's list.
    auto mac = std::make_unique<gm_sc_mac>();
    mac->key_id = f.key->key_id;
    mac->algorithm = f.key->algorithm;
    mac->container_id = f.key->container_id;
    mac->application_id = f.key->application_id;
    *phMac = mac.get();
    (f.con ? f.con->macs : f.device->macs).push_back(std::move(mac));
    return SAR_OK;
}

ULONG Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen) {
    const Found f = find_mac(hMac);
    if (!f.mac) return SAR_INVALIDHANDLEERR;
    if (!pulMacLen || (ulDataLen && !pbData)) return SAR_INVALIDPARAMERR;
    // The expected MAC size is the block size of the key's algorithm.
    const std::size_t size = block_size_of(f.mac->algorithm);
    if (!pbMacData || *pulMacLen < size) return deliver(nullptr, size, pbMacData, pulMacLen);
    // Data goes in update pieces and then a final; empty data goes straight to the final.
    if (ULONG rv = mac_update(f, pbData, ulDataLen)) return rv;
    Bytes mac;
    if (ULONG rv = mac_final(f, &mac)) return rv;
    return hand_out(mac, pbMacData, pulMacLen);
}

ULONG MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) {
    const Found f = find_mac(hMac);
    if (!f.mac) return SAR_INVALIDHANDLEERR;
    if (!pbData && ulDataLen) return SAR_INVALIDPARAMERR;
    return mac_update(f, pbData, ulDataLen);
}

ULONG MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
    const Found f = find_mac(hMac);
    if (!f.mac) return SAR_INVALIDHANDLEERR;
    if (!pulMacDataLen) return SAR_INVALIDPARAMERR;
    const std::size_t size = block_size_of(f.mac->algorithm);
    // A short buffer returns the size without sending the final command.
    if (!pbMacData || *pulMacDataLen < size) return deliver(nullptr, size, pbMacData, pulMacDataLen);
    Bytes mac;
    if (ULONG rv = mac_final(f, &mac)) return rv;
    return hand_out(mac, pbMacData, pulMacDataLen);
}

ULONG CloseHandle(HANDLE hHandle) {
    // Searches digests first, then keys, then MACs; a value matching none of them is refused.
    if (!hHandle) return SAR_INVALIDHANDLEERR;
    // Found by search only: the kind word of an unknown value is never read.
    if (Found f = find_digest(hHandle); f.digest) {
        remove_from(f.device->digests, f.digest);
        return SAR_OK;
    }
    if (Found f = find_key(hHandle); f.key) {
        // The token-side key is destroyed only when external is 0. If destroying it fails, the
        // handle stays registered and the error is returned.
        if (f.key->external == 0) {
            Bytes data;
            put_key_ids(data, *f.key);
            if (ULONG rv = command(f.device, Cmd::DestroySessionKey, data)) return rv;
        }
        remove_from(f.con ? f.con->keys : f.device->keys, f.key);
        return SAR_OK;
    }
    if (Found f = find_mac(hHandle); f.mac) {
        // The MAC ran under a session key that has its own handle: destroying the key here would
        // leave that handle pointing at nothing, so closing a MAC only drops the MAC.
        remove_from(f.con ? f.con->macs : f.device->macs, f.mac);
        return SAR_OK;
    }
    return SAR_INVALIDHANDLEERR;
}

}  // namespace ukeylink::api
