// Any text through the strict JSON reader, in both of its modes: what it accepts is what
// the plain reader accepts, holds no key twice where that is refused, and writes back to a
// text that reads the same; what it refuses comes with a text. The readers of records built
// on it never fail without a text either.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/strict_json.h"
#include "fuzz_check.h"

namespace {

using nlohmann::json;
using quorvane::TopLevelDuplicates;

[[noreturn]] void fault(const char* what) {
    quorvane::fuzz::fault("strict_json_fuzz", what);
}

// Keys as the text has them: those of the top-level object, and all deeper ones.
struct KeyCounter : nlohmann::json_sax<json> {
    size_t depth = 0;
    size_t top_keys = 0;
    size_t deeper_keys = 0;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        ++depth;
        return true;
    }
    bool key(string_t&) override {
        ++(depth == 1 ? top_keys : deeper_keys);
        return true;
    }
    bool end_object() override {
        --depth;
        return true;
    }
    bool start_array(std::size_t) override {
        ++depth;
        return true;
    }
    bool end_array() override {
        --depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

// Members of the top-level object and of all deeper objects of a value; no recursion, so that
// deep nesting cannot exhaust the stack.
void count_members(const json& value, size_t& top, size_t& deeper) {
    top = value.is_object() ? value.size() : 0;
    deeper = 0;
    std::vector<const json*> open{&value};
    while (!open.empty()) {
        const json* next = open.back();
        open.pop_back();
        if (!next->is_structured()) {
            continue;
        }
        for (const auto& child : *next) {
            if (child.is_object()) {
                deeper += child.size();
            }
            open.push_back(&child);
        }
    }
}

void read_records(const json& value) {
    (void)quorvane::describe_json(value);
    auto fields = quorvane::RecordFields::open(value, "struct Probe", {"flag", "name", "extra"});
    if (!fields) {
        if (fields.error().full().empty()) {
            fault("a record was refused without a text");
        }
        return;
    }
    for (size_t i = 0; i < 3; ++i) {
        if (const json* field = fields->optional(i)) {
            (void)quorvane::describe_json(*field);
        }
    }
    if (auto flag = fields->required_bool(0); !flag && flag.error().full().empty()) {
        fault("a field was refused without a text");
    }
    if (auto name = fields->required_string(1); !name && name.error().full().empty()) {
        fault("a field was refused without a text");
    }
}

void check(std::string_view text, TopLevelDuplicates mode) {
    auto parsed = quorvane::parse_strict_json(text, mode);
    const bool plain_accepts = json::accept(text.begin(), text.end());
    if (!parsed) {
        if (parsed.error().full().empty()) {
            fault("a text was refused without a reason");
        }
        // Documents come from peers: what the reader quotes of them is a peer text.
        if (!quorvane::fuzz::is_clean_text(parsed.error().full(), 300)) {
            fault("a refusal quotes the document uncleaned");
        }
        return;
    }
    if (!plain_accepts) {
        fault("the strict reader accepted what the plain one refuses");
    }
    KeyCounter counter;
    json::sax_parse(text.begin(), text.end(), &counter);
    size_t top = 0;
    size_t deeper = 0;
    count_members(*parsed, top, deeper);
    if (deeper != counter.deeper_keys ||
        (mode == TopLevelDuplicates::Refuse && top != counter.top_keys)) {
        fault("a key given twice was accepted");
    }
    std::string written;
    try {
        written = parsed->dump();
    } catch (const json::exception&) {
        fault("an accepted value cannot be written back");
    }
    auto again = quorvane::parse_strict_json(written, mode);
    if (!again || *again != *parsed) {
        fault("an accepted value reads differently once written back");
    }
    read_records(*parsed);
    if (parsed->is_structured()) {
        for (const auto& child : *parsed) {
            read_records(child);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(text, TopLevelDuplicates::Refuse);
    check(text, TopLevelDuplicates::LaterWins);
    return 0;
}
