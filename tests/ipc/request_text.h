#pragma once

// What the request-reading tests share: the ids they write into params, and the envelope around a
// method's params in both key orders.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "ipc/request_envelope.h"

namespace cw::ipc::request_text {

inline constexpr std::string_view kBkt = "bkt_0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kJob = "job_0123456789abcdef0123456789abcdef";

/// `templ` with `{b}` and `{j}` replaced by kBkt and kJob (other braces doubled, as fmt wants).
inline std::string sub(std::string_view templ) {
    return fmt::format(fmt::runtime(templ), fmt::arg("b", kBkt), fmt::arg("j", kJob));
}

inline std::string method_first(std::string_view method, std::string_view params) {
    return fmt::format(R"({{"correlation_id":1,"request":{{"method":"{}","params":{}}}}})", method, params);
}
inline std::string params_first(std::string_view method, std::string_view params) {
    return fmt::format(R"({{"correlation_id":1,"request":{{"params":{},"method":"{}"}}}})", params, method);
}

template <Method M>
IpcRequest req(params_t<M> p = {}) {
    return IpcRequest::make<M>(std::move(p));
}

}  // namespace cw::ipc::request_text
