// Messages between a client and an ID ("rendezvous") server, and their records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "proto/compact.h"
#include "proto/record.h"
#include "proto/socket_addr.h"
#include "proto/wake_records.h"

namespace quorvane::proto {

// The rendezvous conversation's protocol version, sent in `Register` and `Connect`.
inline constexpr uint32_t kRvProtocolVersion = 2;

// A host's presence as an ID server reports it.
struct HostStatus {
    uint64_t id = 0;
    bool online = false;
    std::optional<uint64_t> relay_rtt_us;
    QV_RECORD(HostStatus, id, online, relay_rtt_us)
};

// A relay server and the host's number there.
struct RelayRoute {
    SocketAddr server;
    uint64_t id = 0;
    QV_RECORD(RelayRoute, server, id)
};

struct HostRoutes {
    HostStatus status;
    std::vector<RelayRoute> routes;
    QV_RECORD(HostRoutes, status, routes)
};

// A wake helper offered by an ID server.
struct Helper {
    uint64_t id = 0;
    Bytes key;
    QV_RECORD(Helper, id, key)
};

// The outcome a wake helper reports for one job.
struct WakeJobResult {
    struct Done {
        Receipt receipt;
        QV_TUPLE(Done, receipt)
    };
    struct Failed {
        std::string reason;
        QV_TUPLE(Failed, reason)
    };
    std::variant<Done, Failed> value;
    QV_UNION(WakeJobResult)
};

// The variants of `RvClientMessage`, defined outside it so that they are complete
// before std::variant looks at them.
namespace rv_client_message {
struct Register {
    uint32_t version = kRvProtocolVersion;
    Bytes key;
    Bytes signature;
    std::vector<SocketAddr> addrs;
    QV_RECORD(Register, version, key, signature, addrs)
};
struct Accept {
    uint64_t session = 0;
    QV_RECORD(Accept, session)
};
struct Connect {
    uint32_t version = kRvProtocolVersion;
    uint64_t id = 0;
    QV_RECORD(Connect, version, id)
};
// Keeps its tag; never sent.
struct Reserved3 {
    QV_UNIT(Reserved3)
};
// Keeps its tag; never sent.
struct Reserved4 {
    std::string text;
    QV_RECORD(Reserved4, text)
};
struct GetStatus {
    std::vector<uint64_t> ids;
    QV_RECORD(GetStatus, ids)
};
struct GetRelayServers {
    QV_UNIT(GetRelayServers)
};
struct AnnounceRoutes {
    std::vector<RelayRoute> routes;
    QV_RECORD(AnnounceRoutes, routes)
};
struct GetRoutes {
    std::vector<uint64_t> ids;
    QV_RECORD(GetRoutes, ids)
};
struct RelayWake {
    std::string mac;
    Bytes auth;
    QV_RECORD(RelayWake, mac, auth)
};
struct GetWakeSupport {
    QV_UNIT(GetWakeSupport)
};
// Pairs of (neighbour public key, canonical MAC text).
struct WakeNeighbours {
    std::vector<std::pair<Bytes, std::string>> neighbours;
    QV_RECORD(WakeNeighbours, neighbours)
};
struct GetWakeHelpers {
    Bytes target;
    std::string mac;
    QV_RECORD(GetWakeHelpers, target, mac)
};
struct AutoWake {
    uint64_t helper = 0;
    Request request;
    Bytes proof;
    QV_RECORD(AutoWake, helper, request, proof)
};
struct WakeJobDone {
    uint64_t job = 0;
    WakeJobResult result;
    QV_RECORD(WakeJobDone, job, result)
};
}  // namespace rv_client_message

// Client to ID server, in tag order.
struct RvClientMessage {
    using Register = rv_client_message::Register;
    using Accept = rv_client_message::Accept;
    using Connect = rv_client_message::Connect;
    using Reserved3 = rv_client_message::Reserved3;
    using Reserved4 = rv_client_message::Reserved4;
    using GetStatus = rv_client_message::GetStatus;
    using GetRelayServers = rv_client_message::GetRelayServers;
    using AnnounceRoutes = rv_client_message::AnnounceRoutes;
    using GetRoutes = rv_client_message::GetRoutes;
    using RelayWake = rv_client_message::RelayWake;
    using GetWakeSupport = rv_client_message::GetWakeSupport;
    using WakeNeighbours = rv_client_message::WakeNeighbours;
    using GetWakeHelpers = rv_client_message::GetWakeHelpers;
    using AutoWake = rv_client_message::AutoWake;
    using WakeJobDone = rv_client_message::WakeJobDone;
    std::variant<Register, Accept, Connect, Reserved3, Reserved4, GetStatus, GetRelayServers,
                 AnnounceRoutes, GetRoutes, RelayWake, GetWakeSupport, WakeNeighbours,
                 GetWakeHelpers, AutoWake, WakeJobDone>
        value;
    QV_UNION(RvClientMessage)
};

// The variants of `RvServerMessage`, defined outside it so that they are complete
// before std::variant looks at them.
namespace rv_server_message {
struct Registered {
    uint64_t id = 0;
    SocketAddr public_addr;
    QV_RECORD(Registered, id, public_addr)
};
struct Incoming {
    uint64_t session = 0;
    SocketAddr viewer_addr;
    uint32_t relay_channel = 0;
    QV_RECORD(Incoming, session, viewer_addr, relay_channel)
};
struct Target {
    std::vector<SocketAddr> host_addrs;
    uint32_t relay_channel = 0;
    QV_RECORD(Target, host_addrs, relay_channel)
};
struct Error {
    std::string reason;
    QV_RECORD(Error, reason)
};
struct Release {
    Bytes manifest;
    Bytes signature;
    QV_RECORD(Release, manifest, signature)
};
struct File {
    uint64_t size = 0;
    QV_RECORD(File, size)
};
struct Status {
    std::vector<HostStatus> hosts;
    QV_RECORD(Status, hosts)
};
struct RelayServers {
    std::vector<SocketAddr> servers;
    QV_RECORD(RelayServers, servers)
};
struct Routes {
    std::vector<HostRoutes> hosts;
    QV_RECORD(Routes, hosts)
};
struct WakeSent {
    Bytes proof;
    QV_RECORD(WakeSent, proof)
};
struct WakeSupport {
    QV_UNIT(WakeSupport)
};
struct WakeHelpers {
    std::vector<Helper> helpers;
    QV_RECORD(WakeHelpers, helpers)
};
struct WakeCommand {
    uint64_t job = 0;
    Request request;
    QV_RECORD(WakeCommand, job, request)
};
struct AutoWakeDone {
    Receipt receipt;
    QV_TUPLE(AutoWakeDone, receipt)
};
}  // namespace rv_server_message

// ID server to client, in tag order.
struct RvServerMessage {
    using Registered = rv_server_message::Registered;
    using Incoming = rv_server_message::Incoming;
    using Target = rv_server_message::Target;
    using Error = rv_server_message::Error;
    using Release = rv_server_message::Release;
    using File = rv_server_message::File;
    using Status = rv_server_message::Status;
    using RelayServers = rv_server_message::RelayServers;
    using Routes = rv_server_message::Routes;
    using WakeSent = rv_server_message::WakeSent;
    using WakeSupport = rv_server_message::WakeSupport;
    using WakeHelpers = rv_server_message::WakeHelpers;
    using WakeCommand = rv_server_message::WakeCommand;
    using AutoWakeDone = rv_server_message::AutoWakeDone;
    std::variant<Registered, Incoming, Target, Error, Release, File, Status, RelayServers, Routes,
                 WakeSent, WakeSupport, WakeHelpers, WakeCommand, AutoWakeDone>
        value;
    QV_UNION(RvServerMessage)
};

Bytes encode_rv_client_message(const RvClientMessage& message);
Bytes encode_rv_server_message(const RvServerMessage& message);
// Decode one message from a frame; bytes after it are ignored.
Result<RvClientMessage> decode_rv_client_message(std::span<const uint8_t> frame);
Result<RvServerMessage> decode_rv_server_message(std::span<const uint8_t> frame);

}  // namespace quorvane::proto
