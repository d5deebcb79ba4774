// ukey-sim: a virtual USB key. `init` personalises a key image, `serve` plugs it into a vpcd
// reader of pcscd until it is stopped.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/token/card.h"
#include "sim/token/card_state.h"
#include "sim/token/personalise.h"
#include "sim/token/platform_keys.h"
#include "sim/token/vpcd_link.h"

namespace {

// Written only by the signal handler and read by the serve loop; a volatile sig_atomic_t is the
// type a handler may write to.
volatile std::sig_atomic_t g_stop = 0;

// The handler only sets the flag; the rest of the shutdown happens after ServeCard returns.
void OnSignal(int) { g_stop = 1; }

const char kUsage[] =
    "usage:\n"
    "  ukey-sim init --image FILE --serial SERIAL --pin PIN [--admin-pin PIN]\n"
    "                [--platform-keys FILE] [--label TEXT] [--hw-version X.Y] [--fw-version X.Y]\n"
    "                [--max-command N] [--force]\n"
    "  ukey-sim serve --image FILE --port PORT [--host HOST] [--retry-seconds S]\n"
    "                [--hw-version X.Y] [--fw-version X.Y] [--verbose] [--exit-with-parent]\n"
    "  ukey-sim --help | --version\n"
    "\n"
    "init    personalises a key image: application \"VELD_UKEY\" (user PIN --pin, administrator PIN\n"
    "        --admin-pin, default 12345678; 10 tries each), containers \"SM2_Container\" to\n"
    "        \"SM2_Container15\" without keys, the nine role files (FILENAME_BASEINFO of an empty\n"
    "        key, FILENAME_MANAGER with no used slot), device authentication key\n"
    "        \"1234567812345678\" (SM4). An existing image is kept unless --force is given.\n"
    "        --platform-keys FILE fills the platform public key table of FILENAME_MANAGER from a\n"
    "        text file (what `qtx-sim export-platform-keys` writes), one key per line:\n"
    "            <index> <x-hex> <y-hex>\n"
    "        index 0 to 10, x and y the SM2 public key coordinates as 64 hex digits each; blank\n"
    "        lines and lines starting with '#' are ignored.\n"
    "        Versions default to 2.0: hardware 2 or more means no exchange delay in the library;\n"
    "        firmware 1.81 or older makes the library compute the SM2 identity digest itself.\n"
    "        --max-command is the largest command data the key accepts (default 1056).\n"
    "serve   plugs the key into the vpcd reader listening on HOST:PORT (default host 127.0.0.1)\n"
    "        and answers it until SIGTERM or SIGINT (stopping it pulls the key out). Waits up to\n"
    "        --retry-seconds (default 30) for the reader, also when pcscd restarts. Every change\n"
    "        is saved to the image at once (written beside it, then renamed). --hw-version and\n"
    "        --fw-version change what this run reports without changing the image.\n"
    "        --exit-with-parent stops the key when the process that started it dies (tests).\n"
    "        Run scripts/pcsc-harness start to get pcscd with sixteen readers and their ports.\n";

// Every argument or setup error ends the program with exit status 2.
int Fail(const std::string& message) {
    std::fprintf(stderr, "ukey-sim: %s\n", message.c_str());
    return 2;
}

// --name value pairs and bare --flags.
bool ParseArgs(int argc, char** argv, int first, const std::vector<std::string>& flags,
               std::map<std::string, std::string>& out, std::string& error) {
    // Arguments start at `first`, after the program name and command, and each must begin with
    // "--". Names in `flags` are stored with the value "1". Every other name takes the next
    // argument as its value, even one starting with "--". A repeated name keeps its last value.
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0) {
            error = "unexpected argument " + a;
            return false;
        }
        a = a.substr(2);
        bool is_flag = false;
        for (const auto& f : flags) is_flag = is_flag || f == a;
        if (is_flag) {
            out[a] = "1";
        } else if (i + 1 < argc) {
            out[a] = argv[++i];
        } else {
            error = "--" + a + " needs a value";
            return false;
        }
    }
    return true;
}

