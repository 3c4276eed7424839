// LAN beacons (their signed bytes, check and datagram) and the neighbour file (its exact
// text and what reading keeps).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/device_key.h"
#include "net/wol/beacon.h"
#include "net/wol/neighbour_file.h"
#include "support/temp_dir.h"

namespace quorvane::net::wol {
namespace {

namespace fs = std::filesystem;
using quorvane::proto::Beacon;
using quorvane::proto::Bytes;

constexpr uint64_t kNow = 1'700'000'000;
// Gives the loader a fixed wall time, so the age limits can be tested to the second.
const UnixClock kFixedClock = [] { return kNow; };

// Signs whatever it is given, valid or not. When verify_beacon refuses such a beacon, the field
// itself was at fault, because the signature matches.
Beacon make_beacon(const DeviceKey& key, std::string mac = "0A:1B:2C:3D:4E:5F", uint8_t prefix = 24,
                   uint64_t at = kNow) {
    return sign_beacon(key, std::move(mac), asio::ip::make_address_v4("192.168.1.5"), prefix, at);
}

TEST(WolBeacon, DatagramLayoutAndDecoding) {
    const DeviceKey key = *load_device_key();
    const Beacon beacon = make_beacon(key);
    const Bytes payload = quorvane::proto::encode_beacon(beacon);
    // 126 bytes of payload after the two marker bytes: 128 on the wire.
    ASSERT_EQ(payload.size(), 126u);
    // Offsets follow from the layout: key length at 0 and 32 key bytes, MAC length at 33 and 17
    // characters, four address bytes from 51, the prefix at 55, five bytes of time, then the
    // signature length at 61 and 64 bytes. That makes 1 + 32 + 1 + 17 + 4 + 1 + 5 + 1 + 64 = 126.
    EXPECT_EQ(payload[0], 0x20);
    EXPECT_EQ(payload[33], 0x11);
    EXPECT_EQ(std::string(payload.begin() + 34, payload.begin() + 51), "0A:1B:2C:3D:4E:5F");
    EXPECT_EQ(payload[51], 192);
    EXPECT_EQ(payload[55], 24);
    EXPECT_EQ(payload[61], 0x40);

    Bytes longer = payload;
    // Bytes after the signature are ignored, so a longer datagram still decodes to the same
    // beacon.
    longer.push_back(0xEE);
    const auto decoded = quorvane::proto::decode_beacon(longer);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, beacon);
    EXPECT_TRUE(verify_beacon(*decoded));

