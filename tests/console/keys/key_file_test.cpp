// Private key files: their kind, reading them safely, and the "rsa_1310" format.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "console/keys/private_key_file.h"
#include "tests/console/keys/rsa_files.h"

namespace keldor::keys {
namespace {

namespace fs = std::filesystem;

struct Dir {
    // The directory name carries the process id; the directory is created on construction and
    // removed with its contents on destruction.
    fs::path path = fs::temp_directory_path() / ("keyfile_" + std::to_string(getpid()));
    Dir() { fs::create_directories(path); }
    ~Dir() { fs::remove_all(path); }
    std::string Write(const std::string& name, const std::string& bytes) const {
        // The stream is a temporary, so the file is flushed and closed before the path is
        // returned.
        std::ofstream(path / name, std::ios::binary) << bytes;
        return (path / name).string();
    }
};

TEST(PrivateKeyFile, KindByExactExtension) {
    const std::pair<const char*, int> cases[] = {
        {"a.p12", 1}, {"a.pfx", 1},  {"a.PFX", 1},       {"a.P12", 0},        {"a.pem", 2}, {"a.PEM", 2},
        {"a.Pem", 0}, {"k.rsa_1310", 3}, {"noext", 0},   {"dir.d/file", 0},   {"a.b.pem", 2},
    };
    for (const auto& [path, kind] : cases) EXPECT_EQ(PrivateKeyFileKind(path), kind) << path;
}

TEST(PrivateKeyFile, ReadsRegularFilesOfAtMost4096BytesAndNeverWaitsOnAFifo) {
    Dir d;
    secret::Bytes bytes;
    EXPECT_EQ(ReadKeyFile(d.Write("ok.p12", std::string(4096, 'x')), &bytes), "");
    EXPECT_EQ(bytes.size(), 4096u);
    // One byte over the 4096-byte limit is refused, and the output is emptied rather than left
    // with the earlier 4096 bytes.
    EXPECT_EQ(ReadKeyFile(d.Write("long.p12", std::string(4097, 'x')), &bytes), "读取私钥文件失败，文件超长");
    EXPECT_TRUE(bytes.empty());
    // A missing file reports errno 2 as an eight-digit hex status.
    EXPECT_EQ(ReadKeyFile((d.path / "missing.p12").string(), &bytes), "打开私钥文件失败，[0X00000002]");
    const std::string fifo = (d.path / "pipe.p12").string();
    // A blocking open of a FIFO with no writer would hang this test. Its return, together with the
    // same message for /dev/zero, shows that only regular files are read.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ReadKeyFile(fifo, &bytes), "读取私钥文件失败,文件读取不完整");
    EXPECT_EQ(ReadKeyFile("/dev/zero", &bytes), "读取私钥文件失败,文件读取不完整");
}

TEST(Rsa1310, AWholeKeyDecodesToItsParts) {
    testkeys::Pkey key(EVP_RSA_gen(1024));
    ASSERT_TRUE(key);
    const std::string text = testkeys::Rsa1310Text(key.get());
    Rsa1310Key parsed;
    ASSERT_EQ(ParseRsa1310(text, &parsed), "");
    EXPECT_EQ(parsed.bits, 1024);
    EXPECT_EQ(parsed.e, 65537u);
    // For a 1024-bit key, the modulus and private exponent take 128 bytes each, and qinv takes
    // half that.
    EXPECT_EQ(parsed.m.size(), 128u);
    EXPECT_EQ(parsed.d.size(), 128u);
    EXPECT_EQ(parsed.qinv.size(), 64u);
    EXPECT_EQ(testkeys::Bn(key.get(), OSSL_PKEY_PARAM_RSA_N), std::vector<uint8_t>(parsed.m.begin(), parsed.m.end()));
    // CRLF line ends are read the same; lines after the ninth are ignored.
    std::string crlf;
    // Every line feed is turned into CR LF, and an extra tenth line is appended.
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    ASSERT_EQ(ParseRsa1310(crlf + "extra=1\n", &parsed), "");
    EXPECT_EQ(parsed.bits, 1024);
}

TEST(Rsa1310, BrokenFilesAndTheirMessages) {
    testkeys::Pkey key(EVP_RSA_gen(1024));
    const std::string good = testkeys::Rsa1310Text(key.get());
    // Splits the good text on line feeds; its last line ends with one, so no empty trailing entry
    // appears.
    auto lines = [&] {
        std::vector<std::string> out;
        std::size_t pos = 0;
        while (pos < good.size()) {
            auto end = good.find('\n', pos);
            out.push_back(good.substr(pos, end - pos));
            pos = end + 1;
        }
        return out;
    };
    // Replaces line number line, counted from 1, and rebuilds the text with a line feed after
    // every line.
    auto with = [&](int line, const std::string& replacement) {
        auto l = lines();
        l[static_cast<std::size_t>(line - 1)] = replacement;
        std::string t;
        for (const auto& x : l) t += x + "\n";
        return t;
    };
    const std::string m = lines()[1].substr(2);
    const std::string p = lines()[4].substr(2);
    // Each case breaks one thing. Bits must be a multiple of 16 from 1024 to 2048, and an
    // overflowing number gets the same message. A wrong or missing field name, an over-long line,
    // a missing final line break or a short file reads as a bad format. Dropping one hex digit
    // gives the length message, a non-hex character gives that field's own message, and e may be
    // only 3 or 65537.
    const std::pair<std::string, std::string> cases[] = {
        {with(1, "bits=1028"), "私钥文件中密钥bits数据段值非法,必须取值1024-2048"},
        {with(1, "bits=1032"), "私钥文件中密钥bits数据段值非法,必须取值1024-2048"},  // not a multiple of 16
        {with(1, "bits=4096"), "私钥文件中密钥bits数据段值非法,必须取值1024-2048"},
        {with(1, "bits=99999999999999999999"), "私钥文件中密钥bits数据段值非法,必须取值1024-2048"},
        {with(1, "size=1024"), "读取私钥文件失败,文件格式非法"},
        {with(2, "m" + m.substr(1)), "读取私钥文件失败,文件格式非法"},
        {with(2, "m=" + m.substr(1)), "私钥文件中密钥M数据段值非法,数据长度不正确"},
        {with(2, "m=" + m.substr(1) + "G"), "M字段数据包含非法字符 "},
        {with(3, "e=5"), "私钥文件中密钥E数据段值非法,必须取值3/65537"},
        {with(4, "x=00"), "读取私钥文件失败,文件格式非法"},
        {with(5, "p=" + p + "00"), "私钥文件中密P数据段值非法,数据长度不正确"},
        {with(7, "dpx=" + p), "读取私钥文件失败,文件格式非法"},
        {with(9, "qinv=" + p.substr(1) + "z"), "QINV字段数据包含非法字符"},
        {with(2, "m=" + std::string(1100, 'A')), "读取私钥文件失败,文件格式非法"},  // over-long line
        {good.substr(0, good.size() - 1), "读取私钥文件失败,文件格式非法"},          // no last line break
        {good.substr(0, good.find("dq=")), "读取私钥文件失败,文件格式非法"},         // short file
        {"", "读取私钥文件失败,文件格式非法"},
    };
    for (const auto& [text, message] : cases) {
        // A fresh key per case, so no field parsed by an earlier case carries over.
        Rsa1310Key parsed;
        EXPECT_EQ(ParseRsa1310(text, &parsed), message) << text.substr(0, 40);
    }
}

}  // namespace
}  // namespace keldor::keys
