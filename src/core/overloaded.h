#pragma once

namespace cw::core {

/// Builds one visitor out of several lambdas, for `std::visit`.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace cw::core
