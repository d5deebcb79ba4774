// Private key files an administrator brings from other systems: which kind a file is, reading it
// without trusting it (size, FIFOs, devices), and the console's own "rsa_1310" text format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/secret.h"

namespace keldor::keys {

inline constexpr int kFilePkcs12 = 1;
inline constexpr int kFilePem = 2;
inline constexpr int kFileRsa1310 = 3;
inline constexpr std::size_t kMaxKeyFile = 4096;

// The kind by the text after the last '.', compared exactly ("p12", "pfx", "PFX"; "pem", "PEM";
// "rsa_1310"); 0 for any other name.
int PrivateKeyFileKind(std::string_view path);

// Reads a whole regular file of at most kMaxKeyFile bytes into *bytes. Never waits on a FIFO or
// a device: anything but a regular file is refused. Empty when read, else the message to show.
std::string ReadKeyFile(const std::string& path, secret::Bytes* bytes);

// The parts of an RSA key as an "rsa_1310" file gives them, decoded.
struct Rsa1310Key {
    int bits = 0;
    uint32_t e = 0;
    secret::Bytes m, d, p, q, dp, dq, qinv;
};

// Parses the nine lines (LF or CRLF; every line, the last one too, ends with its line break; a
// line holds at most 1023 characters before it). The first line at fault gives its message;
// empty when the key is whole. Sizes the wire cannot carry (bits not a multiple of 16) are refused
// with the bits message.
std::string ParseRsa1310(std::string_view text, Rsa1310Key* key);

}  // namespace keldor::keys
