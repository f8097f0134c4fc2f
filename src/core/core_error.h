#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "core/ids.h"
#include "core/model_error.h"
#include "core/variant_error.h"

namespace cw::core {

/// The cases of `CoreError`.
struct CoreErrorCases {
    /// "bucket '{}' already exists"
    struct BucketExists {
        BucketId bucket_id;
        friend bool operator==(const BucketExists&, const BucketExists&) = default;
    };
    /// "bucket '{}' not found"
    struct BucketNotFound {
        BucketId bucket_id;
        friend bool operator==(const BucketNotFound&, const BucketNotFound&) = default;
    };
    /// "event bucket mismatch: event.bucket_id={} but appending to {}"
    struct BucketMismatch {
        BucketId event_bucket_id;
        BucketId target_bucket_id;
        friend bool operator==(const BucketMismatch&, const BucketMismatch&) = default;
    };
    /// "event seq {} is not greater than the bucket tail seq {} (...)"
    struct SeqNotGreater {
        std::uint64_t seq = 0;
        std::uint64_t tail_seq = 0;
        friend bool operator==(const SeqNotGreater&, const SeqNotGreater&) = default;
    };
    /// "event seq {} not found in bucket '{}'"
    struct SeqNotFound {
        std::uint64_t seq = 0;
        BucketId bucket_id;
        friend bool operator==(const SeqNotFound&, const SeqNotFound&) = default;
    };
    /// "caller pre-set a nonzero seq {} on the first event of empty bucket '{}' (...)"
    struct PresetSeqOnEmpty {
        std::uint64_t seq = 0;
        BucketId bucket_id;
        friend bool operator==(const PresetSeqOnEmpty&, const PresetSeqOnEmpty&) = default;
    };
    /// "bucket '{}' seq space exhausted at u64::MAX (tail {}); cannot assign a new monotonic seq"
    struct SeqExhausted {
        BucketId bucket_id;
        std::uint64_t tail_seq = 0;
        friend bool operator==(const SeqExhausted&, const SeqExhausted&) = default;
    };
    /// "core error: {}" with the model error's text.
    struct Other {
        ModelError error;
        friend bool operator==(const Other&, const Other&) = default;
    };
    using Detail = std::variant<BucketExists, BucketNotFound, BucketMismatch, SeqNotGreater, SeqNotFound,
                                PresetSeqOnEmpty, SeqExhausted, Other>;
};

/// The error of every bucket operation. None changes any state. Display texts are exact (bucket ids
/// in their text form, numbers in decimal).
class CoreError : public CoreErrorCases, public VariantError<CoreErrorCases::Detail> {
  public:
    using VariantError::VariantError;

    std::string display() const;
};

}  // namespace cw::core

template <>
struct fmt::formatter<cw::core::CoreError> : cw::core::DisplayFormatter<cw::core::CoreError> {};
