// The wake file: its exact text, what reading accepts and refuses, damaged files kept aside,
// and the viewer's changes (wake key, adapters, grants).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/hex.h"
#include "net/device_key.h"
#include "net/servers.h"
#include "net/wol/wake_store.h"
#include "support/temp_dir.h"

namespace quorvane::net::wol {
namespace {

namespace fs = std::filesystem;
using quorvane::proto::Grant;
using quorvane::proto::WakeAdapter;

// A profile key is the server and the device ID joined by a tab, the form the file uses for its
// member names.
const std::string kKey = "198.51.100.7\t123456789";

// Binary mode keeps the bytes as stored, which the exact comparisons need. A file that cannot be
// opened gives the same empty string as an empty one.
std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Replaces whatever the file held. The temporary stream is destroyed at the end of the statement,
// so the text is flushed and closed before the caller reads it.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Directory order is unspecified, so callers rely on the count and index the result only when it
// holds a single path.
std::vector<fs::path> damaged_copies(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("wake.json.damaged-")) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// With a null `ipv4` the address stays unset and `prefix` is ignored. Malformed address text makes
// make_address_v4 throw.
WakeAdapter adapter(std::string name, std::string mac, bool wired, bool connected,
                    const char* ipv4 = nullptr, uint8_t prefix = 24) {
    WakeAdapter out;
    out.name = std::move(name);
    out.mac = std::move(mac);
    out.wired = wired;
    out.connected = connected;
    if (ipv4 != nullptr) {
        out.ipv4 = std::make_pair(asio::ip::make_address_v4(ipv4), prefix);
    }
    return out;
}

// Each test gets a directory of its own. open() reads the file anew, so the tests use it to check
// what reached the disk rather than what the store in hand still remembers.
class WakeStoreTest : public ::testing::Test {
  protected:
    fs::path file() const { return dir.path() / "wake.json"; }
    WakeStore open() const { return open_wake_store(dir.path()); }

    quorvane::test::TempDir dir;
};

TEST_F(WakeStoreTest, FileTextIsExact) {
    // Every optional part is filled here, while the second profile below is left at its defaults,
    // so the two together fix both the full form and the null or empty form of each member.
    Profile full;
    full.mac = "0A:1B:2C:3D:4E:5F";
    full.destination = "192.168.1.255:9";
    full.automatic = true;
    full.adapters = {adapter("Ethernet \"1\"\\", "0A:1B:2C:3D:4E:5F", true, true, "192.168.1.37"),
                     adapter("Wi-Fi\x01", "0A:1B:2C:3D:4E:60", false, false)};
    full.relay = Relay{"192.0.2.20:26661", "ab"};
    full.access.private_key = "beef";
    // The signature is empty and the target is two bytes long, yet the grant must survive the
    // round trip: saving and loading do not judge whether a grant is valid.
    full.access.grant = Grant{{1, 2}, {255}, {"0a1b2c3d4e5f"}, 1700000000, {}};
    full.access.servers = {"192.0.2.7", "Сервер"};
    full.mode = WakeMode::Local;

    WakeStore store = open();
    store.profiles[kKey] = full;
    store.profiles["a\tb"] = Profile{};
    ASSERT_TRUE(save_wake_store(store));

    // In a raw string \t and \" are a backslash and a letter or quote, just as JSON stores them.
    // The Cyrillic text stays unescaped UTF-8, and no newline follows the last brace.
    const std::string expected = R"({
  "198.51.100.7\t123456789": {
    "mac": "0A:1B:2C:3D:4E:5F",
    "destination": "192.168.1.255:9",
    "automatic": true,
    "adapters": [
      {
        "name": "Ethernet \"1\"\\",
        "mac": "0A:1B:2C:3D:4E:5F",
        "wired": true,
        "connected": true,
        "ipv4": [
          "192.168.1.37",
          24
        ]
      },
      {
        "name": "Wi-Fi\u0001",
        "mac": "0A:1B:2C:3D:4E:60",
        "wired": false,
        "connected": false,
        "ipv4": null
      }
    ],
    "relay": {
      "server": "192.0.2.20:26661",
      "key": "ab"
    },
    "access": {
      "private_key": "beef",
      "grant": {
        "target": [
          1,
          2
        ],
        "viewer": [
          255
        ],
        "macs": [
          "0a1b2c3d4e5f"
        ],
        "expires": 1700000000,
        "signature": []
      },
      "servers": [
        "192.0.2.7",
        "Сервер"
      ]
    },
    "mode": "Local"
  },
  "a\tb": {
    "mac": "",
    "destination": "255.255.255.255:9",
    "automatic": false,
    "adapters": [],
    "relay": null,
    "access": {
      "private_key": "",
      "grant": null,
      "servers": []
    },
    "mode": null
  }
})";
    EXPECT_EQ(read_text(file()), expected);
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries. What remains must be read and
    // write for the owner alone, since the file holds private keys.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Equal text alone would not show that reading understands it, so the same profiles must also
    // come back from the disk.
    const WakeStore again = open();
    EXPECT_EQ(again.profiles, store.profiles);
}

