#include "ipc/response.h"

#include <utility>

#include "ipc/request_method.h"

namespace cw::ipc {

const std::array<std::string_view, kResponseVariantCount> kResponseMethodWords = [] {
    std::array<std::string_view, kResponseVariantCount> words{};
    for (std::size_t i = 0; i < kResponseVariantCount; ++i) words[i] = kMethodNames[i];
    words[static_cast<std::size_t>(Method::shutdown)] = "shutdown_ack";
    return words;
}();

void serialize_response(WireWriter& out, const IpcResponse& response) {
    ObjectWriter object(out);
    object.key("method").string(kResponseMethodWords[response.index()]);
    std::visit([&](const auto& record) { write_fields(object, record); }, response);
    object.close();
}

namespace {

template <std::size_t I>
WireRead<IpcResponse> read_variant(const json::Value& value) {
    using Record = std::variant_alternative_t<I, IpcResponse>;
    Record record{};
    if (auto status = read_fields(value, record); !status) return std::unexpected(status.error());
    return IpcResponse(std::in_place_index<I>, std::move(record));
}

template <std::size_t... I>
constexpr auto make_readers(std::index_sequence<I...>) {
    return std::array<WireRead<IpcResponse> (*)(const json::Value&), sizeof...(I)>{&read_variant<I>...};
}

constexpr auto kReaders = make_readers(std::make_index_sequence<kResponseVariantCount>{});

}  // namespace

WireRead<IpcResponse> read_response(const json::Value& value) {
    if (!wire_value::is_object(value))
        return std::unexpected(invalid_type(value, "internally tagged enum IpcResponse"));
    auto tag_index = find_member(value, "method");
    if (!tag_index) return std::unexpected(tag_index.error());
    if (!*tag_index) return std::unexpected(missing_field("method"));
    const json::Value& tag = wire_value::object_at(value, **tag_index);
    auto word = wire_value::as_string(tag);
    if (!word) return std::unexpected(within("method", invalid_type(tag, "a method word")));
    for (std::size_t i = 0; i < kResponseVariantCount; ++i) {
        if (kResponseMethodWords[i] == *word) return kReaders[i](value);
    }
    return std::unexpected(unknown_variant(*word, kResponseMethodWords));
}

}  // namespace cw::ipc
