// Private key imports and certificate requests against qtx-sim, with files OpenSSL makes.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "console/commands/device_commands.h"
#include "console/keys/asymmetric_flows.h"
#include "console/keys/key_file_flows.h"
#include "console/session/secure_exchange.h"
#include "tests/console/keys/rsa_files.h"
#include "tests/console/session/des_login.h"
#include "tests/sim/machine/sim_process.h"
#include "tests/support/scripted_ui.h"

namespace keldor::keys {
namespace {

namespace fs = std::filesystem;

// Copies the string's bytes unchanged, so the UTF-8 passwords in the cases below reach the import
// as their encoded bytes, with no terminator added.
secret::Bytes Secret(const std::string& s) { return secret::Bytes(s.begin(), s.end()); }

// Each test gets its own temporary directory, a qtx-sim process serving from it, a session logged
// in with the DES test login and factory-initialized, and a fresh 2048-bit RSA key that every key
// file is built from.
class KeyFileFlows : public ::testing::Test {
protected:
    // sim_ can take dir_'s path here because members are built in declaration order and dir_ is
    // declared before sim_.
    KeyFileFlows() : sim_(dir_.path()) {}
    void SetUp() override {
        // A failed ASSERT in SetUp ends the test before its body runs, so no test body works on a
        // session that never logged in or was never initialized.
        ASSERT_EQ(testsupport::DesTestLogin(s, "127.0.0.1", sim_.port()), 0u);
        ASSERT_EQ(cmd::FactoryInitialize(s), 0u);
        // The feature code is set on the session by hand after the initialization, not read back
        // from the machine.
        s.deviceFeatureCode = 1;
        key_.reset(EVP_RSA_gen(2048));
        ASSERT_TRUE(key_);
    }
    // The session is reset here, before sim_ and dir_ are destroyed in reverse declaration order.
    ~KeyFileFlows() override { SessionReset(s); }

    // Binary mode keeps DER and PKCS#12 bytes unchanged; the returned path is the one handed to
    // the import form.
    std::string File(const std::string& name, const std::string& bytes) {
        const fs::path p = fs::path(dir_.path()) / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    // The public key the machine returned is the key's own (PKCS#1 DER of n and e).
    void ExpectSamePublicKey(const ImportedKey& got) {
        // With a null output pointer, i2d_PublicKey allocates the buffer itself; it is released
        // with OPENSSL_free once the comparison is done.
        unsigned char* der = nullptr;
        const int len = i2d_PublicKey(key_.get(), &der);
        ASSERT_GT(len, 0);
        // ImportedKey carries the public key as hex text, so the DER is hex-encoded before
        // comparing.
        EXPECT_EQ(got.publicKey, testkeys::Hex(std::vector<uint8_t>(der, der + len)));
        OPENSSL_free(der);
    }

    qtxtest::TempDir dir_;
    qtxtest::SimProcess sim_;
    SessionState s;
    testsupport::ScriptedUi ui;
    testkeys::Pkey key_;
};

// Every file is stored at its own index, so the refresh at the end must list exactly seven
// asymmetric rows.
TEST_F(KeyFileFlows, EveryKindOfFileImportsWithItsPassword) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string password;
    };
    // The two unencrypted PEM files still carry the password "unused", because
    // RefusalsSayWhatFailed shows that an empty password is refused for PEM/PFX files.
    const Case cases[] = {
        {"k.rsa_1310", testkeys::Rsa1310Text(key_.get()), ""},
        {"k.p12", testkeys::Pkcs12(key_.get(), "口令p12"), "口令p12"},
        {"legacy.pfx", testkeys::LegacyPkcs12(key_.get(), "旧口令"), "旧口令"},
        {"k8.pem", testkeys::Pkcs8Pem(key_.get(), "pem-pass"), "pem-pass"},
        {"kt.PEM", testkeys::TraditionalPem(key_.get(), "trad-pass"), "trad-pass"},
        {"plain.pem", testkeys::Pkcs8Pem(key_.get(), ""), "unused"},
        {"plain-trad.pem", testkeys::TraditionalPem(key_.get(), ""), "unused"},
    };
    // The index rises with each case, so with seven cases the keys go to indexes 1 to 7 and none
    // overwrites another.
    int index = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Catches a helper that produced no bytes before it could show up as a confusing import
        // refusal.
        ASSERT_FALSE(c.bytes.empty());
        KeyFileImport form;
        form.path = File(c.name, c.bytes);
        form.password = Secret(c.password);
        form.store = true;
        form.index = index++;
        form.label = "imp";
        ImportedKey got;
        // On failure the console's last message is printed, because it names the reason.
        ASSERT_TRUE(ImportKeyFile(s, ui, form, &got)) << ui.messages.back().text;
        EXPECT_EQ(ui.messages.back().text, "私钥文件导入成功");
        ExpectSamePublicKey(got);
        EXPECT_FALSE(got.privateKey.empty());
    }
    std::vector<AsymmetricRow> rows;
    ASSERT_EQ(RefreshAsymmetricKeys(s, ui, &rows), 0u);
    EXPECT_EQ(rows.size(), 7u);
}