TEST_F(WakeStoreTest, EmptyStoreIsTwoBytesAndTheFolderIsMadePrivate) {
    // Neither of the two folder levels exists yet, so the save can succeed only if both get
    // created. The mode is checked on the inner one.
    WakeStore store = open_wake_store(dir.path() / "new" / "quorvane");
    ASSERT_TRUE(save_wake_store(store));
    EXPECT_EQ(read_text(store.path), "{}");
    struct stat info {};
    ASSERT_EQ(::stat(store.path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(WakeStoreTest, ReadingAcceptsDefaultsArraysAndUnknownMembers) {
    // The first profile is an object with its members out of order, an unknown one among them, and
    // most left out. The second is an array that gives the values by position, in the order they
    // are written: mac, destination, automatic, adapters, relay, access, mode. Its adapter, relay
    // and access are arrays too. Blanks around the whole text are allowed.
    write_text(file(), R"( {"s\t10.0.0.5": {"destination": "x", "extra": [1, {"a": 2}], "mac": "m"},
        "s\t10.0.0.6": ["m2", "d2", true, [["n", "AA:BB:CC:DD:EE:01", true, false, null]],
                        ["r", "k"], ["", null, []], "Relay"]} )");
    WakeStore store = open();
    ASSERT_EQ(store.profiles.size(), 2u);
    Profile expected_first;
    expected_first.mac = "m";
    expected_first.destination = "x";
    // A key whose second part is an address without a port comes back with :26660 added, so it has
    // to be looked up in that form.
    EXPECT_EQ(store.profiles.at("s\t10.0.0.5:26660"), expected_first);
    const Profile& second = store.profiles.at("s\t10.0.0.6:26660");
    EXPECT_TRUE(second.automatic);
    ASSERT_EQ(second.adapters.size(), 1u);
    EXPECT_EQ(second.adapters[0].name, "n");
    EXPECT_EQ(second.relay, (Relay{"r", "k"}));
    EXPECT_EQ(second.mode, WakeMode::Relay);

    ASSERT_TRUE(save_wake_store(store));
    // Unknown members are skipped on reading and not carried along, so the next save loses them.
    EXPECT_EQ(read_text(file()).find("extra"), std::string::npos);
}

TEST_F(WakeStoreTest, KeysAreNormalisedAndTheFirstInByteOrderWins) {
    // The same server and device ID, once with blanks between the digit groups.
    write_text(file(), R"({"192.0.2.7\t123456789": {"mac": "second", "destination": ""},
                           "192.0.2.7\t123 456 789": {"mac": "first", "destination": ""},
                           "plain": {"mac": "old", "destination": ""},
                           "plain": {"mac": "later", "destination": ""}})");
    // Four members become two profiles. The two device ID spellings normalise to one key, and the
    // blank (0x20) sorts before the digit 4 (0x34), so "123 456 789" wins although it stands
    // second in the file. The repeated "plain" is the same raw name twice, and there the later
    // value replaces the earlier.
    const WakeStore store = open();
    ASSERT_EQ(store.profiles.size(), 2u);
    EXPECT_EQ(store.profiles.at(computer_key("192.0.2.7", "123456789")).mac, "first");
    EXPECT_EQ(store.profiles.at("plain").mac, "later");
}

TEST_F(WakeStoreTest, UnreadableFilesGiveAnEmptyStoreOrKeepTheLoadedOne) {
    // One flaw anywhere makes the whole file unreadable; no profile is rescued from it. In the
    // grant case the flaw is the target value 256, which does not fit a byte.
    const std::vector<std::string> unreadable = {
        "",
        "   \n",
        "[]",
        R"({"k": {"mac": "m"}})",                                       // no destination
        R"({"k": {"mac": "m", "destination": "d", "mac": "n"}})",       // member twice
        R"({"k": {"mac": "m", "destination": "d", "mode": "Sleep"}})",  // unknown mode
        R"({"k": {"mac": "m", "destination": "d", "automatic": 1}})",   // wrong type
        R"({"k": {"mac": "m", "destination": "d"}} x)",                 // trailing text
        R"({"k": {"mac": "m", "destination": "d", "access": {"private_key": "", "servers": [],
             "grant": {"target": [256], "viewer": [], "macs": [], "expires": 1, "signature": []}}}})",
        "{\"k\": {\"mac\": \"\xFF\", \"destination\": \"d\"}}",  // not UTF-8
    };
    for (const auto& text : unreadable) {
        write_text(file(), text);
        EXPECT_TRUE(open().profiles.empty()) << text;
    }

    // The same shape with both required members loads, which shows that the refusals above come
    // from their flaws and not from the short key or the missing optional members.
    write_text(file(), R"({"k": {"mac": "m", "destination": "d"}})");
    WakeStore store = open();
    ASSERT_EQ(store.profiles.size(), 1u);
    write_text(file(), R"({"k": {"mac": "m"}})");
    // A failed reload returns false and leaves the loaded map untouched, so a file damaged while
    // the program runs does not wipe the profiles in memory.
    EXPECT_FALSE(reload_wake_store(store));
    EXPECT_EQ(store.profiles.at("k").mac, "m");
    // A file that has vanished is treated like a damaged one: the reload fails and the map stays.
    fs::remove(file());
    EXPECT_FALSE(reload_wake_store(store));
    EXPECT_EQ(store.profiles.size(), 1u);
}

