/*
 * Checks how the system host's settings are validated, turned into JSON, sealed into a file and
 * loaded again, and which changes to them call for a fresh start of the host. Most tests take the
 * settings built by valid_settings(), change one thing and compare the exact error text or the
 * result. The plain tests work on values in memory. The file tests need root and a temporary
 * machine root, where the owner of the folder, the owner of the file and the owner named inside
 * the settings must all agree for a load to succeed.
 */
#include "desktop/unattended/system_host_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "desktop/unattended/owner_folder.h"
#include "net/device_key.h"
#include "net/servers.h"
#include "os/linux/known_folders.h"
#include "os/linux/secure_file_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::unattended {
namespace {

using Bytes = std::vector<uint8_t>;

// The fixed seed yields the same key each time, so settings built by separate calls compare equal.
// Hex of the PKCS#8 form is what validation decodes and parses.
std::string device_key_hex() {
    std::array<uint8_t, 32> seed{};
    seed.fill(7);
    return hex_string(quorvane::net::DeviceKey::from_seed(seed).pkcs8());
}

// Passes each check as it stands, so a test that changes one field knows which check its error
// comes from.
Settings valid_settings() {
    Settings settings;
    settings.owner = "1000";
    settings.server = "id.example.test";
    settings.key = device_key_hex();
    settings.password = "123456";
    settings.permanent = "постоянный";
    settings.known_id = 123456789;
    settings.port = 26660;
    settings.fps = 30;
    settings.viewer_policy.enabled = true;
    // Deliberately out of order: the JSON test expects "aa" before "bb".
    settings.viewer_policy.blocked = {"bb", "aa"};
    return settings;
}

// Pins the limits from both sides and the text for each fault. The texts are compared whole, so
// changing a message means changing it here too.
TEST(SystemHostSettings, ChecksRunInOrderWithTheirTexts) {
    const std::string owner_error = "Некорректный владелец системного хоста";
    const std::string permanent_error =
        "Для доступа до входа в систему задайте постоянный пароль (от 8 символов)";
    struct Case {
        const char* what;
        std::function<void(Settings&)> change;
        std::string error;  // empty: passes
    };
    // The minimum for the permanent password counts characters: "пароль!" is 7 characters but 13
    // bytes in UTF-8, and is refused. The upper limits are in bytes: a server name may have 255
    // and a password 1023. The frame rate runs from 1 to 120. The two bad keys fail at different
    // steps: "xyz" does not decode as hex, while "00ff" decodes to two bytes that are no key.
    const std::vector<Case> cases = {
        {"as built", [](Settings&) {}, ""},
        {"owner empty", [](Settings& s) { s.owner = ""; }, owner_error},
        {"owner not a user ID", [](Settings& s) { s.owner = "S-1-5-18"; }, owner_error},
        {"server empty", [](Settings& s) { s.server = ""; }, "Некорректный сервер ID"},
        {"server 255 bytes", [](Settings& s) { s.server = std::string(255, 's'); }, ""},
        {"server 256 bytes", [](Settings& s) { s.server = std::string(256, 's'); },
         "Некорректный сервер ID"},
        {"permanent 7 Cyrillic letters", [](Settings& s) { s.permanent = "пароль!"; },
         permanent_error},
        {"permanent 8 ASCII", [](Settings& s) { s.permanent = "12345678"; }, ""},
        {"permanent 1024 bytes", [](Settings& s) { s.permanent = std::string(1024, 'p'); },
         "Некорректный пароль"},
        {"password empty", [](Settings& s) { s.password = ""; }, "Некорректный пароль"},
        {"password 1023 bytes", [](Settings& s) { s.password = std::string(1023, 'p'); }, ""},
        {"fps 0", [](Settings& s) { s.fps = 0; }, "Некорректные параметры хоста"},
        {"fps 121", [](Settings& s) { s.fps = 121; }, "Некорректные параметры хоста"},
        {"fps 120", [](Settings& s) { s.fps = 120; }, ""},
        {"port 0", [](Settings& s) { s.port = 0; }, "Некорректные параметры хоста"},
        {"key not hex", [](Settings& s) { s.key = "xyz"; }, "ключ системного хоста"},
        {"key not a key", [](Settings& s) { s.key = "00ff"; }, "повреждён ключ устройства"},
        // The owner is checked first, before a broken key.
        {"two faults", [](Settings& s) { s.owner = "x", s.key = "x"; }, owner_error},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so one case's fault does not carry over to the next.
        Settings settings = valid_settings();
        c.change(settings);
        const auto checked = validate_system_host_settings(settings);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << c.what << ": " << checked.error().full();
        } else {
            // An ASSERT, because reading the error below makes sense only for a failed result.
            ASSERT_FALSE(checked) << c.what;
            EXPECT_EQ(checked.error().full(), c.error) << c.what;
        }
    }
}

