// An in-process stand-in for the token library in unit tests: the test program defines the SKF
// functions the UKey layer calls, and these take precedence over the shared library's. Keys are
// plugged in and pulled out by the test; events wait in a queue for SKF_WaitForDevEvent.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "console/ukey/ukey_data.h"
#include "console/ukey/ukey_flows.h"
#include "skf/interface/skf.h"

namespace faketoken {

struct Key {
    std::string serial;
    bool present = true;
    int containers = keldor::kUKeyContainers;  // how many of the sixteen the key really has
    std::map<std::string, std::vector<uint8_t>> files;
    std::string pin = "12345678";
    uint32_t failWrite = 0;          // SKF code returned by every write when set
    int failConnects = 0;            // the next connects fail (a key still powering up)
    std::string failWriteFile;       // ... only for this file when set
};

struct Token {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, Key> keys;  // by device name
    std::vector<std::string> order;   // names in plugging order, as SKF_EnumDev lists them
    std::deque<std::pair<ULONG, std::vector<std::string>>> events;
    bool cancelled = false;
    std::set<void*> handles;          // every open device, application and container handle
    std::vector<std::string> writes;  // "file@offset+size" of every write, in order
    // Real random numbers and SM3 digests (OpenSSL) instead of the fixed stand-ins.
    bool realCrypto = false;
    std::size_t randomCalls = 0;
};

Token& Get();

// Forgets every key, event and handle.
void Reset();

// A key with every file a real key has, its base info holding role and holder.
Key MakeKey(const std::string& serial, uint32_t role, const std::string& holder = "holder");

// Adds a key; with event, an insertion event is queued for it.
void Plug(const std::string& name, Key key, bool event);

// Takes a key out (its handles stop answering) and queues a removal event.
void Pull(const std::string& name);

// Queues an event without changing any key.
void QueueEvent(ULONG type, std::vector<std::string> names);

// The base info as stored on a key.
keldor::UKeyBaseInfo StoredBaseInfo(const std::string& name);

std::size_t OpenHandles();

}  // namespace faketoken
