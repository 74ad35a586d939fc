// Byte formats: base64, the signed-text check that takes a service's
// signature and message as they come, and the icons.dat archive. The first
// byte picks the format.
#include <cstdint>
#include <string>

#include "core/base64.hpp"
#include "core/signature.hpp"
#include "fuzz_input.hpp"
#include "services/settings/icon_archive.hpp"

namespace {

using cvx::fuzz::check;

// One byte string has exactly one accepted text, and every encoding decodes.
void base64(std::string_view text) {
    if (auto bytes = cvx::base64::decode(text))
        check(cvx::base64::encode(*bytes) == text, "an accepted text is the encoding of what it decodes to");
    auto back = cvx::base64::decode(cvx::base64::encode(text));
    check(back.ok() && *back == text, "an encoding decodes to its bytes");
}

// Parts: signature text, public key, message.
void signed_text(std::string_view rest) {
    auto [signature, key, message] = cvx::fuzz::split<3>(rest);
    (void)cvx::signature::verify_signed_text(message, signature, key);
}

void icons(std::string_view bytes) {
    auto archive = cvx::services::settings::parse_icon_archive(std::string(bytes));
    if (!archive) return;
    for (const auto& [id, location] : archive->index) {
        if (auto icon = cvx::services::settings::icon_bytes(*archive, id)) {
            check(icon->size() == location.length, "an icon is as long as its entry says");
            check(location.offset + location.length <= archive->bytes.size(), "an icon lies within the file");
        }
        check(cvx::services::settings::icon_data_url(*archive, id).starts_with("data:image/png;base64,"),
              "every icon is served as a data URL");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = cvx::fuzz::take_selector(data, size);
    switch (in.selector % 3) {
        case 0: base64(in.rest); break;
        case 1: signed_text(in.rest); break;
        case 2: icons(in.rest); break;
    }
    return 0;
}