    // One byte short leaves the signature incomplete, and decoding has to fail instead of
    // returning a partial beacon.
    const Bytes cut(payload.begin(), payload.end() - 1);
    EXPECT_FALSE(quorvane::proto::decode_beacon(cut));
    Bytes oversized = payload;
    // The beginning is still a complete beacon, so it is the total size of 1025 bytes that gets
    // this refused.
    oversized.resize(1025, 0);
    EXPECT_FALSE(quorvane::proto::decode_beacon(oversized));
}

TEST(WolBeacon, VerificationRules) {
    const DeviceKey key = *load_device_key();
    // The MAC may be written with colons, with dashes or without separators; the signature covers
    // the text as written.
    EXPECT_TRUE(verify_beacon(make_beacon(key)));
    EXPECT_TRUE(verify_beacon(make_beacon(key, "0a1b2c3d4e5f")));
    EXPECT_TRUE(verify_beacon(make_beacon(key, "0A-1B-2C-3D-4E-5F")));
    // parse_mac would take the trailing blank; the length check does not.
    EXPECT_FALSE(verify_beacon(make_beacon(key, "0A:1B:2C:3D:4E:5F ")));
    // A group address is refused even though it is correctly signed.
    EXPECT_FALSE(verify_beacon(make_beacon(key, "01:00:5E:00:00:01")));
    // Together with the next loop this fixes the accepted prefixes at both ends: 1 and 30 pass, 0
    // and 31 do not. The unary plus prints the prefix as a number, since a uint8_t would be
    // streamed as a character.
    for (const uint8_t prefix : {0, 31, 32}) {
        EXPECT_FALSE(verify_beacon(make_beacon(key, "0A:1B:2C:3D:4E:5F", prefix))) << +prefix;
    }
    for (const uint8_t prefix : {1, 30}) {
        EXPECT_TRUE(verify_beacon(make_beacon(key, "0A:1B:2C:3D:4E:5F", prefix))) << +prefix;
    }

    const Beacon good = make_beacon(key);
    // From here each change starts from a fresh copy of the good beacon, so exactly one field is
    // wrong at a time. The new MAC, address and prefix are valid in themselves, which leaves the
    // signature as the reason for refusal.
    Beacon changed = good;
    changed.key.push_back(0);
    EXPECT_FALSE(verify_beacon(changed));
    changed = good;
    changed.signature.pop_back();
    EXPECT_FALSE(verify_beacon(changed));
    changed = good;
    changed.mac = "0A:1B:2C:3D:4E:5E";
    EXPECT_FALSE(verify_beacon(changed));
    changed = good;
    changed.ip = asio::ip::make_address_v4("192.168.1.6");
    EXPECT_FALSE(verify_beacon(changed));
    changed = good;
    changed.prefix = 23;
    EXPECT_FALSE(verify_beacon(changed));
    changed = good;
    changed.at += 1;
    EXPECT_FALSE(verify_beacon(changed));
    changed = good;
    changed.signature[0] ^= 1;
    EXPECT_FALSE(verify_beacon(changed));
    // changed differs from good only in its signature here, so equal signing bytes show that the
    // signature is not part of what is signed.
    EXPECT_EQ(beacon_signing_bytes(changed), beacon_signing_bytes(good));
}

// A beacon with fixed key and signature bytes, for byte-exact file text.
Beacon fixed_beacon() {
    Beacon beacon;
    // Three key bytes and two signature bytes would not pass verify_beacon. They do here because
    // writing and parsing the text check its form, not the signature.
    beacon.key = {1, 2, 255};
    beacon.mac = "0A:1B:2C:3D:4E:5F";
    beacon.ip = asio::ip::make_address_v4("192.168.1.5");
    beacon.prefix = 24;
    beacon.at = 1700000000;
    beacon.signature = {9, 0};
    return beacon;
}

TEST(WolNeighbourFile, TextIsCompactAndExact) {
    EXPECT_EQ(neighbour_file_text({}), "[]");
    // The second label contains quotes to show that they are escaped on writing and restored on
    // reading.
    const std::vector<Neighbour> list = {
        {fixed_beacon(), "0A:1B:2C:3D:4E:6F/001122334455/12625921/24"},
        {fixed_beacon(), "net \"2\""}};
    // The adjacent literals join into one line without blanks. Key order and spacing matter,
    // because the texts are compared byte for byte.
    const std::string expected =
        R"([{"beacon":{"key":[1,2,255],"mac":"0A:1B:2C:3D:4E:5F","ip":"192.168.1.5","prefix":24,)"
        R"("at":1700000000,"signature":[9,0]},"network":"0A:1B:2C:3D:4E:6F/001122334455/12625921/24"},)"
        R"({"beacon":{"key":[1,2,255],"mac":"0A:1B:2C:3D:4E:5F","ip":"192.168.1.5","prefix":24,)"
        R"("at":1700000000,"signature":[9,0]},"network":"net \"2\""}])";
    EXPECT_EQ(neighbour_file_text(list), expected);
    const auto parsed = parse_neighbour_file(expected);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, list);
}

TEST(WolNeighbourFile, ReaderAcceptsArraysAndUnknownKeysAndRefusesTheRest) {
    const std::string beacon =
        R"({"key":[1],"mac":"m","ip":"10.0.0.1","prefix":24,"at":5,"signature":[2]})";
    // Accepted forms: blanks around the list, an unknown key with a nested value, and records
    // written as arrays, where the position takes the place of the key name.
    const std::string cases_ok[] = {
        "[]",
        " \n[] \t",
        "[{\"beacon\":" + beacon + ",\"network\":\"n\",\"extra\":{\"x\":[1]}}]",
        R"([[[[1],"m","10.0.0.1",24,5,[2]],"n"]])",
    };
    for (const auto& text : cases_ok) {
        EXPECT_TRUE(parse_neighbour_file(text)) << text;
    }
    // Each text has one defect: trailing characters, no network, a key given as a string, a byte
    // of 256, an address with three parts, a prefix of 256, a negative time and a repeated key.
    // One such defect makes the whole text fail, not just its record.
    const std::string cases_bad[] = {
        "[]x",
        "[{\"beacon\":" + beacon + "}]",
        R"([{"beacon":{"key":"0102","mac":"m","ip":"10.0.0.1","prefix":24,"at":5,"signature":[2]},"network":"n"}])",
        R"([{"beacon":{"key":[256],"mac":"m","ip":"10.0.0.1","prefix":24,"at":5,"signature":[2]},"network":"n"}])",
        R"([{"beacon":{"key":[1],"mac":"m","ip":"10.0.0","prefix":24,"at":5,"signature":[2]},"network":"n"}])",
        R"([{"beacon":{"key":[1],"mac":"m","ip":"10.0.0.1","prefix":256,"at":5,"signature":[2]},"network":"n"}])",
        R"([{"beacon":{"key":[1],"mac":"m","ip":"10.0.0.1","prefix":24,"at":-1,"signature":[2]},"network":"n"}])",
        "[{\"beacon\":" + beacon + ",\"network\":\"n\",\"network\":\"n\"}]",
    };
    for (const auto& text : cases_bad) {
        EXPECT_FALSE(parse_neighbour_file(text)) << text;
    }
}