TEST_F(WakeStoreTest, DamagedFileIsKeptAsideBeforeItIsReplaced) {
    // The profile has no destination, which is enough to make the file unreadable although it is
    // well-formed JSON.
    const std::string damaged = R"({"192.0.2.7\t555555555": {"mac": "AA:BB:CC:DD:EE:01"}})";
    write_text(file(), damaged);
    WakeStore store = open();
    EXPECT_TRUE(store.profiles.empty());
    // Opening only reads. The copy is made by the first change that is about to overwrite the
    // damaged text.
    EXPECT_TRUE(damaged_copies(dir.path()).empty());

    ASSERT_TRUE(remember_wake_access(store, kKey, {"192.0.2.7"}));
    const auto copies = damaged_copies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    // The copy must be byte for byte what was there, so that the user can still recover the wake
    // data by hand.
    EXPECT_EQ(read_text(copies[0]), damaged);
    EXPECT_EQ(open().profiles.count(kKey), 1u);

    // A file damaged after a good load: the loaded map is written, the damaged text kept.
    write_text(file(), "{oops");
    // The store still holds the profile from the call above, and that is what gets written. The
    // count of two below also shows that the second copy took a new name instead of replacing the
    // first.
    ASSERT_TRUE(store_wake_adapters(store, kKey, {}));
    EXPECT_EQ(damaged_copies(dir.path()).size(), 2u);
    EXPECT_EQ(open().profiles.count(kKey), 1u);

    // An empty file holds nothing worth keeping.
    write_text(file(), "");
    ASSERT_TRUE(remember_wake_access(store, kKey, {}));
    EXPECT_EQ(damaged_copies(dir.path()).size(), 2u);
}

