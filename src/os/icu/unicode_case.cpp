#include "os/icu/unicode_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quorvane::os {

std::string lower_case(std::string_view text) {
    icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    wide.toLower(icu::Locale::getRoot());
    std::string out;
    wide.toUTF8String(out);
    return out;
}

}  // namespace quorvane::os