// Works on a real neighbour file in a temporary directory. The file is named after key, while the
// records in it are signed by other, just as a PC stores beacons of its neighbours and not its
// own.
class NeighbourFileTest : public ::testing::Test {
  protected:
    fs::path path() const { return neighbour_file_path(dir.path(), key.public_key()); }
    std::vector<Neighbour> load() const {
        return load_neighbours(dir.path(), key.public_key(), kFixedClock).neighbours;
    }
    // The temporary stream is closed at the end of the statement, so the text is completely
    // written before load() opens the file.
    void write(const std::string& text) const { std::ofstream(path(), std::ios::binary) << text; }
    Neighbour neighbour(uint64_t at = kNow) const {
        return {make_beacon(other, "0A:1B:2C:3D:4E:5F", 24, at), "net"};
    }

    DeviceKey key = *load_device_key();
    DeviceKey other = *load_device_key();
    quorvane::test::TempDir dir;
};

TEST_F(NeighbourFileTest, NameFollowsTheDeviceKey) {
    const std::string name = path().filename().string();
    EXPECT_TRUE(name.starts_with("wake-neighbours-"));
    EXPECT_TRUE(name.ends_with(".json"));
    // 16 characters of prefix, 64 for the key and 5 for ".json", 85 in all.
    EXPECT_EQ(name.size(), 16u + 64 + 5);
}

TEST_F(NeighbourFileTest, LoadingKeepsFreshVerifiedRecordsUpTo128) {
    Neighbour forged = neighbour();
    forged.beacon.signature[0] ^= 1;
    // Only the last of the four records may survive. The first has a broken signature, the second
    // lies 91 days ahead, the third is exactly 90 days old, and the fourth is one second younger
    // than that.
    std::vector<Neighbour> list = {forged, neighbour(kNow + 91 * 86400),
                                   neighbour(kNow - 7'776'000), neighbour(kNow - 7'775'999)};
    write(neighbour_file_text(list));
    const auto kept = load();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].beacon.at, kNow - 7'775'999);

    list.clear();
    for (uint64_t i = 0; i < 200; ++i) {
        // The records run from newest to oldest and share one key. The loader keeps the first 128
        // as they stand, i from 0 to 127, so the last one kept is at kNow - 127.
        list.push_back(neighbour(kNow - i));
    }
    write(neighbour_file_text(list));
    const auto first = load();
    ASSERT_EQ(first.size(), 128u);
    EXPECT_EQ(first.back().beacon.at, kNow - 127);
}

TEST_F(NeighbourFileTest, SizeLimitIsExactly128KiB) {
    const std::string list = neighbour_file_text({neighbour()});
    // Trailing blanks are valid in the file, so padding changes its size and nothing else. 131072
    // bytes is 128 KiB; one byte more and the same record is no longer loaded.
    write(list + std::string(131072 - list.size(), ' '));
    EXPECT_EQ(load().size(), 1u);
    write(list + std::string(131073 - list.size(), ' '));
    EXPECT_TRUE(load().empty());
}

TEST_F(NeighbourFileTest, SavingWritesAPrivateFileAndKeepsADamagedOneAside) {
    write("[{oops");
    auto loaded = load_neighbours(dir.path(), key.public_key(), kFixedClock);
    EXPECT_TRUE(loaded.neighbours.empty());
    // Loading a damaged file yields an empty list and sets this flag. The flag has to reach
    // save_neighbours in loaded.file, because the damaged text must be kept when the new file is
    // written.
    EXPECT_TRUE(loaded.file.keep_aside);

    NeighbourList list(std::vector<Neighbour>{});
    save_neighbours(loaded.file, list);
    std::ifstream saved(path(), std::ios::binary);
    std::stringstream text;
    text << saved.rdbuf();
    EXPECT_EQ(text.str(), "[]");
    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    // Only the owner may read and write the file; the mask removes the file type bits from
    // st_mode.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        // The comparison adds 1 for each name containing the marker, so the count shows that
        // exactly one damaged copy was kept.
        aside += entry.path().filename().string().find(".damaged-") != std::string::npos;
    }
    EXPECT_EQ(aside, 1u);
}

}  // namespace
}  // namespace quorvane::net::wol
