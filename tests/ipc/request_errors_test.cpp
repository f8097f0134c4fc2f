// Decode failures: one table run on both reading paths (params after and before the method), the
// envelope and method level, and the exact positions peers see.

#include <gtest/gtest.h>

#include <string>

#include "ipc/request_envelope.h"
#include "request_text.h"

namespace cw::ipc {
namespace {

using request_text::method_first;
using request_text::params_first;
using request_text::sub;

// Reduces a decode to one string that can be compared. On success it returns the fixed word
// "<accepted>". On failure it returns the bare error message, which has no " at line L column C"
// suffix, unlike display(). Because of this, a table row gives the same text whether the params
// come before or after the method.
std::string message_of(const std::string& payload) {
    // The result is tested for truthiness and read through error(), so it holds either an envelope
    // or an error, never both.
    auto r = RequestEnvelope::decode(payload);
    if (r) return "<accepted>";
    return r.error().message;
}

// One table row: a method, its params text, the message expected when the method comes before the
// params (the text path), and an optional different message for when the params come first (the
// buffered path).
struct ErrorCase {
    // Every row names its method with a string literal, so the viewed text outlives the table.
    std::string_view method;
    // Params may be malformed JSON or hold raw bytes, as in the syntax rows at the end of the
    // table.
    std::string params;
    // "<accepted>" here means the decode must succeed, matching what message_of returns.
    std::string text_message;
    // The default lets rows give only three strings, and TableOnBothPaths reads an empty value as
    // "same as text". A row therefore cannot expect an empty message on the buffered path.
    std::string buffered_message = {};  // empty: the same as on the text path
};

// Tail of the unknown-variant message for severities, in the order the decoder lists them. The row
// for "HIGH" appends it after "unknown variant `HIGH`, expected ".
const std::string kSevList = "one of `trace`, `debug`, `info`, `low`, `medium`, `high`, `critical`";
// One message covers every rejected example expectation. The untagged enum reports only that no
// shape fitted, never which field broke. So a string, null, an array, a numeric kind and
// non-string capture values all give this same text.
const std::string kNoFit = "data did not match any variant of untagged enum RuleExampleExpect";
// A rule object left open after summary_template, so that rule_with can append fields and close
// it. The accepted row with {"kind":5,"match":false} shows that this base decodes, so each failing
// row blames only the field it adds.
const std::string kRuleText =
    R"({"id":"r","version":1,"kind":"regex","severity":"low","event_kind":"k","summary_template":"s")";

// Example: rule_with(R"("status":null)") gives kRuleText followed by ,"status":null}, which is a
// closed definition. Callers still wrap it in {"definition": ... }.
std::string rule_with(std::string_view extra) {
    return kRuleText + "," + std::string(extra) + "}";
}

// Rows whose params hold {b} or {j} go through sub, which is why their literal braces are doubled.
// The prefix error expected for {b} shows that it becomes a bucket identifier. In the duplicate
// rows, a repeated declared field fails as soon as its key is read, even when the first value was
// null or the second has the wrong type. A repeated unknown key such as "x" is accepted.
// Missing-field rows show that names are case-sensitive: "ARGV" leaves argv missing.
std::vector<ErrorCase> error_cases() {
    // For short arrays, the reported length is the zero-based index of the first missing element
    // that has no default, not the array's size. command_start_combed "[]" and "[null]" both
    // report 1, because element 0 may be absent or null while element 1, argv, is required. The
    // three-element rule definition reports 4, so index 3 may be absent. The eleven-element one
    // reports 11 for its missing twelfth element, and supplying that element makes the next row
    // accepted.
    return {
        // number classes
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":-1}})"),
         "invalid value: integer `-1`, expected u64"},
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":1.0}})"),
         "invalid type: floating point `1.0`, expected u64"},
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":-0}})"),
         "invalid type: floating point `-0.0`, expected u64"},
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":18446744073709551616}})"),
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":1e16}})"),
         "invalid type: floating point `1e+16`, expected u64"},
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":0.00001}})"),
         "invalid type: floating point `0.00001`, expected u64"},
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":1e-7}})"),
         "invalid type: floating point `1e-7`, expected u64"},
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":"7"}})"),
         "invalid type: string \"7\", expected u64"},
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":0,"limit":-1}})"),
         "invalid value: integer `-1`, expected usize"},
        {"event_context",
         sub(R"({{"bucket_id":"{b}","event_id":"evt_0123456789abcdef0123456789abcdef","before":4294967296}})"),
         "invalid value: integer `4294967296`, expected u32"},
        {"pty_command_start", R"({"argv":[],"rows":65536})", "invalid value: integer `65536`, expected u16"},
        {"command_output_tail", sub(R"({{"job_id":"{j}","max_lines":null}})"),
         "invalid type: null, expected u32"},
        {"registry_import_pack", R"({"pack":"p","activate":null})", "invalid type: null, expected a boolean"},
        {"file_search", R"({"path":"p","query":"q","case_insensitive":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {"file_read_window", R"({"path":null})", "invalid type: null, expected path string"},
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":1e999}})"), "number out of range"},
        // duplicates, also after null and before the second value is looked at
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":1,"limit":null,"limit":3}})"),
         "duplicate field `limit`"},
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":1,"cursor":"x"}})"),
         "duplicate field `cursor`"},
        {"file_watch_start", R"({"path":"p","tag":null,"tag":"x"})", "duplicate field `tag`"},
        {"bucket_events_since", sub(R"({{"x":1,"x":2,"bucket_id":"{b}","cursor":1}})"), "<accepted>"},
        // missing fields, first in declaration order
        {"bucket_wait", "{}", "missing field `bucket_id`"},
        {"bucket_wait", sub(R"({{"bucket_id":"{b}"}})"), "missing field `cursor`"},
        {"pty_command_write_stdin", R"({"bytes":"x"})", "missing field `job_id`"},
        {"subscription_seek", R"({"sub_id":"s"})", "missing field `bucket_id`"},
        {"command_start_combed", R"({"ARGV":[]})", "missing field `argv`"},
        {"registry_deactivate", R"({"rule_id":"r"})", "missing field `version`"},
        // short arrays: position of the first missing field without a default
        {"command_start_combed", "[]",
         "invalid length 1, expected struct CommandStartParams with 8 elements"},
        {"command_start_combed", "[null]",
         "invalid length 1, expected struct CommandStartParams with 8 elements"},
        {"bucket_wait", sub(R"(["{b}"])"),
         "invalid length 1, expected struct BucketWaitParams with 6 elements"},
        {"probe_status", "[]", "invalid length 0, expected struct ProbeStatusParams with 1 element"},
        {"registry_test", R"(["r",null])",
         "invalid length 2, expected struct RegistryTestParams with 3 elements"},
        {"registry_upsert", R"({"definition":["r",1,"regex"]})",
         "invalid length 4, expected struct RuleDefinition with 17 elements"},
        {"registry_upsert", R"({"definition":["r",1,"regex","draft","low","k","stdout",null,null,null,[]]})",
         "invalid length 11, expected struct RuleDefinition with 17 elements"},
        {"registry_upsert", R"({"definition":["r",1,"regex","draft","low","k",null,null,null,null,[],"s"]})",
         "<accepted>"},
        {"subscription_seek", R"(["s","x"])", "could not parse identifier 'x': missing '_' separator"},
        {"command_output_tail", sub(R"(["{j}"])"), "<accepted>"},
        {"subscription_open", "[[]]", "<accepted>"},
        {"registry_list_active", "[null]", "<accepted>"},
        // surplus elements
        {"probe_list", "[1,2]", "trailing characters", "invalid length 2, expected 1 element in sequence"},
        {"probe_list", "[1,]", "trailing comma", "trailing comma"},
        {"command_start_combed", R"({"argv":[],"bucket_config":[100,60,1]})", "trailing characters",
         "invalid length 3, expected 2 elements in sequence"},
        {"command_start_combed", R"({"argv":[],"env":[["A","1","x"]]})", "trailing characters",
         "invalid length 3, expected 2 elements in sequence"},
        {"registry_test", R"({"rule_id":"r","samples":[["t","stderr",1]]})", "trailing characters",
         "invalid length 3, expected 2 elements in sequence"},
        // enumeration shapes
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":0,"severity_min":{{"high":null}}}})"),
         "<accepted>"},
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":0,"severity_min":"HIGH"}})"),
         "unknown variant `HIGH`, expected " + kSevList},
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":0,"severity_min":3}})"), "expected value",
         "invalid type: integer `3`, expected string or map"},
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":0,"severity_min":{{}}}})"),
         "expected value", "invalid value: map, expected map with a single key"},
        {"bucket_events_since",
         sub(R"({{"bucket_id":"{b}","cursor":0,"severity_min":{{"low":null,"high":null}}}})"),
         "expected value", "invalid value: map, expected map with a single key"},
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":0,"severity_min":{{"low":{{}}}}}})"),
         "invalid type: map, expected unit", "<accepted>"},
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":0,"severity_min":{{"low":1}}}})"),
         "invalid type: integer `1`, expected unit"},
        {"registry_upsert", "{\"definition\":" + rule_with(R"("status":null)") + "}", "expected value",
         "invalid type: null, expected string or map"},
        {"registry_upsert", R"({"definition":{"id":"r","version":1,"kind":"Regex"}})",
         "unknown variant `Regex`, expected one of `keyword`, `regex`, `prompt`, `exit_code`, "
         "`stream_marker`, `progress_collapse`, `dedupe`, `threshold`, `sequence`, `anchor`, `custom`"},
        {"registry_test", R"({"rule_id":"r","samples":[{"text":"t","stream":"stdin"}]})", "<accepted>"},
        // tagged values
        {"registry_activate", R"({"rule_id":"r","scope":"global"})",
         "invalid type: string \"global\", expected internally tagged enum ActivationScope"},
        {"registry_activate", R"({"rule_id":"r","scope":{"kind":"Global"}})",
         "unknown variant `Global`, expected one of `global`, `bucket`, `job`, `probe`"},
        {"registry_activate", R"({"rule_id":"r","scope":{}})", "missing field `kind`"},
        {"registry_activate", R"({"rule_id":"r","scope":[]})", "missing field `kind`"},
        {"registry_activate", R"({"rule_id":"r","scope":{"Kind":"global"}})", "missing field `kind`"},
        {"registry_activate", R"({"rule_id":"r","scope":{"kind":"global","kind":"job"}})",
         "duplicate field `kind`"},
        {"registry_activate", R"({"rule_id":"r","scope":{"kind":"global","bucket_id":5}})", "<accepted>"},
        {"registry_activate", R"({"rule_id":"r","scope":["bucket"]})",
         "invalid length 0, expected struct variant ActivationScope::Bucket with 1 element"},
        {"registry_activate", R"({"rule_id":"r","scope":["global",null]})",
         "invalid length 1, expected 0 elements in sequence"},
        {"registry_activate", sub(R"({{"rule_id":"r","scope":["bucket","{b}",1]}})"),
         "invalid length 2, expected 1 element in sequence"},
        {"registry_activate", sub(R"({{"rule_id":"r","scope":{{"kind":2,"job_id":"{j}"}}}})"),
         "invalid type: integer `2`, expected variant identifier", "<accepted>"},
        {"registry_activate", R"({"rule_id":"r","scope":{"kind":4}})",
         "invalid type: integer `4`, expected variant identifier",
         "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {"registry_activate", sub(R"({{"rule_id":"r","scope":{{"kind":"job","job_id":"{b}"}}}})"),
         sub("could not parse identifier '{b}': expected prefix 'job' got 'bkt'")},
        {"registry_activate", sub(R"({{"rule_id":"r","scope":{{"job_id":"{j}","kind":"job","job_id":5}}}})"),
         "duplicate field `job_id`"},
        {"registry_activate", R"({"rule_id":"r","scope":{"kind":"bucket"}})", "missing field `bucket_id`"},
        {"command_start_combed", R"({"argv":[],"environment":{"kind":"ssh"}})",
         "unknown variant `ssh`, expected one of `local`, `wsl_distro`, `ssh_host`"},
        {"command_start_combed", R"({"argv":[],"environment":{"kind":"ssh_host","host":5}})",
         "invalid type: integer `5`, expected a string"},
        {"command_start_combed", R"({"argv":[],"environment":{"kind":"wsl_distro"}})",
         "missing field `distro`"},
        {"command_start_combed", R"({"argv":[],"environment":{"kind":5}})",
         "invalid type: integer `5`, expected variant identifier",
         "invalid value: integer `5`, expected variant index 0 <= i < 3"},
        {"subscription_open", R"({"predicate":{"sources":null}})",
         "invalid type: null, expected internally tagged enum SubscriptionSourceSel"},
        {"subscription_open", R"({"predicate":{"sources":{"kind":"job"}}})",
         "unknown variant `job`, expected one of `all`, `jobs`, `buckets`, `probes`"},
        {"subscription_open", R"({"predicate":{"sources":{"kind":"jobs"}}})", "missing field `jobs`"},
        {"subscription_open", sub(R"({{"predicate":{{"sources":{{"kind":"jobs","jobs":"{j}"}}}}}})"),
         sub("invalid type: string \"{j}\", expected a sequence")},
        {"subscription_open",
         sub(R"({{"predicate":{{"sources":{{"kind":"jobs","jobs":["{j}","bkt_1"]}}}}}})"),
         "could not parse identifier 'bkt_1': expected prefix 'job' got 'bkt'"},
        {"subscription_open", R"({"predicate":null})",
         "invalid type: null, expected struct SubscriptionPredicate"},
        {"command_start_combed", R"({"argv":[],"bucket_config":{"max_events":1,"ttl_seconds":5}})",
         "missing field `ttl`"},
        {"command_start_combed", R"({"argv":[],"bucket_config":{}})", "missing field `max_events`"},
        {"command_start_combed", R"({"argv":[],"bucket_config":{"max_events":-1,"ttl":1}})",
         "invalid value: integer `-1`, expected usize"},
        {"command_start_combed", R"({"argv":[],"bucket_config":{"max_events":1,"ttl":1.5}})",
         "invalid type: floating point `1.5`, expected u64"},
        {"command_start_combed", R"({"argv":[],"bucket_config":[]})",
         "invalid length 0, expected struct BucketConfig with 2 elements"},
        {"command_start_combed", R"({"argv":[],"bucket_config":"x"})",
         "invalid type: string \"x\", expected struct BucketConfig"},
        // identifiers
        {"bucket_summary", R"({"bucket_id":null})", "invalid type: null, expected a string"},
        {"bucket_summary", R"({"bucket_id":"BKT_0123456789abcdef0123456789abcdef"})",
         "could not parse identifier 'BKT_0123456789abcdef0123456789abcdef': expected prefix 'bkt' got "
         "'BKT'"},
        {"bucket_summary", R"({"bucket_id":"bkt_12"})",
         "could not parse identifier 'bkt_12': invalid length: expected length 32 for simple format, found "
         "2"},
        {"command_status", R"({"job_id":"abc"})", "could not parse identifier 'abc': missing '_' separator"},
        {"file_watch_stop", sub(R"({{"watch_id":"{b}"}})"),
         sub("could not parse identifier '{b}': expected prefix 'job' got 'bkt'")},
        // environment pairs
        {"command_start_combed", R"({"argv":[],"env":{"A":"1"}})", "invalid type: map, expected a sequence"},
        {"command_start_combed", R"({"argv":[],"env":[{"key":"A","value":"1"}]})",
         "invalid type: map, expected a tuple of size 2"},
        {"command_start_combed", R"({"argv":[],"env":["A=1"]})",
         "invalid type: string \"A=1\", expected a tuple of size 2"},
        {"command_start_combed", R"({"argv":[],"env":[[]]})", "invalid length 0, expected a tuple of size 2"},
        {"command_start_combed", R"({"argv":[],"env":[["A"]]})",
         "invalid length 1, expected a tuple of size 2"},
        {"command_start_combed", R"({"argv":[],"env":[["A",1]]})",
         "invalid type: integer `1`, expected a string"},
        {"command_start_combed", R"({"argv":[],"env":null})", "invalid type: null, expected a sequence"},
        {"command_start_combed", R"({"argv":[],"rules":null})", "invalid type: null, expected a sequence"},
        // rule example expectations
        {"registry_upsert",
         "{\"definition\":" + rule_with(R"("examples":[{"input":"i","expect":"x"}])") + "}", kNoFit},
        {"registry_upsert",
         "{\"definition\":" + rule_with(R"("examples":[{"input":"i","expect":null}])") + "}", kNoFit},
        {"registry_upsert", "{\"definition\":" + rule_with(R"("examples":[{"input":"i","expect":[]}])") + "}",
         kNoFit},
        {"registry_upsert",
         "{\"definition\":" + rule_with(R"("examples":[{"input":"i","expect":{"kind":5}}])") + "}", kNoFit},
        {"registry_upsert",
         "{\"definition\":" + rule_with(R"("examples":[{"input":"i","expect":{"captures":{"a":1}}}])") + "}",
         kNoFit},
        {"registry_upsert",
         "{\"definition\":" + rule_with(R"("examples":[{"input":"i","expect":{"kind":5,"match":false}}])") +
             "}",
         "<accepted>"},
        {"registry_upsert", "{\"definition\":" + rule_with(R"("examples":[{"input":"i"}])") + "}",
         "missing field `expect`"},
        {"registry_upsert", "{\"definition\":" + rule_with(R"("context_hint":{"before_lines":1})") + "}",
         "missing field `after_lines`"},
        {"registry_upsert", "{\"definition\":" + rule_with(R"("context_hint":null)") + "}",
         "invalid type: null, expected struct ContextHint"},
        {"registry_upsert",
         R"({"definition":{"version":1,"kind":"regex","severity":"low","event_kind":"k"}})",
         "missing field `id`"},
        // unit methods and list records
        {"health", "{}", "invalid type: map, expected unit variant IpcRequest::Health"},
        {"shutdown", "[]", "invalid type: sequence, expected unit variant IpcRequest::Shutdown"},
        {"health", "null", "<accepted>"},
        {"registry_list_active", "null", "invalid type: null, expected struct ListLimitParams"},
        {"probe_list", R"({"limit":-1})", "invalid value: integer `-1`, expected usize"},
        {"probe_list", R"({"limit":1,"limit":2})", "duplicate field `limit`"},
        {"probe_status", "5", "invalid type: integer `5`, expected struct ProbeStatusParams"},
        // syntax inside params: the buffered path tests all of it first
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":-1,"x":[1,]}})"),
         "invalid value: integer `-1`, expected u64", "trailing comma"},
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":1,"x":")") + "\xff\"}", "<accepted>",
         "invalid unicode code point"},
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":1,"kind_filter":")") + "\xff\"}",
         "invalid unicode code point"},
        {"bucket_events_since", sub(R"({{"bucket_id":"{b}","cursor":1,"x":nul}})"), "expected ident"},
    };
}