TEST(SystemHostSettings, JsonIsCompactInFieldOrderAndReadsBack) {
    Settings settings = valid_settings();
    settings.key = "ab";
    // The unset bitrate is written as null, while the unset server CA is left out altogether.
    EXPECT_EQ(settings_json(settings),
              R"({"owner":"1000","server":"id.example.test","key":"ab","password":"123456",)"
              R"("permanent":"постоянный","known_id":123456789,"port":26660,"fps":30,)"
              R"("bitrate":null,"viewer_policy":{"enabled":true,"blocked":["aa","bb"]}})");
    EXPECT_EQ(*read_settings_json(settings_json(settings)), settings);

    // The owner's own ID-server CA goes last, only when there is one.
    settings.server_ca = "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n";
    const std::string with_ca = settings_json(settings);
    EXPECT_TRUE(with_ca.ends_with(
        R"(,"server_ca":"-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n"})"))
        << with_ca;
    EXPECT_EQ(*read_settings_json(with_ca), settings);

    // Another key order, an unknown key, and no optional fields.
    auto read = read_settings_json(
        R"({"fps":5,"port":7,"extra":[1],"permanent":"p","password":"w","key":"k",)"
        R"("server":"s","owner":"0"} )");
    // Fields are matched by name, the unknown "extra" is skipped with its value, and the space
    // after the closing brace is allowed.
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(read->fps, 5u);
    EXPECT_EQ(read->port, 7u);
    // Missing optional fields read as unset, and a missing viewer policy as a default one.
    EXPECT_FALSE(read->known_id);
    EXPECT_FALSE(read->bitrate);
    EXPECT_EQ(read->viewer_policy, quorvane::net::Policy{});

    // The array form.
    read = read_settings_json(
        R"(["0","s","k","w","p",null,7,5,4000000,{"enabled":false,"blocked":[]}])");
    // Values in the array are taken by position, in the order in which the object form is written:
    // null is the known ID, then come port 7, frame rate 5 and the bitrate. The server CA has no
    // place among these ten.
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(read->bitrate, 4000000u);
}

TEST(SystemHostSettings, MalformedJsonIsRefusedWithTheReadersTexts) {
    // Holds the required fields except the port and the frame rate, which each object case adds in
    // its own faulty way.
    const std::string base = R"("owner":"0","server":"s","key":"k","password":"w","permanent":"p")";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{" + base + R"(,"port":7})", "missing field `fps`"},
        {"{" + base + R"(,"port":7,"fps":1,"fps":2})", "duplicate field `fps`"},
        {R"(["0","s","k"])", "invalid length 3, expected struct Settings with 10 elements"},
        {"{" + base + R"(,"port":70000,"fps":1})", "invalid value: integer `70000`, expected u16"},
        {"{" + base + R"(,"port":-1,"fps":1})", "invalid value: integer `-1`, expected u16"},
        {"{" + base + R"(,"port":"7","fps":1})", "invalid type: string \"7\", expected u16"},
    };
    // The texts tell a wrong type from a wrong value: the string "7" is an invalid type, while
    // 70000 and -1 are integers that do not fit a 16-bit port, whose range is 0 to 65535.
    for (const auto& [text, error] : cases) {
        const auto read = read_settings_json(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().full(), error) << text;
    }
    // A complete object followed by anything but white space is refused.
    EXPECT_FALSE(read_settings_json("{" + base + R"(,"port":7,"fps":1} x)"));
}

