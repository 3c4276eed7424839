// The virtual pad on uinput: each bus handle is one open /dev/uinput that carries one pad.
// Serial numbers are unique within the process (uinput has no bus-wide numbering).
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "os/gamepad_bus.h"

namespace quorvane::os {
namespace {

// UI_DEV_SETUP and UI_ABS_SETUP came with uinput version 5.
constexpr unsigned kNeededUinputVersion = 5;
constexpr uint16_t kPadVersion = 0x0110;

constexpr uint16_t kPadKeys[] = {BTN_A,      BTN_B,     BTN_X,    BTN_Y,      BTN_TL,    BTN_TR,
                                 BTN_SELECT, BTN_START, BTN_MODE, BTN_THUMBL, BTN_THUMBR};

struct AxisRange {
    uint16_t code;
    int32_t minimum;
    int32_t maximum;
    int32_t fuzz;
    int32_t flat;
};
constexpr AxisRange kPadAxes[] = {
    {ABS_X, -32768, 32767, 16, 128},
    {ABS_Y, -32768, 32767, 16, 128},
    {ABS_RX, -32768, 32767, 16, 128},
    {ABS_RY, -32768, 32767, 16, 128},
    {ABS_Z, 0, 255, 0, 0},
    {ABS_RZ, 0, 255, 0, 0},
    {ABS_HAT0X, -1, 1, 0, 0},
    {ABS_HAT0Y, -1, 1, 0, 0},
};

std::mutex serials_mutex;
std::set<uint32_t> serials_in_use;

bool claim_serial(uint32_t serial) {
    std::lock_guard lock(serials_mutex);
    return serials_in_use.insert(serial).second;
}
void free_serial(uint32_t serial) {
    std::lock_guard lock(serials_mutex);
    serials_in_use.erase(serial);
}

int ioctl_errno(int fd, unsigned long request, auto argument) {
    return ::ioctl(fd, request, argument) == 0 ? 0 : errno;
}

class UinputDevice final : public GamepadBusDevice {
  public:
    explicit UinputDevice(int fd) : fd_(fd) {}
    ~UinputDevice() override {
        if (serial_ != 0) {
            unplug(serial_);
        }
        ::close(fd_);
    }

    int check_version() override {
        unsigned version = 0;
        if (::ioctl(fd_, UI_GET_VERSION, &version) != 0) {
            return errno;
        }
        return version >= kNeededUinputVersion ? 0 : EPROTO;
    }

    int plug_in(const GamepadTarget& target) override {
        if (serial_ != 0) {
            return EBUSY;  // one pad per handle
        }
        if (!claim_serial(target.serial)) {
            return EADDRINUSE;
        }
        int error = create(target);
        if (error != 0) {
            free_serial(target.serial);
            return error;
        }
        serial_ = target.serial;
        return 0;
    }

    int wait_ready(uint32_t serial) override { return serial == serial_ ? 0 : ENODEV; }

    int unplug(uint32_t serial) override {
        if (serial != serial_ || serial_ == 0) {
            return ENODEV;
        }
        int error = ioctl_errno(fd_, UI_DEV_DESTROY, 0);
        if (error != 0) {
            return error;
        }
        free_serial(serial_);
        serial_ = 0;
        return 0;
    }

    int submit_report(uint32_t serial, const XusbReport& report) override {
        if (serial != serial_ || serial_ == 0) {
            return ENODEV;
        }
        std::vector<input_event> events;
        for (const GamepadInputEvent& event : gamepad_events_for_report(report)) {
            input_event raw{};
            raw.type = event.type;
            raw.code = event.code;
            raw.value = event.value;
            events.push_back(raw);
        }
        size_t size = events.size() * sizeof(input_event);
        ssize_t written = ::write(fd_, events.data(), size);
        if (written < 0) {
            return errno;
        }
        return static_cast<size_t>(written) == size ? 0 : EIO;
    }

  private:
    int create(const GamepadTarget& target) {
        int error = ioctl_errno(fd_, UI_SET_EVBIT, EV_KEY);
        error = error ? error : ioctl_errno(fd_, UI_SET_EVBIT, EV_ABS);
        for (uint16_t key : kPadKeys) {
            error = error ? error : ioctl_errno(fd_, UI_SET_KEYBIT, key);
        }
        for (const AxisRange& axis : kPadAxes) {
            error = error ? error : ioctl_errno(fd_, UI_SET_ABSBIT, axis.code);
        }
        if (error != 0) {
            return error;
        }
        std::string phys = "quorvane/gamepad" + std::to_string(target.serial);
        error = ioctl_errno(fd_, UI_SET_PHYS, phys.c_str());
        if (error != 0) {
            return error;
        }
        uinput_setup setup{};
        setup.id.bustype = BUS_USB;
        setup.id.vendor = target.vendor_id;
        setup.id.product = target.product_id;
        setup.id.version = kPadVersion;
        std::strncpy(setup.name, kGamepadName, UINPUT_MAX_NAME_SIZE - 1);
        error = ioctl_errno(fd_, UI_DEV_SETUP, &setup);
        for (const AxisRange& axis : kPadAxes) {
            uinput_abs_setup abs{};
            abs.code = axis.code;
            abs.absinfo.minimum = axis.minimum;
            abs.absinfo.maximum = axis.maximum;
            abs.absinfo.fuzz = axis.fuzz;
            abs.absinfo.flat = axis.flat;
            error = error ? error : ioctl_errno(fd_, UI_ABS_SETUP, &abs);
        }
        return error ? error : ioctl_errno(fd_, UI_DEV_CREATE, 0);
    }

    int fd_;
    uint32_t serial_ = 0;
};

class UinputBus final : public GamepadBus {
  public:
    explicit UinputBus(std::vector<std::string> nodes) : nodes_(std::move(nodes)) {}

    std::expected<std::vector<std::string>, int> list_interfaces() override {
        std::vector<std::string> present;
        for (const std::string& node : nodes_) {
            if (::access(node.c_str(), F_OK) == 0) {
                present.push_back(node);
            }
        }
        return present;
    }

    std::expected<std::unique_ptr<GamepadBusDevice>, int> open(const std::string& path) override {
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return std::unexpected(errno);
        }
        return std::make_unique<UinputDevice>(fd);
    }

  private:
    std::vector<std::string> nodes_;
};

}  // namespace

std::unique_ptr<GamepadBus> uinput_gamepad_bus(std::vector<std::string> nodes) {
    return std::make_unique<UinputBus>(std::move(nodes));
}

}  // namespace quorvane::os
