// The private key file import and the certificate request, once their dialogs' fields are read.
#pragma once

#include <string>

#include "base/secret.h"
#include "console/session/session_state.h"
#include "console/session/ui_port.h"

namespace keldor::keys {

struct KeyFileImport {
    std::string path;
    bool store = false;
    int index = 1;          // 1 to 64 when stored
    std::string label;      // when stored
    secret::Bytes password;  // UTF-8 as typed
};

struct ImportedKey {
    std::string publicKey;
    std::string privateKey;
};

// "确定" of the import dialog: every message is shown; true once the key was imported.
bool ImportKeyFile(SessionState& s, UiPort& ui, const KeyFileImport& form, ImportedKey* out);

struct CertRequestForm {
    std::string subject;
    bool useStored = false;
    int index = 0;
    std::string keyUnderLmk;  // hexadecimal text, when not stored
};

// "确定" of the request dialog: true with *request set, else the failure was shown.
bool RequestCertificate(SessionState& s, UiPort& ui, const CertRequestForm& form, std::string* request);

}  // namespace keldor::keys
