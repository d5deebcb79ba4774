// The objects behind every handle the library gives out. A handle is the address of one of these;
// it is valid only while a search of the library's own lists finds it, so a stale or forged value
// is never dereferenced. Everything here is touched only under the library lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "skf/crypto/soft_crypto.h"
#include "skf/interface/skf.h"

namespace ukeylink {

template <class T>
using zq_node_list = std::vector<std::unique_ptr<T>>;

struct device_handle;
struct application;
struct container;

enum HandleKind : int32_t { kKindDigest = 0, kKindSessionKey = 1, kKindMac = 3 };

struct gm_handle {
    explicit gm_handle(int32_t k) : kind(k) {}
    virtual ~gm_handle() = default;
    int32_t kind;
};

struct gm_sc_key : gm_handle {
    gm_sc_key() : gm_handle(kKindSessionKey) {}
    uint16_t key_id = 0;
    uint32_t algorithm = 0;  // the token's code
    uint16_t container_id = 0;
    uint16_t application_id = 0;
    int32_t external = 0;  // non-zero: nothing to destroy on the token
    int32_t padding = 0;
    bool decrypting = false;
    SecretBytes stream;  // data given but not yet sent: plaintext when encrypting
    std::size_t block = 16;
    std::size_t portion = 1024;  // largest portion per command
    int max_command_data = 1024;
};

struct gm_sc_mac : gm_handle {
    gm_sc_mac() : gm_handle(kKindMac) {}
    uint16_t key_id = 0;
    uint32_t algorithm = 0;
    uint16_t container_id = 0;
    uint16_t application_id = 0;
};

struct gm_sc_digest : gm_handle {
    gm_sc_digest() : gm_handle(kKindDigest) {}
    uint32_t algorithm = 0;  // the SKF identifier
};

struct container {
    std::string name;
    uint16_t id = 0;
    uint16_t application_id = 0;
    zq_node_list<gm_sc_key> keys;
    zq_node_list<gm_sc_mac> macs;
};

struct application {
    std::string name;
    uint16_t id = 0;
    bool logged_in = false;
    zq_node_list<container> containers;
};

struct device_handle {
    std::string name;
    uint64_t device_id = 0;  // the registry's device
    bool connected = false;
    bool authenticated = false;
    int lock_holds = 0;  // SKF_LockDev calls through this handle not yet undone
    int max_command_data = 1024;
    uint8_t firmware[2] = {0, 0};
    zq_node_list<application> applications;
    zq_node_list<gm_sc_digest> digests;
    zq_node_list<gm_sc_key> keys;  // keys set from the device handle (SKF_SetSymmKey)
    zq_node_list<gm_sc_mac> macs;  // MACs under those keys
};

zq_node_list<device_handle>& device_handles();

// Lookups by search; each also yields the owners.
struct Found {
    device_handle* device = nullptr;
    application* app = nullptr;
    container* con = nullptr;
    gm_sc_key* key = nullptr;
    gm_sc_mac* mac = nullptr;
    gm_sc_digest* digest = nullptr;
};

device_handle* find_device(HANDLE h);
Found find_application(HANDLE h);
Found find_container(HANDLE h);
Found find_key(HANDLE h);
Found find_mac(HANDLE h);
Found find_digest(HANDLE h);

template <class T>
void remove_from(zq_node_list<T>& list, const T* object) {
    std::erase_if(list, [&](const auto& p) { return p.get() == object; });
}

}  // namespace ukeylink