TEST_F(WakeStoreTest, RememberingAccessMakesOneKeyAndKeepsUsableServers) {
    WakeStore store = open();
    // The result is the public half of the wake key, which a host needs to issue a grant; the
    // private half goes into the file.
    const auto first = remember_wake_access(store, kKey, {"192.0.2.7", "192.0.2.8:26661"});
    ASSERT_TRUE(first) << first.error().full();
    Profile profile = wake_profile_for(open(), kKey);
    // No profile existed for this key, so one was created with the default broadcast destination.
    EXPECT_EQ(profile.destination, "255.255.255.255:9");
    EXPECT_EQ(profile.access.servers, (std::vector<std::string>{"192.0.2.7", "192.0.2.8:26661"}));
    const auto key = parse_device_key_text(profile.access.private_key);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->public_key(), *first);
    // The private key is stored as the hex text of its PKCS#8 bytes, the form
    // parse_device_key_text reads back.
    EXPECT_EQ(profile.access.private_key, quorvane::hex_string(key->pkcs8()));

    // The empty name and the one of 256 characters are dropped, while 255 is still accepted. The
    // other eight keep their order and replace the two servers stored before; the lists are not
    // merged.
    std::vector<std::string> ten = {
        "s1", "", "s2", std::string(256, 'x'), "s3", "s4", std::string(255, 'y'), "s5", "s6", "s7"};
    WakeStore other = open();
    const auto second = remember_wake_access(other, kKey, ten);
    ASSERT_TRUE(second);
    // A wake key already in the profile is reused. A fresh one would make grants issued to the old
    // key useless.
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(wake_profile_for(open(), kKey).access.servers,
              (std::vector<std::string>{"s1", "s2", "s3", "s4", std::string(255, 'y'), "s5", "s6",
                                        "s7"}));
}

TEST_F(WakeStoreTest, AdaptersAreFilteredCleanedSortedAndAimTheProfile) {
    // The list reaches 17 entries: three here, 13 fillers and one more. Only the first 16 are
    // considered, and the one with the bad MAC is then dropped, which leaves 15. Filtering before
    // cutting would leave 16 and let the last one in.
    std::vector<WakeAdapter> list = {
        adapter("wifi", "AA:BB:CC:DD:EE:01", false, true, "192.168.1.20"),
        adapter("bad", "not a mac", true, true),
        adapter("eth\x1b[31m\x7f\xC2\x85-" + std::string(200, 'x'), "AA:BB:CC:DD:EE:02", true,
                false, "10.1.2.3", 8),
    };
    for (int i = 0; i < 13; ++i) {
        list.push_back(adapter("filler", "AA:BB:CC:DD:EE:03", false, false));
    }
    list.push_back(adapter("seventeenth", "AA:BB:CC:DD:EE:04", true, true));

    WakeStore store = open();
    ASSERT_TRUE(store_wake_adapters(store, kKey, list));
    const Profile profile = wake_profile_for(open(), kKey);
    ASSERT_EQ(profile.adapters.size(), 15u);
    // ESC, DEL and U+0085 (the bytes C2 85) are removed, but the printable rest of the escape
    // sequence, "[31m", stays. The limit is 160: the 8 characters of "eth[31m-" and 152 of the 200
    // x.
    EXPECT_EQ(profile.adapters[0].name, "eth[31m-" + std::string(152, 'x'));
    // The wired adapter comes before the wireless one although only the latter is connected; the
    // fillers, neither wired nor connected, follow.
    EXPECT_EQ(profile.adapters[1].name, "wifi");
    EXPECT_EQ(profile.adapters[2].name, "filler");
    EXPECT_EQ(profile.mac, "AA:BB:CC:DD:EE:02");
    EXPECT_EQ(profile.destination, "10.255.255.255:9");
    EXPECT_TRUE(profile.automatic);
}

