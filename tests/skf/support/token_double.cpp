/*
 * Plays a token for the library's tests. Answer first looks up a per-test script keyed by the
 * first two APDU bytes and otherwise falls back to Model, a small model of each command. Model
 * keeps its state in the object: PIN and tries, files, last challenge, padding type and digest
 * input. Encrypt and decrypt updates XOR with 0x5A, so decrypting undoes encrypting. Scripts run
 * without m_, while Model runs under it.
 */
#include "tests/skf/support/token_double.h"

#include <openssl/evp.h>

#include <cstring>

namespace fakepcsc {

// Appends the success status word 90 00 after the data.
Bytes Ok(Bytes data) {
    data.push_back(0x90);
    data.push_back(0x00);
    return data;
}

// High byte first: 0x6700 gives 67 00.
Bytes Sw(int sw) { return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}; }

Bytes TokenDouble::DataOf(const Bytes& apdu) {
    // Reads the extended layout: four header bytes, a zero at byte 4, a two-byte Lc at bytes 5 and
    // 6, and data from byte 7; an APDU with no data, or one shorter than its Lc, gives no data.
    if (apdu.size() <= 7) return {};
    const std::size_t lc = static_cast<std::size_t>(apdu[5] << 8 | apdu[6]);
    if (apdu.size() < 7 + lc) return {};
    return Bytes(apdu.begin() + 7, apdu.begin() + 7 + static_cast<long>(lc));
}

Bytes TokenDouble::Answer(const Bytes& apdu) {
    if (apdu.size() < 4) return Sw(0x6700);
    const int key = apdu[0] << 8 | apdu[1];
    std::function<Bytes(const Bytes&)> scripted;
    {
        std::lock_guard<std::mutex> hold(m_);
        // The script is copied under the lock, so a test may replace entries while another thread
        // is answering.
        if (auto it = script.find(key); it != script.end()) scripted = it->second;
    }
    if (scripted) return scripted(apdu);
    std::lock_guard<std::mutex> hold(m_);
    return Model(apdu);
}

namespace {

// ECB without padding, so input is expected in whole 16-byte blocks; the extra 16 bytes of room
// are for the final step, and the output is cut to what was written.
Bytes Sm4(const Bytes& key, const Bytes& in, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n = 0, f = 0;
    EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &f);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + f));
    return out;
}

Bytes PinKey(const std::string& pin, std::size_t hashed) {
    // Zero-pads the PIN to `hashed` bytes, hashes the first `hashed` bytes with SHA-1 and keeps 16
    // digest bytes; "12345678" with hashed 16 hashes eight PIN bytes and eight zeros. A longer PIN
    // is cut at `hashed`.
    Bytes buffer(std::max(hashed, pin.size()), 0);
    std::memcpy(buffer.data(), pin.data(), pin.size());
    uint8_t digest[20];
    unsigned int len = 0;
    EVP_Digest(buffer.data(), hashed, digest, &len, EVP_sha1(), nullptr);
    return Bytes(digest, digest + 16);
}

Bytes Xor5A(Bytes b) {
    for (auto& x : b) x ^= 0x5A;
    return b;
}

}  // namespace

