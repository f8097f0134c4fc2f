#pragma once

#include <expected>
#include <string_view>

#include "store/error.h"
#include "store/sqlite.h"

namespace cw::store {

/// The registry tables: rules, versions, tags, activations and the full-text index over versions.
extern const std::string_view kMigrationV0002;
/// The scope of an activation: kind and value columns and their index.
extern const std::string_view kMigrationV0004;

/// Applies V0002, then V0004, each once; a failure of the first ends the step.
std::expected<void, StoreError> ensure_registry_schema(Connection& conn);

}  // namespace cw::store
