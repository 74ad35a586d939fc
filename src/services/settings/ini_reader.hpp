#pragma once
// Reads INI text back into values: the boot ini as the launcher and the game
// files write it. A section header is a line "[name]"; a key line holds "=";
// lines beginning with ";" or "#" are comments. Names keep their letter case.
// When a key stands twice in a section the first one counts, because the
// line editor also changes the first one.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace cvx::services::settings {

// The UTF-8 byte order mark some Windows editors put at the start of a file.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

class IniDocument {
public:
    static IniDocument parse(std::string_view text);

    // The value with the white space around it removed; none when the section
    // or the key is absent.
    std::optional<std::string> get(std::string_view section, std::string_view key) const;

private:
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> sections_;
};

}  // namespace cvx::services::settings
