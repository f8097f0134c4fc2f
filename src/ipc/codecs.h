#pragma once

// JSON forms of the values that requests and replies share beyond the core's records: file-system
// paths, and the core's tagged values that only travel on the wire (activation scopes, liveness).

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/activation_scope.h"
#include "core/event_json.h"
#include "core/job.h"
#include "core/liveness.h"
#include "json/codec.h"
#include "json/record.h"
#include "json/writer.h"

namespace cw::ipc {

/// A file-system path taken unchanged from a string ("path string"). A path that is not valid UTF-8 has
/// no JSON text: writing it fails the whole message with "path contains invalid UTF-8 characters".
struct PathCodec : json::CodecBase {
    static bool read(json::Reader& r, std::filesystem::path& out);
    static bool read(json::Context& c, const json::Value& v, std::filesystem::path& out);
    static void write(json::Writer& w, const std::filesystem::path& path);
};
inline constexpr PathCodec path_codec{};

/// The options of every message the daemon and its clients write: ill-formed UTF-8 in a text becomes
/// U+FFFD, so a peer always receives valid UTF-8.
json::WriteOptions wire_write_options();

}  // namespace cw::ipc

namespace cw::core {

// Found by argument-dependent lookup, so they stand in the namespace of the types they describe.

template <std::same_as<JobState> R>
constexpr auto json_enum(std::type_identity<R>) {
    return json::EnumDesc<R, JOB_STATE_NAMES.size()>{JOB_STATE_NAMES, -1};
}

template <std::same_as<ActivationScope::Bucket> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("Bucket", json::field<&R::bucket_id>("bucket_id"));
}
template <std::same_as<ActivationScope::Job> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("Job", json::field<&R::job_id>("job_id"));
}
template <std::same_as<ActivationScope::Probe> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("Probe", json::field<&R::probe_id>("probe_id"));
}
/// Tagged by "kind": "global", or "bucket"/"job"/"probe" beside its id.
template <std::same_as<ActivationScope> R>
constexpr auto json_tagged(std::type_identity<R>) {
    return json::tagged<&R::value>("ActivationScope", "kind", json::VariantName{"global", "Global"},
                                   json::VariantName{"bucket", "Bucket"}, json::VariantName{"job", "Job"},
                                   json::VariantName{"probe", "Probe"});
}

template <std::same_as<Liveness::Exited> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("Exited", json::field<&R::code>("code"));
}
template <std::same_as<Liveness::Failed> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("Failed", json::field<&R::code>("code", json::null_when_none),
                           json::field<&R::signal>("signal", json::null_when_none));
}
template <std::same_as<Liveness::Dropped> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("Dropped", json::field<&R::count>("count"));
}
/// Tagged by "state": exited carries "code", failed "code" and "signal" (null when none), dropped "count".
template <std::same_as<Liveness> R>
constexpr auto json_tagged(std::type_identity<R>) {
    return json::tagged<&R::state>(
        "Liveness", "state", json::VariantName{"starting", "Starting"},
        json::VariantName{"running", "Running"}, json::VariantName{"exited", "Exited"},
        json::VariantName{"failed", "Failed"}, json::VariantName{"cancelled", "Cancelled"},
        json::VariantName{"stopped", "Stopped"}, json::VariantName{"dropped", "Dropped"});
}

}  // namespace cw::core