// Each row runs in both frame orders: the text message is checked on the method-first frame, and
// the buffered message, or the text message when none is given, is checked on the params-first
// frame. Rows with two messages show where the paths differ. Surplus array elements read as
// "trailing characters" on one path and as a length error on the other. A multi-key enumeration
// map fails with "expected value" on one path and with a single-key message on the other.
// `{"low":{}}` and a numeric scope kind are accepted only when the params come first.
TEST(RequestDecodeErrors, TableOnBothPaths) {
    for (const auto& c : error_cases()) {
        // The empty string marks "same as text", so rows that give only three strings fall back to
        // text_message.
        const std::string& buffered = c.buffered_message.empty() ? c.text_message : c.buffered_message;
        // The streamed text prints the method and params, so a failing row can be found in the
        // table.
        EXPECT_EQ(message_of(method_first(c.method, c.params)), c.text_message)
            << c.method << " " << c.params;
        // The "(params first)" prefix tells which of the two frame orders failed for the same row.
        EXPECT_EQ(message_of(params_first(c.method, c.params)), buffered)
            << "(params first) " << c.method << " " << c.params;
    }
}

// The ok text nests 124 arrays inside the ignored field x, and the deep text nests 125. Both
// decode when the method comes first, because the unknown field is skipped, not built. The
// params-first frame rejects 125 levels with "recursion limit exceeded", so only that path counts
// depth inside ignored fields.
TEST(RequestDecodeErrors, NestingBudget) {
    // Builds balanced brackets of the given depth, for example nested(2) is "[[]]".
    const auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    const std::string ok = R"({"limit":1,"x":)" + nested(124) + "}";
    const std::string deep = R"({"limit":1,"x":)" + nested(125) + "}";
    EXPECT_EQ(message_of(method_first("probe_list", ok)), "<accepted>");
    EXPECT_EQ(message_of(params_first("probe_list", ok)), "<accepted>");
    EXPECT_EQ(message_of(method_first("probe_list", deep)), "<accepted>");
    // This line is the only case that tells the paths apart. Changing a depth limit on either path
    // shows up here first.
    EXPECT_EQ(message_of(params_first("probe_list", deep)), "recursion limit exceeded");
    // Skipping never recurses: a frame of brackets only fails cleanly.
    const std::string brackets(262144, '[');
    // The method comes first here, so x inside the probe_list params is skipped on the
    // method-first path.
    const std::string head = R"({"correlation_id":1,"request":{"method":"probe_list","params":{"x":)";
    // The frame is never closed, so the reader consumes all 262144 brackets and reports end of
    // input rather than a depth error.
    EXPECT_EQ(message_of(head + brackets), "EOF while parsing a list");
}

