/*
 * Exercises how the settings file is read, repaired and written, by putting exact bytes on disk,
 * loading them and checking both the resulting Config and what the folder then holds. The
 * ConfigFile fixture gives each test a folder of its own and points XDG_CONFIG_HOME at its parent,
 * so quorvane.conf and the sealing key seal.key end up side by side. Tests that are not about
 * repair add a valid key through load_with_key, because a missing or bad key makes load_config
 * rewrite the file. Expected text is compared literally, so a change to the header, the key order
 * or a default has to be made here too.
 */
#include "desktop/config.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "net/device_key.h"
#include "os/linux/sealing.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;

// The comment block expected at the top of a written file, byte for byte. One test compares the
// whole file with it, and others use it as a prefix to tell that a file was written anew.
const std::string kHeader =
    "# Настройки Quorvane.\n"
    "# key — ключ этого компьютера: по нему сервер узнаёт его и выдаёт тот же ID.\n"
    "# Не передавайте его никому и не копируйте на другие компьютеры.\n"
    "# server_ca — файл PEM с сертификатом центра сертификации своего ID-сервера из server;\n"
    "# без него ID-серверы проверяются по системным сертификатам. Путь — полный, от домашней\n"
    "# папки (~/…) или от папки этого файла. Сертификат ID-сервера должен быть выдан на имя\n"
    "# или адрес, которым сервер записан в server, или на имя quorvane.\n"
    "# permanent_password — постоянный пароль, зашифрованный ключом из файла с правами 0600.\n"
    "# quality — качество видео при подключении: auto, original или высота кадра (720).\n"
    "# input_service — служба ввода (экран входа, экран блокировки, Ctrl+Alt+Del): on или off.\n"
    "# device — компьютер, к которому подключались: адрес, имя, время.\n";

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The key is fetched once per test process and then reused, so files built at different moments in
// a test carry the same key and their Configs can be compared.
std::string valid_key_hex() {
    static const std::string hex = hex_string(quorvane::net::load_device_key()->pkcs8());
    return hex;
}

bool is_key_pair(const Bytes& pkcs8) {
    return quorvane::net::DeviceKey::from_pkcs8(pkcs8).has_value();
}

// Runs `body` in a child process of its own and gives its exit code.
template <class Body>
int exit_code_of_child(Body body) {
    const pid_t child = fork();
    if (child == 0) {
        // _exit stops the child here, without the exit handlers and stdio buffers it inherited. If
        // the child returned instead, it would carry on with the rest of the test as a second test
        // runner.
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal gives -1, which no exit status (0 to 255) can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Finds the copies set aside by load_config through their name prefix. Directory order is
// unspecified, so callers look at copies[0] only after asserting that there is exactly one.
std::vector<fs::path> damaged_copies(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with("quorvane.conf.damaged-")) {
            found.push_back(entry.path());
        }
    }
    return found;
}

class ConfigFile : public ::testing::Test {
  protected:
    // Overwrites the settings file and loads it. A failed load is recorded as a test failure but
    // still returns a default Config, so the caller's further checks run without touching an empty
    // result.
    Config load(const std::string& lines) {
        write_file(path_, lines);
        auto settings = load_config(path_);
        EXPECT_TRUE(settings) << settings.error().full();
        return settings.value_or(Config{});
    }
    // A file with a usable key, so nothing is repaired.
    Config load_with_key(const std::string& lines) {
        // `lines` has to end in a line feed, or its last value would run into the key. The
        // quality_defaults line marks the file as already migrated, so a quality value is taken as
        // it stands.
        return load(lines + "key = " + valid_key_hex() + "\nquality_defaults = original-v1\n");
    }

    // write_file does not create directories, so the folder must exist before a test writes its
    // first file.
    void SetUp() override { fs::create_directory(folder_); }