bool ParseVersion(const std::string& text, uint8_t out[2]) {
    unsigned major = 0, minor = 0;
    char tail = 0;
    // sscanf must fill exactly two fields. "2.0" passes, while "2" fills one and "2.0x" fills
    // three through the trailing %c, so both are refused. Each part must fit in a byte.
    if (std::sscanf(text.c_str(), "%u.%u%c", &major, &minor, &tail) != 2 || major > 255 || minor > 255) return false;
    out[0] = static_cast<uint8_t>(major);
    out[1] = static_cast<uint8_t>(minor);
    return true;
}

bool ParseNumber(const std::string& text, long low, long high, long& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    // Rejects empty text, any trailing character (end not at the NUL), overflow reported through
    // errno, and values outside low..high. For a port, "80x" and "70000" both fail.
    if (text.empty() || *end || errno || v < low || v > high) return false;
    out = v;
    return true;
}

// Reports the first key not in `allowed`. The map is ordered, so that is the alphabetically first
// unknown name.
bool Known(const std::map<std::string, std::string>& args, const std::vector<std::string>& allowed, std::string& bad) {
    for (const auto& [k, v] : args) {
        bool ok = false;
        for (const auto& a : allowed) ok = ok || a == k;
        if (!ok) {
            bad = k;
            return false;
        }
    }
    return true;
}

int Init(int argc, char** argv) {
    std::map<std::string, std::string> args;
    std::string error;
    // Only --force is a bare flag here; every other option takes a value.
    if (!ParseArgs(argc, argv, 2, {"force"}, args, error)) return Fail(error);
    std::string bad;
    if (!Known(args, {"image", "serial", "pin", "admin-pin", "platform-keys", "label", "hw-version", "fw-version",
                      "max-command", "force"},
               bad))
        return Fail("unknown option --" + bad);
    if (!args.count("image") || !args.count("serial") || !args.count("pin"))
        return Fail("init needs --image, --serial and --pin");
    ukeysim::PersonaliseOptions o;
    o.serial = args["serial"];
    o.user_pin = args["pin"];
    if (args.count("admin-pin")) o.admin_pin = args["admin-pin"];
    if (args.count("label")) o.label = args["label"];
    if (args.count("hw-version") && !ParseVersion(args["hw-version"], o.hw_version))
        return Fail("--hw-version must read X.Y");
    if (args.count("fw-version") && !ParseVersion(args["fw-version"], o.fw_version))
        return Fail("--fw-version must read X.Y");
    if (args.count("max-command")) {
        long n = 0;
        if (!ParseNumber(args["max-command"], 256, 2048, n)) return Fail("--max-command must be 256 to 2048");
        o.max_command_data = static_cast<uint16_t>(n);
    }
    if (args.count("platform-keys") && !ukeysim::ReadPlatformKeysFile(args["platform-keys"], o.platform_keys, error))
        return Fail(error);
    const std::string image = args["image"];
    struct stat st {};
    // Any entry that stat can see at that path counts as existing, whatever its kind.
    if (!args.count("force") && stat(image.c_str(), &st) == 0)
        return Fail(image + " exists; give --force to replace it");
    ukeysim::CardState state;
    // Personalise checks the options and builds the state before anything is written, so bad
    // options leave no image behind.
    if (!ukeysim::Personalise(o, state, error)) return Fail(error);
    if (!ukeysim::SaveImage(image, state, error)) return Fail(error);
    std::printf("ukey-sim: key %s personalised in %s\n", o.serial.c_str(), image.c_str());
    return 0;
}