// Pairs a whole frame with the full display() text, position included.
struct Placed {
    std::string payload;
    std::string text;
};

// Positions come from display(), which appends " at line L column C" with 1-based columns counted
// per line. The end of empty input is column 0. In the first frame, the missing bucket_id is
// reported at column 68, the brace that closes the empty params object. With the params first, the
// same error moves to 69, the brace that closes the request object, because the params are checked
// only after the method is read. Likewise the type error points at the 5 itself (column 80) when
// the method comes first, and at the request's closing brace (column 82) otherwise.
TEST(RequestDecodeErrors, PositionsPeersSee) {
    const std::vector<Placed> cases = {
        {R"({"correlation_id":1,"request":{"method":"bucket_summary","params":{}}})",
         "missing field `bucket_id` at line 1 column 68"},
        {R"({"correlation_id":1,"request":{"params":{},"method":"bucket_summary"}})",
         "missing field `bucket_id` at line 1 column 69"},
        {R"({"correlation_id":1,"request":{"method":"bucket_summary","params":{"bucket_id":5}}})",
         "invalid type: integer `5`, expected a string at line 1 column 80"},
        {R"({"correlation_id":1,"request":{"params":{"bucket_id":5},"method":"bucket_summary"}})",
         "invalid type: integer `5`, expected a string at line 1 column 82"},
        {R"({"correlation_id":1,"request":{"method":"bucket_summary","params":{"bucket_id":"job_1"}}})",
         "could not parse identifier 'job_1': expected prefix 'bkt' got 'job' at line 1 column 87"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n", "EOF while parsing a value at line 2 column 0"},
        {R"({"correlation_id":0,"request":{"method":"health"}} x)",
         "trailing characters at line 1 column 52"},
        {R"({"correlation_id":0,"request":{"method":"health","params":{ }}})",
         "invalid type: map, expected unit variant IpcRequest::Health at line 1 column 61"},
        // An enumeration or method object with a second key: "expected value" at the comma.
        {R"({"correlation_id":1,"request":{"method":{"shutdown":null,"x":1}}})",
         "expected value at line 1 column 57"},
        {R"({"correlation_id":1,"request":{"method":"bucket_events_since","params":{"bucket_id":"bkt_0123456789abcdef0123456789abcdef","cursor":0,"severity_min":{"high":null,"low":null}}}})",
         "expected value at line 1 column 162"},
        {"{\"correlation_id\":1,\n\"request\":{\"method\":\"probe_list\",\"params\":{\"limit\":1,\"limit\":2}"
         "}}",
         "duplicate field `limit` at line 2 column 60"},
    };
    for (const auto& c : cases) {
        // Decoded directly, not through message_of, so that the position suffix stays in the
        // compared text.
        auto r = RequestEnvelope::decode(c.payload);
        // ASSERT stops the test at a frame that decodes unexpectedly, since the next line reads
        // the error from the result.
        ASSERT_FALSE(r) << c.payload;
        EXPECT_EQ(r.error().display(), c.text) << c.payload;
    }
}

// Failures above the params level: in the envelope, in the request wrapper and in the method tag.
// The envelope also decodes from a two-element array [correlation_id, request], and the request
// from a [method, params] array. Unknown keys may come before, between or after the known keys at
// every level. A bad method name is reported even when correlation_id is missing, so request
// errors come before the envelope's missing-field check. A duplicate "request" key fails before
// the text after it, which here is not valid JSON, is parsed.
TEST(RequestDecodeErrors, EnvelopeAndMethodLevel) {
    // The expected text must list every method name in the order the decoder gives them. Adding a
    // method changes the message for both unknown-name rows.
    const std::string all_names =
        "`system_discover`, `health`, `policy_status`, `self_check`, `bucket_events_since`, `bucket_wait`, "
        "`bucket_summary`, `event_context`, `command_start_combed`, `command_status`, `command_output_tail`, "
        "`registry_search`, `registry_get`, `registry_upsert`, `registry_test`, `registry_activate`, "
        "`registry_import_pack`, `registry_deactivate`, `registry_list_active`, `file_read_window`, "
        "`file_search`, "
        "`file_watch_start`, `file_watch_stop`, `file_watch_list`, `pty_command_start`, "
        "`pty_command_write_stdin`, "
        "`pty_command_stop`, `pty_command_list`, `runtime_state`, `probe_list`, `probe_status`, "
        "`audit_since`, "
        "`subscription_open`, `subscription_pull`, `subscription_list`, `subscription_close`, "
        "`subscription_seek`, "
        "`shutdown`";
    // For health, params may be absent or null in either key order, but {} and [] are rejected.
    // runtime_state and registry_list_active need params: registry_list_active fails with no
    // params, and runtime_state fails on null while {} is accepted. The method may also be a
    // single-key map such as {"shutdown":null}. A number or an empty map in that place gives
    // "expected value".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"null", "invalid type: null, expected struct RequestEnvelope"},
        {"[]", "invalid length 0, expected struct RequestEnvelope with 2 elements"},
        {"[7]", "invalid length 1, expected struct RequestEnvelope with 2 elements"},
        {R"([7,{"method":"health"},1])", "trailing characters"},
        {R"([7,{"method":"health"}])", "<accepted>"},
        {"{}", "missing field `correlation_id`"},
        {R"({"correlation_id":1})", "missing field `request`"},
        {R"({"correlation_id":1,"correlation_id":2})", "duplicate field `correlation_id`"},
        {R"({"correlation_id":1,"request":{"method":"health"},"request":nonsense)",
         "duplicate field `request`"},
        {R"({"correlation_id":-1,"request":{"method":"health"}})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"correlation_id":1,"request":5})",
         "invalid type: integer `5`, expected adjacently tagged enum IpcRequest"},
        {R"({"correlation_id":1,"request":[]})",
         "invalid length 0, expected adjacently tagged enum IpcRequest"},
        {R"({"correlation_id":1,"request":["health"]})",
         "invalid length 1, expected adjacently tagged enum IpcRequest"},
        {R"({"correlation_id":1,"request":["health",null]})", "<accepted>"},
        {R"({"correlation_id":1,"request":[5,null]})",
         "invalid type: integer `5`, expected variant identifier"},
        {R"({"correlation_id":1,"request":{}})", "missing field `method`"},
        {R"({"correlation_id":1,"request":{"params":{}}})", "missing field `method`"},
        {R"({"correlation_id":1,"request":{"method":"registry_list_active"}})", "missing field `params`"},
        {R"({"correlation_id":1,"request":{"method":"health","method":"health"}})",
         "duplicate field `method`"},
        {R"({"correlation_id":1,"request":{"params":null,"params":null,"method":"health"}})",
         "duplicate field `params`"},
        {R"({"correlation_id":1,"request":{"method":"Health"}})",
         "unknown variant `Health`, expected one of " + all_names},
        {R"({"request":{"method":"Health"}})", "unknown variant `Health`, expected one of " + all_names},
        {R"({"correlation_id":1,"request":{"method":{"shutdown":null}}})", "<accepted>"},
        {R"({"correlation_id":1,"request":{"method":{"shutdown":1}}})",
         "invalid type: integer `1`, expected unit"},
        {R"({"correlation_id":1,"request":{"method":5}})", "expected value"},
        {R"({"correlation_id":1,"request":{"method":{}}})", "expected value"},
        {R"({"correlation_id":1,"request":{"x":[{}],"params":null,"y":1,"method":"runtime_state","z":2}})",
         "invalid type: null, expected struct ListLimitParams"},
        {R"( {"x":1,"correlation_id":1,"request":{"x":1,"params":{},"y":{},"method":"runtime_state","z":2}} )",
         "<accepted>"},
        {R"({"correlation_id":1,"request":{"params":null,"method":"health"}})", "<accepted>"},
        {R"({"correlation_id":1,"request":{"method":"health","params":null}})", "<accepted>"},
    };
    // Only messages are compared here; the positions of these failures are covered by
    // PositionsPeersSee.
    for (const auto& [payload, text] : cases) EXPECT_EQ(message_of(payload), text) << payload;
}

}  // namespace
}  // namespace cw::ipc