    // Declaration order matters: the members below are initialised from dir_, and path_ from
    // folder_. They are destroyed in reverse, so the folder outlives the environment setting that
    // points to it.
    test::TempDir dir_;
    // The settings file lives in the user's config folder, beside the sealing key.
    test::ScopedEnv config_home_{"XDG_CONFIG_HOME", dir_.path().string()};
    fs::path folder_ = dir_.path() / "quorvane";
    fs::path path_ = folder_ / "quorvane.conf";
};

TEST_F(ConfigFile, MissingFileIsCreatedWithTheExactLinesPrivately) {
    auto settings = load_config(path_);
    ASSERT_TRUE(settings) << settings.error().full();
    EXPECT_TRUE(is_key_pair(settings->key));
    EXPECT_FALSE(settings->id);
    // The default server appears only as a commented-out line, so a fresh file does not pin it as
    // a setting. The key is random, which is why it is taken from the loaded result.
    EXPECT_EQ(read_file(path_), kHeader +
                                    "# server = 192.0.2.10\n"
                                    "id = \n"
                                    "id_server = \n"
                                    "update_dismissed = \n"
                                    "permanent_password = \n"
                                    "quality = original\n"
                                    "input_service = \n"
                                    "key = " +
                                    hex_string(settings->key) +
                                    "\n"
                                    "quality_defaults = original-v1\n"
                                    "remember_password = on\n"
                                    "devices_view = cards\n"
                                    "linux_auto_access = off\n");
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: the file holds a private key,
    // so only its owner may read it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(damaged_copies(folder_).empty());
    // Nothing but the file itself is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(ConfigFile, CarriageReturnsReadLikeLineFeeds) {
    const std::string lines = "id = 123456789\nquality = 720\ndevice = 111222333\tОфис\t5\t1\n" +
                              std::string("key = ") + valid_key_hex() +
                              "\nquality_defaults = original-v1\n";
    std::string crlf;
    for (char c : lines) {
        // Each line feed becomes a carriage return and line feed; other characters are copied
        // unchanged.
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    Config with_lf = load(lines);
    Config with_crlf = load(crlf);
    EXPECT_EQ(with_crlf, with_lf);
    EXPECT_EQ(with_crlf.id, 123456789u);
    // The favourite flag is the last field of its line, so a carriage return left on the value
    // would sit right behind the 1.
    EXPECT_EQ(with_crlf.devices.at(0).favourite, true);
}

TEST_F(ConfigFile, ValuesFallBackAsEachKeyAllows) {
    EXPECT_EQ(load_with_key("id = \n").id, std::nullopt);
    EXPECT_EQ(load_with_key("id = +12\n").id, 12u);
    EXPECT_EQ(load_with_key("id = -1\n").id, std::nullopt);
    // Twenty-one digits do not even fit in 64 bits; the value is dropped instead of being wrapped
    // or cut.
    EXPECT_EQ(load_with_key("id = 123456789012345678901\n").id, std::nullopt);
    // The unreadable later line also clears the 5 read before it; an earlier good value is not a
    // fallback.
    EXPECT_EQ(load_with_key("id = 5\nid = x\n").id, std::nullopt);  // the later line wins
    EXPECT_EQ(load_with_key("server = \n").server, "192.0.2.10");
    EXPECT_EQ(load_with_key("server = 192.0.2.10:26661\n").server, "192.0.2.10");
    EXPECT_EQ(load_with_key("server = 192.0.2.11\n").server, "192.0.2.10");
    EXPECT_EQ(load_with_key("server = a\nserver = b\n").server, "b");
    // Key names are case-sensitive, and comments, lines without an equals sign and unknown keys
    // are passed over, which leaves the default server.
    EXPECT_EQ(load_with_key("Server = a\n# server = b\nnonsense\nfoo = 1\n").server, "192.0.2.10");
    EXPECT_EQ(load_with_key("quality = 1080p\n").quality, Quality::MaxHeight{1080});
    EXPECT_EQ(load_with_key("quality = best\n").quality, Quality::Original{});
    // Switches are matched exactly, in lower case. Anything else leaves the default: on for
    // remember_password, off for linux_auto_access and the card view for devices_view.
    EXPECT_TRUE(load_with_key("remember_password = OFF\n").remember_password);
    EXPECT_FALSE(load_with_key("remember_password = off\n").remember_password);
    EXPECT_FALSE(load_with_key("devices_view = List\n").devices_view);
    EXPECT_TRUE(load_with_key("devices_view = list\n").devices_view);
    EXPECT_FALSE(load_with_key("linux_auto_access = yes\n").linux_auto_access);
    EXPECT_TRUE(load_with_key("linux_auto_access = on\n").linux_auto_access);
    // Three hexadecimal digits do not make whole bytes, so the value reads as no password.
    EXPECT_TRUE(load_with_key("permanent_password = abc\n").permanent_password.empty());
    EXPECT_EQ(load_with_key("input_service = on\nupdate_dismissed = 0.3.0\n").update_dismissed,
              "0.3.0");
}

// Fields are separated by tabs: address, name, time, favourite. Nine-digit IDs are regrouped in
// threes, a missing name takes the address, and an unreadable time becomes 0.
TEST_F(ConfigFile, DeviceLines) {
    Config settings = load_with_key(
        "device = 123-456-789\tОфис\t+5\t1\n"
        "device = \n"
        "device = 10.0.0.7\n"
        "device = host.lan\tДом\tx\t2\n"
        "device = 222333444\t\t7\t1\textra\n");
    // Five lines give four computers, because the one with an empty address is dropped.
    ASSERT_EQ(settings.devices.size(), 4u);
    EXPECT_EQ(settings.devices[0], (SavedComputer{"123 456 789", "Офис", 5, true}));
    EXPECT_EQ(settings.devices[1], (SavedComputer{"10.0.0.7", "10.0.0.7", 0, false}));
    EXPECT_EQ(settings.devices[2], (SavedComputer{"host.lan", "Дом", 0, false}));
    // The empty name falls back to the regrouped ID. The flag must be exactly 1 with nothing after
    // it, so "1\textra" does not count as favourite.
    EXPECT_EQ(settings.devices[3], (SavedComputer{"222 333 444", "222 333 444", 7, false}));
    ASSERT_TRUE(save_config(settings));
    // Saving writes the normal form, so 123-456-789 and +5 come back as 123 456 789 and 5.
    EXPECT_NE(read_file(path_).find("device = 123 456 789\tОфис\t5\t1\n"), std::string::npos);
}

// A line holds the server and computer joined by a tab, in hexadecimal, then a tab and the sealed
// bytes in hexadecimal. The first two lines name the two built-in addresses, which share one
// entry, so the later 0xbb replaces 0xaa. The third is trimmed. The other four are dropped: no
// sealed part, a name that is not hexadecimal, sealed bytes that are not, and a name that is not
// UTF-8. Seven lines therefore leave two entries.
TEST_F(ConfigFile, CredentialLines) {
    auto hex = [](std::string_view text) { return hex_string(Bytes(text.begin(), text.end())); };
    Config settings = load_with_key("credential = " + hex("192.0.2.10\t123456789") + "\taa\n" +
                                    "credential = " + hex("192.0.2.11\t123456789") + "\tbb\n" +
                                    "credential = " + hex(" other \t10.0.0.1:26660") + "\tcc\n" +
                                    "credential = " + hex("no tab") + "\n" +
                                    "credential = zz\tdd\n" + "credential = " + hex("x\ty") +
                                    "\tnothex\n" + "credential = ff\tee\n");  // not UTF-8
    std::map<std::string, Bytes> expected = {
        {"192.0.2.11\t123456789", {0xbb}},
        {"other\t10.0.0.1:26660", {0xcc}},
    };
    EXPECT_EQ(settings.credentials, expected);
}

TEST_F(ConfigFile, AutoQualityIsMigratedOnceToOriginal) {
    // Without a quality_defaults line the file counts as not yet migrated, so auto is turned into
    // original and the marker is saved with it.
    write_file(path_, "quality = auto\nkey = " + valid_key_hex() + "\n");
    EXPECT_EQ(load_config(path_)->quality, Quality::Original{});
    const std::string saved = read_file(path_);
    EXPECT_NE(saved.find("quality = original\n"), std::string::npos);
    EXPECT_NE(saved.find("quality_defaults = original-v1\n"), std::string::npos);

    Config settings = *load_config(path_);
    // With the marker now in the file, auto is a deliberate choice and must survive the next load.
    settings.quality = Quality::Auto{};
    ASSERT_TRUE(save_config(settings));
    EXPECT_EQ(load_config(path_)->quality, Quality::Auto{});
}

TEST_F(ConfigFile, DamagedKeyIsReplacedAndTheOldFileKeptAside) {
    const std::string damaged = "id = 123456789\nserver = my.server\nkey = abc\n";
    write_file(path_, damaged);
    auto settings = load_config(path_);
    ASSERT_TRUE(settings) << settings.error().full();
    EXPECT_TRUE(is_key_pair(settings->key));
    // The ID goes along with the lost key, since the server recognises a computer by its key and a
    // new key cannot claim the old ID.
    EXPECT_FALSE(settings->id);
    EXPECT_EQ(settings->server, "my.server");  // the rest of the settings stays
    // Loading again must give the same key, which shows that the replacement was saved and is not
    // generated anew on each start.
    EXPECT_EQ(load_config(path_)->key, settings->key);
    const auto copies = damaged_copies(folder_);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), damaged);

    // A key that is valid hexadecimal but no key pair counts as damaged too,
    // and a second copy does not replace the first.
    write_file(path_, "key = 00112233\n");
    ASSERT_TRUE(load_config(path_));
    EXPECT_EQ(damaged_copies(folder_).size(), 2u);
}

