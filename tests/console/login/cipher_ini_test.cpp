// The connection settings file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "console/login/cipher_ini.h"

namespace {

using namespace keldor;
namespace fs = std::filesystem;

class CipherIniTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("cipher_ini_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        path_ = (dir_ / "cipher.ini").string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Content() {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir_;
    std::string path_;
};

TEST_F(CipherIniTest, MissingFileGivesTheDefaultsAndIsCreatedWithThem) {
    auto settings = ReadConnectionSettings(path_);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->host, "192.168.0.100");
    EXPECT_EQ(settings->port, 8013);
    EXPECT_EQ(Content(), "host=192.168.0.100\nport=8013\n");
}

TEST_F(CipherIniTest, UnwritableFolderGivesNothing) {
    EXPECT_FALSE(ReadConnectionSettings((dir_ / "missing" / "cipher.ini").string()));
}

TEST(CipherIniParse, Lines) {
    struct Case {
        const char* text;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"  PORT = 9000   # the service\n", "192.168.0.100", 9000},
        {"Host=10.0.0.7\r\nport=7001\r\n", "10.0.0.7", 7001},
        {"# host=1.1.1.1\n\nport 9000\nname=x\nport=\n", "192.168.0.100", 0},
        {"host = 10.1.1.1 # a # b\n", "10.1.1.1 # a", 8013},  // cut at the last '#'
        {"host=123.123.123.123456\n", "123.123.123.123", 8013},  // at most 15 characters
        {"port=8014x\nport=8015\n", "192.168.0.100", 8015},  // the last line wins
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ConnectionSettings s = ParseConnectionSettings(c.text);
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, c.port);
    }
}

TEST_F(CipherIniTest, WriteReplacesTheFileAndReadsBack) {
    {
        std::ofstream(path_) << "# old\nhost=1.2.3.4\nport=1\nextra=1\n";
    }
    ASSERT_TRUE(WriteConnectionSettings({"127.0.0.1", 40123}, path_));
    EXPECT_EQ(Content(), "host=127.0.0.1\nport=40123\n");
    auto settings = ReadConnectionSettings(path_);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->host, "127.0.0.1");
    EXPECT_EQ(settings->port, 40123);
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

}  // namespace
