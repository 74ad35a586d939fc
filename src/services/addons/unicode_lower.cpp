/*
 * Lower-cases text by decoding each UTF-8 character, mapping it alone and encoding it again.
 */
#include "services/addons/unicode_lower.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "core/text.hpp"

namespace cvx::services::addons {

namespace {

// glibc's C.UTF-8 carries the full Unicode case tables; the process's own
// locale is left alone.
locale_t utf8_locale() {
    // Created on the first call and kept for the life of the process. When neither locale exists,
    // null is kept and characters beyond ASCII stay unchanged.
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}


}  // namespace

std::string unicode_lower(std::string_view input) {
    const std::string valid = text::lossy_utf8(input);
    const locale_t loc = utf8_locale();
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        auto b = static_cast<unsigned char>(valid[i]);
        char32_t c;
        std::size_t n;
        if (b < 0x80) { c = b; n = 1; }
        else if ((b >> 5) == 0x6) { c = b & 0x1F; n = 2; }
        else if ((b >> 4) == 0xE) { c = b & 0x0F; n = 3; }
        else { c = b & 0x07; n = 4; }
        // Reads ahead without a bounds check, relying on lossy_utf8 to leave only complete
        // sequences. The bytes C3 89 give (0x03 << 6) | 0x09 = 0xC9, which lowers to 0xE9.
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        i += n;
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        } else if (loc) {
            c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
        }
        text::append_utf8(out, c);
    }
    return out;
}

}  // namespace cvx::services::addons
