// cvx-devserver: the local stand-in of the Corvantis service, for `make run`,
// scripts and benchmarks. Prints its addresses and key on one line, then
// serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "devserver/accounts.hpp"
#include "devserver/control.hpp"
#include "devserver/addon_service.hpp"
#include "devserver/sample_release.hpp"
#include "devserver/server.hpp"
#include "devserver/update_service.hpp"

namespace {

using namespace cvx::devserver;

// Printed on standard output for --help and on standard error after a wrong command line. It is a
// raw string, so its line breaks and columns appear as they stand here. Nothing ties it to the
// option loop in main(): a new option has to be added in both places.
constexpr std::string_view kUsage = R"(usage: cvx-devserver [options]
  --port N              API host port (default 0: ephemeral)
  --download-port N     download host port (default 0: ephemeral)
  --relay-port N        peer relay port, TLS (default 0: ephemeral)
  --relay-cert FILE     the relay's certificate chain, PEM (default: the stand-in's, made at
                        configure time for 127.0.0.1 and localhost)
  --relay-key FILE      the relay's private key, PEM
  --release-dir DIR     serve the release in DIR (with --generate: write the sample there first)
  --release-version V   version of the release in DIR (default 1.0.0)
  --generate [SIZE]     serve the sample release, SIZE bytes with an optional K, M or G suffix
  --sample-version N    1 (default) or 2, the sample's second version
  --small-files N       the sample also has N small files (of up to 20 KiB)
  --seed N              seed of the sample (default 24301)
  --key FILE            signing key: a 32-byte seed, its 64 hex digits, or a PEM Ed25519 key
  --new-key FILE        write a fresh 32-byte key seed to FILE, print its public key and exit
  --public-key          with --key: print the key's public half (64 hex digits) and exit
  --api-key VALUE       X-API-Key value of the account routes
  --launcher-key VALUE  X-Launcher-Key value the download host requires
  --player-count N      player count of the server status
  --offline             the server status says offline
  --threads N           network threads (default 4)
  --update-key FILE     launcher update key: a minisign secret key made with minisign -G -W
                        (default: a fresh key, printed as update_pubkey)
  --update-offer NAME   what the launcher update feed offers: none (default), newer, equal,
                        bad-signature, wrong-key-id, no-content-length
  --update-package-base URL
                        address the feed names update packages under (default: the API host)
  --download-rate N     the download host sends at most N bytes a second in all (K, M, G suffixes)
  --control             read commands on standard input, one a line, and answer each with
                        "control: COMMAND done" on standard output:
                          stop-downloads   the download host sends nothing more, not even
                                           the rest of an answer under way, until
                          start-downloads  it goes on
                          downloads-sent   answered "control: downloads-sent done N": N body
                                           bytes the download host has sent at its pace so far
                          forget-sessions  every session and refresh token is forgotten
                          coordinator-delay MS
                                           the coordinator answers MS milliseconds late
)";

// Leaves with status 2, which sets a wrong command line apart from the 1 of a run that failed. It
// never returns, which is why parse_number() and the option lambda need no return value after
// calling it.
[[noreturn]] void usage_error(std::string_view message) {
    std::cerr << "cvx-devserver: " << message << "\n" << kUsage;
    std::exit(2);
}

// stoull stops at the first character that is not part of the number, and used tells where the
// suffix begins. "64K" gives used = 2 and 64 * 1024 = 65536; "10MB" leaves "MB" and is refused. An
// empty text or a number too large for the type makes stoull throw, which ends in the same usage
// error.
std::uint64_t parse_number(std::string_view text, std::string_view flag) {
    try {
        std::size_t used = 0;
        unsigned long long v = std::stoull(std::string(text), &used, 10);
        std::string_view suffix = text.substr(used);
        std::uint64_t mult = 1;
        if (suffix == "K" || suffix == "k") mult = 1024;
        else if (suffix == "M" || suffix == "m") mult = 1024 * 1024;
        else if (suffix == "G" || suffix == "g") mult = 1024ull * 1024 * 1024;
        else if (!suffix.empty()) throw std::invalid_argument("suffix");
        return v * mult;
    } catch (const std::exception&) {
        usage_error(fmt::format("{} needs a number, not \"{}\"", flag, text));
    }
}