Bytes TokenDouble::Model(const Bytes& apdu) {
    const int cmd = apdu[0] << 8 | apdu[1];
    const Bytes data = DataOf(apdu);
    switch (cmd) {
        case 0x8004: {  // GetDevInfo
            Bytes info(288, 0);
            info[0] = 1;
            std::memcpy(info.data() + 4, "Test maker", 10);
            std::memcpy(info.data() + 68, "Test issuer", 11);
            std::memcpy(info.data() + 132, "Label", 5);
            std::memcpy(info.data() + 164, serial.data(), std::min<std::size_t>(serial.size(), 32));
            info[196] = hw_major;
            info[198] = fw[0];
            info[199] = fw[1];
            info[200] = 0x00, info[201] = 0x00, info[202] = 0x04, info[203] = 0x01;
            info[216] = 0x00, info[217] = 0x01, info[218] = 0x00, info[219] = 0x00;
            info[220] = 0x00, info[221] = 0x00, info[222] = 0x80, info[223] = 0x00;
            info[224] = static_cast<uint8_t>(max_data >> 8);
            info[225] = static_cast<uint8_t>(max_data);
            return Ok(info);
        }
        case 0x8050: {  // GenRandom
            // The Lc field is read as the count of bytes asked for; the answer is 1, 2, 3, ...,
            // and its first 8 bytes become the challenge that VerifyPin checks.
            const std::size_t n = static_cast<std::size_t>(apdu[5] << 8 | apdu[6]);
            Bytes r(n);
            for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<uint8_t>(i + 1);
            last_random_ = Bytes(r.begin(), r.begin() + static_cast<long>(std::min<std::size_t>(n, 8)));
            return Ok(r);
        }
        case 0x8026: {  // OpenApplication
            Bytes a(8, 0);
            a.push_back(static_cast<uint8_t>(app_id >> 8));
            a.push_back(static_cast<uint8_t>(app_id));
            return Ok(a);
        }
        case 0x8018: {  // VerifyPin: the block must carry our last challenge under the PIN's key
            if (data.size() != 18) return Sw(0x6700);
            if (user_tries == 0) return Sw(0x6983);
            // The key hashes the whole PIN, at least 16 bytes; the first two data bytes are
            // skipped and the 16-byte block after them is decrypted.
            const Bytes plain = Sm4(PinKey(user_pin, std::max<std::size_t>(user_pin.size(), 16)),
                                    Bytes(data.begin() + 2, data.end()), false);
            // Expected plaintext: 08 00, the 8-byte challenge, 0x80, then five zeros to fill 16
            // bytes.
            Bytes expect = {0x08, 0x00};
            expect.insert(expect.end(), last_random_.begin(), last_random_.end());
            expect.push_back(0x80);
            expect.resize(16, 0);
            if (plain == expect) {
                user_tries = 5;
                return Ok();
            }
            // Each miss costs one try and reports the rest in the low bits: 5 tries become 63C4;
            // at zero the PIN is blocked before any check.
            --user_tries;
            return Sw(0x63C0 | user_tries);
        }
        case 0x8416: {  // ChangePin
            // Keyed by the current PIN with only its first 16 bytes hashed; 2 leading and 4
            // trailing data bytes are dropped around the ciphertext.
            const Bytes key = PinKey(user_pin, 16);
            if (data.size() < 2 + 16 + 4) return Sw(0x6700);
            const Bytes plain = Sm4(key, Bytes(data.begin() + 2, data.end() - 4), false);
            // The plaintext starts with the new PIN's length, low byte first: 10 00 means 16 PIN
            // bytes follow.
            const std::size_t n = static_cast<std::size_t>(plain[0] | plain[1] << 8);
            if (n + 2 > plain.size()) return Sw(0x6A80);
            user_pin.assign(plain.begin() + 2, plain.begin() + 2 + static_cast<long>(n));
            return Ok();
        }
        case 0x8042:
        case 0x8040:  // Open/CreateContainer
            return Ok({static_cast<uint8_t>(container_id >> 8), static_cast<uint8_t>(container_id)});
        case 0x8038: {  // ReadFile
            if (data.size() < 8) return Sw(0x6700);
            // Offset, size and name length are big-endian pairs at data bytes 2, 4 and 6, and the
            // name follows from byte 8; an offset at or past the end gives empty data, and a read
            // past the end is cut short.
            const std::size_t off = static_cast<std::size_t>(data[2] << 8 | data[3]);
            const std::size_t size = static_cast<std::size_t>(data[4] << 8 | data[5]);
            const std::size_t name_len = static_cast<std::size_t>(data[6] << 8 | data[7]);
            const std::string name(data.begin() + 8, data.begin() + 8 + static_cast<long>(name_len));
            auto it = files.find(name);
            if (it == files.end()) return Sw(0x6A93);
            const Bytes& f = it->second;
            if (off >= f.size()) return Ok();
            return Ok(Bytes(f.begin() + static_cast<long>(off),
                            f.begin() + static_cast<long>(std::min(f.size(), off + size))));
        }
        case 0x803A: {  // WriteFile
            const std::size_t off = static_cast<std::size_t>(data[2] << 8 | data[3]);
            const std::size_t name_len = static_cast<std::size_t>(data[4] << 8 | data[5]);
            const std::string name(data.begin() + 6, data.begin() + 6 + static_cast<long>(name_len));
            const std::size_t p = 6 + name_len;
            // The two-byte length and the bytes come right after the name; a missing file is
            // created, and it grows to off + n with zero-filled gaps.
            const std::size_t n = static_cast<std::size_t>(data[p] << 8 | data[p + 1]);
            Bytes& f = files[name];
            if (f.size() < off + n) f.resize(off + n);
            std::memcpy(f.data() + off, data.data() + p + 2, n);
            return Ok();
        }
        case 0x8070: {  // GenECCKeyPair
            Bytes xy(32, 0x11);
            xy.resize(64, 0x22);
            return Ok(xy);
        }
        case 0x8088: {  // ExportPublicKey
            Bytes a = {0, 0, 1, 0};
            a.resize(36, 0x11);
            a.resize(68, 0x22);
            return Ok(a);
        }
        case 0x8074: {  // ECCSignData
            Bytes a = {0, 0, 0, 0x40};
            a.resize(36, 0x33);
            a.resize(68, 0x44);
            return Ok(a);
        }
        case 0x807A: {  // ExECCEncrypt: a toy cipher in token form
            // The plaintext length is big-endian at data bytes 68 to 71, with the plaintext from
            // byte 72; the answer is fixed filler, that length, then the plaintext XORed with
            // 0x5A.
            const std::size_t n = static_cast<std::size_t>(data[68] << 24 | data[69] << 16 | data[70] << 8 | data[71]);
            Bytes a = {0, 0, 1, 0, 0x04};
            a.resize(37, 0x55);
            a.resize(69, 0x66);
            a.resize(101, 0x77);
            a.push_back(static_cast<uint8_t>(n >> 24));
            a.push_back(static_cast<uint8_t>(n >> 16));
            a.push_back(static_cast<uint8_t>(n >> 8));
            a.push_back(static_cast<uint8_t>(n));
            const Bytes c = Xor5A(Bytes(data.begin() + 72, data.begin() + 72 + static_cast<long>(n)));
            a.insert(a.end(), c.begin(), c.end());
            return Ok(a);
        }
        case 0x8084: {  // GenerateAgreementDataAndKeyWithECC
            Bytes a = {0, 0, 1, 0};
            a.resize(36, 0x88);
            a.resize(68, 0x99);
            a.insert(a.end(), {0x00, 0x01, 0x00, 0x07});
            return Ok(a);
        }
        case 0x80A4:
        case 0x80AC: {  // Encrypt/DecryptInit: remember the padding type
            // The IV length is at data bytes 6 and 7; the padding type is the fourth byte after
            // the IV, so with a 16-byte IV it is data[27].
            const std::size_t iv = static_cast<std::size_t>(data[6] << 8 | data[7]);
            const std::size_t p = 8 + iv;
            padding_ = data[p + 3];
            return Ok();
        }
        case 0x80A8:
        case 0x80B0:  // Update: the toy cipher, block for block
            // The first 6 data bytes are skipped and the rest come back XORed, with as many bytes
            // out as in.
            return Ok(Xor5A(Bytes(data.begin() + 6, data.end())));
        case 0x80AA: {  // EncryptFinal
            Bytes rest(data.begin() + 6, data.end());
            // Padding type 1 appends 0x80 and zeros up to a multiple of 16: 5 bytes left over give
            // 16.
            if (padding_ == 1) {
                rest.push_back(0x80);
                while (rest.size() % 16) rest.push_back(0);
            }
            return Ok(Xor5A(rest));
        }
        case 0x80B2: {  // DecryptFinal
            Bytes rest = Xor5A(Bytes(data.begin() + 6, data.end()));
            if (padding_ == 1) {
                while (!rest.empty() && rest.back() == 0) rest.pop_back();
                if (!rest.empty() && rest.back() == 0x80) rest.pop_back();
            }
            return Ok(rest);
        }
        case 0x80B4:  // DigestInit
            digest_input_.clear();
            return Ok();
        case 0x80B8:  // DigestUpdate
            digest_input_.insert(digest_input_.end(), data.begin(), data.end());
            return Ok();
        case 0x80B6:    // Digest
        case 0x80BA: {  // DigestFinal
            // Digest and DigestFinal hash everything gathered since DigestInit plus this command's
            // data with SM3, then clear it for the next hash.
            digest_input_.insert(digest_input_.end(), data.begin(), data.end());
            uint8_t h[32];
            unsigned int n = 0;
            EVP_Digest(digest_input_.data(), digest_input_.size(), h, &n, EVP_sm3(), nullptr);
            digest_input_.clear();
            return Ok(Bytes(h, h + n));
        }
        case 0xC002:  // GetFSMaxCap
            return Ok({0x00, 0x01, 0x00, 0x00});
        case 0x8028: case 0x8044: case 0x801C: case 0x80C4: case 0x8076: case 0x8002:
            // Accepted with a bare success and no effect on the model.
            return Ok();
        default:
            return Sw(0x6D00);
    }
}

}  // namespace fakepcsc