// One form is changed a field at a time, so the refusals come in order: no path, not a key file,
// empty password, wrong password, then a file that is too long.
TEST_F(KeyFileFlows, RefusalsSayWhatFailed) {
    KeyFileImport form;
    ImportedKey got;
    EXPECT_FALSE(ImportKeyFile(s, ui, form, &got));
    EXPECT_EQ(ui.messages.back().text, "请选择私钥文件");
    form.path = File("k.P12", "x");
    EXPECT_FALSE(ImportKeyFile(s, ui, form, &got));
    EXPECT_EQ(ui.messages.back().text, "文件格式非法,不是私钥证书文件");
    form.path = File("k.p12", testkeys::Pkcs12(key_.get(), "right"));
    EXPECT_FALSE(ImportKeyFile(s, ui, form, &got));
    EXPECT_EQ(ui.messages.back().text, "导入PEM/PFX时,口令不能为空");
    form.password = Secret("wrong");
    EXPECT_FALSE(ImportKeyFile(s, ui, form, &got));
    // Only the prefix is fixed, because the error code after "[0X" is not set by this test; rfind
    // at position 0 returning 0 is a prefix test.
    EXPECT_EQ(ui.messages.back().text.rfind("私钥文件导入失败 - [0X", 0), 0u) << ui.messages.back().text;
    // 4097 bytes is one over 4096, and the console refuses the file as too long.
    form.path = File("big.pfx", std::string(4097, 'x'));
    EXPECT_FALSE(ImportKeyFile(s, ui, form, &got));
    EXPECT_EQ(ui.messages.back().text, "读取私钥文件失败，文件超长");
}

// The key is stored at index 9 so that one request can name the stored key and another can carry
// the private key data that the import returned.
TEST_F(KeyFileFlows, CertificateRequestsVerifyAndCarryTheKey) {
    KeyFileImport form;
    form.path = File("k.rsa_1310", testkeys::Rsa1310Text(key_.get()));
    form.store = true;
    form.index = 9;
    form.label = "csr";
    ImportedKey imported;
    ASSERT_TRUE(ImportKeyFile(s, ui, form, &imported));

    // Parses the request as PEM or, if that fails, as hex-encoded DER decoded two characters to a
    // byte, then checks the signature and the key.
    auto verify = [&](const std::string& text) {
        BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
        if (req == nullptr) {
            BIO_reset(bio);
            std::vector<uint8_t> der(text.size() / 2);
            for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
            const unsigned char* p = der.data();
            req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
        }
        BIO_free(bio);
        ASSERT_NE(req, nullptr) << text.substr(0, 80);
        EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
        // X509_REQ_verify returns 1 only when the request's signature checks against the key
        // inside it, so the request was signed with the matching private key.
        EXPECT_EQ(X509_REQ_verify(req, pub), 1);
        // The key inside the request must be the fixture's key, so the machine used the imported
        // key and not another one.
        EXPECT_EQ(EVP_PKEY_eq(pub, key_.get()), 1);
        X509_REQ_free(req);
    };

    // Names the stored key at index 9, with a non-ASCII common name in the subject.
    CertRequestForm byIndex{"CN=测试,O=Keldor", true, 9, ""};
    std::string request;
    ASSERT_TRUE(RequestCertificate(s, ui, byIndex, &request)) << ui.messages.back().text;
    verify(request);
    // Carries the private key data from the import in place of an index.
    CertRequestForm byData{"CN=data", false, 0, imported.privateKey};
    ASSERT_TRUE(RequestCertificate(s, ui, byData, &request)) << ui.messages.back().text;
    verify(request);

    // The console's own checks, then the machine's refusals.
    const std::pair<CertRequestForm, std::string> refused[] = {
        {{"CN=", true, 9, ""}, "主题长度非法"},
        {{"CN=x", false, 0, "AB"}, "私钥密文长度非法"},
        {{"CN=x", false, 0, std::string(630, 'G')}, "成份中包含了非法字符！"},
        {{"CN=x", true, 10, ""}, "索引密钥不存在"},
        {{"nonsense", true, 9, ""}, "主题格式非法"},
    };
    // request is reused between cases; only the return value and the last message are checked, not
    // what request holds after a refusal.
    for (const auto& [f, text] : refused) {
        EXPECT_FALSE(RequestCertificate(s, ui, f, &request));
        EXPECT_EQ(ui.messages.back().text, text);
    }
}

}  // namespace
}  // namespace keldor::keys
