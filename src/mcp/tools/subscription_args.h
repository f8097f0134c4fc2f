/*
 * Declares the agent-facing argument records of the subscription tools and binds each one to the
 * JSON kit. `json_record` names each record's fields, `json_tagged` maps the selector's "kind"
 * strings to its alternatives, and `json_codec` routes the selector through `SourceSelCodec`.
 * After reading, each record's `into_ipc` builds the daemon's params, and `schema()` supplies its
 * published input schema. Ids stay as plain text until that conversion.
 */
#pragma once
// Arguments of the subscription tools (`subscription_open`, `subscription_pull`, `subscription_list`,
// `subscription_close`, `subscription_seek`): the source selector the agent writes with wire-form id
// texts, and the conversion of an open into the daemon's predicate. A `sub_id` is opaque here.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "ipc/params_records.h"
#include "json/codec.h"
#include "json/record.h"
#include "mcp/mcp_error.h"
#include "mcp/tools/schema.h"

namespace cw::mcp::tools {

// The alternative with no data: follow every source. It is the starting value of an open's
// `sources`.
struct SourceSelAll {
    friend bool operator==(const SourceSelAll&, const SourceSelAll&) = default;
};
// Job id texts as the agent wrote them; an empty list and duplicates are kept as they are.
struct SourceSelJobs {
    std::vector<std::string> jobs;
    friend bool operator==(const SourceSelJobs&, const SourceSelJobs&) = default;
};
struct SourceSelBuckets {
    std::vector<std::string> buckets;
    friend bool operator==(const SourceSelBuckets&, const SourceSelBuckets&) = default;
};
struct SourceSelProbes {
    std::vector<std::string> probes;
    friend bool operator==(const SourceSelProbes&, const SourceSelProbes&) = default;
};
// The record name "Jobs" is the variant name that `json_tagged` pairs with the wire tag "jobs";
// the list's field carries the same name as the tag.
template <std::same_as<SourceSelJobs> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("Jobs", json::field<&R::jobs>("jobs"));
}
template <std::same_as<SourceSelBuckets> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("Buckets", json::field<&R::buckets>("buckets"));
}
template <std::same_as<SourceSelProbes> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("Probes", json::field<&R::probes>("probes"));
}

/// Which sources a subscription follows, tagged by "kind": all, or a list of job, bucket or probe id
/// texts (parsed only by the conversion). Also read as ["jobs", [...]].
struct McpSubscriptionSourceSel
    : std::variant<SourceSelAll, SourceSelJobs, SourceSelBuckets, SourceSelProbes> {
    using variant::variant;
    // The selector's schema name and literal, placed in the open schema's `$defs`.
    static SchemaDef schema_def();
    /// The daemon's selector; the first id that does not parse fails as "sources.{list}: {text}".
    std::expected<ipc::SubscriptionSourceSel, McpError> into_ipc() const;
};
template <std::same_as<McpSubscriptionSourceSel> R>
constexpr auto json_tagged(std::type_identity<R>) {
    // Each VariantName pairs a wire tag with its alternative's record name, listed in the
    // variant's alternative order.
    return json::tagged<R>("McpSubscriptionSourceSel", "kind", json::VariantName{"all", "All"},
                           json::VariantName{"jobs", "Jobs"}, json::VariantName{"buckets", "Buckets"},
                           json::VariantName{"probes", "Probes"});
}
/// The tag must be a string (a variant index is not taken); the rest is the kit's tagged reader.
struct SourceSelCodec : json::CodecBase {
    static bool read(json::Context& c, const json::Value& v, McpSubscriptionSourceSel& out);
    // Reads the whole value first and hands it to the tree reader, so streamed input gets the same
    // tag check.
    static bool read(json::Reader& r, McpSubscriptionSourceSel& out);
    // Adds nothing to the kit's tagged writer.
    static void write(json::Writer& w, const McpSubscriptionSourceSel& sel);
};
constexpr auto json_codec(std::type_identity<McpSubscriptionSourceSel>) {
    return SourceSelCodec{};
}

struct McpSubscriptionOpenParams {
    std::optional<std::string> severity_min;
    // Event-kind allowlist passed to the predicate as given; absent means any kind.
    std::optional<std::vector<std::string>> kind;
    // An open without `sources` follows every source, because the member starts as the all
    // selector and its field is marked defaulted.
    McpSubscriptionSourceSel sources{SourceSelAll{}};
    std::optional<std::string> tag;
    static Schema schema();
    std::expected<ipc::SubscriptionOpenParams, McpError> into_ipc() const;
    friend bool operator==(const McpSubscriptionOpenParams&, const McpSubscriptionOpenParams&) = default;
};
template <std::same_as<McpSubscriptionOpenParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpSubscriptionOpenParams", json::field<&R::severity_min>("severity_min"),
                           json::field<&R::kind>("kind"),
                           json::field<&R::sources>("sources", json::defaulted), json::field<&R::tag>("tag"));
}

struct McpSubscriptionPullParams {
    std::string sub_id;
    // Absent values stay absent; `into_ipc` copies both unchanged.
    std::optional<std::uint64_t> max;
    std::optional<std::uint64_t> timeout_ms;
    static Schema schema();
    ipc::SubscriptionPullParams into_ipc() const;
    friend bool operator==(const McpSubscriptionPullParams&, const McpSubscriptionPullParams&) = default;
};
template <std::same_as<McpSubscriptionPullParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpSubscriptionPullParams", json::field<&R::sub_id>("sub_id"),
                           json::field<&R::max>("max", json::usize),
                           json::field<&R::timeout_ms>("timeout_ms"));
}

struct McpSubscriptionListParams {
    std::optional<std::uint64_t> limit;
    static Schema schema();
    ipc::SubscriptionListParams into_ipc() const;
    friend bool operator==(const McpSubscriptionListParams&, const McpSubscriptionListParams&) = default;
};
template <std::same_as<McpSubscriptionListParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpSubscriptionListParams", json::field<&R::limit>("limit", json::usize));
}

struct McpSubscriptionCloseParams {
    std::string sub_id;
    static Schema schema();
    ipc::SubscriptionCloseParams into_ipc() const;
    friend bool operator==(const McpSubscriptionCloseParams&, const McpSubscriptionCloseParams&) = default;
};
template <std::same_as<McpSubscriptionCloseParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpSubscriptionCloseParams", json::field<&R::sub_id>("sub_id"));
}

struct McpSubscriptionSeekParams {
    std::string sub_id;
    // Bucket id text that only `into_ipc` parses, so a bad text fails at conversion, not while
    // reading.
    std::string bucket_id;
    std::uint64_t seq = 0;
    static Schema schema();
    std::expected<ipc::SubscriptionSeekParams, McpError> into_ipc() const;
    friend bool operator==(const McpSubscriptionSeekParams&, const McpSubscriptionSeekParams&) = default;
};
template <std::same_as<McpSubscriptionSeekParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpSubscriptionSeekParams", json::field<&R::sub_id>("sub_id"),
                           json::field<&R::bucket_id>("bucket_id"), json::field<&R::seq>("seq"));
}

}  // namespace cw::mcp::tools
