/*
 * Turns INI text into a map of sections in one pass over the lines, which get then searches
 * without changing it. Lines that are neither a header nor a key line inside a section are passed
 * over, so parsing has no error result.
 */
#include "services/settings/ini_reader.hpp"

#include "core/text.hpp"

namespace cvx::services::settings {

IniDocument IniDocument::parse(std::string_view text) {
    IniDocument doc;
    std::string section;
    bool in_section = false;
    // A byte order mark, as some Windows editors write, belongs to no line.
    std::size_t pos = text.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string line = text::trim_unicode_whitespace(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        // One character cannot be both brackets, so the line has at least two and the length below
        // cannot wrap around.
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            in_section = true;
            // A repeated header carries on the section already there.
            doc.sections_[section];
            continue;
        }
        if (!in_section) continue;
        // The first "=" divides the line: "a=b=c" gives key "a" and value "b=c".
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = text::trim_unicode_whitespace(std::string_view(line).substr(0, eq));
        std::string value = text::trim_unicode_whitespace(std::string_view(line).substr(eq + 1));
        doc.sections_[section].emplace(std::move(key), std::move(value));  // the first one stays
    }
    return doc;
}

std::optional<std::string> IniDocument::get(std::string_view section, std::string_view key) const {
    auto s = sections_.find(section);
    if (s == sections_.end()) return std::nullopt;
    auto k = s->second.find(key);
    if (k == s->second.end()) return std::nullopt;
    return k->second;
}

}  // namespace cvx::services::settings
