/*
 * Turns an opaque HANDLE back into the object it addresses by walking the process-wide device list
 * and the trees hanging from it, comparing addresses only. A value is therefore used only while
 * some list still owns an object at that address. Each finder also returns, in a Found, the owners
 * it met on the way; a null handle, or one no list holds, yields an all-null result.
 */
#include "skf/interface/handles.h"

namespace ukeylink {

zq_node_list<device_handle>& device_handles() {
    // Emptied by the unload hook rather than destroyed, so no exit order matters.
    static auto* list = new zq_node_list<device_handle>;
    return *list;
}

device_handle* find_device(HANDLE h) {
    // Handles are matched by address alone, so an unknown value is never dereferenced; null
    // returns at once.
    if (!h) return nullptr;
    for (auto& d : device_handles())
        if (d.get() == h) return d.get();
    return nullptr;
}

Found find_application(HANDLE h) {
    if (!h) return {};
    for (auto& d : device_handles())
        for (auto& a : d->applications)
            if (a.get() == h) return {d.get(), a.get()};
    return {};
}

Found find_container(HANDLE h) {
    if (!h) return {};
    for (auto& d : device_handles())
        for (auto& a : d->applications)
            for (auto& c : a->containers)
                if (c.get() == h) return {d.get(), a.get(), c.get()};
    return {};
}

Found find_key(HANDLE h) {
    if (!h) return {};
    // A device's own keys are searched before its containers' keys, and a hit there leaves app and
    // con null.
    for (auto& d : device_handles()) {
        for (auto& k : d->keys)
            if (k.get() == h) return {d.get(), nullptr, nullptr, k.get()};
        for (auto& a : d->applications)
            for (auto& c : a->containers)
                for (auto& k : c->keys)
                    if (k.get() == h) return {d.get(), a.get(), c.get(), k.get()};
    }
    return {};
}

Found find_mac(HANDLE h) {
    if (!h) return {};
    for (auto& d : device_handles()) {
        for (auto& m : d->macs)
            if (m.get() == h) return {d.get(), nullptr, nullptr, nullptr, m.get()};
        for (auto& a : d->applications)
            for (auto& c : a->containers)
                for (auto& m : c->macs)
                    if (m.get() == h) return {d.get(), a.get(), c.get(), nullptr, m.get()};
    }
    return {};
}

// Digests hang only off devices, so only device and digest are set in the result.
Found find_digest(HANDLE h) {
    if (!h) return {};
    for (auto& d : device_handles())
        for (auto& g : d->digests)
            if (g.get() == h) return {d.get(), nullptr, nullptr, nullptr, nullptr, g.get()};
    return {};
}

}  // namespace ukeylink
