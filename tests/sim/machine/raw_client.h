// A client of the management protocol written from the protocol alone, for the simulator's tests:
// framing, the plain, DES and SM4 envelopes, the password sessions and the administrator login
// and registration.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/crypto/sm2.h"
#include "sim/crypto/sm2_exchange.h"
#include "tests/support/loopback.h"

namespace qtxtest {

using Bytes = std::vector<uint8_t>;

// Builds requests for the management protocol and reads its replies over a loopback TCP socket,
// with big-endian helpers, triple DES and bit padding (0x80 then zeros). RawClient owns one
// socket, a protection mode and a session key. Call pads and encrypts each request under the
// current mode, sends one frame, then decrypts, unpads and splits the reply into a 4-byte status
// and data. The two password handshakes end in Finish, which switches the mode to kDes. Login runs
// an SM2 key exchange and switches to kSm4. Each switch happens only after a successful reply, so
// the next Call is the first to use the new key.
inline void Be32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
// Uses at(), so fewer than four bytes after the offset throws std::out_of_range; for example,
// bytes 00 00 01 02 read as 258.
inline uint32_t ReadBe32(const Bytes& b, std::size_t at) {
    return (uint32_t{b.at(at)} << 24) | (uint32_t{b.at(at + 1)} << 16) | (uint32_t{b.at(at + 2)} << 8) | b.at(at + 3);
}
inline void Text(Bytes& b, const std::string& t) { b.insert(b.end(), t.begin(), t.end()); }
inline void Put(Bytes& b, const Bytes& v) { b.insert(b.end(), v.begin(), v.end()); }
// The caller must keep from + n within b.size(); nothing is checked here.
inline std::string AsText(const Bytes& b, std::size_t from, std::size_t n) {
    return std::string(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}
// Starts a request with the command code in big-endian order: 0xC0000001 becomes C0 00 00 01.
inline Bytes Request(uint32_t code) {
    Bytes b;
    Be32(b, code);
    return b;
}
// Gives the handshake and login nonces (r1, rc).
inline Bytes RandomBytes(std::size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// Triple DES (8-byte keys as K|K|K), ECB, no padding.
inline Bytes Des(const Bytes& key, const Bytes& data, bool enc) {
    Bytes k = key;
    if (k.size() == 8) {
        Bytes k3 = k;
        k3.insert(k3.end(), k.begin(), k.end());
        k3.insert(k3.end(), k.begin(), k.end());
        k = k3;
    }
    // A 16-byte key selects two-key EDE; a 24-byte key, or an 8-byte one after tripling, selects
    // three-key EDE.
    const EVP_CIPHER* c = k.size() == 16 ? EVP_des_ede_ecb() : EVP_des_ede3_ecb();
    // One block of spare room; with padding off, the output length equals the input length.
    Bytes out(data.size() + 8);
    int len = 0, fin = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, c, nullptr, k.data(), nullptr, enc ? 1 : 0);
    // With padding off, data must already be a multiple of 8 bytes, so Call pads before
    // encrypting.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + len, &fin);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(len + fin));
    return out;
}

// Always appends at least one byte: a 4-byte request with block 8 becomes request|80 00 00 00, and
// an 8-byte input grows to 16.
inline Bytes Pad(Bytes data, std::size_t block) {
    data.push_back(0x80);
    while (data.size() % block != 0) data.push_back(0);
    return data;
}
// Strips trailing zeros, then requires the 0x80 marker; any other ending throws instead of
// returning a wrong payload.
inline Bytes Unpad(Bytes data) {
    while (!data.empty() && data.back() == 0) data.pop_back();
    if (data.empty() || data.back() != 0x80) throw std::runtime_error("bad padding in reply");
    data.pop_back();
    return data;
}

// The status stays all ones until a reply sets it; data is the reply after its 4 status bytes.
struct Answer {
    uint32_t status = 0xFFFFFFFF;
    Bytes data;
};

// A non-owning view of the vector's bytes, valid only while the vector lives and is not resized.
inline simcrypto::ByteView V(const Bytes& b) { return {b.data(), b.size()}; }

class RawClient {
public:
    enum class Mode { kPlain, kDes, kSm4 };

    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        localAddress_ = text;
    }
    // Copying is deleted, so only one object closes this descriptor.
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    const std::string& localAddress() const { return localAddress_; }
    Mode mode() const { return mode_; }

    // Sends one framed payload as it is; false if the connection dropped without a reply.
    bool SendRaw(const Bytes& payload, Bytes& reply) {
        if (!testsupport::WriteFrame(fd_, payload)) return false;
        auto answer = testsupport::ReadFrame(fd_);
        if (!answer) return false;
        reply = std::move(*answer);
        return true;
    }

    // One command in the current protection mode.
    Answer Call(const Bytes& request) {
        Bytes payload = request;
        // DES mode pads to 8-byte blocks; SM4 mode pads to 16. The dereference assumes the SM4
        // call succeeded.
        if (mode_ == Mode::kDes) payload = Des(key_, Pad(request, 8), true);
        if (mode_ == Mode::kSm4) payload = *simcrypto::Sm4EcbEncrypt(V(key_), V(Pad(request, 16)));
        Bytes reply;
        if (!SendRaw(payload, reply)) throw std::runtime_error("connection dropped");
        // A reply with bad padding throws from Unpad rather than returning a status.
        if (mode_ == Mode::kDes) reply = Unpad(Des(key_, reply, false));
        if (mode_ == Mode::kSm4) {
            auto plain = simcrypto::Sm4EcbDecrypt(V(key_), V(reply));
            reply = Unpad(Bytes(plain->begin(), plain->end()));
        }
        // Status is the first BE32; for example, reply 00 00 00 00 AB gives status 0 and data
        // {AB}.
        if (reply.size() < 4) throw std::runtime_error("reply without status");
        return {ReadBe32(reply, 0), Bytes(reply.begin() + 4, reply.end())};
    }

    // The console's password session keyed by its local address; returns the status.
    Answer OpenPasswordSession(const std::string& password = "40917265", std::string address = "") {
        // Passing another address derives a different k1, so the device decrypts a wrong block.
        if (address.empty()) address = localAddress_;
        uint8_t digest[20];
        SHA1(reinterpret_cast<const uint8_t*>(address.data()), address.size(), digest);
        // The first 16 bytes of SHA-1 over the address text form a two-key triple-DES key.
        Bytes k1(digest, digest + 16);
        Bytes block(16, 0xFF);
        // Byte 0 holds the password length, then up to 15 password bytes, and the rest stays 0xFF.
        // An 8-character password fills bytes 1–8 and leaves bytes 9–15 as FF.
        block[0] = static_cast<uint8_t>(password.size());
        std::memcpy(block.data() + 1, password.data(), std::min<std::size_t>(password.size(), 15));
        Bytes r1 = RandomBytes(8);
        Bytes req = Request(0xC0000001);
        // The request is the code, then the block under k1 (16 bytes), then r1 under the block
        // used as a 16-byte key (8 bytes).
        Put(req, Des(k1, block, true));
        Put(req, Des(block, r1, true));
        Answer a = Call(req);
        // Finish's result replaces the status 0, so a bad check value shows up as a failed
        // session.
        if (a.status == 0) a.status = Finish(r1, block, a.data);
        return a;
    }

    Answer OpenDefaultSession(const std::string& password = "40917265") {
        uint8_t digest[20];
        SHA1(reinterpret_cast<const uint8_t*>(password.data()), password.size(), digest);
        // The first 8 bytes of SHA-1 over the password form a single DES key, tripled by Des.
        Bytes k2(digest, digest + 8);
        Bytes r1 = RandomBytes(8);
        Bytes req = Request(0xC0000005);
        Put(req, Des(k2, r1, true));
        SHA1(r1.data(), r1.size(), digest);
        // The request is code(4), r1 under k2 (8 bytes) and SHA-1 of r1 (20 bytes), 32 bytes in
        // all.
        req.insert(req.end(), digest, digest + 20);
        Answer a = Call(req);
        if (a.status == 0) a.status = Finish(r1, k2, a.data);
        return a;
    }

    // platformIndex comes from the first step's reply; identifier and id come from the
    // confirmation.
    struct Registration {
        uint32_t status = 0;
        uint8_t platformIndex = 0;
        uint32_t id = 0;
        std::string identifier;
    };

    // Registers admin (a software key pair) for the key with this serial number.
    Registration Register(const simcrypto::Sm2Key& admin, const std::string& serial, const Bytes& platformEntry,
                          int slot = 0) {
        Registration out;
        Bytes req = Request(0xC6000003);
        // The serial carries a two-digit decimal length prefix, e.g. "06UK0009".
        Text(req, Two(serial.size()) + serial);
        Answer a = Call(req);
        out.status = a.status;
        if (a.status != 0) return out;
        out.platformIndex = a.data.at(0);
        // Nonzero flag bytes end registration here with a local status of 0xBAD0000 | byte1<<8 |
        // byte2. An already-registered flag (byte 1 = 1) gives 0xBAD0100.
        if (a.data.at(1) != 0 || a.data.at(2) != 0) {
            out.status = 0xBAD0000u | (uint32_t{a.data[1]} << 8) | a.data[2];
            return out;
        }
        req = Request(0xC6000004);
        // Confirmation layout: slot as two digits, length-prefixed serial, BE32 length of
        // platformEntry, the entry, then the admin public X and Y.
        Text(req, Two(static_cast<std::size_t>(slot)) + Two(serial.size()) + serial);
        Be32(req, static_cast<uint32_t>(platformEntry.size()));
        Put(req, platformEntry);
        Put(req, admin.PublicX());
        Put(req, admin.PublicY());
        a = Call(req);
        out.status = a.status;
        if (a.status != 0) return out;
        // The identifier is the reply's leading text up to its first zero byte; the id is the BE32
        // at offset 12.
        out.identifier = std::string(reinterpret_cast<const char*>(a.data.data()));
        out.id = ReadBe32(a.data, 12);
        return out;
    }

    // The administrator login as a console runs it with its key; the session turns SM4 on success.
    Answer Login(const simcrypto::Sm2Key& admin, const std::string& serial, const simcrypto::Sm2Key& platform,
                 uint32_t id, const std::string& holder = "Admin One", bool spoilSignature = false) {
        Bytes req = Request(0xC6000007);
        Text(req, Two(serial.size()) + serial);
        Answer a = Call(req);
        if (a.status != 0) return a;
        // Reply bytes 2–13 are the device's 12-byte identifier; its text up to the first zero byte
        // is the peer ID in the exchange.
        Bytes ident(a.data.begin() + 2, a.data.begin() + 14);
        std::string identText(reinterpret_cast<const char*>(ident.data()));
        Bytes rc = RandomBytes(16);
        req = Request(0xC6000001);
        Put(req, ident);
        // The holder is zero-padded to 32 bytes, so a '*' in it stays part of the ID.
        Bytes holderField(32, 0);
        std::memcpy(holderField.data(), holder.data(), holder.size());
        Put(req, holderField);
        Put(req, rc);
        a = Call(req);
        if (a.status != 0) return a;
        // Reply layout: byte 0, rc echoed in bytes 1–16, rd in 17–32, a BE32 length d at 33, d
        // bytes from 37 starting with the device's temporary X and Y, then a 64-byte signature.
        // With d = 64, bytes 0–100 are signed and bytes 101–164 are the signature.
        uint32_t d = ReadBe32(a.data, 33);
        Bytes signedPart(a.data.begin(), a.data.begin() + 37 + d);
        Bytes sig(a.data.begin() + 37 + d, a.data.begin() + 37 + d + 64);
        // Statuses 0xBAD00001–3 are produced only by this client, to mark checks that failed on
        // its side.
        if (!simcrypto::Verify(platform, V(signedPart), V(sig))) return {0xBAD00001, {}};
        if (!std::equal(rc.begin(), rc.end(), a.data.begin() + 1)) return {0xBAD00002, {}};
        Bytes rd(a.data.begin() + 17, a.data.begin() + 33);
        Bytes tx(a.data.begin() + 37, a.data.begin() + 69), ty(a.data.begin() + 69, a.data.begin() + 101);
        auto deviceTemp = *simcrypto::Sm2Key::FromPublic(V(tx), V(ty));
        auto mine = *simcrypto::Sm2Key::Generate();
        // The client is the responder. Each side pairs a long-term key with a temporary one and
        // uses its own ID, and they agree on a 16-byte SM4 key.
        simcrypto::ExchangeParty own{admin, mine, simcrypto::IdOf(holder)};
        simcrypto::ExchangeParty peer{platform, deviceTemp, simcrypto::IdOf(identText)};
        auto agreed = simcrypto::Sm2Exchange(simcrypto::ExchangeRole::kResponder, own, peer, 16);
        if (!agreed) return {0xBAD00003, {}};
        Bytes key(agreed->key.begin(), agreed->key.end());
        // rd encrypted under the agreed key shows the device that both sides derived the same key.
        Bytes cRd = *simcrypto::Sm4EcbEncrypt(V(key), V(rd));
        Bytes plain = rd;
        Put(plain, mine.PublicX());
        Put(plain, mine.PublicY());
        Put(plain, cRd);
        // The encrypted plaintext is rd|temporary X|temporary Y|cRd, encrypted to the device's
        // temporary public key.
        Bytes cipher = *simcrypto::Encrypt(deviceTemp, V(plain));  // 04 || C1 || C3 || C2
        Bytes m;
        // Drops the leading 04 byte and prefixes the rest with its BE32 length; the admin signs
        // exactly these bytes.
        Be32(m, static_cast<uint32_t>(cipher.size() - 1));
        m.insert(m.end(), cipher.begin() + 1, cipher.end());
        Bytes signature = *simcrypto::Sign(admin, V(m));
        // Flipping one bit of the signature lets tests cause a failed login attempt.
        if (spoilSignature) signature[10] ^= 1;
        req = Request(0xC6000002);
        Be32(req, id);
        Put(req, m);
        Put(req, signature);
        a = Call(req);
        // This reply was still read under the old mode; only later Calls use SM4.
        if (a.status == 0) {
            mode_ = Mode::kSm4;
            key_ = key;
        }
        return a;
    }

    // Pads to at least two digits: 7 gives "07", while 123 stays "123".
    static std::string Two(std::size_t n) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02zu", n);
        return buf;
    }

private:
    // data must be 12 bytes: r2 encrypted under halfKeyKey (8 bytes) and a 4-byte check value. The
    // session key is r1|r2, 16 bytes for two-key triple DES. The check is the first 4 bytes of 8
    // zero bytes encrypted under that key. On a mismatch it returns 0xD0000020 and leaves the mode
    // and key untouched.
    uint32_t Finish(const Bytes& r1, const Bytes& halfKeyKey, const Bytes& data) {
        if (data.size() != 12) return 0xBAD00010;
        Bytes r2 = Des(halfKeyKey, Bytes(data.begin(), data.begin() + 8), false);
        Bytes key = r1;
        Put(key, r2);
        Bytes check = Des(key, Bytes(8, 0), true);
        if (!std::equal(check.begin(), check.begin() + 4, data.begin() + 8)) return 0xD0000020;
        key_ = key;
        mode_ = Mode::kDes;
        return 0;
    }

    int fd_ = -1;
    std::string localAddress_;
    Mode mode_ = Mode::kPlain;
    // Empty until a handshake or login succeeds; only DES or SM4 mode reads it.
    Bytes key_;
};

}  // namespace qtxtest