// Gives each test a machine root of its own with an owner folder for user 1000. A test that needs
// another owner calls give_owner_folder() again.
class SystemHostFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the machine sealing key is root's";
        }
        ASSERT_TRUE(quorvane::os::open_owned_folder(quorvane::os::machine_data_folder(), 0, 0755));
        ASSERT_TRUE(give_owner_folder(1000));
    }
    // Written as the folder's owner writes it.
    void write(const Bytes& bytes) {
        // Takes arbitrary bytes, so damaged and oversized files can be made as well. The stream is
        // a temporary: it is flushed and closed at the end of this statement, before the file
        // changes owner.
        std::ofstream(system_host_settings_path(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        // The owner is read from the folder instead of being fixed at 1000, so this still fits
        // after a test has handed the folder to someone else.
        struct stat folder {};
        ASSERT_EQ(::stat(owner_folder_path().c_str(), &folder), 0);
        ASSERT_EQ(::chown(system_host_settings_path().c_str(), folder.st_uid, folder.st_gid), 0);
    }
    // Declared before the variable that takes its path, and destroyed after it.
    test::TempDir dir_;
    test::ScopedEnv root_{"QUORVANE_TEST_MACHINE_ROOT", dir_.path().string()};
};

TEST_F(SystemHostFileTest, SealedAtRestAndReadBack) {
    Settings settings = valid_settings();
    // The user running the test owns both the settings and the folder here, because
    // load_own_system_host_settings() returns settings for that user alone.
    settings.owner = std::to_string(::geteuid());
    ASSERT_TRUE(give_owner_folder(::geteuid()));
    const auto sealed = seal_system_host_settings(settings);
    ASSERT_TRUE(sealed) << sealed.error().full();
    ASSERT_TRUE(
        quorvane::os::write_file_secure(system_host_settings_path(), *sealed, settings.owner));
    const std::string raw(sealed->begin(), sealed->end());
    // Neither a password nor a field name may be readable in the sealed bytes.
    EXPECT_EQ(raw.find("постоянный"), std::string::npos);
    EXPECT_EQ(raw.find("owner"), std::string::npos);

    auto loaded = load_system_host_settings();
    ASSERT_TRUE(loaded) << loaded.error().full();
    EXPECT_EQ(*loaded, settings);
    EXPECT_EQ(load_own_system_host_settings(), settings);

    // Another user's settings load for the service but are not this user's own.
    settings.owner = "65534";
    // The folder goes to the new owner first; with the old one the load below would fail on the
    // file's owner.
    ASSERT_TRUE(give_owner_folder(65534));
    ASSERT_TRUE(quorvane::os::write_file_secure(system_host_settings_path(),
                                                *seal_system_host_settings(settings), "65534"));
    EXPECT_TRUE(load_system_host_settings());
    EXPECT_FALSE(load_own_system_host_settings());

    // Only the folder's owner writes its settings (a file of root's there is one the owner
    // linked in), and they name that owner.
    const auto path = system_host_settings_path().string();
    // The folder and the settings both still name 65534, so the file's owner is the one thing
    // wrong: another user in the first round, root in the second.
    for (const std::optional<std::string_view> writer :
         {std::optional<std::string_view>("65533"), std::optional<std::string_view>()}) {
        ASSERT_TRUE(quorvane::os::write_file_secure(system_host_settings_path(),
                                                    *seal_system_host_settings(settings), writer));
        EXPECT_EQ(load_system_host_settings().error().full(), path + ": чужой файл или ссылка");
    }
    // Now the other way round: write() gives the file to the folder's owner, 65534, so the
    // ownership check passes and the name inside, 65533, is what gets refused.
    settings.owner = "65533";
    std::filesystem::remove(system_host_settings_path());
    write(*seal_system_host_settings(settings));
    EXPECT_EQ(load_system_host_settings().error().full(), path + ": настройки другого владельца");

    // Settings that fail a check are never sealed.
    settings.fps = 0;
    EXPECT_EQ(seal_system_host_settings(settings).error().full(), "Некорректные параметры хоста");
}

TEST_F(SystemHostFileTest, BuiltInServersLoadAsThePrimaryAddress) {
    Settings settings = valid_settings();
    // The form that each spelling of a built-in server must load as.
    const std::string primary(
        quorvane::net::server_key_part(quorvane::net::first_builtin_address()));
    // Three spellings that differ from the primary form: the second built-in address with a port
    // added, the first address as it is defined, and the primary form with a space in front.
    for (const std::string& server :
         {std::string(quorvane::net::second_builtin_address()) + ":26661",
          std::string(quorvane::net::first_builtin_address()), std::string(" ") + primary}) {
        settings.server = server;
        write(*seal_system_host_settings(settings));
        EXPECT_EQ(load_system_host_settings()->server, primary) << server;
    }
    // A server that is not built in keeps its address as written, port included.
    settings.server = "id.example.test:26661";
    write(*seal_system_host_settings(settings));
    EXPECT_EQ(load_system_host_settings()->server, "id.example.test:26661");
}

TEST_F(SystemHostFileTest, SizeLimitComesBeforeUnsealingAndDamageIsRefused) {
    // One byte over the limit gives the size error. At exactly 32768 bytes the same filler gets as
    // far as decryption and fails there, which shows that the size is checked first and that the
    // limit itself is allowed.
    EXPECT_EQ(parse_system_host_settings(Bytes(32769, 1)).error().full(),
              "Файл системного хоста слишком большой");
    const auto at_limit = parse_system_host_settings(Bytes(32768, 1));
    ASSERT_FALSE(at_limit);
    EXPECT_TRUE(at_limit.error().full().starts_with("не удалось расшифровать: "))
        << at_limit.error().full();

    Bytes sealed = *seal_system_host_settings(valid_settings());
    // Flipping a single bit in the last byte is enough to make unsealing fail.
    sealed.back() ^= 1;
    EXPECT_TRUE(
        parse_system_host_settings(sealed).error().full().starts_with("не удалось расшифровать: "));

    EXPECT_FALSE(load_system_host_settings());  // no file yet
    // The size limit holds for a load from the file too, with the same text.
    write(Bytes(32769, 1));
    EXPECT_EQ(load_system_host_settings().error().full(), "Файл системного хоста слишком большой");
    std::filesystem::remove(system_host_settings_path());
    // The load must fail on the link itself; a message about decryption would mean that the link's
    // target had been read.
    std::filesystem::create_symlink("/etc/passwd", system_host_settings_path());
    EXPECT_NE(load_system_host_settings().error().full().find("ссылка"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::unattended

#include "desktop/unattended/run_system_host.h"

namespace quorvane::unattended {
namespace {

// Changes to passwords, owner, known ID and viewer policy can be taken up by a running host. A new
// server, key, port, frame rate or bitrate means starting afresh. A field added to the settings
// needs a case here for whichever group it joins.
TEST(SystemHostRestart, OnlyTheEndpointAndCaptureSettingsNeedAFreshStart) {
    const Settings running = valid_settings();
    const std::vector<std::pair<std::function<void(Settings&)>, bool>> cases = {
        {[](Settings& s) { s.password = "654321"; }, false},
        {[](Settings& s) { s.permanent = "новый пароль"; }, false},
        {[](Settings& s) { s.owner = "1001"; }, false},
        {[](Settings& s) { s.known_id = 1; }, false},
        {[](Settings& s) { s.viewer_policy.enabled = false; }, false},
        {[](Settings& s) { s.server = "other.example.test"; }, true},
        {[](Settings& s) { s.key = "00"; }, true},
        {[](Settings& s) { s.port = 26661; }, true},
        {[](Settings& s) { s.fps = 60; }, true},
        {[](Settings& s) { s.bitrate = 1000000; }, true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Each case differs from the running settings in one field, so the answer depends on that
        // field alone. The values only have to differ: the comparison does not validate them.
        Settings loaded = running;
        cases[i].first(loaded);
        EXPECT_EQ(needs_restart(running, loaded), cases[i].second) << i;
    }
}

}  // namespace
}  // namespace quorvane::unattended
