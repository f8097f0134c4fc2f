#pragma once

// JSON forms of the values that requests and replies share beyond the core's records: file-system
// paths, and the core's tagged values that only travel on the wire (activation scopes, liveness).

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

constexpr auto json_enum(std::type_identity<JobState>) {
    return json::EnumDesc<JobState, JOB_STATE_NAMES.size()>{JOB_STATE_NAMES, -1};
}

constexpr auto json_record(std::type_identity<ActivationScope::Bucket>) {
    return json::record<ActivationScope::Bucket>(
        "Bucket", json::field<&ActivationScope::Bucket::bucket_id>("bucket_id"));
}
constexpr auto json_record(std::type_identity<ActivationScope::Job>) {
    return json::record<ActivationScope::Job>("Job", json::field<&ActivationScope::Job::job_id>("job_id"));
}
constexpr auto json_record(std::type_identity<ActivationScope::Probe>) {
    return json::record<ActivationScope::Probe>("Probe",
                                                json::field<&ActivationScope::Probe::probe_id>("probe_id"));
}
/// Tagged by "kind": "global", or "bucket"/"job"/"probe" beside its id.
constexpr auto json_tagged(std::type_identity<ActivationScope>) {
    return json::tagged<&ActivationScope::value>(
        "ActivationScope", "kind", json::VariantName{"global", "Global"},
        json::VariantName{"bucket", "Bucket"}, json::VariantName{"job", "Job"},
        json::VariantName{"probe", "Probe"});
}

constexpr auto json_record(std::type_identity<Liveness::Exited>) {
    return json::record<Liveness::Exited>("Exited", json::field<&Liveness::Exited::code>("code"));
}
constexpr auto json_record(std::type_identity<Liveness::Failed>) {
    return json::record<Liveness::Failed>(
        "Failed", json::field<&Liveness::Failed::code>("code", json::null_when_none),
        json::field<&Liveness::Failed::signal>("signal", json::null_when_none));
}
constexpr auto json_record(std::type_identity<Liveness::Dropped>) {
    return json::record<Liveness::Dropped>("Dropped", json::field<&Liveness::Dropped::count>("count"));
}
/// Tagged by "state": exited carries "code", failed "code" and "signal" (null when none), dropped "count".
constexpr auto json_tagged(std::type_identity<Liveness>) {
    return json::tagged<&Liveness::state>(
        "Liveness", "state", json::VariantName{"starting", "Starting"},
        json::VariantName{"running", "Running"}, json::VariantName{"exited", "Exited"},
        json::VariantName{"failed", "Failed"}, json::VariantName{"cancelled", "Cancelled"},
        json::VariantName{"stopped", "Stopped"}, json::VariantName{"dropped", "Dropped"});
}

}  // namespace cw::core
