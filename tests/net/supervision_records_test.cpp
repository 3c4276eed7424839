/*
 * Checks how the policy, permissions and viewer snapshot are written as JSON and read back.
 * Writing is compared character by character, and one snapshot goes through both directions.
 * Reading is more lenient than writing: a record may be an object or an array of its fields in
 * order, and unknown keys are skipped. The failing inputs pin the exact error texts, so a reworded
 * message breaks these tests.
 */
#include <gtest/gtest.h>

#include "net/supervision_records.h"

namespace quorvane::net {
namespace {

// Sixty-four characters stand for a device identifier; the readers here also take short ones such
// as "dev".
const std::string kDevice(64, 'a');

TEST(SupervisionJson, CompactFormsWithKeysInDeclarationOrder) {
    EXPECT_EQ(to_json_text(Policy{}), R"({"enabled":false,"blocked":[]})");
    // The blocked devices form an ordered set, so b, a is written as a, b and equal policies give
    // equal text.
    EXPECT_EQ(to_json_text(Policy{.enabled = true, .blocked = {"b", "a"}}),
              R"({"enabled":true,"blocked":["a","b"]})");
    EXPECT_EQ(to_json_text(Permissions{.control = true, .audio = false, .microphone = true}),
              R"({"control":true,"audio":false,"microphone":true})");
    const Snapshot snapshot{
        .policy = Policy{.enabled = false, .blocked = {kDevice}},
        .viewers = {Viewer{.session = "01",
                           .device = std::nullopt,
                           .name = "Вася \"ПК\"",
                           .permissions = {}},
                    Viewer{.session = "02", .device = kDevice, .name = "b", .permissions = {}}},
    };
    const std::string text = to_json_text(snapshot);
    EXPECT_EQ(
        text,
        R"({"policy":{"enabled":false,"blocked":[")" + kDevice +
            R"("]},"viewers":[{"session":"01","device":null,"name":"Вася \"ПК\"",)"
            R"("permissions":{"control":true,"audio":true,"microphone":true}},)"
            R"({"session":"02","device":")" +
            kDevice +
            R"(","name":"b","permissions":{"control":true,"audio":true,"microphone":true}}]})");
    // Reading the text back must give an equal snapshot, including the absent device and the
    // quotes in the name.
    EXPECT_EQ(parse_snapshot(text).value(), snapshot);
}

// Rows with a policy must read as exactly that policy; the others must fail.
TEST(SupervisionJson, PolicyReaderCases) {
    struct Case {
        std::string text;
        std::optional<Policy> policy;  // nothing: the reader fails
        // Left empty where only the failure matters and the wording is not pinned.
        std::string error = {};
    };
    // In array form the position decides the field, so [true,["dev"]] is enabled with one blocked
    // device. Both the short and the long array are refused. An unknown key is skipped whatever
    // its value, while a known key given twice is an error even if the second value would do.
    // Repeated devices merge: b, a, a becomes a, b. Whitespace around the document is accepted,
    // but the x after the closing brace is not.
    const Case cases[] = {
        {R"([true,["dev"]])", Policy{.enabled = true, .blocked = {"dev"}}},
        {R"({"enabled":true})", std::nullopt, "missing field `blocked`"},
        {R"({"x":[1,{}],"blocked":[],"enabled":false})", Policy{}},
        {R"({"enabled":false,"blocked":["b","a","a"]})", Policy{.blocked = {"a", "b"}}},
        {"\t{\"enabled\":false,\"blocked\":[]}\r\n ", Policy{}},
        {R"({"enabled":false,"enabled":true,"blocked":[]})", std::nullopt,
         "duplicate field `enabled`"},
        {"[true]", std::nullopt, "invalid length 1, expected struct Policy with 2 elements"},
        {"[true,[],1]", std::nullopt},
        {R"({"enabled":1,"blocked":[]})", std::nullopt,
         "invalid type: integer `1`, expected a boolean"},
        {R"({"enabled":true,"blocked":[5]})", std::nullopt,
         "invalid type: integer `5`, expected a string"},
        {R"({"enabled":true,"blocked":"a"})", std::nullopt},
        {R"("policy")", std::nullopt, "invalid type: string \"policy\", expected struct Policy"},
        {R"({"enabled":false,"blocked":[]}x)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = parse_policy(c.text);
        if (c.policy) {
            ASSERT_TRUE(read) << c.text << ": " << read.error().full();
            EXPECT_EQ(*read, *c.policy) << c.text;
        } else {
            ASSERT_FALSE(read) << c.text;
            // Rows without an expected text have already passed by failing.
            if (!c.error.empty()) {
                EXPECT_EQ(read.error().full(), c.error) << c.text;
            }
        }
    }
}

TEST(SupervisionJson, ViewerAndSnapshotReaders) {
    // `device` may be missing or null; every other field is required.
    const auto missing_device =
        parse_snapshot(R"({"policy":[false,[]],"viewers":[{"session":"s","name":"n",)"
                       R"("permissions":[true,false,true]}]})");
    ASSERT_TRUE(missing_device) << missing_device.error().full();
    EXPECT_EQ(missing_device->viewers.at(0).device, std::nullopt);
    // The positions are control, audio, microphone, so the false in the middle is audio.
    EXPECT_EQ(missing_device->viewers.at(0).permissions,
              (Permissions{.control = true, .audio = false, .microphone = true}));
    // Arrays nest at every level here: snapshot, viewer and permissions. The error names the
    // innermost record that is too short, without the path to it.
    EXPECT_EQ(parse_snapshot(R"([{"enabled":true,"blocked":[]},[["s",null,"n",[true,true]]]])")
                  .error()
                  .full(),
              "invalid length 2, expected struct Permissions with 3 elements");
    // A viewer array has the order session, device, name, permissions. This one stops after the
    // name, and the error counts elements instead of naming the absent field.
    EXPECT_EQ(parse_snapshot(R"([{"enabled":true,"blocked":[]},[["s",null,"n"]]])").error().full(),
              "invalid length 3, expected struct Viewer with 4 elements");
    EXPECT_EQ(parse_snapshot(R"([{"enabled":true,"blocked":[]}])").error().full(),
              "invalid length 1, expected struct Snapshot with 2 elements");
    // A device of null is accepted here, so the failure is owed to the absent name alone.
    EXPECT_EQ(parse_snapshot(R"({"policy":[false,[]],"viewers":[{"session":"s","device":null,)"
                             R"("permissions":[true,true,true]}]})")
                  .error()
                  .full(),
              "missing field `name`");
}

}  // namespace
}  // namespace quorvane::net