// Reads in binary mode, so the content comes back byte for byte. A file that cannot be opened
// counts as a wrong command line and ends the program.
std::string read_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) usage_error(fmt::format("cannot read {}", file));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

// Goes through the options first, then deals with runs that only print a key, then builds the
// release and the services, prints their addresses and waits for a signal. Apart from --new-key
// and --help, which act as soon as they are met, options only set variables, so their order does
// not matter.
int main(int argc, char** argv) {
    ServerConfig config;
    std::optional<std::string> release_dir;
    std::string release_version = "1.0.0";
    std::optional<std::uint64_t> generate;
    SampleOptions sample;
    std::optional<std::string> key_file;
    bool print_public_key = false;
    std::optional<std::string> update_key_file;
    SampleUpdate update_offer = SampleUpdate::None;
    std::optional<std::string> update_package_base;
    std::optional<std::string> relay_cert, relay_key;
    std::uint64_t download_rate = 0;
    bool control = false;

    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Moves i on to the value, so the loop's own step then lands on the next option. It must
        // be called just once for an option, and only by the branch that matched. The next
        // argument is taken as it is, even when it starts with a dash.
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) usage_error(fmt::format("{} needs a value", arg));
            return argv[++i];
        };
        if (arg == "--port") config.api_port = static_cast<std::uint16_t>(parse_number(value(), arg));
        else if (arg == "--download-port") config.download_port = static_cast<std::uint16_t>(parse_number(value(), arg));
        else if (arg == "--relay-port") config.relay_port = static_cast<std::uint16_t>(parse_number(value(), arg));
        else if (arg == "--relay-cert") relay_cert = std::string(value());
        else if (arg == "--relay-key") relay_key = std::string(value());
        else if (arg == "--release-dir") release_dir = std::string(value());
        else if (arg == "--release-version") release_version = std::string(value());
        else if (arg == "--generate") {
            // Having a value at all is what asks for the sample; 0 stands for no size named.
            generate = 0;
            // The size is optional, so the next argument is taken only when it does not start with
            // '-'. "--generate 8M --seed 5" gives 8388608, while "--generate --seed 5" leaves 0
            // and reads --seed as an option.
            if (i + 1 < argc && argv[i + 1][0] != '-') generate = parse_number(argv[++i], arg);
        } else if (arg == "--sample-version") sample.version = static_cast<int>(parse_number(value(), arg));
        else if (arg == "--seed") sample.seed = parse_number(value(), arg);
        else if (arg == "--small-files") sample.small_files = parse_number(value(), arg);
        else if (arg == "--key") key_file = std::string(value());
        else if (arg == "--new-key") {
            // Has its own try block because the one around the server starts only after the loop.
            // The program ends here, so options after this one are not read.
            try {
                Signer s = write_new_key(std::string(value()));
                std::cout << s.public_key_hex() << std::endl;
                return 0;
            } catch (const std::exception& e) {
                std::cerr << "cvx-devserver: " << e.what() << "\n";
                return 1;
            }
        } else if (arg == "--public-key") print_public_key = true;
        else if (arg == "--api-key") config.api_key = std::string(value());
        else if (arg == "--launcher-key") config.launcher_key = std::string(value());
        else if (arg == "--player-count") config.status.player_count = static_cast<int>(parse_number(value(), arg));
        else if (arg == "--offline") config.status.online = false;
        else if (arg == "--threads") config.threads = static_cast<unsigned>(parse_number(value(), arg));
        else if (arg == "--update-key") update_key_file = std::string(value());
        else if (arg == "--update-offer") {
            auto offer = parse_sample_update(value());
            // value() has already moved i, so argv[i] is the refused name and no longer the flag.
            if (!offer) usage_error(fmt::format("unknown update offer \"{}\"", argv[i]));
            update_offer = *offer;
        } else if (arg == "--update-package-base") update_package_base = std::string(value());
        else if (arg == "--download-rate") download_rate = parse_number(value(), arg);
        else if (arg == "--control") control = true;
        else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else usage_error(fmt::format("unknown option {}", arg));
    }

    // Either both files are given or neither: the pair is read together below, and each is
    // dereferenced there on the strength of this check.
    if (relay_cert.has_value() != relay_key.has_value()) usage_error("--relay-cert and --relay-key go together");
    if (relay_cert) config.relay_tls = RelayTls{read_file(*relay_cert), read_file(*relay_key)};

    // Signals are taken by sigwait below, not by whichever thread they hit.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Must come before the server is built. Threads inherit the mask of the thread that starts
    // them, so one started earlier could take SIGINT with its default action and end the process
    // without running the destructors. sigwait also needs its signals blocked.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        // Has to happen before the seed is used, both for printing the public key and for building
        // the server. Without --key the seed already in config stays.
        if (key_file) config.signing_seed = Signer::from_file(*key_file).seed();
        if (print_public_key) {
            // Checked after the loop, so --public-key may come before or after --key.
            if (!key_file) usage_error("--public-key needs --key");
            std::cout << Signer::from_seed(config.signing_seed).public_key_hex() << std::endl;
            return 0;
        }
        Release release;
        // With both --generate and --release-dir the sample is written to the folder and served;
        // with the folder alone, what it already holds is served. With neither, the sample is made
        // with the size SampleOptions starts with. --release-version counts only in the middle
        // case.
        if (generate) {
            sample.size = *generate;
            release = release_dir ? write_sample_release(sample, *release_dir) : make_sample_release(sample);
        } else if (release_dir) {
            ReleaseInfo info;
            info.version = release_version;
            release = Release::from_folder(*release_dir, info);
        } else {
            release = make_sample_release(sample);
        }

        // Declared before the services that take a reference to it, so it is destroyed after them.
        Server server(config);
        server.set_release(std::move(release));
        AddonService addons(server);
        std::optional<MinisignKey> update_key;
        if (update_key_file) update_key = MinisignKey::from_secret_key_file(*update_key_file);
        UpdateService updates(server, std::move(update_key));
        if (update_package_base) updates.set_package_base(*update_package_base);
        updates.publish(update_offer);
        // Printed only now because a port given as 0 gets its real number from the running server.
        // The line is made of key=value pairs with blanks between them, and endl flushes it, so a
        // script reading through a pipe sees it at once.
        std::cout << fmt::format("api_base={} download_base={} relay={} manifest_pubkey={} update_pubkey={}",
                                 server.api_base(), server.download_base(), server.relay_base(),
                                 server.public_key_hex(), updates.public_key_base64())
                  << std::endl;
        std::cout << sample_account_line() << std::endl;

        // set_rate() also turns pacing on, so it is not called without a rate; answers then go out
        // at once.
        if (download_rate > 0) server.pace().set_rate(download_rate);
        if (control) {
            // Pacing is switched on before the first command, so answers already go out in slices.
            // stop-downloads can then halt one that is under way, and downloads-sent has counted
            // from the start.
            server.pace().enable();
            // Ends with the process; a closed input only ends the commands.
            std::thread([&server] { run_control(server, std::cin, std::cout); }).detach();
        }

        int sig = 0;
        // A signal that came while the server was starting is still pending because of the mask,
        // so this returns at once for it. Returning normally afterwards lets the services and then
        // the server be destroyed.
        sigwait(&stop_signals, &sig);
    } catch (const std::exception& e) {
        // Takes what loading keys, building the release or starting the server throws.
        // usage_error() exits directly and does not pass through here.
        std::cerr << "cvx-devserver: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
