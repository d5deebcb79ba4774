// Files, containers, certificates and the name enumerations.
#include <algorithm>

#include "sim/token/card.h"
#include "sim/token/card_internal.h"

namespace ukeysim {

namespace {

// Names as an enumeration answers them: each followed by a NUL.
template <class Items>
Bytes NameList(const Items& items) {
    // Each name goes out as its raw bytes followed by one NUL, so the names "A" and "BC" give the
    // five bytes A 0 B C 0, and an empty list gives no bytes at all.
    Bytes out;
    for (const auto& item : items) {
        Append(out, {reinterpret_cast<const uint8_t*>(item.name.data()), item.name.size()});
        out.push_back(0);
    }
    return out;
}

}  // namespace

// ---- files -------------------------------------------------------------------------------------

Card::Answer Card::CreateFile(const CommandApdu& c) {
    // The application id has P1 as its high byte and P2 as its low byte, so P1 0x00 with P2 0x03
    // selects application 3.
    Application* app = FindApp(static_cast<uint16_t>(c.p1 << 8 | c.p2));
    FieldReader r(c.data);
    // The body is a 32-byte name field followed by the size, read rights and write rights as
    // 32-bit values. It is checked as a whole before the application is looked up, so a malformed
    // body answers wrong length even for an unknown application.
    ByteView name_field = r.Take(32);
    const uint32_t size = r.U32();
    const uint32_t read_rights = r.U32();
    const uint32_t write_rights = r.U32();
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    if (!app) return Answer{sw::kAppNotFound, {}};
    const std::string name = FixedText(name_field);
    // The size must be 1 to 0x10000 (65536) bytes. The file is zero-filled to exactly that size
    // and never grows afterwards.
    if (name.empty() || size == 0 || size > 0x10000) return Answer{sw::kBadData, {}};
    if (!Allowed(*app, app->create_file_rights)) return Answer{sw::kNotLoggedIn, {}};
    if (FindFile(*app, name)) return Answer{sw::kFileExists, {}};
    const uint32_t used = UsedSpace(state_);
    // The used > total test comes first so the subtraction cannot wrap. With 65536 total and 65000
    // used, a 600-byte file is refused because only 536 bytes are left. The file-count limit
    // shares the same answer.
    if (app->files.size() >= options_.max_files || used > state_.device.total_space ||
        size > state_.device.total_space - used)
        return Answer{sw::kNoRoom, {}};
    app->files.push_back(File{name, read_rights, write_rights, Bytes(size, 0)});
    Changed();
    return {};
}

Card::Answer Card::DeleteFile(const CommandApdu& c) {
    Application* app = FindApp(static_cast<uint16_t>(c.p1 << 8 | c.p2));
    if (!ValidName(c.data, kMaxFileName)) return Answer{sw::kWrongLength, {}};
    if (!app) return Answer{sw::kAppNotFound, {}};
    File* file = FindFile(*app, AsText(c.data));
    if (!file) return Answer{sw::kFileNotFound, {}};
    // Deleting needs the file's own write rights, not the application's right to create files.
    if (!Allowed(*app, file->write_rights)) return Answer{sw::kNotLoggedIn, {}};
    // The name is copied first because erase_if destroys the File that `file` points into, so the
    // predicate must not read through that pointer.
    const std::string name = file->name;
    std::erase_if(app->files, [&](const File& f) { return f.name == name; });
    Changed();
    return {};
}

Card::Answer Card::GetFileInfo(const CommandApdu& c) {
    Application* app = FindApp(static_cast<uint16_t>(c.p1 << 8 | c.p2));
    if (!ValidName(c.data, kMaxFileName)) return Answer{sw::kWrongLength, {}};
    if (!app) return Answer{sw::kAppNotFound, {}};
    File* file = FindFile(*app, AsText(c.data));
    if (!file) return Answer{sw::kFileNotFound, {}};
    // Unlike ReadFile, this makes no Allowed check. The answer is twelve bytes: the size, then the
    // read rights, then the write rights.
    Answer a;
    Put32(a.data, static_cast<uint32_t>(file->data.size()));
    Put32(a.data, file->read_rights);
    Put32(a.data, file->write_rights);
    return a;
}

Card::Answer Card::ReadFile(const CommandApdu& c) {
    FieldReader r(c.data);
    const uint16_t id = r.U16();
    // Offset and size come from 16-bit fields, so neither exceeds 65535 and offset + n stays
    // small.
    const std::size_t offset = r.U16();
    const std::size_t size = r.U16();
    ByteView name = r.Take(r.U16());
    if (!r.done() || !ValidName(name, kMaxFileName)) return Answer{sw::kWrongLength, {}};
    // One answer must fit the reader's 2048-byte buffer beside the status word.
    if (size > 2046) return Answer{sw::kWrongLength, {}};
    Application* app = FindApp(id);
    if (!app) return Answer{sw::kAppNotFound, {}};
    File* file = FindFile(*app, AsText(name));
    if (!file) return Answer{sw::kFileNotFound, {}};
    if (!Allowed(*app, file->read_rights)) return Answer{sw::kNotLoggedIn, {}};
    // An offset equal to the file size is accepted and answers no data; only an offset beyond the
    // end is bad data.
    if (offset > file->data.size()) return Answer{sw::kBadData, {}};
    // A read past the end answers what there is: the host takes a short answer as end of file.
    const std::size_t n = std::min(size, file->data.size() - offset);
    Answer a;
    a.data.assign(file->data.begin() + static_cast<long>(offset), file->data.begin() + static_cast<long>(offset + n));
    return a;
}

Card::Answer Card::WriteFile(const CommandApdu& c) {
    FieldReader r(c.data);
    const uint16_t id = r.U16();
    const std::size_t offset = r.U16();
    ByteView name = r.Take(r.U16());
    ByteView bytes = r.Take(r.U16());
    if (!r.done() || !ValidName(name, kMaxFileName)) return Answer{sw::kWrongLength, {}};
    Application* app = FindApp(id);
    if (!app) return Answer{sw::kAppNotFound, {}};
    File* file = FindFile(*app, AsText(name));
    if (!file) return Answer{sw::kFileNotFound, {}};
    if (!Allowed(*app, file->write_rights)) return Answer{sw::kNotLoggedIn, {}};
    // Files keep the size they were made with.
    if (offset > file->data.size() || bytes.size() > file->data.size() - offset) return Answer{sw::kNoRoom, {}};
    std::copy(bytes.begin(), bytes.end(), file->data.begin() + static_cast<long>(offset));
    Changed();
    return {};
}

// ---- containers --------------------------------------------------------------------------------

Card::Answer Card::CreateContainer(const CommandApdu& c) {
    FieldReader r(c.data);
    const uint16_t id = r.U16();
    ByteView name = r.Rest();
    // The name is everything after the application id, and it is held to the container name limit.
    if (!r.done() || !ValidName(name, kMaxContainerName)) return Answer{sw::kWrongLength, {}};
    Application* app = FindApp(id);
    if (!app) return Answer{sw::kAppNotFound, {}};
    // Creating a container needs UserLoggedIn to hold for this application.
    if (!UserLoggedIn(*app)) return Answer{sw::kNotLoggedIn, {}};
    if (FindContainerByName(*app, AsText(name))) return Answer{sw::kContainerExists, {}};
    if (app->containers.size() >= options_.max_containers) return Answer{sw::kNoRoom, {}};
    Container fresh;
    // Ids come from a per-application counter that skips 0 when it wraps: after 65535 the counter
    // becomes 0 and is reset to 1.
    fresh.id = app->next_container_id++;
    if (app->next_container_id == 0) app->next_container_id = 1;
    fresh.name = std::string(AsText(name));
    app->containers.push_back(std::move(fresh));
    Changed();
    Answer a;
    // `fresh` has been moved into the vector, so the id is read back from the element just added.
    Put16(a.data, app->containers.back().id);
    return a;
}

Card::Answer Card::OpenContainer(const CommandApdu& c) {
    FieldReader r(c.data);
    const uint16_t id = r.U16();
    ByteView name = r.Rest();
    // Opening only checks that a name is present, not its length limit, and needs no login.
    if (!r.done() || name.empty()) return Answer{sw::kWrongLength, {}};
    Application* app = FindApp(id);
    if (!app) return Answer{sw::kAppNotFound, {}};
    Container* con = FindContainerByName(*app, AsText(name));
    if (!con) return Answer{sw::kContainerNotFound, {}};
    Answer a;
    Put16(a.data, con->id);
    return a;
}

Card::Answer Card::CloseContainer(const CommandApdu& c) {
    FieldReader r(c.data);
    const uint16_t id = r.U16();
    const uint16_t con_id = r.U16();
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    Application* app = FindApp(id);
    if (!app) return Answer{sw::kAppNotFound, {}};
    if (!FindContainer(*app, con_id)) return Answer{sw::kContainerNotFound, {}};
    // Closing affects only session keys, so the state is not marked changed and nothing is saved.
    DropSessionKeys(id, con_id);
    return {};
}

Card::Answer Card::DeleteContainer(const CommandApdu& c) {
    FieldReader r(c.data);
    const uint16_t id = r.U16();
    ByteView name = r.Rest();
    if (!r.done() || name.empty()) return Answer{sw::kWrongLength, {}};
    Application* app = FindApp(id);
    if (!app) return Answer{sw::kAppNotFound, {}};
    if (!UserLoggedIn(*app)) return Answer{sw::kNotLoggedIn, {}};
    Container* con = FindContainerByName(*app, AsText(name));
    if (!con) return Answer{sw::kContainerNotFound, {}};
    // The id is copied because erase_if invalidates `con`. Session keys are dropped before the
    // container is erased so none outlive it.
    const uint16_t con_id = con->id;
    DropSessionKeys(id, con_id);
    std::erase_if(app->containers, [&](const Container& x) { return x.id == con_id; });
    Changed();
    return {};
}

Card::Answer Card::GetContainerInfo(const CommandApdu& c) {
    FieldReader r(c.data);
    const uint16_t id = r.U16();
    ByteView name = r.Rest();
    if (!r.done() || name.empty()) return Answer{sw::kWrongLength, {}};
    Application* app = FindApp(id);
    if (!app) return Answer{sw::kAppNotFound, {}};
    Container* con = FindContainerByName(*app, AsText(name));
    if (!con) return Answer{sw::kContainerNotFound, {}};
    // Type (0 empty, 2 SM2), whether a signing and an exchange pair are present, their bit lengths.
    Answer a;
    // A container with only a signing pair answers 2, 1, 0, then 256 and 0 as 32-bit values,
    // eleven bytes in all.
    a.data.push_back(con->sign || con->exchange ? 2 : 0);
    a.data.push_back(con->sign ? 1 : 0);
    a.data.push_back(con->exchange ? 1 : 0);
    Put32(a.data, con->sign ? 256 : 0);
    Put32(a.data, con->exchange ? 256 : 0);
    return a;
}

Card::Answer Card::ImportCertificate(const CommandApdu& c) {
    FieldReader r(c.data);
    const uint16_t id = r.U16();
    const uint16_t con_id = r.U16();
    const uint8_t sign = r.U8();
    // The certificate length is a 32-bit field, and an empty certificate is refused as wrong
    // length.
    ByteView cert = r.Take(r.U32());
    if (!r.done() || cert.empty()) return Answer{sw::kWrongLength, {}};
    // A sign byte of 1 selects the signing certificate and 0 the exchange certificate. An import
    // replaces whatever was stored there.
    if (sign > 1) return Answer{sw::kBadData, {}};
    Application* app = FindApp(id);
    if (!app) return Answer{sw::kAppNotFound, {}};
    Container* con = FindContainer(*app, con_id);
    if (!con) return Answer{sw::kContainerNotFound, {}};
    // Login is checked after the container lookup, so an unknown container answers not found even
    // without a login.
    if (!UserLoggedIn(*app)) return Answer{sw::kNotLoggedIn, {}};
    (sign ? con->sign_cert : con->exchange_cert).assign(cert.begin(), cert.end());
    Changed();
    return {};
}

Card::Answer Card::ExportCertificate(const CommandApdu& c) {
    FieldReader r(c.data);
    const uint16_t id = r.U16();
    const uint16_t con_id = r.U16();
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    // Here P1 chooses the certificate (1 signing, 0 exchange), whereas import takes the choice
    // from a byte in the data.
    if (c.p1 > 1) return Answer{sw::kBadP1P2, {}};
    Application* app = FindApp(id);
    if (!app) return Answer{sw::kAppNotFound, {}};
    Container* con = FindContainer(*app, con_id);
    if (!con) return Answer{sw::kContainerNotFound, {}};
    const Bytes& cert = c.p1 ? con->sign_cert : con->exchange_cert;
    // An empty certificate counts as absent.
    if (cert.empty()) return Answer{sw::kCertNotFound, {}};
    return Answer{sw::kOk, AnswerData(cert)};
}

// ---- enumerations ------------------------------------------------------------------------------

// A list longer than one answer goes out in pieces cut after a NUL, each with 6A9E but the last;
// the host repeats the same command for the next piece.
Card::Answer Card::Enumerate(const CommandApdu& c) {
    uint16_t scope = 0;
    Bytes names;
    // 0x22 lists the applications and needs an empty body. 0x34 lists the files of the application
    // named by P1P2. Any other instruction lists the containers of the application whose id is in
    // the body.
    if (c.ins == 0x22) {
        if (!c.data.empty()) return Answer{sw::kWrongLength, {}};
        names = NameList(state_.apps);
    } else if (c.ins == 0x34) {
        if (!c.data.empty()) return Answer{sw::kWrongLength, {}};
        scope = static_cast<uint16_t>(c.p1 << 8 | c.p2);
        Application* app = FindApp(scope);
        if (!app) return Answer{sw::kAppNotFound, {}};
        names = NameList(app->files);
    } else {
        FieldReader r(c.data);
        scope = r.U16();
        if (!r.done()) return Answer{sw::kWrongLength, {}};
        Application* app = FindApp(scope);
        if (!app) return Answer{sw::kAppNotFound, {}};
        names = NameList(app->containers);
    }
    // The list is rebuilt first, so errors such as an unknown application are still reported. A
    // saved remainder replaces the list only when both instruction and scope match.
    if (continuation_ && continuation_->ins == c.ins && continuation_->scope == scope)
        names = std::move(continuation_->rest);
    // Every enumeration clears the saved remainder, so asking for a different list or scope in
    // between restarts from the top.
    continuation_.reset();
    if (names.size() <= options_.enum_chunk) return Answer{sw::kOk, AnswerData(names)};
    std::size_t cut = options_.enum_chunk;
    while (cut > 0 && names[cut - 1] != 0) --cut;
    // In that case the name is split mid-way and its rest starts the next piece.
    if (cut == 0) cut = options_.enum_chunk;  // a single name longer than a piece
    Answer a{sw::kMoreNames, AnswerData({names.data(), cut})};
    continuation_ = Continuation{c.ins, scope, Bytes(names.begin() + static_cast<long>(cut), names.end())};
    return a;
}

}  // namespace ukeysim
