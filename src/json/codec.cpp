/*
 * Reads booleans and doubles, either from the text or from a held Value. On the text path, the
 * first byte is checked before anything is consumed, so a wrong kind fails at the value itself. A
 * double accepts any JSON number kind and converts integers to double.
 */
#include "json/codec.h"

namespace cw::json {

bool BoolCodec::read(Reader& r, bool& out) {
    int b = r.peek();
    // Only 't' or 'f' can start a boolean literal, so any other byte is a wrong kind.
    if (b != 't' && b != 'f') return r.fail_invalid_type("a boolean");
    return r.read_bool_literal(out);
}

bool BoolCodec::read(Context& c, const Value& v, bool& out) {
    if (!v.is_bool()) return c.fail(message::invalid_type(describe(v), "a boolean"));
    out = v.as_bool();
    return true;
}

bool DoubleCodec::read(Reader& r, double& out) {
    int b = r.peek();
    // A JSON number starts only with '-' or a digit.
    if (b != '-' && !(b >= '0' && b <= '9')) return r.fail_invalid_type("f64");
    Number n;
    if (!r.read_number(n)) return false;
    // Large integers round to the nearest double, for example u64 values above 2^53.
    out = n.kind == Kind::unsigned_integer   ? static_cast<double>(n.u)
          : n.kind == Kind::negative_integer ? static_cast<double>(n.i)
                                             : n.d;
    return true;
}

bool DoubleCodec::read(Context& c, const Value& v, double& out) {
    switch (v.kind()) {
        case Kind::unsigned_integer:
            out = static_cast<double>(v.as_unsigned());
            return true;
        case Kind::negative_integer:
            out = static_cast<double>(v.as_negative());
            return true;
        case Kind::floating:
            out = v.as_double();
            return true;
        default:
            return c.fail(message::invalid_type(describe(v), "f64"));
    }
}

}  // namespace cw::json
