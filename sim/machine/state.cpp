/*
 * Turns each stored record type into a flat byte record with Writer and reads it back with
 * RecordReader. Each Decode must read fields in exactly the order its Encode writes them. 64-bit
 * times are stored as two big-endian 32-bit halves, high first. Encode returns Secret, since
 * several records carry key material.
 */
#include "sim/machine/state.h"

namespace qtxsim {
namespace {

// Copies a view into plain Bytes for fields that hold no secret.
Bytes Of(ByteView v) { return Bytes(v.begin(), v.end()); }

}  // namespace

Secret Administrator::Encode() const {
    Writer w;
    w.Be32(id).Str(serial).Be32(containerSlot).Blob(x).Blob(y).Be32(platformIndex).Str(registered).Be32(triesLeft);
    // High half first: 0x0000000100000002 is written as 1, then 2.
    w.Be32(static_cast<uint32_t>(lockedUntil >> 32)).Be32(static_cast<uint32_t>(lockedUntil));
    return w.Take();
}

Administrator Administrator::Decode(ByteView record) {
    RecordReader r(record);
    Administrator a;
    a.id = r.Be32();
    a.serial = r.Str();
    a.containerSlot = r.Be32();
    a.x = Of(r.Blob());
    a.y = Of(r.Blob());
    a.platformIndex = r.Be32();
    a.registered = r.Str();
    a.triesLeft = r.Be32();
    uint64_t hi = r.Be32();
    // hi is 64 bits wide before the shift, so shifting by 32 keeps the bits.
    a.lockedUntil = static_cast<int64_t>((hi << 32) | r.Be32());
    return a;
}

Secret SymmetricKey::Encode() const {
    Writer w;
    // The letter is kept as a single byte.
    w.Str(type).U8(static_cast<uint8_t>(letter)).Str(label).Str(updated).Blob(View(key));
    return w.Take();
}

SymmetricKey SymmetricKey::Decode(ByteView record) {
    RecordReader r(record);
    SymmetricKey k;
    k.type = r.Str();
    k.letter = static_cast<char>(r.U8());
    k.label = r.Str();
    k.updated = r.Str();
    k.key = ToSecret(r.Blob());
    return k;
}

Secret AsymmetricKey::Encode() const {
    Writer w;
    // The private key is written last, after the public fields.
    w.U8(cls).Be32(bits).Be32(exponent).Be32(curve).Str(label).Str(updated).Blob(View(pin)).Blob(publicKey);
    w.Blob(View(privateKey));
    return w.Take();
}

AsymmetricKey AsymmetricKey::Decode(ByteView record) {
    RecordReader r(record);
    AsymmetricKey k;
    k.cls = r.U8();
    k.bits = r.Be32();
    k.exponent = r.Be32();
    k.curve = r.Be32();
    k.label = r.Str();
    k.updated = r.Str();
    k.pin = ToSecret(r.Blob());
    k.publicKey = Of(r.Blob());
    k.privateKey = ToSecret(r.Blob());
    return k;
}

Secret HostConfig::Encode() const {
    Writer w;
    w.Str(ip).Be32(port).Str(mask).Str(gateway).Be32(headerLength).Be32(encoding).Be32(keepAlive);
    w.Be32(accessControl).Be32(cipherMode);
    return w.Take();
}

HostConfig HostConfig::Decode(ByteView record) {
    RecordReader r(record);
    HostConfig h;
    h.ip = r.Str();
    h.port = r.Be32();
    h.mask = r.Str();
    h.gateway = r.Str();
    h.headerLength = r.Be32();
    h.encoding = r.Be32();
    h.keepAlive = r.Be32();
    h.accessControl = r.Be32();
    h.cipherMode = r.Be32();
    return h;
}

Secret Authorization::Encode() const {
    Writer w;
    // A count comes first, then number and data pairs; std::map gives them in ascending key
    // number.
    w.U8(mode).Be32(static_cast<uint32_t>(keys.size()));
    for (const auto& [n, secret] : keys) w.U8(n).Blob(View(secret));
    // Always kCategoryCount entries with no count written; Decode reads the same fixed number.
    for (int64_t u : until) {
        int64_t kept = u == -1 ? 0 : u;  // "until restart" does not survive one
        // -2 (unlimited) survives as high 0xFFFFFFFF and low 0xFFFFFFFE, and decodes back to -2.
        w.Be32(static_cast<uint32_t>(static_cast<uint64_t>(kept) >> 32)).Be32(static_cast<uint32_t>(kept));
    }
    w.Blob(setId);
    return w.Take();
}

Authorization Authorization::Decode(ByteView record) {
    RecordReader r(record);
    Authorization a;
    a.mode = r.U8();
    uint32_t n = r.Be32();
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t number = r.U8();
        // If a number repeats, the later entry replaces the earlier one.
        a.keys[number] = ToSecret(r.Blob());
    }
    for (int64_t& u : a.until) {
        uint64_t hi = r.Be32();
        u = static_cast<int64_t>((hi << 32) | r.Be32());
    }
    // Records written before sets had an identifier end here.
    if (!r.AtEnd()) {
        // The set identifier stays empty for older records.
        ByteView id = r.Blob();
        a.setId.assign(id.begin(), id.end());
    }
    return a;
}

}  // namespace qtxsim
