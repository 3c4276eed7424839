// What the home panel, the host panel, the housekeeping and the viewers dialog make of the
// records they show.
#include <gtest/gtest.h>

#include <chrono>

#include "desktop/ui/host_mode_poll.h"
#include "desktop/ui/host_panel.h"
#include "desktop/ui/service_jobs.h"
#include "desktop/ui/status_lines.h"
#include "desktop/ui/viewers_window.h"

namespace quorvane::ui {
namespace {

using namespace std::chrono_literals;
using Look = HostingLine::Look;

// Leaves the other fields at their defaults, so that the registration alone decides the line.
host::HostDisplayStatus with_registration(host::RegistrationState registration) {
    host::HostDisplayStatus status;
    status.registration = std::move(registration);
    return status;
}

TEST(StatusTexts, HostingLinesFollowTheFirstRuleThatApplies) {
    // Error, viewers and an online registration all hold at once here, and the error wins. The
    // next status drops the error, and then the viewers win over the registration.
    host::HostDisplayStatus both = with_registration({host::RegistrationState::Online{}});
    both.error = "порт занят";
    both.viewer_labels = "a, b";
    EXPECT_EQ(home_hosting_line(both).text, "порт занят");
    EXPECT_EQ(home_hosting_line(both).look, Look::Red);

    host::HostDisplayStatus session = with_registration({host::RegistrationState::Online{}});
    session.viewer_labels = "a, b";
    EXPECT_EQ(home_hosting_line(session).text, "Идёт удалённый сеанс");
    EXPECT_EQ(home_hosting_line(session).hover, "a, b");
    // The host panel counts at least one viewer while names are shown.
    EXPECT_EQ(host_panel_line(session).text, "● Зрителей: 1");
    session.viewer_count = 2;
    EXPECT_EQ(host_panel_line(session).text, "● Зрителей: 2");

    // The true in Online means the TCP route. The home line keeps its usual text and tells the
    // route only on hover, while the host panel uses its second line.
    const auto tcp = home_hosting_line(with_registration({host::RegistrationState::Online{true}}));
    EXPECT_EQ(tcp.text, "● Готов к подключению");
    EXPECT_EQ(tcp.hover, "Связь с сервером по TCP");
    EXPECT_FALSE(
        host_panel_line(with_registration({host::RegistrationState::Online{true}})).second.empty());

    const auto offline =
        home_hosting_line(with_registration({host::RegistrationState::Offline{"нет сети"}}));
    EXPECT_EQ(offline.text, "Нет связи с сервером");
    EXPECT_EQ(offline.hover, "нет сети");
    // A default status has neither error, viewers nor registration, which both panels show as
    // still connecting.
    EXPECT_EQ(home_hosting_line({}).text, "Соединяюсь с сервером…");
    EXPECT_TRUE(host_panel_line({}).spinner);
}

TEST(StatusTexts, AWrongPasswordShowsForTenMinutes) {
    // One instant serves for both the attempt and the check, so the ages are exact and the test
    // needs no waiting.
    const MonotonicInstant now = std::chrono::steady_clock::now();
    host::HostDisplayStatus status;
    const struct {
        std::chrono::seconds age;
        std::optional<uint64_t> seconds;
    } cases[] = {{599s, 599}, {600s, std::nullopt}, {-5s, 0}};
    // The limit is exclusive: 599 seconds still shows, 600 does not. An attempt stamped five
    // seconds after now counts as 0, since the result is unsigned and a negative age would
    // otherwise wrap to a huge number.
    for (const auto& c : cases) {
        status.wrong_password = host::WrongPasswordAttempt{"1.2.3.4:5", now - c.age};
        EXPECT_EQ(recent_wrong_password(status, now), c.seconds) << c.age.count();
    }
    // Minutes are rounded down: 59 seconds is under one minute and reads as just now, and 599 / 60
    // gives 9.
    EXPECT_EQ(wrong_password_text("peer", 59),
              "Попытка входа с неверным паролем: peer, только что");
    EXPECT_EQ(wrong_password_text("peer", 60),
              "Попытка входа с неверным паролем: peer, 1 мин назад");
    EXPECT_EQ(wrong_password_text("peer", 599),
              "Попытка входа с неверным паролем: peer, 9 мин назад");
}

TEST(StatusTexts, APermanentPasswordNeedsEightCharactersWithoutBlanks) {
    // Blanks are dropped before counting: this draft has 13 characters but only seven letters.
    EXPECT_EQ(checked_permanent_draft("a b c d e f g").error().full(),
              "Пароль должен быть не короче 8 символов");
    // Characters, not bytes: seven Cyrillic letters are too few.
    EXPECT_FALSE(checked_permanent_draft("парольк"));
    // Eight letters are enough, and the draft comes back without its blanks, so the result differs
    // from what was typed.
    EXPECT_EQ(checked_permanent_draft(" a b c d e f g h "), "abcdefgh");
}

TEST(StatusTexts, ServiceResultsGoToTheirLines) {
    std::optional<std::string> red = "old error";
    std::optional<std::string> green;
    // A success fills the green line and clears the old error.
    deliver_service_result("Системная служба обновлена до 0.2.44.", red, green);
    EXPECT_EQ(red, std::nullopt);
    EXPECT_EQ(green, "Системная служба обновлена до 0.2.44.");
    // The rights text goes to the red line, and the earlier green message stays.
    deliver_service_result(kInputServiceRightsText, red, green);
    EXPECT_EQ(red, kInputServiceRightsText);
    EXPECT_EQ(green, "Системная служба обновлена до 0.2.44.");
}

TEST(StatusTexts, TheSystemHostsReportIsMirrored) {
    unattended::Status report;
    report.id = 123456789;
    report.online = true;
    report.via_tcp = true;
    report.session = "viewer";
    // Zero viewers beside a named session: the mirrored count is raised to 1.
    report.viewers = 0;
    report.updated_ms = 1'000'000;

    host::HostDisplayStatus status;
    // The current time is passed in as milliseconds. At 4999 ms the report is still fresh enough
    // for its online flag to count.
    mirror_system_host_status(status, report, 1'000'000 + 4999);
    EXPECT_EQ(status.id, 123456789u);
    EXPECT_EQ(status.viewer_count, 1u);
    EXPECT_EQ(status.viewer_labels, "viewer");
    EXPECT_EQ(status.registration,
              (host::RegistrationState{host::RegistrationState::Online{true}}));

    // Six seconds old: connecting again, whatever it says; an absent ID keeps the known one.
    report.id.reset();
    // Without a session name the zero count stands, so the viewer from the first call does not
    // linger in the reused status.
    report.session.reset();
    mirror_system_host_status(status, report, 1'000'000 + 6000);
    EXPECT_EQ(status.id, 123456789u);
    EXPECT_EQ(status.viewer_count, 0u);
    EXPECT_EQ(status.registration,
              (host::RegistrationState{host::RegistrationState::NotRegistered{}}));
}

TEST(StatusTexts, DeviceIdentitiesAreShortened) {
    // Identities are cut to twelve bytes, and shorter ones stay whole. In the last case eleven
    // ASCII letters come first, so a cut at twelve would split the Cyrillic letter and leave
    // invalid UTF-8.
    EXPECT_EQ(short_device(std::string(64, 'a')), std::string(12, 'a'));
    EXPECT_EQ(short_device("abcde"), "abcde");
    // Byte 12 inside a two-byte character: the whole text.
    EXPECT_EQ(short_device("abcdefghijkжz"), "abcdefghijkжz");
}

}  // namespace
}  // namespace quorvane::ui
