/*
 * Simulates a datagram network in which time moves when run_simulated moves it. A port's try_send
 * hands each datagram to the network, which decides its loss and arrival time and queues it by
 * arrival. One timer is armed for the earliest arrival; when it fires, due datagrams go into the
 * receiving port's inbox and its waiting readers are posted to their executor. There are no locks,
 * so all of it must run on one thread.
 */
#include "support/net/sim_network.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace quorvane::net::test {

// One bound address. The caller owns the port and the network holds a plain pointer to it, which
// the destructor removes. network_ may be used only while network_alive_ has not expired, because
// a port can outlive the network.
class SimNetwork::Port final : public DatagramTransport {
  public:
    Port(SimNetwork& network, asio::any_io_executor executor, SocketAddress local)
        : network_(network),
          network_alive_(network.alive_),
          executor_(std::move(executor)),
          local_(local) {}
    // Waiting handlers are dropped: the endpoint above goes away with the port.
    ~Port() override {
        if (!network_alive_.expired()) {
            network_.ports_.erase(local_);
        }
    }

    std::error_code try_send(const Transmit& transmit) override {
        const auto contents = transmit.contents;
        size_t segment = transmit.segment_size.value_or(contents.size());
        // A step of 0 would keep the loop below from advancing. With segments of 1,200 bytes,
        // 2,500 bytes leave as datagrams of 1,200, 1,200 and 100, each with its own chance of
        // loss.
        segment = std::max<size_t>(segment, 1);
        // Once the network is gone, sending reports success and the data vanishes, as on a real
        // network.
        if (network_alive_.expired()) {
            return {};
        }
        for (size_t offset = 0; offset < contents.size(); offset += segment) {
            network_.send(local_, transmit.destination,
                          contents.subspan(offset, std::min(segment, contents.size() - offset)));
        }
        return {};
    }

    RecvOutcome try_recv(std::span<const std::span<uint8_t>> buffers,
                         std::span<RecvMeta> meta) override {
        const size_t capacity = std::min(buffers.size(), meta.size());
        size_t count = 0;
        while (count < capacity && !inbox_.empty()) {
            auto& [source, bytes] = inbox_.front();
            // A datagram longer than its buffer is cut and the rest is lost. Each buffer takes one
            // datagram, so both lengths in the meta are the same.
            const size_t length = std::min(bytes.size(), buffers[count].size());
            std::memcpy(buffers[count].data(), bytes.data(), length);
            meta[count] = RecvMeta{source, length, length, 0, local_.address()};
            inbox_.pop_front();
            ++count;
        }
        if (count == 0) {
            return {asio::error::would_block, 0};
        }
        return {{}, count};
    }

    void async_wait(Wait wait, std::move_only_function<void(std::error_code)> handler) override {
        // Writing is always possible. Handlers are posted even when the port is ready, so none of
        // them runs inside the caller's own call.
        if (wait == Wait::Write || !inbox_.empty()) {
            post(std::move(handler), {});
            return;
        }
        readers_.push_back(std::move(handler));
    }
    asio::any_io_executor executor() override { return executor_; }

    Result<SocketAddress> local_addr() const override { return local_; }
    size_t max_transmit_segments() const override { return 1; }
    size_t max_receive_segments() const override { return 1; }
    bool may_fragment() const override { return false; }
    std::string debug_text() const override {
        return fmt::format("SimPort {{ addr: {} }}", quorvane::proto::socket_addr_text(local_));
    }

    void receive(const SocketAddress& source, std::vector<uint8_t> bytes) {
        inbox_.emplace_back(source, std::move(bytes));
        // An empty code tells the waiters to read. One datagram wakes them all, so a later one may
        // find the inbox empty and get would_block.
        fail_waiters({});
    }

  private:
    void post(std::move_only_function<void(std::error_code)> handler, std::error_code outcome) {
        asio::post(executor_,
                   [handler = std::move(handler), outcome]() mutable { handler(outcome); });
    }
    void fail_waiters(std::error_code outcome) {
        // The list is emptied as it is taken: each wait is answered once, and a reader must wait
        // again for the next datagram.
        for (auto& handler : std::exchange(readers_, {})) {
            post(std::move(handler), outcome);
        }
    }

    SimNetwork& network_;
    std::weak_ptr<void> network_alive_;
    asio::any_io_executor executor_;
    SocketAddress local_;
    std::deque<std::pair<SocketAddress, std::vector<uint8_t>>> inbox_;
    std::vector<std::move_only_function<void(std::error_code)>> readers_;
};

SimNetwork::SimNetwork(asio::any_io_executor executor, quorvane::test::ManualClock& clock,
                       uint64_t seed, LinkProfile defaults)
    : executor_(std::move(executor)),
      clock_(clock),
      random_(seed),
      defaults_(defaults),
      timer_(clock.make_timer(executor_)) {}

SimNetwork::~SimNetwork() = default;