TEST_F(ConfigFile, FileThatIsNotUtf8IsKeptAsideAndDefaultsWritten) {
    // The length is given because the text contains zero bytes, at which a plain C string would
    // end. The literal is split before the 1 because "\01" would be read as a single octal escape.
    const std::string utf16(
        "\xff\xfei\0d\0 \0=\0 \0"
        "1\0",
        14);
    write_file(path_, utf16);
    auto settings = load_config(path_);
    ASSERT_TRUE(settings) << settings.error().full();
    EXPECT_FALSE(settings->id);
    EXPECT_TRUE(read_file(path_).starts_with(kHeader));
    const auto copies = damaged_copies(folder_);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), utf16);
}

// Every file that is replaced because it could not be used is kept for the user, and the
// program starts with the defaults and a fresh key.
TEST_F(ConfigFile, UnusableFilesAreKeptAsideAndTheDefaultsApply) {
    // A hand-edited file far over any real size: not read, not held in memory.
    std::string huge;
    const std::string line = "device = 123 456 789\tкомпьютер\t1700000000\t1\n";
    // 64 MiB, reserved up front so that the string is not copied again and again as it grows.
    huge.reserve(std::size_t{64} << 20);
    while (huge.size() < (std::size_t{64} << 20)) {
        huge += line;
    }
    // A valid key and ID close the huge file, so if it were read after all, the ID 42 would show
    // up and fail the check below.
    huge += "key = " + valid_key_hex() + "\nid = 42\n";
    const std::string cases[] = {
        huge,
        // UTF-16 without a byte-order mark: valid UTF-8 bytes, but no line reads.
        std::string("i\0d\0 \0=\0 \0"
                    "1\0\n\0k\0e\0y\0",
                    20),
    };
    for (const auto& content : cases) {
        // Copies from the previous case are removed first, so the count of one below belongs to
        // this case.
        for (const auto& copy : damaged_copies(folder_)) {
            fs::remove(copy);
        }
        write_file(path_, content);
        auto settings = load_config(path_);
        ASSERT_TRUE(settings) << settings.error().full();
        EXPECT_TRUE(is_key_pair(settings->key));
        EXPECT_FALSE(settings->id);
        EXPECT_TRUE(settings->devices.empty());
        EXPECT_TRUE(read_file(path_).starts_with(kHeader));
        const auto copies = damaged_copies(folder_);
        ASSERT_EQ(copies.size(), 1u) << content.size();
        EXPECT_EQ(fs::file_size(copies[0]), content.size());
        // Comparing to a bool keeps a mismatch from printing two 64 MiB strings into the test log.
        EXPECT_EQ(read_file(copies[0]) == content, true) << content.size();
    }
    // A file just under the limit is still read.
    std::string large = "key = " + valid_key_hex() + "\nid = 42\n";
    // Stops as soon as one more line would reach the limit, so the file ends up less than one line
    // below it.
    while (large.size() + line.size() < kMaxConfigFileBytes) {
        large += line;
    }
    for (const auto& copy : damaged_copies(folder_)) {
        fs::remove(copy);
    }
    EXPECT_EQ(load(large).id, 42u);
    EXPECT_TRUE(damaged_copies(folder_).empty());

    // An empty file holds nothing worth keeping: it is simply replaced.
    write_file(path_, "");
    ASSERT_TRUE(load_config(path_));
    EXPECT_TRUE(damaged_copies(folder_).empty());
}