int Serve(int argc, char** argv) {
    std::map<std::string, std::string> args;
    std::string error;
    if (!ParseArgs(argc, argv, 2, {"verbose", "exit-with-parent"}, args, error)) return Fail(error);
    std::string bad;
    if (!Known(args, {"image", "port", "host", "retry-seconds", "hw-version", "fw-version", "verbose", "exit-with-parent"},
               bad))
        return Fail("unknown option --" + bad);
    if (!args.count("image") || !args.count("port")) return Fail("serve needs --image and --port");
    ukeysim::LinkOptions link;
    long n = 0;
    if (!ParseNumber(args["port"], 1, 65535, n)) return Fail("--port must be 1 to 65535");
    link.port = static_cast<int>(n);
    if (args.count("host")) link.host = args["host"];
    if (args.count("retry-seconds")) {
        if (!ParseNumber(args["retry-seconds"], 0, 86400, n)) return Fail("--retry-seconds must be 0 to 86400");
        // Seconds become milliseconds; the 86400 ceiling gives 86,400,000, which still fits an
        // int.
        link.retry_ms = static_cast<int>(n * 1000);
    }
    link.verbose = args.count("verbose") > 0;
    ukeysim::CardOptions options;
    // Versions given here go only into the card options for this run; the image keeps its own.
    uint8_t version[2];
    if (args.count("hw-version")) {
        if (!ParseVersion(args["hw-version"], version)) return Fail("--hw-version must read X.Y");
        options.hw_version = std::array<uint8_t, 2>{version[0], version[1]};
    }
    if (args.count("fw-version")) {
        if (!ParseVersion(args["fw-version"], version)) return Fail("--fw-version must read X.Y");
        options.fw_version = std::array<uint8_t, 2>{version[0], version[1]};
    }
    const std::string image = args["image"];
    // One server per image: a second one would overwrite the first one's changes.
    const std::string lock_path = image + ".lock";
    // The lock file sits beside the image. O_CLOEXEC keeps it from being inherited by programs
    // this process starts. The flock is non-blocking, so a second server fails at once. The lock
    // stays held until the close at the end, or until the process exits.
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) return Fail(image + " is already being served");
    ukeysim::CardState state;
    if (!ukeysim::LoadImage(image, state, error)) return Fail(error);
    ukeysim::Card card(std::move(state), options);
    // Each change the card reports is written at once through SaveImage. A failed save is printed
    // and reported to the card as false. `image` is captured by reference and lives as long as
    // `card` in this function.
    card.persist = [&image](const ukeysim::CardState& s) {
        std::string e;
        if (ukeysim::SaveImage(image, s, e)) return true;
        std::fprintf(stderr, "ukey-sim: %s\n", e.c_str());
        return false;
    };
    // The handlers are installed with zero flags, so without SA_RESTART, and a blocking call they
    // interrupt can return early.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (args.count("exit-with-parent")) {
        // A test that dies must not leave its key plugged in (nor its output pipe open).
        const pid_t parent = getppid();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, the death signal would never come, so the
        // parent is checked again after it. A parent of 1 means the process was already orphaned.
        // Either way it exits with 0 without serving.
        if (getppid() != parent || parent == 1) return 0;
    }
    // With SIGPIPE ignored, writing to a reader that closed its socket returns an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    const int rc = ukeysim::ServeCard(card, link, g_stop);
    // Any nonzero result from ServeCard is reported as no reader at host:port.
    if (rc != 0) std::fprintf(stderr, "ukey-sim: no reader at %s:%d\n", link.host.c_str(), link.port);
    close(lock);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    // With no command, usage goes to stderr with status 2; an explicit help request prints it to
    // stdout with status 0.
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help")) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (!std::strcmp(argv[1], "--version")) {
        std::printf("ukey-sim %s\n", KELDOR_VERSION);
        return 0;
    }
    // A help option anywhere after the command wins over every other argument, before any parsing.
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    const std::string command = argv[1];
    if (command == "init") return Init(argc, argv);
    if (command == "serve") return Serve(argc, argv);
    // A first word starting with "-" is reported as an unknown option, anything else as an unknown
    // command.
    std::fprintf(stderr, "ukey-sim: %s '%s'\n", command.rfind("-", 0) == 0 ? "unknown option" : "unknown command",
                 command.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}