void SimNetwork::set_link(const SocketAddress& from, const SocketAddress& to, LinkProfile profile) {
    links_[PairKey{from, to}] = profile;
}

void SimNetwork::set_default_link(LinkProfile profile) {
    defaults_ = profile;
}

std::unique_ptr<DatagramTransport> SimNetwork::bind(asio::any_io_executor executor,
                                                    SocketAddress local) {
    if (local.port() == 0) {
        // The counter is shared by all addresses, so two hosts that ask for a free port get, say,
        // 40000 and 40001.
        while (ports_.contains(SocketAddress(local.address(), next_port_))) {
            ++next_port_;
        }
        local.port(next_port_++);
    }
    auto port = std::make_unique<Port>(*this, std::move(executor), local);
    ports_[local] = port.get();
    return port;
}

LinkProfile SimNetwork::profile_of(const PairKey& key) const {
    auto found = links_.find(key);
    return found != links_.end() ? found->second : defaults_;
}

void SimNetwork::send(const SocketAddress& from, const SocketAddress& to,
                      std::span<const uint8_t> bytes) {
    ++counters_.sent;
    const PairKey key{from, to};
    const LinkProfile profile = profile_of(key);
    // A lost datagram does not occupy the link. The generator is drawn from only on links with
    // loss, so traffic on lossless links leaves the random sequence of the others unchanged.
    if (profile.loss > 0.0 &&
        std::uniform_real_distribution<double>(0.0, 1.0)(random_) < profile.loss) {
        ++counters_.lost;
        return;
    }
    auto start = clock_.now();
    if (profile.bits_per_second > 0) {
        auto& busy = busy_until_[key];
        // A datagram waits until the earlier ones have left. At 10 Mbit/s, 1,250 bytes take 1 ms:
        // two sent at time 0 over a delay of 20 ms arrive at 21 and 22 ms.
        start = std::max(start, busy);
        const auto occupied = std::chrono::nanoseconds(
            static_cast<int64_t>(bytes.size() * 8 * 1'000'000'000ull / profile.bits_per_second));
        start += occupied;
        busy = start;
    }
    const auto arrival = start + profile.delay;
    // The serial number keeps datagrams that arrive at the same instant in the order they were
    // sent.
    in_flight_.emplace(std::pair{arrival, serial_++},
                       Datagram{from, to, std::vector<uint8_t>(bytes.begin(), bytes.end())});
    arm();
}

void SimNetwork::arm() {
    if (in_flight_.empty()) {
        return;
    }
    const auto next = in_flight_.begin()->first.first;
    // A timer set for an earlier or equal instant is enough, since deliver_due arms again for what
    // remains. A datagram due sooner, say at 30 ms when the timer is set for 50, moves the timer
    // forward.
    if (armed_for_ && *armed_for_ <= next) {
        return;
    }
    armed_for_ = next;
    timer_->wait_until(next, [this, next](std::error_code error) {
        // A wait that was replaced by an earlier one no longer matches armed_for_ and must do
        // nothing.
        if (error || armed_for_ != next) {
            return;
        }
        // Cleared before delivery; otherwise the arm() that ends deliver_due would take the spent
        // timer for a live one and later datagrams would stay queued.
        armed_for_.reset();
        deliver_due();
    });
}

void SimNetwork::deliver_due() {
    const auto now = clock_.now();
    while (!in_flight_.empty() && in_flight_.begin()->first.first <= now) {
        auto datagram = std::move(in_flight_.begin()->second);
        in_flight_.erase(in_flight_.begin());
        // A datagram for an unbound address is dropped without being counted as lost or delivered,
        // so sent can exceed the sum of the two.
        if (auto port = ports_.find(datagram.to); port != ports_.end()) {
            ++counters_.delivered;
            port->second->receive(datagram.from, std::move(datagram.bytes));
        }
    }
    arm();
}

void run_simulated(asio::io_context& io, quorvane::test::ManualClock& clock,
                   asio::awaitable<void> task, std::chrono::nanoseconds limit) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) {
        failure = error;
        done = true;
    });
    const auto until = clock.now() + limit;
    for (;;) {
        // A context that ran out of work is stopped, and poll would then return 0 at once even
        // with new handlers waiting.
        io.restart();
        while (io.poll() > 0) {
        }
        // Checked before the deadlines, so timers still pending when the task ends do not keep the
        // run going.
        if (done) {
            break;
        }
        const auto next = clock.next_deadline();
        if (!next) {
            // Nothing waits for simulated time: the task waits for real I/O
            // (a TCP connection, say).
            if (io.run_one_for(std::chrono::seconds(60)) == 0) {
                ADD_FAILURE() << "the task waits for nothing that can happen";
                return;
            }
            continue;
        }
        if (*next > until) {
            ADD_FAILURE() << "the task has not ended within the simulated time limit";
            return;
        }
        // Jumps straight to the next deadline, with no real waiting; the maximum keeps the clock
        // from going back when that deadline has already passed.
        clock.set(std::max(*next, clock.now()));
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace quorvane::net::test