// A file written by hand as the README shows it holds only some keys: it is completed with
// the defaults and a fresh key, its values stay, and nothing calls it damaged.
TEST_F(ConfigFile, AFileMissingKeysIsCompletedWithoutCallingItDamaged) {
    const std::string handwritten = "server = 127.0.0.1:26661\nserver_ca = ~/ca/own.pem\n";
    write_file(path_, handwritten);
    auto settings = load_config(path_);
    ASSERT_TRUE(settings) << settings.error().full();
    EXPECT_EQ(settings->server, "127.0.0.1:26661");
    // The path stays as typed; the ~ is not expanded in the setting, so it is also saved back
    // unchanged.
    EXPECT_EQ(settings->server_ca, "~/ca/own.pem");
    EXPECT_TRUE(is_key_pair(settings->key));
    EXPECT_TRUE(damaged_copies(folder_).empty());
    const std::string saved = read_file(path_);
    EXPECT_TRUE(saved.starts_with(kHeader));
    EXPECT_NE(saved.find("server_ca = ~/ca/own.pem\n"), std::string::npos) << saved;
    auto again = load_config(path_);
    ASSERT_TRUE(again);
    // An equal key on the second load shows that the first one completed the file on disk and not
    // just in memory.
    EXPECT_EQ(again->key, settings->key);
    EXPECT_TRUE(damaged_copies(folder_).empty());
}

