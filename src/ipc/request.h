#pragma once
// IpcRequest: one of the methods of ipc/method_rows.h with its parameter record, adjacently tagged on the
// wire ({"method": name, "params": record}). Alternative I of the variant is method I, its record the
// row's. The daemon's dispatcher switches on `method()` and takes the record with `params<Method::...>()`.

#include <array>
#include <concepts>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "ipc/params_records.h"
#include "ipc/request_method.h"
#include "json/adjacent.h"
#include "json/record.h"

namespace cw::ipc {

/// The parameters of a method without a record.
struct NoParams {
    bool operator==(const NoParams&) const = default;
};

#define CW_IPC_METHOD_PARAMS(name, params, response, reply, resend, audit) , params
/// The rows' parameter records in index order.
using RequestAlternatives = detail::VariantAfterLead<void CW_IPC_METHOD_ROWS(CW_IPC_METHOD_PARAMS)>::variant;
#undef CW_IPC_METHOD_PARAMS
static_assert(std::variant_size_v<RequestAlternatives> == kMethodCount);

/// The record type of each method (NoParams for the methods without one).
template <Method M>
using params_t = std::variant_alternative_t<static_cast<std::size_t>(M), RequestAlternatives>;

/// One request: a method and the record it carries, which it owns. Default: `health`.
struct IpcRequest : RequestAlternatives {
    using RequestAlternatives::RequestAlternatives;
    IpcRequest() : RequestAlternatives(std::in_place_index<static_cast<std::size_t>(Method::health)>) {}

    /// The method names in index order.
    static constexpr const auto& variants = kMethodNames;

    template <Method M>
    static IpcRequest make(params_t<M> params = {}) {
        return IpcRequest(std::in_place_index<static_cast<std::size_t>(M)>, std::move(params));
    }

    Method method() const { return static_cast<Method>(index()); }
    std::string_view name() const { return method_name(method()); }

    template <Method M>
    const params_t<M>& params() const {
        return std::get<static_cast<std::size_t>(M)>(*this);
    }
    template <Method M>
    params_t<M>& params() {
        return std::get<static_cast<std::size_t>(M)>(*this);
    }

    bool operator==(const IpcRequest&) const = default;
};

namespace detail {
/// The CamelCase name of each method without a record, empty for the others (a record method).
template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> unit_method_names(std::index_sequence<I...>) {
    return {(std::is_same_v<std::variant_alternative_t<I, RequestAlternatives>, NoParams>
                 ? kMethodCamelNames[I]
                 : std::string_view{})...};
}
}  // namespace detail

/// A method without a record reads as a unit ("expected unit variant IpcRequest::Health"), the others
/// require their "params".
template <std::same_as<IpcRequest> R>
constexpr auto json_adjacent(std::type_identity<R>) {
    return json::AdjacentDesc<R, kMethodCount>{
        "IpcRequest", "method", "params", kMethodNames,
        detail::unit_method_names(std::make_index_sequence<kMethodCount>{})};
}

}  // namespace cw::ipc