TEST_F(WakeStoreTest, OnlyProfilesWithoutMacOrFollowingTheHostAreAimed) {
    const std::vector<WakeAdapter> list = {
        adapter("eth", "AA:BB:CC:DD:EE:02", true, true, "192.168.5.9")};
    // The first three values are the profile before the adapters arrive, the last three the
    // profile after.
    struct Case {
        const char* name;
        std::string mac;
        std::string destination;
        bool automatic;
        std::string expected_mac;
        std::string expected_destination;
        bool expected_automatic;
    };
    const std::vector<Case> cases = {
        {"new", "", "255.255.255.255:9", false, "AA:BB:CC:DD:EE:02", "192.168.5.255:9", true},
        {"typed destination", "", "10.9.9.255:7", false, "AA:BB:CC:DD:EE:02", "192.168.5.255:9",
         false},
        {"chosen by the user", "11:22:33:44:55:66", "255.255.255.255:9", false, "11:22:33:44:55:66",
         "255.255.255.255:9", false},
        {"following the host", "11:22:33:44:55:66", "10.9.9.255:9", true, "AA:BB:CC:DD:EE:02",
         "192.168.5.255:9", true},
    };
    for (const auto& c : cases) {
        WakeStore store = open();
        // The file carries over from one case to the next, so all three fields that decide the
        // outcome are set again each time.
        Profile& profile = store.profiles[kKey];
        profile.mac = c.mac;
        profile.destination = c.destination;
        profile.automatic = c.automatic;
        ASSERT_TRUE(save_wake_store(store));
        ASSERT_TRUE(store_wake_adapters(store, kKey, list)) << c.name;
        const Profile stored = wake_profile_for(open(), kKey);
        EXPECT_EQ(stored.mac, c.expected_mac) << c.name;
        EXPECT_EQ(stored.destination, c.expected_destination) << c.name;
        EXPECT_EQ(stored.automatic, c.expected_automatic) << c.name;
        // The adapter list is stored in every case, including the one where the profile keeps its
        // own target.
        EXPECT_EQ(stored.adapters, list) << c.name;
    }

    // An empty list empties the adapters and aims nothing.
    WakeStore store = open();
    // The profile left by the last case follows the host, yet an empty list offers nothing to aim
    // at, so its MAC must stay.
    ASSERT_TRUE(store_wake_adapters(store, kKey, {}));
    const Profile stored = wake_profile_for(open(), kKey);
    EXPECT_TRUE(stored.adapters.empty());
    EXPECT_EQ(stored.mac, "AA:BB:CC:DD:EE:02");
}

class WakeGrantStoreTest : public WakeStoreTest {
  protected:
    // A grant from a new host key for `viewer`, valid for 90 days from `now`.
    Grant grant_for(const Ed25519PublicKey& viewer) {
        Grant grant;
        grant.target = copy_public_key(host);
        grant.viewer.assign(viewer.begin(), viewer.end());
        grant.macs = {"aabbccddee02"};
        grant.expires = unix_now_seconds() + kGrantLifetimeSeconds;
        // The signature comes last because it is made from the fields filled in above. Changing
        // one afterwards, as the forged grant below does with its expiry, makes it fail.
        grant.signature = sign_ed25519(host, grant_signing_bytes(grant));
        return grant;
    }
    // One host key serves the whole test, so the target in each grant matches the key that signed
    // it.
    DeviceKey host = *load_device_key();
};

