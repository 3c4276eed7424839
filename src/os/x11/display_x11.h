// Monitors and screen pictures of an X11 display: RandR 1.5 monitors, MIT-SHM
// GetImage of one monitor's rectangle, XDamage to tell whether anything
// changed, RandR notifications and a broken connection as "access lost".
#pragma once

#include <memory>
#include <string>

#include "os/display_server.h"
#include "os/x11/monitor_numbers.h"

namespace quorvane::os {

class X11DisplayServer : public DisplayServer {
  public:
    // `display` as for DISPLAY (":1"); empty means the DISPLAY variable.
    explicit X11DisplayServer(std::string display = {});

    // Active RandR monitors in the server's order, named `\\.\DISPLAYn` with an n that
    // stays with the monitor (MonitorNumbers: numbered from 1 as this server first sees them)
    // and labelled with the monitor's RandR name. A server without RandR 1.5 has one monitor:
    // the whole screen.
    Result<std::vector<DisplayInfo>> list_displays() override;
    // One X connection per duplication, so duplications of different monitors
    // never wait for each other.
    Result<std::unique_ptr<Duplication>> open_duplication(const DisplayInfo& display) override;

  private:
    std::string display_;
    // Shared with the duplications, which list the monitors again to notice their own going.
    std::shared_ptr<MonitorNumbers> numbers_ = std::make_shared<MonitorNumbers>();
};

// The display of this process's session (the DISPLAY variable), shared by
// every capture of the process.
DisplayServer& system_display_server();

}  // namespace quorvane::os
