#include "ipc/request_envelope.h"

#include <fmt/format.h>
#include <array>

#include "ipc/params_tables.h"

namespace cw::ipc {
namespace wire {
namespace {

constexpr std::string_view kEnumText = "adjacently tagged enum IpcRequest";

std::string unit_expected(Method m) {
    return fmt::format("unit variant IpcRequest::{}", unit_variant_name(m));
}

constexpr WordReader method_words() {
    return WordReader{std::span<const std::string_view>(kMethodNames.data(), kMethodNames.size()), false};
}

// ---- one arm per method, generated from the method's record type

template <Method M>
Read<IpcRequest> arm_text(TextIn& in) {
    if constexpr (std::is_same_v<params_t<M>, NoParams>) {
        // Anything but null: the brackets are read (and the closing one eaten when it follows) before the
        // failure is placed.
        auto c = in.peek();
        if (c && *c == 'n') {
            if (auto st = in.read_null(); !st) return std::unexpected(st.error());
            return IpcRequest::make<M>();
        }
        if (c && (*c == '{' || *c == '[')) {
            if (auto st = in.enter(); !st) return std::unexpected(st.error());
            in.leave();
            Fault f{invalid_type(*c == '{' ? "map" : "sequence", unit_expected(M)), {}};
            if (*c == '{') {
                in.close_up_object();
            } else {
                in.close_up_array();
            }
            return std::unexpected(in.place(std::move(f)));
        }
        return std::unexpected(in.invalid_type_here(unit_expected(M)));
    } else {
        auto record = read_record_text<params_t<M>>(in);
        if (!record) return std::unexpected(record.error());
        return IpcRequest::make<M>(std::move(*record));
    }
}

template <Method M>
Read<IpcRequest> arm_value(const json::Value& v) {
    if constexpr (std::is_same_v<params_t<M>, NoParams>) {
        if (v.is_null()) return IpcRequest::make<M>();
        return fail(invalid_type(describe(v), unit_expected(M)));
    } else {
        auto record = read_record_value<params_t<M>>(v);
        if (!record) return std::unexpected(record.error());
        return IpcRequest::make<M>(std::move(*record));
    }
}

template <Method M>
void arm_write(json::Writer& out, const IpcRequest& r) {
    if constexpr (!std::is_same_v<params_t<M>, NoParams>) {
        out.key("params");
        write_record(out, r.params<M>());
    }
}

using TextArm = Read<IpcRequest> (*)(TextIn&);
using ValueArm = Read<IpcRequest> (*)(const json::Value&);
using WriteArm = void (*)(json::Writer&, const IpcRequest&);

template <std::size_t... I>
constexpr auto text_arms(std::index_sequence<I...>) {
    return std::array<TextArm, kMethodCount>{&arm_text<static_cast<Method>(I)>...};
}
template <std::size_t... I>
constexpr auto value_arms(std::index_sequence<I...>) {
    return std::array<ValueArm, kMethodCount>{&arm_value<static_cast<Method>(I)>...};
}
template <std::size_t... I>
constexpr auto write_arms(std::index_sequence<I...>) {
    return std::array<WriteArm, kMethodCount>{&arm_write<static_cast<Method>(I)>...};
}

constexpr auto kTextArms = text_arms(std::make_index_sequence<kMethodCount>{});
constexpr auto kValueArms = value_arms(std::make_index_sequence<kMethodCount>{});
constexpr auto kWriteArms = write_arms(std::make_index_sequence<kMethodCount>{});

// ---- the request object: four states by which of `method` and `params` came first

Read<IpcRequest> request_object(TextIn& in) {
    std::optional<Method> method;
    std::optional<json::Value> buffered;
    std::optional<IpcRequest> done;
    bool first = true;
    while (true) {
        auto key = in.next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (**key == "method") {
            if (method) return fail(duplicate_field("method"));
            if (auto st = in.object_colon(); !st) return std::unexpected(st.error());
            auto index = method_words().text(in);
            if (!index) return std::unexpected(index.error());
            method = static_cast<Method>(*index);
            if (buffered) {  // state C: params were held until the method was known
                auto r = IpcRequest::read_params_buffered(*method, *buffered);
                buffered.reset();
                if (!r) return std::unexpected(r.error());
                done = std::move(*r);
            }
        } else if (**key == "params") {
            if (buffered || done) return fail(duplicate_field("params"));
            if (auto st = in.object_colon(); !st) return std::unexpected(st.error());
            if (method) {  // state B
                auto r = IpcRequest::read_params(*method, in);
                if (!r) return std::unexpected(r.error());
                done = std::move(*r);
            } else {  // state A
                auto v = in.read_value();
                if (!v) return std::unexpected(v.error());
                buffered = std::move(*v);
            }
        } else {
            if (auto st = in.object_colon(); !st) return std::unexpected(st.error());
            if (auto st = in.skip_value(); !st) return std::unexpected(st.error());
        }
    }
    if (!method) return fail(missing_field("method"));
    if (done) return std::move(*done);
    if (is_unit_method(*method)) return kValueArms[static_cast<std::size_t>(*method)](json::Value{});
    return fail(missing_field("params"));
}

Read<IpcRequest> request_array(TextIn& in) {
    bool first = true;
    auto more = in.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return fail(invalid_length(0, kEnumText));
    auto method = IpcRequest::method_ident(in);
    if (!method) return std::unexpected(method.error());
    more = in.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return fail(invalid_length(1, kEnumText));
    return IpcRequest::read_params(*method, in);
}

constexpr std::string_view kEnvelopeLength = "struct RequestEnvelope with 2 elements";

Read<RequestEnvelope> envelope_object(TextIn& in) {
    std::optional<std::uint64_t> id;
    std::optional<IpcRequest> request;
    bool first = true;
    while (true) {
        auto key = in.next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (**key == "correlation_id") {
            if (id) return fail(duplicate_field("correlation_id"));
            if (auto st = in.object_colon(); !st) return std::unexpected(st.error());
            auto v = U64::text(in);
            if (!v) return std::unexpected(v.error());
            id = *v;
        } else if (**key == "request") {
            if (request) return fail(duplicate_field("request"));
            if (auto st = in.object_colon(); !st) return std::unexpected(st.error());
            auto r = read_request(in);
            if (!r) return std::unexpected(r.error());
            request = std::move(*r);
        } else {
            if (auto st = in.object_colon(); !st) return std::unexpected(st.error());
            if (auto st = in.skip_value(); !st) return std::unexpected(st.error());
        }
    }
    if (!id) return fail(missing_field("correlation_id"));
    if (!request) return fail(missing_field("request"));
    return RequestEnvelope{*id, std::move(*request)};
}

Read<RequestEnvelope> envelope_array(TextIn& in) {
    bool first = true;
    auto more = in.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return fail(invalid_length(0, kEnvelopeLength));
    auto id = U64::text(in);
    if (!id) return std::unexpected(id.error());
    more = in.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return fail(invalid_length(1, kEnvelopeLength));
    auto request = read_request(in);
    if (!request) return std::unexpected(request.error());
    return RequestEnvelope{*id, std::move(*request)};
}

}  // namespace

Read<IpcRequest> read_request(TextIn& in) {
    auto c = in.peek();
    if (c && *c == '{') return container<IpcRequest>(in, true, request_object);
    if (c && *c == '[') return container<IpcRequest>(in, false, request_array);
    return std::unexpected(in.invalid_type_here(kEnumText));
}

}  // namespace wire

std::expected<Method, wire::Fault> IpcRequest::method_ident(wire::TextIn& in) {
    auto c = in.peek();
    if (c && *c == '"') {
        auto s = in.read_str();
        if (!s) return std::unexpected(s.error());
        if (auto m = method_from_name(*s)) return *m;
        return std::unexpected(in.place(wire::Fault{wire::unknown_variant(*s, kMethodNames), {}}));
    }
    return std::unexpected(in.invalid_type_here("variant identifier"));
}

std::expected<IpcRequest, wire::Fault> IpcRequest::read_params(Method method, wire::TextIn& in) {
    return wire::kTextArms[static_cast<std::size_t>(method)](in);
}

std::expected<IpcRequest, wire::Fault> IpcRequest::read_params_buffered(Method method,
                                                                        const json::Value& params) {
    return wire::kValueArms[static_cast<std::size_t>(method)](params);
}

void IpcRequest::serialize(json::Writer& out) const {
    out.begin_object();
    out.key("method");
    out.string(name());
    wire::kWriteArms[index()](out, *this);
    out.end_object();
}

std::expected<RequestEnvelope, DecodeError> RequestEnvelope::decode(std::string_view payload) {
    wire::TextIn in(payload);
    auto c = in.peek();
    wire::Read<RequestEnvelope> env = [&]() -> wire::Read<RequestEnvelope> {
        if (c && *c == '{') return wire::container<RequestEnvelope>(in, true, wire::envelope_object);
        if (c && *c == '[') return wire::container<RequestEnvelope>(in, false, wire::envelope_array);
        return std::unexpected(in.invalid_type_here("struct RequestEnvelope"));
    }();
    if (env && in.peek()) env = std::unexpected(in.error_at_next("trailing characters"));
    if (!env) return std::unexpected(in.locate(in.place(env.error())));
    return std::move(*env);
}

std::expected<std::string, EncodeError> RequestEnvelope::encode(std::uint64_t correlation_id,
                                                                const IpcRequest& request) {
    json::Writer out;
    out.begin_object();
    out.key("correlation_id");
    out.unsigned_integer(correlation_id);
    out.key("request");
    request.serialize(out);
    out.end_object();
    if (out.error()) return std::unexpected(EncodeError{*out.error()});
    return out.take();
}

}  // namespace cw::ipc