TEST_F(WakeGrantStoreTest, GrantForThisWakeKeyIsKeptAndChoosesAutomaticWake) {
    WakeStore store = open();
    // This has to come first: it creates the wake key whose public half the grant must name as its
    // viewer.
    const auto viewer = remember_wake_access(store, kKey, {"192.0.2.7"});
    ASSERT_TRUE(viewer);
    const Grant grant = grant_for(*viewer);
    const auto stored = store_wake_grant(store, kKey, grant);
    ASSERT_TRUE(stored) << stored.error().full();
    Profile profile = wake_profile_for(open(), kKey);
    EXPECT_EQ(profile.access.grant, grant);
    // The profile had no mode until now, so storing the grant selects Auto.
    EXPECT_EQ(profile.mode, WakeMode::Auto);

    // A chosen mode stays.
    store.profiles[kKey].mode = WakeMode::Local;
    ASSERT_TRUE(save_wake_store(store));
    ASSERT_TRUE(store_wake_grant(store, kKey, grant));
    EXPECT_EQ(wake_profile_for(open(), kKey).mode, WakeMode::Local);
}

TEST_F(WakeGrantStoreTest, RefusedGrantsLeaveTheFileAlone) {
    WakeStore store = open();
    const auto viewer = remember_wake_access(store, kKey, {"192.0.2.7"});
    ASSERT_TRUE(viewer);
    const std::string before = read_text(file());

    const auto other_viewer = load_device_key()->public_key();
    Grant forged = grant_for(*viewer);
    // The target and viewer are still right and only the signed expiry has moved, so nothing but
    // the signature check can refuse this grant.
    forged.expires -= 1;
    struct Case {
        std::string key;
        Grant grant;
        std::string message;
    };
    // Each case stops at a different check: no profile and so no wake key for that computer, a
    // properly signed grant for another viewer, and the right viewer with a signature that does
    // not match.
    const std::vector<Case> cases = {
        {"198.51.100.7\t987654321", grant_for(*viewer), "Нет ключа пробуждения"},
        {kKey, grant_for(other_viewer), "Разрешение выдано другому зрителю"},
        {kKey, forged, "Подпись разрешения не совпала"},
    };
    for (const auto& c : cases) {
        const auto stored = store_wake_grant(store, c.key, c.grant);
        ASSERT_FALSE(stored) << c.message;
        EXPECT_EQ(stored.error().message(), c.message);
        EXPECT_EQ(read_text(file()), before);
    }
    // Looking up an unknown computer must not insert an empty profile, which the next save would
    // write to the file.
    EXPECT_EQ(store.profiles.count("198.51.100.7\t987654321"), 0u);
}

TEST_F(WakeGrantStoreTest, DamagedWakeKeysAreReportedAndLeftAlone) {
    struct Case {
        std::string private_key;
        std::string message;
    };
    // The first is not hex and the second has an odd number of digits, so both fail while
    // decoding. The third decodes to four bytes, which are no device key, so its message comes
    // from the key parser.
    const std::vector<Case> cases = {
        {"zz", "Ключ пробуждения повреждён"},
        {"abc", "Ключ пробуждения повреждён"},
        {"00112233", "повреждён ключ устройства"},
    };
    // The viewer here matches no stored key, but the damaged wake key is reported before the two
    // are compared.
    const Grant grant = grant_for(load_device_key()->public_key());
    for (const auto& c : cases) {
        WakeStore store = open();
        store.profiles[kKey].access.private_key = c.private_key;
        ASSERT_TRUE(save_wake_store(store));
        const std::string before = read_text(file());

        const auto remembered = remember_wake_access(store, kKey, {"192.0.2.7"});
        ASSERT_FALSE(remembered);
        EXPECT_EQ(remembered.error().message(), c.message);
        const auto granted = store_wake_grant(store, kKey, grant);
        ASSERT_FALSE(granted);
        EXPECT_EQ(granted.error().message(), c.message);
        // The damaged key is not replaced by a new one, since that would silently destroy whatever
        // could still be recovered from it.
        EXPECT_EQ(read_text(file()), before);
    }
}

}  // namespace
}  // namespace quorvane::net::wol
