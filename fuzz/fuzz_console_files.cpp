// What the console reads from disk and from a key's files: the fake token holds a key whose serial,
// base info and role file come from the input, the console lists it and reads the record of every
// role; the same bytes are the connection settings file cipher.ini.
//   [n][n bytes: serial][m][m bytes: base info][the rest: the role file the base info names]
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console/login/cipher_ini.h"
#include "console/ukey/role_file.h"
#include "console/ukey/ukey_data.h"
#include "console/ukey/ukey_list.h"
#include "console/ukey/ukey_monitor.h"
#include "fuzz/temp_dir.h"
#include "tests/console/ukey/fake_token.h"

using namespace keldor;

namespace {

// Takes a length byte and that many bytes (as many as there are).
std::vector<uint8_t> Take(const uint8_t*& p, const uint8_t* end) {
    if (p == end) return {};
    std::size_t n = *p++;
    n = std::min(n, static_cast<std::size_t>(end - p));
    std::vector<uint8_t> out(p, p + n);
    p += n;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string ini = fuzzsupport::TempDir("keldor-fuzz") + "/cipher.ini";
    {
        std::ofstream(ini, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                     static_cast<std::streamsize>(size));
        ReadConnectionSettings(ini);
    }

    const uint8_t* p = data;
    const uint8_t* end = data + size;
    std::vector<uint8_t> serial = Take(p, end);
    std::vector<uint8_t> base = Take(p, end);
    std::vector<uint8_t> roleFile(p, end);

    faketoken::Reset();
    faketoken::Key key = faketoken::MakeKey(std::string(serial.begin(), serial.end()), 0);
    key.files[kFileBaseInfo] = base;
    uint32_t role = 0;
    if (base.size() >= 4) std::memcpy(&role, base.data(), 4);
    if (const char* file = RoleFileName(role)) key.files[file] = roleFile;
    faketoken::Plug("Fuzz Reader 0", std::move(key), false);

    UKeyList list;
    ListPresentUKeys(list);
    for (int i = 0; i < list.Count(); ++i) {
        UKeyListEntry& e = list.Entry(i);
        (void)e.SerialNumber();
        (void)UKeyRoleText(e.Role());
        for (uint32_t r = 1; r <= 8; ++r) {
            std::vector<uint8_t> record(RoleRecordSize(r) + 1);
            ReadRoleFile(r, record.data(), e.application);
        }
        CloseUKey(e);
    }
    list.Clear();
    return 0;
}
