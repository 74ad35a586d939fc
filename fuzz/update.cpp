// The launcher update's outside input: the feed's reply and the minisign
// files (the configured public key, the feed's signature) with the package.
// The first byte picks the format.
#include <cstdint>
#include <string>

#include "core/minisign.hpp"
#include "fuzz_input.hpp"
#include "services/update/feed.hpp"

namespace {

using cvx::fuzz::check;

void feed_reply(std::string_view body) {
    auto release = cvx::services::update::parse_release(body, "linux-x86_64");
    if (!release) return;
    auto again = cvx::semver::Version::parse(release->version.to_string());
    check(again.ok() && *again == release->version, "a release's version renders as a text that parses back");
}

// Parts: public-key file, signature file, package.
void minisign(std::string_view rest) {
    auto [key_text, signature_text, package] = cvx::fuzz::split<3>(rest);
    auto key = cvx::minisign::parse_public_key(key_text);
    auto signature = cvx::minisign::parse_signature(signature_text);
    if (!signature) return;
    check(signature->signature.size() == 64 && signature->global_signature.size() == 64,
          "a read signature has its two 64-byte halves");
    if (key) {
        check(key->key.size() == 32, "a read key has 32 bytes");
        (void)cvx::minisign::verify(*key, package, *signature);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = cvx::fuzz::take_selector(data, size);
    switch (in.selector % 2) {
        case 0: feed_reply(in.rest); break;
        case 1: minisign(in.rest); break;
    }
    return 0;
}
