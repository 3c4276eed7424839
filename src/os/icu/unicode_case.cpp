#include "os/icu/unicode_case.h"

#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <vector>

#include "os/lazy_library.h"

namespace quorvane::os {
namespace {

// ICU is opened the first time a text outside ASCII is lowered, not when the program starts:
// with its data it is one of the larger costs of the start, and most searches are ASCII.
LazyLibraries& icu_libraries() {
    static auto& libraries =
        *new LazyLibraries("ICU", {"libicuuc.so." QV_LAZY_EXPORTED_NAME(U_ICU_VERSION_MAJOR_NUM)});
    return libraries;
}

#define QV_ICU_FORWARD(result, name, parameters, arguments) \
    QV_LAZY_FORWARD(icu_libraries(), result, name, parameters, arguments)

QV_ICU_FORWARD(UChar*, u_strFromUTF8WithSub,
               (UChar * dest, int32_t destCapacity, int32_t* pDestLength, const char* src,
                int32_t srcLength, UChar32 subchar, int32_t* pNumSubstitutions,
                UErrorCode* pErrorCode),
               (dest, destCapacity, pDestLength, src, srcLength, subchar, pNumSubstitutions,
                pErrorCode))
QV_ICU_FORWARD(int32_t, u_strToLower,
               (UChar * dest, int32_t destCapacity, const UChar* src, int32_t srcLength,
                const char* locale, UErrorCode* pErrorCode),
               (dest, destCapacity, src, srcLength, locale, pErrorCode))
QV_ICU_FORWARD(char*, u_strToUTF8,
               (char* dest, int32_t destCapacity, int32_t* pDestLength, const UChar* src,
                int32_t srcLength, UErrorCode* pErrorCode),
               (dest, destCapacity, pDestLength, src, srcLength, pErrorCode))

// Runs an ICU conversion that writes into `out`, growing it once to the length ICU asks for.
template <typename Out, typename Convert>
bool convert(std::vector<Out>& out, Convert&& run) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode error = U_ZERO_ERROR;
        const int32_t length = run(out.data(), static_cast<int32_t>(out.size()), error);
        if (error == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.resize(static_cast<size_t>(length));
            continue;
        }
        if (U_FAILURE(error)) {
            return false;
        }
        out.resize(static_cast<size_t>(length));
        return true;
    }
    return false;
}

}  // namespace

std::string lower_case(std::string_view text) {
    // ASCII lowers by itself in the root locale; ICU is needed only beyond it.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    }
    // Without ICU the text is searched as it is written.
    if (!icu_libraries().load()) {
        return std::string(text);
    }
    std::vector<UChar> wide(text.size() + 1);
    if (!convert(wide, [&](UChar* dest, int32_t capacity, UErrorCode& error) {
            int32_t length = 0;
            u_strFromUTF8WithSub(dest, capacity, &length, text.data(),
                                 static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &error);
            return length;
        })) {
        return std::string(text);
    }
    std::vector<UChar> lowered(wide.size() + 8);
    if (!convert(lowered, [&](UChar* dest, int32_t capacity, UErrorCode& error) {
            return u_strToLower(dest, capacity, wide.data(), static_cast<int32_t>(wide.size()), "",
                                &error);
        })) {
        return std::string(text);
    }
    std::vector<char> out(lowered.size() * 3 + 1);
    if (!convert(out, [&](char* dest, int32_t capacity, UErrorCode& error) {
            int32_t length = 0;
            u_strToUTF8(dest, capacity, &length, lowered.data(),
                        static_cast<int32_t>(lowered.size()), &error);
            return length;
        })) {
        return std::string(text);
    }
    return std::string(out.begin(), out.end());
}

}  // namespace quorvane::os
