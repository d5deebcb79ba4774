/*
 * Turns a CardState into one byte image and back, and loads and saves that image on disk.
 * SerializeState writes the magic, the device settings, then each application with its two PINs,
 * files and containers, with every variable field length-prefixed through Writer; DeserializeState
 * reads the same fields in the same order through Reader, so the two must always change together.
 * Reading fills a scratch state and replaces the caller's only after the whole image is consumed
 * and its values pass range checks. SaveImage writes a temporary file, syncs it, renames it over
 * the target and syncs the folder.
 */
#include "sim/token/card_state.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace ukeysim {

namespace {

// DeserializeState rejects any image whose first eight bytes differ from these.
constexpr char kMagic[8] = {'U', 'K', 'E', 'Y', 'S', 'I', 'M', '1'};
constexpr std::size_t kMaxItems = 4096;  // no count in a sound image comes near

class Writer {
  public:
    void U8(uint8_t v) { out.push_back(v); }
    void U16(uint32_t v) { Put16(out, v); }
    void U32(uint32_t v) { Put32(out, v); }
    // Every variable field is a 4-byte length followed by the bytes, e.g. the text "abc" takes 4 +
    // 3 = 7 bytes; Reader::Blob reads it back the same way.
    void Blob(ByteView v) {
        U32(static_cast<uint32_t>(v.size()));
        Append(out, v);
    }
    void Text(const std::string& s) { Blob({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
    void Secret(const SecretBytes& s) { Blob({s.data(), s.size()}); }
    SecretBytes out;  // the image holds PINs and private keys: wipe every copy
};

class Reader {
  public:
    explicit Reader(ByteView in) : r_(in) {}
    uint8_t U8() { return r_.U8(); }
    uint16_t U16() { return r_.U16(); }
    uint32_t U32() { return r_.U32(); }
    // Whether an oversized length is caught is left to FieldReader, and it surfaces through ok()
    // and done().
    ByteView Blob() { return r_.Take(r_.U32()); }
    Bytes Raw() {
        ByteView v = Blob();
        return {v.begin(), v.end()};
    }
    std::string Text() { return std::string(AsText(Blob())); }
    SecretBytes Secret() {
        ByteView v = Blob();
        return {v.begin(), v.end()};
    }
    // A count above kMaxItems marks the reader bad and yields 0, so a damaged count cannot drive a
    // huge loop and the image is later refused at done().
    std::size_t Count() {
        uint32_t n = r_.U32();
        if (n > kMaxItems) {
            bad_ = true;
            return 0;
        }
        return n;
    }
    bool ok() const { return r_.ok() && !bad_; }
    bool done() const { return r_.done() && !bad_; }

  private:
    FieldReader r_;
    bool bad_ = false;
};

// ReadPin must read these four fields in exactly this order.
void WritePin(Writer& w, const Pin& p) {
    w.Secret(p.value);
    w.U32(p.max_tries);
    w.U32(p.remaining);
    w.U8(p.is_default ? 1 : 0);
}

Pin ReadPin(Reader& r) {
    Pin p;
    p.value = r.Secret();
    p.max_tries = r.U32();
    p.remaining = r.U32();
    p.is_default = r.U8() != 0;
    return p;
}

// A presence byte (1 or 0) comes first; d, x and y follow only when the pair exists.
void WriteKey(Writer& w, const std::optional<EccKeyPair>& k) {
    w.U8(k ? 1 : 0);
    if (!k) return;
    w.Secret(k->d);
    w.Blob(k->x);
    w.Blob(k->y);
}

std::optional<EccKeyPair> ReadKey(Reader& r) {
    // Any nonzero presence byte counts as a stored pair.
    if (!r.U8()) return std::nullopt;
    EccKeyPair k;
    k.d = r.Secret();
    k.x = r.Raw();
    k.y = r.Raw();
    return k;
}

}  // namespace

// Sums file bytes over all applications in 64 bits and clamps to UINT32_MAX instead of wrapping.
uint32_t UsedSpace(const CardState& state) {
    uint64_t used = 0;
    for (const auto& app : state.apps)
        for (const auto& f : app.files) used += f.data.size();
    return used > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(used);
}

Bytes SerializeState(const CardState& s) {
    Writer w;
    w.out.assign(std::begin(kMagic), std::end(kMagic));
    const DeviceConfig& d = s.device;
    w.Text(d.manufacturer);
    w.Text(d.issuer);
    w.Text(d.label);
    w.Text(d.serial);
    for (uint8_t b : {d.version[0], d.version[1], d.hw_version[0], d.hw_version[1], d.fw_version[0], d.fw_version[1]})
        w.U8(b);
    w.U16(d.max_command_data);
    w.U32(d.total_space);
    w.Secret(d.dev_auth_key);
    w.U32(d.dev_auth_max);
    w.U32(d.dev_auth_remaining);
    w.U16(s.next_app_id);
    w.U32(static_cast<uint32_t>(s.apps.size()));
    for (const auto& a : s.apps) {
        w.U16(a.id);
        w.Text(a.name);
        WritePin(w, a.admin);
        WritePin(w, a.user);
        w.U32(a.create_file_rights);
        w.U16(a.next_container_id);
        w.U32(static_cast<uint32_t>(a.files.size()));
        for (const auto& f : a.files) {
            w.Text(f.name);
            w.U32(f.read_rights);
            w.U32(f.write_rights);
            w.Blob(f.data);
        }
        w.U32(static_cast<uint32_t>(a.containers.size()));
        for (const auto& c : a.containers) {
            w.U16(c.id);
            w.Text(c.name);
            WriteKey(w, c.sign);
            WriteKey(w, c.exchange);
            w.Blob(c.sign_cert);
            w.Blob(c.exchange_cert);
        }
    }
    // This plain copy is not wiped on its own; SaveImage cleanses it on every path.
    Bytes out(w.out.begin(), w.out.end());
    return out;
}

bool DeserializeState(ByteView image, CardState& state, std::string& error) {
    if (image.size() < sizeof kMagic || std::memcmp(image.data(), kMagic, sizeof kMagic) != 0) {
        error = "not a ukey-sim image";
        return false;
    }
    Reader r(image.subspan(sizeof kMagic));
    CardState s;
    DeviceConfig& d = s.device;
    d.manufacturer = r.Text();
    d.issuer = r.Text();
    d.label = r.Text();
    d.serial = r.Text();
    for (uint8_t* b : {&d.version[0], &d.version[1], &d.hw_version[0], &d.hw_version[1], &d.fw_version[0],
                       &d.fw_version[1]})
        *b = r.U8();
    d.max_command_data = r.U16();
    d.total_space = r.U32();
    d.dev_auth_key = r.Secret();
    d.dev_auth_max = r.U32();
    d.dev_auth_remaining = r.U32();
    s.next_app_id = r.U16();
    // Each loop also stops once the reader fails, so a truncated image does not keep appending
    // empty records before done() refuses it.
    for (std::size_t i = 0, n = r.Count(); i < n && r.ok(); ++i) {
        Application a;
        a.id = r.U16();
        a.name = r.Text();
        a.admin = ReadPin(r);
        a.user = ReadPin(r);
        a.create_file_rights = r.U32();
        a.next_container_id = r.U16();
        for (std::size_t j = 0, m = r.Count(); j < m && r.ok(); ++j) {
            File f;
            f.name = r.Text();
            f.read_rights = r.U32();
            f.write_rights = r.U32();
            f.data = r.Raw();
            a.files.push_back(std::move(f));
        }
        for (std::size_t j = 0, m = r.Count(); j < m && r.ok(); ++j) {
            Container c;
            c.id = r.U16();
            c.name = r.Text();
            c.sign = ReadKey(r);
            c.exchange = ReadKey(r);
            c.sign_cert = r.Raw();
            c.exchange_cert = r.Raw();
            a.containers.push_back(std::move(c));
        }
        s.apps.push_back(std::move(a));
    }
    // done() needs every byte consumed and no bad count, so both a short image and trailing bytes
    // end here.
    if (!r.done()) {
        error = "the image is damaged (truncated or trailing bytes)";
        return false;
    }
    // An absent pair passes; a stored one must have a 32-byte d, x and y, the sizes
    // Sm2Key::FromKeyPair is given when the pair is used.
    auto key_ok = [](const std::optional<EccKeyPair>& k) {
        return !k || (k->d.size() == 32 && k->x.size() == 32 && k->y.size() == 32);
    };
    // Answers must fit the 2048 bytes a reader returns, so commands may not be larger either.
    bool sound = d.dev_auth_key.size() == 16 && d.max_command_data >= 256 && d.max_command_data <= 2048 &&
                 d.dev_auth_max <= kMaxPinTries;
    for (const auto& a : s.apps) {
        sound = sound && a.admin.max_tries <= kMaxPinTries && a.user.max_tries <= kMaxPinTries;
        for (const auto& c : a.containers) sound = sound && key_ok(c.sign) && key_ok(c.exchange);
    }
    if (!sound) {
        error = "the image holds impossible values";
        return false;
    }
    // The caller's state changes only here, so any failure above leaves it as it was.
    state = std::move(s);
    return true;
}

bool LoadImage(const std::string& path, CardState& state, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // The file holds PINs and private keys, so it is read into a wiping buffer.
    SecretBytes raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    // The error text from DeserializeState gets the path put in front of it.
    if (!DeserializeState({raw.data(), raw.size()}, state, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool SaveImage(const std::string& path, const CardState& state, std::string& error) {
    Bytes image = SerializeState(state);
    // The process id in the temporary name keeps two processes saving the same image from writing
    // one file.
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    // Every failure path wipes the serialized image before returning false.
    auto fail = [&](const std::string& what) {
        error = what + " " + tmp + ": " + std::strerror(errno);
        OPENSSL_cleanse(image.data(), image.size());
        return false;
    };
    // Mode 0600 limits the file to its owner; O_TRUNC drops whatever a failed earlier save left
    // behind.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot create");
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so the loop continues from done; EINTR retries, and
    // a result of 0 counts as failure rather than looping forever.
    while (done < image.size()) {
        ssize_t n = write(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            unlink(tmp.c_str());
            return fail("cannot write");
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename makes the target name point at it, or a crash
    // could leave a named but incomplete image.
    if (fsync(fd) != 0 || close(fd) != 0) {
        unlink(tmp.c_str());
        return fail("cannot flush");
    }
    // rename swaps the target in one step, so a reader sees either the old image or the whole new
    // one.
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return fail("cannot rename");
    }
    OPENSSL_cleanse(image.data(), image.size());
    // The rename itself lives in the folder: flush it too, or a crash may bring back the old image.
    const std::size_t slash = path.rfind('/');
    // For example "card.img" gives ".", "/card.img" gives "/", and "keys/card.img" gives "keys".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failed folder sync is ignored; the new image is already in place by then.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

}  // namespace ukeysim
