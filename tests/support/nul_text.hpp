#pragma once
// Texts that child processes of the tests write: values each ended by a NUL.
#include <string>
#include <vector>

namespace cvx::testing_support {

// The NUL-ended values of the text, in order; a last value without its NUL
// is dropped, as a writer cut short would leave it.
inline std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\0') {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

}  // namespace cvx::testing_support
