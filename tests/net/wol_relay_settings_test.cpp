// The relay named in a wake profile and the checks of an edited profile before it is saved.
#include <gtest/gtest.h>

#include <string>

#include "net/wol/relay_settings.h"
#include "net/wol/wake_store.h"
#include "support/temp_dir.h"

namespace quorvane::net::wol {
namespace {

// Covers the rules for a relay's address and key, then what saving a profile demands in each wake
// mode. A table drives check_relay_settings through relay_check, where an empty string means
// acceptance. The fixture opens the store anew for each save, so data passes between calls through
// its temporary directory and not through a shared object.
const std::string kGoodKey(64, 'a');
const std::string kRelayAddressText = "Укажите адрес посредника, например 192.168.1.20:26661";
const std::string kKeyText = "Ключ посредника: нужны 64 шестнадцатеричных символа";

std::string relay_check(const std::string& server, const std::string& key = kGoodKey) {
    const auto checked = check_relay_settings(Relay{server, key});
    return checked ? "" : checked.error().message();
}

TEST(WolRelaySettings, AddressAndKeyRules) {
    struct Case {
        std::string server;
        std::string key;
        std::string error;
    };
    // Surrounding spaces and upper-case digits are accepted; each FF pair parses to one 0xFF byte.
    const std::string upper_key = "  " + std::string(64, 'F') + " ";
    // A port is optional and outer whitespace is trimmed, but whitespace inside the address is
    // refused, even a Unicode space. Length is limited to 253: 253 letters pass, 254 do not. The
    // key rows keep a good address so that the key alone decides, and 63 digits plus g shows that
    // the right length is not enough.
    const Case cases[] = {
        {"192.168.1.20:26661", kGoodKey, ""},
        {" 192.168.1.20 ", kGoodKey, ""},
        {"ретранслятор.пример", upper_key, ""},
        {std::string(253, 'a'), kGoodKey, ""},
        {std::string(254, 'a'), kGoodKey, kRelayAddressText},
        {"", kGoodKey, kRelayAddressText},
        {"   ", kGoodKey, kRelayAddressText},
        {"192.168.1.20 :26661", kGoodKey, kRelayAddressText},
        {"192.168.1.20\u00a0", kGoodKey, ""},  // trimmed away
        {"a\u2003b", kGoodKey, kRelayAddressText},
        {"relay/1", kGoodKey, kRelayAddressText},
        {"relay#1", kGoodKey, kRelayAddressText},
        {"relay\\1", kGoodKey, kRelayAddressText},
        {"user@relay", kGoodKey, kRelayAddressText},
        {"relay", std::string(63, 'a'), kKeyText},
        {"relay", std::string(65, 'a'), kKeyText},
        {"relay", std::string(63, 'a') + "g", kKeyText},
        {"relay", std::string(64, '0'), "Пустой ключ посредника"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relay_check(c.server, c.key), c.error) << c.server << " / " << c.key;
    }
    const auto key = parse_relay_key(upper_key);
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)[0], 0xFF);
}

class SaveWakeProfileTest : public ::testing::Test {
  protected:
    std::string save(const Profile& profile) {
        WakeStore store = open_wake_store(dir.path());
        const auto saved = save_wake_profile(store, kComputer, profile);
        return saved ? "" : saved.error().message();
    }
    const std::string kComputer = "198.51.100.7\t123456789";
    quorvane::test::TempDir dir;
};

TEST_F(SaveWakeProfileTest, ChecksDependOnTheMode) {
    Profile profile;
    profile.mac = "10:22:33:44:55:66";
    profile.destination = "not an address";
    // Auto lets the unusable destination through; the same text fails once the mode is Local.
    profile.mode = WakeMode::Auto;
    EXPECT_EQ(save(profile), "");

    profile.mode = WakeMode::Local;
    EXPECT_EQ(save(profile), "Укажите IPv4-адрес и UDP-порт, например 192.168.1.255:9");
    // Port 0 is refused with a text of its own.
    profile.destination = "192.168.1.255:0";
    EXPECT_EQ(save(profile), "Wake-on-LAN требует IPv4-адрес и непустой UDP-порт");
    profile.destination = " 192.168.1.255:9 ";
    EXPECT_EQ(save(profile), "");

    profile.mode = WakeMode::Relay;
    EXPECT_EQ(save(profile), "Посредник не указан");
    // A relay that is present is checked even when no mode is set.
    profile.mode.reset();
    profile.relay = Relay{"relay/1", kGoodKey};
    EXPECT_EQ(save(profile), kRelayAddressText);

    // In Relay mode the missing MAC is reported ahead of the missing relay.
    for (const auto mode : {WakeMode::Auto, WakeMode::Local, WakeMode::Relay}) {
        Profile no_mac;
        no_mac.mode = mode;
        EXPECT_EQ(save(no_mac), "MAC: нужны 6 пар байтов, например 10:22:33:44:55:66");
    }
}

TEST_F(SaveWakeProfileTest, StoredWakeKeyGrantAndServersAreKept) {
    WakeStore store = open_wake_store(dir.path());
    const auto public_key = remember_wake_access(store, kComputer, {"192.0.2.1"});
    ASSERT_TRUE(public_key);
    const Access stored = wake_profile_for(store, kComputer).access;

    // Its access part is left unset, so saving must keep the stored one instead of overwriting it.
    Profile edited;
    edited.mac = "10-22-33-44-55-66";
    edited.mode = WakeMode::Local;
    ASSERT_EQ(save(edited), "");
    const Profile reread = wake_profile_for(open_wake_store(dir.path()), kComputer);
    EXPECT_EQ(reread.access, stored);
    // The MAC comes back as typed, dashes included.
    EXPECT_EQ(reread.mac, "10-22-33-44-55-66");
    EXPECT_EQ(reread.mode, WakeMode::Local);
}

}  // namespace
}  // namespace quorvane::net::wol
