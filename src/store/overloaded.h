#pragma once

namespace cw::store {

/// Builds one visitor out of several lambdas, for `std::visit` over the store's variants.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace cw::store