TEST_F(ConfigFile, SomethingOtherThanAFileIsMovedAsideWithoutBlocking) {
    // Opening a FIFO for reading normally waits until something opens it for writing. Nothing does
    // here, so a loader that simply opened the path would hang the test.
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    auto settings = load_config(path_);
    ASSERT_TRUE(settings) << settings.error().full();
    EXPECT_TRUE(fs::is_regular_file(path_));
    EXPECT_EQ(damaged_copies(folder_).size(), 1u);
}

TEST_F(ConfigFile, LoadSaveLoadIsStable) {
    Config settings = *load_config(path_);
    settings.server = "rv.example:26661";
    settings.id = 987654321;
    settings.id_server = "rv.example:26661";
    settings.update_dismissed = "0.3.0";
    settings.quality = Quality::MaxHeight{720};
    settings.input_service = "off";
    settings.devices = {{"987 654 321", "Ноутбук", 1700000000, true},
                        {"10.0.0.2:5000", "x", 0, false}};
    settings.credentials = {{"192.0.2.11\t987654321", {1, 2, 3}}, {"a\tb", {4}}};
    settings.remember_password = false;
    settings.devices_view = true;
    settings.linux_auto_access = true;
    // set_permanent_password saves the whole Config, so the fields set above reach the file
    // without a separate save_config call.
    ASSERT_TRUE(set_permanent_password(settings, "секретный пароль"));
    const std::string first = read_file(path_);

    auto reloaded = load_config(path_);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(*reloaded, settings);
    ASSERT_TRUE(save_config(*reloaded));
    // Saving what was loaded must reproduce the same bytes, so repeated starts do not slowly
    // change the file.
    EXPECT_EQ(read_file(path_), first);
    // Credentials are written in map order, so "a\tb" follows the entry that starts with a digit
    // and comes last, right before the switches.
    EXPECT_TRUE(first.ends_with(
        "credential = " + hex_string(Bytes{'a', '\t', 'b'}) +
        "\t04\nremember_password = off\ndevices_view = list\nlinux_auto_access = on\n"));
}

