// Unicode White_Space over UTF-8 text: the test, trimming at both ends and removal
// everywhere (passwords and IDs are typed with any spacing).
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool is_white_space(char32_t code_point);

// `text` without the white space at both ends. Bytes that are not valid UTF-8 count as
// other characters.
std::string_view trim_white_space(std::string_view text);

// A copy of `text` with every white-space character removed wherever it stands; every other
// character, and every byte that is not valid UTF-8, stays in order.
std::string strip_whitespace(std::string_view text);

}  // namespace quorvane
