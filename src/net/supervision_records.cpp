/*
 * Converts the viewer records to JSON and back. The to_json_value overloads build on each other,
 * so a snapshot embeds the same policy and viewer objects that the smaller overloads produce, and
 * read_snapshot and read_viewer descend through the other readers in the same way. The parse
 * functions only turn text into a JSON value and hand it to the matching reader. Field names and
 * their order appear in both directions, so a change to one side needs the same change in the
 * other.
 */
#include "net/supervision_records.h"

#include "common/strict_json.h"

namespace quorvane::net {

using nlohmann::json;
using nlohmann::ordered_json;
using quorvane::fail;
using quorvane::invalid_json_type;
using quorvane::read_json_string;
using quorvane::RecordFields;
using quorvane::Result;

ordered_json to_json_value(const Policy& policy) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the text.
    ordered_json out = ordered_json::object();
    out["enabled"] = policy.enabled;
    // Set to an array before the loop: with nothing blocked the value would otherwise be null,
    // which read_policy rejects.
    out["blocked"] = ordered_json::array();
    for (const auto& device : policy.blocked) {
        out["blocked"].push_back(device);
    }
    return out;
}

ordered_json to_json_value(const Permissions& permissions) {
    ordered_json out = ordered_json::object();
    out["control"] = permissions.control;
    out["audio"] = permissions.audio;
    out["microphone"] = permissions.microphone;
    return out;
}

ordered_json to_json_value(const Viewer& viewer) {
    ordered_json out = ordered_json::object();
    out["session"] = viewer.session;
    // An absent device is written as null with its key kept; read_viewer turns null back into an
    // empty optional.
    out["device"] = viewer.device ? ordered_json(*viewer.device) : ordered_json(nullptr);
    out["name"] = viewer.name;
    out["permissions"] = to_json_value(viewer.permissions);
    return out;
}

ordered_json to_json_value(const Snapshot& snapshot) {
    ordered_json out = ordered_json::object();
    out["policy"] = to_json_value(snapshot.policy);
    out["viewers"] = ordered_json::array();
    for (const auto& viewer : snapshot.viewers) {
        out["viewers"].push_back(to_json_value(viewer));
    }
    return out;
}

Result<Policy> read_policy(const json& value) {
    // The numbers given to the field accessors are positions in this list: 0 is "enabled", 1 is
    // "blocked". Reordering the names means renumbering the calls below.
    const auto fields = QV_TRY(RecordFields::open(value, "struct Policy", {"enabled", "blocked"}));
    Policy policy;
    policy.enabled = QV_TRY(fields.required_bool(0));
    const json* blocked = QV_TRY(fields.required(1));
    if (!blocked->is_array()) {
        return fail(invalid_json_type(*blocked, "a sequence"));
    }
    for (const auto& device : *blocked) {
        // The set sorts and drops repeats: ["b","a","b"] is accepted and written back as
        // ["a","b"].
        policy.blocked.insert(QV_TRY(read_json_string(device)));
    }
    return policy;
}

Result<Permissions> read_permissions(const json& value) {
    const auto fields =
        QV_TRY(RecordFields::open(value, "struct Permissions", {"control", "audio", "microphone"}));
    Permissions permissions;
    permissions.control = QV_TRY(fields.required_bool(0));
    permissions.audio = QV_TRY(fields.required_bool(1));
    permissions.microphone = QV_TRY(fields.required_bool(2));
    return permissions;
}

Result<Viewer> read_viewer(const json& value) {
    const auto fields = QV_TRY(
        RecordFields::open(value, "struct Viewer", {"session", "device", "name", "permissions"}));
    Viewer viewer;
    viewer.session = QV_TRY(fields.required_string(0));
    // A missing field and an explicit null both leave the device empty. The pointer is tested
    // first because is_null() would dereference it.
    if (const json* device = fields.optional(1); device != nullptr && !device->is_null()) {
        viewer.device = QV_TRY(read_json_string(*device));
    }
    viewer.name = QV_TRY(fields.required_string(2));
    const json* permissions = QV_TRY(fields.required(3));
    viewer.permissions = QV_TRY(read_permissions(*permissions));
    return viewer;
}

Result<Snapshot> read_snapshot(const json& value) {
    const auto fields = QV_TRY(RecordFields::open(value, "struct Snapshot", {"policy", "viewers"}));
    Snapshot snapshot;
    const json* policy = QV_TRY(fields.required(0));
    snapshot.policy = QV_TRY(read_policy(*policy));
    const json* viewers = QV_TRY(fields.required(1));
    if (!viewers->is_array()) {
        return fail(invalid_json_type(*viewers, "a sequence"));
    }
    for (const auto& viewer : *viewers) {
        // Viewers keep the order of the input; nothing sorts them here.
        snapshot.viewers.push_back(QV_TRY(read_viewer(viewer)));
    }
    return snapshot;
}

Result<Policy> parse_policy(std::string_view text) {
    // The parsed tree lives only until the return; the Policy holds its own strings, not pointers
    // into it.
    const auto value = QV_TRY(quorvane::parse_strict_json(text));
    return read_policy(value);
}

Result<Snapshot> parse_snapshot(std::string_view text) {
    const auto value = QV_TRY(quorvane::parse_strict_json(text));
    return read_snapshot(value);
}

}  // namespace quorvane::net