TEST_F(ConfigFile, PasswordsAreStoredOnlySealed) {
    Config settings = *load_config(path_);
    ASSERT_TRUE(set_permanent_password(settings, " Длинный пароль 42 "));
    // Spaces are removed from a password before it is sealed, so this is the text expected back.
    const std::string clear = "Длинныйпароль42";
    auto sealed = os::protect_data(Bytes(clear.begin(), clear.end()), os::SealScope::User);
    settings.credentials[credential_key("192.0.2.10", "123 456 789")] = *sealed;
    ASSERT_TRUE(save_config(settings));

    const std::string text = read_file(path_);
    // Parts of the password are searched for as well as the whole, both as text and in
    // hexadecimal, because sealed values are stored as hexadecimal digits and a leak could hide in
    // that form.
    for (const std::string& secret : {clear, std::string("Длинный"), std::string("пароль42")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        EXPECT_EQ(text.find(hex_string(Bytes(secret.begin(), secret.end()))), std::string::npos)
            << secret;
    }
    Config reloaded = *load_config(path_);
    EXPECT_EQ(unprotect_permanent_password(reloaded.permanent_password), clear);
    EXPECT_EQ(load_credential(reloaded, "192.0.2.11:26661", "123-456-789"), clear);
    EXPECT_EQ(load_credential(reloaded, "other", "123456789"), std::nullopt);
    // One flipped bit in the last sealed byte must make unsealing fail, not return altered text.
    reloaded.credentials.begin()->second.back() ^= 1;
    EXPECT_EQ(load_credential(reloaded, "192.0.2.11", "123456789"), std::nullopt);
    EXPECT_EQ(unprotect_permanent_password({1, 2, 3}), std::nullopt);
    EXPECT_EQ(unprotect_permanent_password({}), std::nullopt);
}

TEST_F(ConfigFile, PasswordSealedInOneProcessUnsealsInTheNext) {
    ASSERT_TRUE(load_config(path_));
    // The password is sealed and saved in a child, so whatever key it holds in memory is gone when
    // it exits.
    const int sealed = exit_code_of_child([&] {
        auto settings = load_config(path_);
        return settings && set_permanent_password(*settings, "пароль другого запуска") ? 0 : 1;
    });
    ASSERT_EQ(sealed, 0);

    // Nothing was sealed in this process: only the key file carries the key over.
    struct stat info {};
    ASSERT_EQ(stat((folder_ / "seal.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    Config reloaded = *load_config(path_);
    EXPECT_EQ(unprotect_permanent_password(reloaded.permanent_password), "парольдругогозапуска");

    // With the key file gone the same bytes no longer unseal, although they did a moment ago: the
    // key is not kept in memory from the previous call.
    fs::remove(folder_ / "seal.key");
    EXPECT_EQ(unprotect_permanent_password(reloaded.permanent_password), std::nullopt);
}

TEST_F(ConfigFile, PermanentPasswordRules) {
    Config settings = *load_config(path_);
    // Length is counted after the spaces are removed: these 13 characters leave only 7, while the
    // accepted "a b c d e f g h" leaves exactly 8.
    EXPECT_EQ(set_permanent_password(settings, "a b c d e f g").error().full(),
              "Пароль должен быть не короче 8 символов");
    EXPECT_TRUE(settings.permanent_password.empty());
    EXPECT_EQ(set_permanent_password(settings, "пароль7").error().full(),
              "Пароль должен быть не короче 8 символов");  // 7 characters, 14 bytes
    ASSERT_TRUE(set_permanent_password(settings, "a b c d e f g h"));
    EXPECT_EQ(unprotect_permanent_password(settings.permanent_password), "abcdefgh");
    // nullopt removes the password and saves that too, as the reload on the next line shows.
    ASSERT_TRUE(set_permanent_password(settings, std::nullopt));
    EXPECT_TRUE(load_config(path_)->permanent_password.empty());

    // A failed save keeps the previous value in memory.
    ASSERT_TRUE(set_permanent_password(settings, "abcdefgh"));
    const Bytes before = settings.permanent_password;
    // Saving goes to the path held in the Config, and the folder named here does not exist, so the
    // write fails.
    settings.path = dir_.path() / "missing" / "quorvane.conf";
    auto failed = set_permanent_password(settings, "zyxwvuts");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("не удалось сохранить "));
    EXPECT_EQ(settings.permanent_password, before);
}

TEST_F(ConfigFile, LineBreaksInSingleLineValuesAreRefused) {
    Config settings = *load_config(path_);
    const std::string before = read_file(path_);
    Config broken = settings;
    // Written as it is, this value would add a second id line, and since the later line wins it
    // would replace the real ID.
    broken.update_dismissed = "0.3.0\nid = 111111111";
    auto saved = save_config(broken);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().full(),
              "не удалось сохранить " + path_.string() +
                  ": значение «update_dismissed» не может содержать перевод строки или табуляцию");
    broken = settings;
    // A tab separates the fields of a device line, so one inside the name would push "b" into the
    // time field.
    broken.devices = {{"10.0.0.1", "a\tb", 0, false}};
    EXPECT_FALSE(save_config(broken));
    broken = settings;
    broken.server = "x\ry";
    EXPECT_FALSE(save_config(broken));
    // The file is unchanged after three refused saves, so a bad value is refused without replacing
    // the good file.
    EXPECT_EQ(read_file(path_), before);
}

TEST_F(ConfigFile, RememberIssuedIdWritesOnlyChanges) {
    SharedConfig shared(*load_config(path_));
    remember_issued_id(shared, "192.0.2.10", 123456789);
    EXPECT_EQ(load_config(path_)->id, 123456789u);
    EXPECT_EQ(load_config(path_)->id_server, "192.0.2.10");

    // The other built-in server is the same server: nothing is written.
    remember_issued_id(shared, " 192.0.2.11:26661", 123456789);
    EXPECT_EQ(shared.lock()->id_server, "192.0.2.10");

    remember_issued_id(shared, " other ", 123456789);
    EXPECT_EQ(load_config(path_)->id_server, "other");
    remember_issued_id(shared, "other", 123456789);
    // The spaces are still there in memory, so the call with "other" was taken as the same server
    // and changed nothing. The file already reads back trimmed.
    EXPECT_EQ(shared.lock()->id_server, " other ");
}

TEST(ConfigText, KeysAndSanitising) {
    EXPECT_EQ(credential_key("192.0.2.10", "123456789"), "192.0.2.11\t123 456 789");
    EXPECT_EQ(credential_key(" 192.0.2.10:26661 ", "123-456-789"), "192.0.2.11\t123 456 789");
    EXPECT_EQ(credential_key(" office ", " 10.0.0.5 "), "office\t10.0.0.5");
    // Only nine digits are regrouped as an ID; eight are left as they are.
    EXPECT_EQ(credential_key("office", "12345678"), "office\t12345678");
    // Tab, carriage return and line feed each become one space, so "\r\n" leaves two, and the ends
    // are trimmed.
    EXPECT_EQ(sanitize_config_text(" a\tb\r\nc  "), "a b  c");
    EXPECT_TRUE(same_server("192.0.2.10", "192.0.2.11:26661"));
    // Port 26661 is the default and may be left out; 26660 makes it a different server.
    EXPECT_FALSE(same_server("192.0.2.10", "192.0.2.10:26660"));
    EXPECT_TRUE(same_server(" x ", "x"));
}

}  // namespace
}  // namespace quorvane::config
