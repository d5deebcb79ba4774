// The C client (skf_client.c) against ukey-sim through pcscd: it loads libukeylink.so by its path
// and runs the usual sequence of a certificate tool; every step checks itself and the program
// exits 0 only when all passed.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "tests/support/pcsc_ukey.h"

namespace {

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the client on the key's reader; its exit status and everything it wrote.
int RunClient(const testsupport::VirtualKey& key, const std::string& pin, const std::string& device_key,
              std::string* output) {
    const std::string command = Quote(SKF_CLIENT_PATH) + ' ' + Quote(UKEYLINK_PATH) + ' ' + Quote(key.reader()) + ' ' +
                                Quote(pin) + ' ' + Quote(device_key) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::array<char, 4096> chunk;
    for (std::size_t n; (n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) output->append(chunk.data(), n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SkfClient, RunsTheUsualSequenceThroughPcscd) {
    testsupport::VirtualKeyOptions options;
    options.serial = "C-CLIENT-01";
    options.pin = "31415926";
    testsupport::VirtualKey key(UKEY_SIM_PATH, options);
    ASSERT_TRUE(key.Plug()) << key.error();
    const std::string device_key = "1234567812345678";  // ukey-sim's device authentication key
    std::string output;
    const int status = RunClient(key, options.pin, device_key, &output);
    EXPECT_EQ(status, 0) << output;
    std::fputs(output.c_str(), stdout);  // the steps, for the log
    EXPECT_NE(output.find("everything closed"), std::string::npos) << output;

    // A wrong device key is refused by the token, and the client says where it stopped.
    output.clear();
    EXPECT_EQ(RunClient(key, options.pin, "8765432187654321", &output), 1) << output;
    EXPECT_NE(output.find("DevAuth"), std::string::npos) << output;
}

}  // namespace
