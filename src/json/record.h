#pragma once

// Typed records described once by a field table; the reader (text path and buffered path) and the writer
// are generated from the table.
//
// Example:
//
//   namespace cw::ipc {
//   struct BucketConfig {
//       std::uint64_t max_events = 0;
//       std::uint64_t ttl = 0;
//   };
//   template <std::same_as<BucketConfig> R>
//   constexpr auto json_record(std::type_identity<R>) {
//       return json::record<R>("BucketConfig", json::field<&R::max_events>("max_events", json::usize),
//                              json::field<&R::ttl>("ttl"));
//   }
//   }  // namespace cw::ipc
//
// A description in a header is a template constrained to its one type, as above, and names the type
// by its parameter: then its body (the field table, and through it the codec of every field) is built
// only in the sources that read or write the record. Written for the type itself
// (`json_record(std::type_identity<BucketConfig>)`) it means the same, but every source that includes
// the header pays for building it; that form suits a description local to one source file.
//
//   auto config = json::decode<ipc::BucketConfig>(R"({"ttl":5,"max_events":10})");   // expected<T,
//   DecodeError> std::string text = json::encode(*config);                                       //
//   {"max_events":10,"ttl":5}
//
// Field presence (the absence words):
//   - required (default for a non-optional member): a missing key fails with "missing field `k`" (first
//     missing field in declaration order); in the array form a missing element fails with
//     "invalid length {i}, expected struct R with N elements"; null fails as a wrong kind.
//   - optional (member is std::optional<U>): absent or null is none. Written only when set, unless the
//     field carries `json::null_when_none`, which writes null for none.
//   - `json::defaulted`: absent (or missing at the end of the array form) keeps the member's default
//     member initializer; null fails as a wrong kind. Written always.
//   - `json::omit_when_default`: on writing, the member is left out when it equals its default.
// A field can name a codec: `json::field<&S::limit>("limit", json::usize)`.
//
// Reading rules (both forms, both sources): members in any order; keys not in the table are skipped
// (text path: grammar only, any depth) or dropped (buffered path), repeated or not; a listed key given
// twice fails with "duplicate field `k`" at once, before its value is read; a record given as anything but
// an object or array fails with "invalid type: {description}, expected struct R". Array form: fields in
// declaration order; null is a value; surplus elements fail with "trailing characters" on the text path
// and "invalid length {n}, expected N elements in sequence" on the buffered path.
//
// Placement on the text path: missing/duplicate/invalid length and every unplaced failure from inside a
// field are placed where this record's reader stands after closing up (whitespace skipped, a '}' or ']'
// consumed when it comes next; in an array a ',' and the whitespace after it).
//
// Enumerations, tagged values and adjacently tagged values are declared the same way:
//
//   enum class Severity { trace, debug, info };                      // values 0..N-1 in word order
//   constexpr auto json_enum(std::type_identity<Severity>) {
//       return json::enumeration<Severity>("trace", "debug", "info");
//   }   // json::enumeration_with_fallback<Stream>(Stream::other, ...) reads unknown words as `other`
//
//   struct Global {};                                                 // a variant without fields
//   struct Bucket { BucketId bucket_id; };                            // with json_record(...) as above
//   struct ActivationScope : std::variant<Global, Bucket> { using variant::variant; };
//   constexpr auto json_tagged(std::type_identity<ActivationScope>) {
//       return json::tagged<ActivationScope>("ActivationScope", "kind",
//                                            json::VariantName{"global", "Global"},
//                                            json::VariantName{"bucket", "Bucket"});
//   }
//
//   struct IpcRequest : std::variant<Unit, Unit, ListLimitParams /* ... */> { using variant::variant; };
//   constexpr auto json_adjacent(std::type_identity<IpcRequest>) {
//       return json::adjacent<IpcRequest>("IpcRequest", "method", "params",
//                                         json::unit_method("system_discover", "SystemDiscover"),
//                                         json::unit_method("health", "Health"),
//                                         json::record_method("registry_list_active") /* ... */);
//   }
//
// Alternative I of the variant is variant/method I; alternatives may repeat a type. Build a value with
// `IpcRequest(std::in_place_index<I>, ...)` when a type repeats.
//
// The kit's typed side, one concept per header (this one includes them all):
//   field.h          field tables and options       record_codec.h   records
//   enumeration.h    unit enumerations              tagged.h         internally tagged values
//   adjacent.h       adjacently tagged values       words.h          words and type names in messages
//   entry_points.h   decode / encode whole values   codec.h          built-in codecs and the lookup

#include "json/adjacent.h"
#include "json/codec.h"
#include "json/decode_error.h"
#include "json/describe.h"
#include "json/entry_points.h"
#include "json/enumeration.h"
#include "json/field.h"
#include "json/reader.h"
#include "json/record_codec.h"
#include "json/tagged.h"
#include "json/value.h"
#include "json/words.h"
#include "json/writer.h"
