// Session keys with their block ciphers and MACs, and the digests.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "sim/token/card.h"
#include "sim/token/card_internal.h"

namespace ukeysim {

namespace {

// One row of the cipher table. A token code may name either its ECB or its CBC form, and both
// forms share the key length and block size. When single_des is set, the 8-byte key is repeated to
// fill a triple DES key.
struct Algorithm {
    uint32_t ecb, cbc;
    const char* ecb_name;
    const char* cbc_name;
    std::size_t key_bytes, block;
    bool single_des;  // run as three-key triple DES with K | K | K
};

// Token codes: the SGD identifiers for SM4, the library's own codes for DES and AES.
constexpr Algorithm kAlgorithms[] = {
    {0x401, 0x402, "SM4-ECB", "SM4-CBC", 16, 16, false},
    {0x80000111, 0x80000112, "AES-128-ECB", "AES-128-CBC", 16, 16, false},
    {0x80000121, 0x80000122, "AES-192-ECB", "AES-192-CBC", 24, 16, false},
    {0x80000141, 0x80000142, "AES-256-ECB", "AES-256-CBC", 32, 16, false},
    {0x80000211, 0x80000212, "DES-EDE3-ECB", "DES-EDE3-CBC", 8, 8, true},
    {0x80000221, 0x80000222, "DES-EDE-ECB", "DES-EDE-CBC", 16, 8, false},
    {0x80000241, 0x80000242, "DES-EDE3-ECB", "DES-EDE3-CBC", 24, 8, false},
};

// Linear search that matches either mode's code and gives nullptr for an unknown code. Callers
// then find the mode by comparing the code with the row's cbc field.
const Algorithm* AlgorithmOf(uint32_t code) {
    for (const auto& a : kAlgorithms)
        if (a.ecb == code || a.cbc == code) return &a;
    return nullptr;
}

}  // namespace

// Key length in bytes for a token algorithm code, or 0 when the code is not in the table.
std::size_t SessionKeyBytes(uint32_t algorithm) {
    const Algorithm* a = AlgorithmOf(algorithm);
    return a ? a->key_bytes : 0;
}

// ---- session keys ------------------------------------------------------------------------------

Card::SessionKey* Card::FindKey(FieldReader& r, uint16_t& sw_out) {
    // A key is named by three 16-bit fields. If any of them is short, the reader's ok() turns
    // false and the caller gets kWrongLength.
    const uint16_t app = r.U16();
    const uint16_t con = r.U16();
    const uint16_t id = r.U16();
    if (!r.ok()) {
        sw_out = sw::kWrongLength;
        return nullptr;
    }
    auto it = keys_.find(id);
    // The key's owner must match as well as its id. An id that belongs to another application or
    // container answers kKeyNotFound, the same as an id that does not exist.
    if (it == keys_.end() || it->second.app != app || it->second.con != con) {
        sw_out = sw::kKeyNotFound;
        return nullptr;
    }
    return &it->second;
}

uint16_t Card::AddSessionKey(uint16_t app, uint16_t con, uint32_t algorithm, SecretBytes key, uint16_t& sw_out) {
    // Capacity is checked before an id is taken. A full table returns 0, which is never a valid
    // id.
    if (keys_.size() >= options_.max_session_keys) {
        sw_out = sw::kNoRoom;
        return 0;
    }
    while (next_key_id_ == 0 || keys_.count(next_key_id_)) ++next_key_id_;
    const uint16_t id = next_key_id_++;
    SessionKey& k = keys_[id];
    k.app = app;
    k.con = con;
    k.algorithm = algorithm;
    k.key = std::move(key);
    sw_out = sw::kOk;
    return id;
}

// With no container given, every key of the application goes. With a container, only that
// container's keys go. Keys of other applications are kept.
void Card::DropSessionKeys(uint16_t app, std::optional<uint16_t> con) {
    std::erase_if(keys_, [&](const auto& kv) { return kv.second.app == app && (!con || kv.second.con == *con); });
}

// C0 10 makes a random key, C0 12 takes the key's bytes. APP and CON may both be 0 for a key of the
// device rather than of a container.
Card::Answer Card::SetSessionKey(const CommandApdu& c, bool with_key) {
    FieldReader r(c.data);
    const uint16_t app_id = r.U16();
    const uint16_t con_id = r.U16();
    const uint32_t algorithm = r.U32();
    const Algorithm* alg = AlgorithmOf(algorithm);
    // Only C0 12 carries key bytes, as everything after the algorithm. For C0 10, done() then
    // requires that no bytes follow the algorithm.
    ByteView value = with_key ? r.Rest() : ByteView{};
    // The length check comes before the algorithm check, so a short command reports kWrongLength
    // even if its code is unknown.
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    if (!alg) return Answer{sw::kBadData, {}};
    if (with_key && value.size() != alg->key_bytes) return Answer{sw::kWrongLength, {}};
    // APP 0 with CON 0 is a device key and skips the lookups. Any other pair must name an existing
    // application and one of its containers.
    if (app_id != 0 || con_id != 0) {
        Application* app = FindApp(app_id);
        if (!app) return Answer{sw::kAppNotFound, {}};
        if (!FindContainer(*app, con_id)) return Answer{sw::kContainerNotFound, {}};
    }
    SecretBytes key(value.begin(), value.end());
    if (!with_key) {
        // A random key gets its length from the table, for example 16 bytes for SM4 or 8 for
        // single DES.
        key.resize(alg->key_bytes);
        if (!simcrypto::FillRandom(key)) return Answer{sw::kMemoryFailure, {}};
    }
    uint16_t status = sw::kOk;
    const uint16_t id = AddSessionKey(app_id, con_id, algorithm, std::move(key), status);
    if (status != sw::kOk) return Answer{status, {}};
    Answer a;
    // The answer is just the new key's 2-byte handle.
    Put16(a.data, id);
    return a;
}

Card::Answer Card::DestroySessionKey(const CommandApdu& c) {
    FieldReader r(c.data);
    uint16_t status = sw::kOk;
    SessionKey* key = FindKey(r, status);
    if (!key) return Answer{status, {}};
    // The key is looked up before the trailing-byte check, so an unknown key reports kKeyNotFound
    // even when extra bytes follow.
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    // FindKey gives a pointer, not an iterator, so the entry is found by its address. Erasing it
    // also ends any cipher operation the key was running.
    for (auto it = keys_.begin(); it != keys_.end(); ++it) {
        if (&it->second == key) {
            keys_.erase(it);
            break;
        }
    }
    return {};
}

// EncryptInit, DecryptInit and MacInit: APP, CON, KEY, IV length (2), IV, padding type (4),
// feedback bit length (4). Padding 0 takes whole blocks only; 1 is PKCS#7.
Card::Answer Card::CipherInit(const CommandApdu& c, bool decrypt, bool mac) {
    FieldReader r(c.data);
    uint16_t status = sw::kOk;
    SessionKey* key = FindKey(r, status);
    ByteView iv = r.Take(r.U16());
    const uint32_t padding = r.U32();
    // Feedback length is read only so that done() can check the length.
    r.U32();  // feedback bit length: no stream modes here
    // All fields are parsed before the key's outcome is looked at, so a malformed command answers
    // kWrongLength ahead of kKeyNotFound.
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    if (!key) return Answer{status, {}};
    const Algorithm* alg = AlgorithmOf(key->algorithm);
    if (!alg) return Answer{sw::kBadData, {}};
    if (padding > 1) return Answer{sw::kBadData, {}};
    // A MAC always runs CBC, whichever code the key has. A cipher runs CBC only if the key was set
    // with the CBC code.
    const bool cbc = mac || key->algorithm == alg->cbc;
    // A MAC takes either no IV, which means zeros, or exactly one block. A CBC cipher needs
    // exactly one block. ECB ignores the IV.
    if (cbc && !iv.empty() && iv.size() != alg->block) return Answer{sw::kBadData, {}};
    if (cbc && !mac && iv.size() != alg->block) return Answer{sw::kBadData, {}};
    auto state = std::make_unique<CipherState>();
    state->kind = mac ? CipherState::kMac : decrypt ? CipherState::kDecrypt : CipherState::kEncrypt;
    state->padding = padding;
    state->block = alg->block;
    state->ctx.reset(EVP_CIPHER_CTX_new());
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, cbc ? alg->cbc_name : alg->ecb_name, nullptr);
    SecretBytes k = key->key;
    // A single DES key K of 8 bytes becomes K|K|K, 24 bytes. With equal keys,
    // encrypt-decrypt-encrypt gives single DES.
    if (alg->single_des) {
        k.insert(k.end(), key->key.begin(), key->key.end());
        k.insert(k.end(), key->key.begin(), key->key.end());
    }
    Bytes zero_iv(alg->block, 0);
    const uint8_t* iv_bytes = cbc ? (iv.empty() ? zero_iv.data() : iv.data()) : nullptr;
    // A MAC always encrypts, since CBC-MAC is the last ciphertext block. OpenSSL padding is off
    // because this file pads and unpads itself.
    const bool ok = state->ctx && cipher &&
                    EVP_CipherInit_ex2(state->ctx.get(), cipher, k.data(), iv_bytes, decrypt && !mac ? 0 : 1,
                                       nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(state->ctx.get(), 0) == 1;
    EVP_CIPHER_free(cipher);
    if (!ok) return Answer{sw::kMemoryFailure, {}};
    // Replaces any operation already on this key, so each key runs at most one operation.
    key->op = std::move(state);
    return {};
}

namespace {

template <class Buffer>
bool Run(EVP_CIPHER_CTX* ctx, ByteView in, Buffer& out) {
    // Empty input leaves the context untouched. Otherwise output is appended to out, and out is
    // trimmed to what EVP wrote.
    if (in.empty()) return true;
    const std::size_t at = out.size();
    out.resize(at + in.size());
    int n = 0;
    if (EVP_CipherUpdate(ctx, out.data() + at, &n, in.data(), static_cast<int>(in.size())) != 1) return false;
    out.resize(at + static_cast<std::size_t>(n));
    return true;
}

}  // namespace

// Update commands take whole blocks; the final command takes the rest, pads it (padding 1) when
// encrypting and removes the padding when decrypting.
Card::Answer Card::CipherUpdate(const CommandApdu& c, bool decrypt, bool final) {
    FieldReader r(c.data);
    uint16_t status = sw::kOk;
    SessionKey* key = FindKey(r, status);
    if (!key) return Answer{status, {}};
    ByteView data = r.Rest();
    const auto want = decrypt ? CipherState::kDecrypt : CipherState::kEncrypt;
    // The running operation must be in the same direction. An encrypt cannot be finished with a
    // decrypt command, and MAC operations are refused here.
    if (!key->op || key->op->kind != want) return Answer{sw::kConditions, {}};
    CipherState& op = *key->op;
    const std::size_t b = op.block;
    Answer a;
    Answer failed{sw::kMemoryFailure, {}};
    if (!final) {
        // Updates take whole blocks only, so the context never holds a partial block between
        // commands.
        if (data.size() % b) return Answer{sw::kWrongLength, {}};
        if (!Run(op.ctx.get(), data, a.data)) return failed;
        return a;
    }
    // The operation ends here whatever the outcome.
    std::unique_ptr<CipherState> ending = std::move(key->op);
    if (!decrypt) {
        SecretBytes last(data.begin(), data.end());
        if (op.padding == 1) {
            // The pad is always 1 to b bytes. With b = 16, 5 bytes get 11 bytes of 0x0B, and 16
            // bytes get a whole block of 0x10.
            const std::size_t pad = b - last.size() % b;
            last.insert(last.end(), pad, static_cast<uint8_t>(pad));
        } else if (last.size() % b) {
            return Answer{sw::kWrongLength, {}};
        }
        if (!Run(op.ctx.get(), {last.data(), last.size()}, a.data)) return failed;
        return a;
    }
    // Ciphertext must be whole blocks. With PKCS#7 the final command must carry at least the
    // padded block.
    if (data.size() % b || (op.padding == 1 && data.empty())) return Answer{sw::kWrongLength, {}};
    if (!Run(op.ctx.get(), data, a.data)) return failed;
    if (op.padding == 1) {
        const std::size_t pad = a.data.back();
        // The last byte gives the pad length. It must be 1 to b, and every pad byte must equal it.
        const bool sound = pad >= 1 && pad <= b &&
                           std::all_of(a.data.end() - static_cast<long>(pad), a.data.end(),
                                       [&](uint8_t v) { return v == pad; });
        if (!sound) {
            // Plaintext is wiped before it is thrown away on bad padding.
            OPENSSL_cleanse(a.data.data(), a.data.size());
            return Answer{sw::kDataInvalid, {}};
        }
        a.data.resize(a.data.size() - pad);
    }
    return a;
}

// MacUpdate takes any number of bytes (the host cuts its data to its command size, not to blocks);
// MacFinal pads (padding 1) and answers the last block of the CBC chain.
Card::Answer Card::MacUpdate(const CommandApdu& c, bool final) {
    FieldReader r(c.data);
    uint16_t status = sw::kOk;
    SessionKey* key = FindKey(r, status);
    if (!key) return Answer{status, {}};
    ByteView data = r.Rest();
    if (!key->op || key->op->kind != CipherState::kMac) return Answer{sw::kConditions, {}};
    // MacFinal carries no data. Only bytes held in pending remain to be fed.
    if (final && !data.empty()) return Answer{sw::kWrongLength, {}};
    CipherState& op = *key->op;
    op.pending.insert(op.pending.end(), data.begin(), data.end());
    const std::size_t b = op.block;
    // Feeds the first n pending bytes and keeps the last ciphertext block as the running MAC. The
    // consumed bytes are then wiped and removed.
    auto feed = [&](std::size_t n) {
        Bytes out;
        if (!Run(op.ctx.get(), {op.pending.data(), n}, out)) return false;
        if (n) op.last.assign(out.end() - static_cast<long>(b), out.end());
        OPENSSL_cleanse(op.pending.data(), n);
        op.pending.erase(op.pending.begin(), op.pending.begin() + static_cast<long>(n));
        return true;
    };
    if (!final) {
        // Feeds the largest whole-block prefix. With b = 16 and 40 pending bytes, 32 are fed and 8
        // wait.
        if (!feed(op.pending.size() / b * b)) return Answer{sw::kMemoryFailure, {}};
        return {};
    }
    std::unique_ptr<CipherState> ending = std::move(key->op);
    if (op.padding == 1) {
        // Padding always adds 1 to b bytes. With b = 16 and 8 pending, 8 bytes of 0x08 make one
        // block.
        const std::size_t pad = b - op.pending.size() % b;
        op.pending.insert(op.pending.end(), pad, static_cast<uint8_t>(pad));
    }
    // Without padding, a leftover partial block cannot be MACed.
    if (op.pending.size() % b) return Answer{sw::kWrongLength, {}};
    if (!feed(op.pending.size())) return Answer{sw::kMemoryFailure, {}};
    if (op.last.empty()) return Answer{sw::kWrongLength, {}};  // nothing was MACed
    return Answer{sw::kOk, AnswerData(op.last)};
}

// ---- digests -----------------------------------------------------------------------------------

// P2: 1 SM3, 2 SHA-1, 3 SHA-256. With data (SM3 only): public key in token form, identifier
// length (4), identifier; the digest then starts from Z of that key and identifier. Firmware up to
// 1.81 does not know that form: its host sends Z as data instead.
Card::Answer Card::DigestInit(const CommandApdu& c) {
    // Any other P2 answers kBadP1P2 before any state is touched.
    const char* name = c.p2 == 1 ? "SM3" : c.p2 == 2 ? "SHA1" : c.p2 == 3 ? "SHA256" : nullptr;
    if (!name) return Answer{sw::kBadP1P2, {}};
    auto state = std::make_unique<DigestState>();
    if (!c.data.empty()) {
        const auto fw = FirmwareVersion();
        // Minor byte 0x51 is 81, so firmware 1.81 and earlier refuse the data form, as the comment
        // above says.
        if (fw[0] == 1 && fw[1] <= 0x51) return Answer{sw::kWrongLength, {}};
        // Only SM3 takes the public key and identifier that start the digest from Z.
        if (c.p2 != 1) return Answer{sw::kBadData, {}};
        FieldReader r(c.data);
        const uint32_t bits = r.U32();
        ByteView x = r.Take(32), y = r.Take(32);
        ByteView id = r.Take(r.U32());
        if (!r.done()) return Answer{sw::kWrongLength, {}};
        // The key must be given as 256 bits. x and y are then 32 bytes each.
        if (bits != 256 || id.size() > 8191) return Answer{sw::kBadData, {}};
        auto key = simcrypto::Sm2Key::FromPublic(x, y);
        if (!key) return Answer{sw::kBadData, {}};
        auto z = simcrypto::ComputeZ(*key, id);
        if (!z) return Answer{sw::kBadData, {}};
        state->prefix = std::move(*z);
    }
    state->ctx.reset(EVP_MD_CTX_new());
    state->md = name == std::string_view("SM3") ? EVP_sm3() : name == std::string_view("SHA1") ? EVP_sha1() : EVP_sha256();
    // The digest replaces digest_ only after Arm succeeds, so a failed init keeps the previous
    // digest.
    if (!state->ctx || !state->Arm()) return Answer{sw::kMemoryFailure, {}};
    digest_ = std::move(state);
    return {};
}

// Digest (one shot), DigestUpdate and DigestFinal. After a result the digest starts again from its
// beginning (Z included), so a host may hash several messages after one DigestInit.
Card::Answer Card::DigestData(const CommandApdu& c, bool update, bool final) {
    if (!digest_) return Answer{sw::kConditions, {}};
    // INS BA is the final-only command and must be empty. Every other digest command must carry
    // data.
    const bool is_final_only = c.ins == 0xBA;
    if (is_final_only && !c.data.empty()) return Answer{sw::kWrongLength, {}};
    if (!is_final_only && c.data.empty()) return Answer{sw::kWrongLength, {}};
    if (!c.data.empty() && EVP_DigestUpdate(digest_->ctx.get(), c.data.data(), c.data.size()) != 1)
        return Answer{sw::kMemoryFailure, {}};
    // Update and non-final commands answer with no data.
    if (update || !final) return {};
    Answer a;
    a.data.resize(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    // After a result, Arm restarts the digest for the next message. If either step fails, the
    // answer is kMemoryFailure.
    if (EVP_DigestFinal_ex(digest_->ctx.get(), a.data.data(), &n) != 1 || !digest_->Arm())
        return Answer{sw::kMemoryFailure, {}};
    a.data.resize(n);
    return a;
}

}  // namespace ukeysim
