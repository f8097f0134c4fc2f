/*
 * Reads JSON text byte by byte through a Reader, which holds an index into the bytes, a nesting
 * budget and, via the Context calls, the first failure. Lexing functions each take one token:
 * peek, scan_literal, scan_number and scan_string. next_item holds the grammar between container
 * items and is shared by two walks. read_value builds a Value tree recursively, using per-thread
 * gathering stacks. skip_value only checks the text, with an explicit bracket stack. A failure is
 * a message plus a byte point, which may be supplied later by place; locate turns that point into
 * line and column. parse and check run one whole document and end with finish, so only whitespace
 * may follow the value.
 */
#include "json/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "json/describe.h"
#include "json/text_scan.h"
#include "platform/utf8.h"

namespace cw::json {

namespace {

// This text is used whenever a raw byte below 0x20 appears inside a string.
constexpr std::string_view control_message =
    "control character (\\u0000-\\u001F) found while parsing a string";

// The one-letter escapes and the bytes they stand for, position by position.
constexpr std::string_view kEscapeLetters = "\"\\/bfnrt";
// Each byte here sits at the same index as its letter in kEscapeLetters, so one find() maps an
// escape letter to its byte.
constexpr std::string_view kEscapedBytes = "\"\\/\b\f\n\r\t";

bool is_digit(int b) {
    return b >= '0' && b <= '9';
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---- Context ---------------------------------------------------------------------------------------------

bool Context::fail(std::string message) {
    // Only the first failure is kept. Later calls return false without overwriting it, so the
    // innermost message survives while callers unwind.
    if (failed_) return false;
    failed_ = true;
    // The point is left unset here, to be supplied by place once a caller knows where it belongs.
    placed_ = false;
    message_ = std::move(message);
    return false;
}

bool Context::fail_at(std::size_t point, std::string message) {
    if (failed_) return false;
    failed_ = true;
    placed_ = true;
    // point is a byte offset into the text; locate later turns it into a line and column.
    point_ = point;
    message_ = std::move(message);
    return false;
}

void Context::place(std::size_t point) {
    // A point is added only to a failure that has none, so a point set by fail_at is never moved.
    if (failed_ && !placed_) {
        placed_ = true;
        point_ = point;
    }
}

void Context::clear() {
    failed_ = false;
    placed_ = false;
    point_ = 0;
    message_.clear();
}

// kind decides which of u, i and d is read; every kind other than the two integer kinds reads d.
Value Number::to_value() const {
    switch (kind) {
        case Kind::unsigned_integer:
            return Value(u);
        case Kind::negative_integer:
            return Value(i);
        default:
            return Value(d);
    }
}

// ---- Reader: lexing --------------------------------------------------------------------------------------

int Reader::peek() {
    const std::size_t n = bytes_.size();
    // Only the four JSON whitespace bytes are skipped. The token is left unconsumed, and it is
    // returned as 0..255 so that -1 can mean the end of the text.
    while (index_ < n) {
        char c = bytes_[index_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
        ++index_;
    }
    return -1;
}

bool Reader::fail_peek(std::string message) {
    return fail_at(index_ < bytes_.size() ? index_ + 1 : bytes_.size(), std::move(message));
}

bool Reader::scan_literal(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= bytes_.size()) return fail_at(index_, "EOF while parsing a value");
        // index_ moves before the comparison, so for "nux" the failure points just after the 'x'.
        if (bytes_[index_++] != expected) return fail_at(index_, "expected ident");
    }
    return true;
}

bool Reader::read_null() {
    // The caller has already seen 'n' at index_.
    ++index_;
    return scan_literal("ull");
}

bool Reader::read_bool_literal(bool& out) {
    // Called only after peek saw 't' or 'f', so any byte other than 't' is taken to be 'f'.
    if (bytes_[index_] == 't') {
        ++index_;
        out = true;
        return scan_literal("rue");
    }
    ++index_;
    out = false;
    return scan_literal("alse");
}

// The first pass checks the JSON number grammar and advances index_: no leading zeros, and at
// least one digit after a point and after an exponent. With out null that check is all that
// happens, which is how skip_value uses it.
bool Reader::scan_number(Number* out) {
    const std::size_t n = bytes_.size();
    const std::size_t start = index_;
    bool negative = false;
    if (bytes_[index_] == '-') {
        negative = true;
        ++index_;
    }
    if (index_ >= n) return fail_at(n, "EOF while parsing a value");
    char first = bytes_[index_++];
    if (first == '0') {
        // A leading zero may not be followed by another digit: "012" fails with the point just
        // after the '1'.
        if (index_ < n && is_digit(bytes_[index_])) return fail_at(index_ + 1, "invalid number");
    } else if (is_digit(first)) {
        while (index_ < n && is_digit(bytes_[index_])) ++index_;
    } else {
        // This catches a '-' with no digit after it, as in "-x".
        return fail_at(index_, "invalid number");
    }
    const std::size_t integer_end = index_;
    bool is_float = false;
    if (index_ < n && bytes_[index_] == '.') {
        ++index_;
        if (index_ >= n) return fail_at(n, "EOF while parsing a value");
        if (!is_digit(bytes_[index_])) return fail_at(index_ + 1, "invalid number");
        while (index_ < n && is_digit(bytes_[index_])) ++index_;
        is_float = true;
    }
    if (index_ < n && (bytes_[index_] == 'e' || bytes_[index_] == 'E')) {
        ++index_;
        if (index_ < n && (bytes_[index_] == '+' || bytes_[index_] == '-')) ++index_;
        if (index_ >= n) return fail_at(n, "EOF while parsing a value");
        // An exponent needs a digit after its optional sign: "1e+" at the end of the text is EOF,
        // and "1ex" is an invalid number.
        if (!is_digit(bytes_[index_++])) return fail_at(index_, "invalid number");
        while (index_ < n && is_digit(bytes_[index_])) ++index_;
        is_float = true;
    }
    if (!out) return true;

    // An integer with no point or exponent is read exactly into 64 bits. If it does not fit, or if
    // it is "-0", it goes on to the floating path below.
    if (!is_float) {
        std::uint64_t value = 0;
        bool overflow = false;
        for (std::size_t i = start + (negative ? 1 : 0); i < integer_end; ++i) {
            auto digit = static_cast<std::uint64_t>(bytes_[i] - '0');
            // The test is made before multiplying: value > (max - digit) / 10 means value * 10 +
            // digit would wrap. So 18446744073709551615 fits, and 18446744073709551616 becomes a
            // double.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                overflow = true;
                break;
            }
            value = value * 10 + digit;
        }
        if (!overflow) {
            if (!negative) {
                out->kind = Kind::unsigned_integer;
                out->u = value;
                return true;
            }
            constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
            // A negative magnitude up to 2^63 fits in int64. Exactly 2^63 is set directly, because
            // negating it as int64 would overflow. A value of 0 is excluded, so "-0" parses as the
            // double -0.0.
            if (value != 0 && value <= min_magnitude) {
                out->kind = Kind::negative_integer;
                out->i = value == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                : -static_cast<std::int64_t>(value);
                return true;
            }
        }
    }

    out->kind = Kind::floating;
    const char* first_char = bytes_.data() + start;
    const char* last_char = bytes_.data() + index_;
    // The whole checked span, sign included, is parsed, so floats and overflowing integers both
    // round to the nearest double.
    auto result = std::from_chars(first_char, last_char, out->d);
    // When from_chars reports out of range, the code must decide whether the value overflowed (a
    // failure) or underflowed (which becomes a signed zero).
    if (result.ec == std::errc::result_out_of_range) {
        // Tell overflow from underflow by the decimal magnitude: digits before the point (after leading
        // zeros), or leading zeros after it, plus the exponent.
        std::int64_t magnitude = 0;
        std::size_t i = start + (negative ? 1 : 0);
        while (i < index_ && bytes_[i] == '0') ++i;
        bool seen_nonzero = false;
        std::int64_t zeros_after_point = 0;
        for (; i < index_ && is_digit(bytes_[i]); ++i) {
            ++magnitude;
            seen_nonzero = true;
        }
        if (i < index_ && bytes_[i] == '.') {
            ++i;
            for (; i < index_ && is_digit(bytes_[i]); ++i) {
                if (!seen_nonzero && bytes_[i] == '0')
                    ++zeros_after_point;
                else
                    seen_nonzero = true;
            }
        }
        // Worked examples: "1e400" has magnitude 1 and exponent 400, giving 401 > 0, so it fails
        // as out of range. "1e-400" gives -399 and "0.0001e-400" gives -3 - 400 = -403, and both
        // read as zero.
        if (magnitude == 0) magnitude = -zeros_after_point;
        std::int64_t exponent = 0;
        if (i < index_ && (bytes_[i] == 'e' || bytes_[i] == 'E')) {
            ++i;
            bool exponent_negative = false;
            if (bytes_[i] == '+' || bytes_[i] == '-') exponent_negative = bytes_[i++] == '-';
            for (; i < index_; ++i) {
                // Exponent digits stop adding once the value passes a billion, so a very long
                // exponent cannot overflow the int64 sum yet still decides the sign of the result.
                if (exponent < 1'000'000'000) exponent = exponent * 10 + (bytes_[i] - '0');
            }
            if (exponent_negative) exponent = -exponent;
        }
        if (magnitude + exponent > 0) return fail_at(index_, "number out of range");
        out->d = negative ? -0.0 : 0.0;
    }
    return true;
}

bool Reader::read_number(Number& out) {
    return scan_number(&out);
}

// keep chooses decoding or checking alone. When keeping, a string with no escapes is returned as a
// view into the input, and an escaped string as a view of scratch_, which stays valid only until
// the next kept string.
bool Reader::scan_string(bool keep, std::string_view* out) {
    const std::size_t n = bytes_.size();
    ++index_;  // opening quote
    std::size_t segment = index_;
    bool escaped = false;
    std::uint64_t seen = 0;
    if (keep) scratch_.clear();
    for (;;) {
        // The code after each run treats any stop that is not the end, a quote or a control byte
        // as a backslash. When keeping, seen also gathers the bits that the high-bit test below
        // uses.
        index_ = keep ? detail::plain_run_end(bytes_, index_, seen) : detail::plain_run_end(bytes_, index_);
        if (index_ >= n) return fail_at(n, "EOF while parsing a string");
        auto b = static_cast<unsigned char>(bytes_[index_]);
        if (b == '"') {
            std::string_view text;
            if (keep) {
                if (escaped) {
                    // Only the last plain segment is still missing from scratch_; the earlier
                    // segments and their decoded escapes are already there.
                    scratch_.append(bytes_.substr(segment, index_ - segment));
                    text = scratch_;
                } else {
                    text = bytes_.substr(segment, index_ - segment);
                }
            }
            ++index_;
            if (keep) {
                // Escapes only add well-formed UTF-8, so text whose copied bytes are ASCII needs no test.
                const bool ascii = (seen & detail::kHighBits) == 0;
                // UTF-8 validity is checked only on kept strings; a skipped string is never
                // tested.
                if (!ascii && !platform::is_valid_utf8(text))
                    return fail_at(index_, "invalid unicode code point");
                *out = text;
            }
            return true;
        }
        if (b < 0x20) {
            // Raw bytes 0x00..0x1F must be escaped in JSON. The point is placed after the bad byte
            // so the column counts it.
            ++index_;
            return fail_at(index_, std::string(control_message));
        }
        // A backslash escape.
        if (keep) {
            // The plain bytes before the backslash are copied now, because the decoded escape byte
            // has to follow them.
            scratch_.append(bytes_.substr(segment, index_ - segment));
            escaped = true;
        }
        ++index_;
        if (index_ >= n) return fail_at(n, "EOF while parsing a string");
        char e = bytes_[index_++];
        // Reads exactly four hex digits, most significant first, so "00e9" gives 0xE9.
        auto hex4 = [&](std::uint32_t& value) {
            value = 0;
            for (int k = 0; k < 4; ++k) {
                if (index_ >= n) return fail_at(n, "EOF while parsing a string");
                int h = hex_value(static_cast<unsigned char>(bytes_[index_++]));
                if (h < 0) return fail_at(index_, "invalid escape");
                value = value * 16 + static_cast<std::uint32_t>(h);
            }
            return true;
        };
        if (e != 'u') {
            const std::size_t simple = kEscapeLetters.find(e);
            if (simple == std::string_view::npos) return fail_at(index_, "invalid escape");
            // For example 'n' is at index 5 in kEscapeLetters, and kEscapedBytes[5] is a line
            // feed.
            if (keep) scratch_.push_back(kEscapedBytes[simple]);
        } else {
            std::uint32_t cp = 0;
            if (!hex4(cp)) return false;
            if (keep) {
                if (cp >= 0xdc00 && cp <= 0xdfff)
                    return fail_at(index_, "lone leading surrogate in hex escape");
                if (cp >= 0xd800 && cp <= 0xdbff) {
                    if (index_ >= n) return fail_at(n, "EOF while parsing a string");
                    if (bytes_[index_++] != '\\') return fail_at(index_, "unexpected end of hex escape");
                    if (index_ >= n) return fail_at(n, "EOF while parsing a string");
                    if (bytes_[index_++] != 'u') return fail_at(index_, "unexpected end of hex escape");
                    std::uint32_t low = 0;
                    if (!hex4(low)) return false;
                    if (low < 0xdc00 || low > 0xdfff)
                        return fail_at(index_, "lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                }
                platform::append_utf8(scratch_, cp);
            }
        }
        // The next plain segment starts after the escape and is copied at the next escape or at
        // the closing quote.
        segment = index_;
    }
}

bool Reader::read_string(std::string_view& out) {
    return scan_string(true, &out);
}
bool Reader::skip_string() {
    return scan_string(false, nullptr);
}

// ---- Reader: between the items of a container ------------------------------------------------------------

namespace {

// Where a walk stands between the items of an open container.
enum class Step : std::uint8_t { failed, end, item };

// A grammar failure at the point, kept out of the walks' loops.
[[gnu::cold, gnu::noinline]] Step refuse(Reader& r, const char* message) {
    // The point is one past the byte that broke the grammar, as fail_peek gives.
    r.fail_peek(message);
    return Step::failed;
}

// The grammar between the items of an open container, which every walk of the text (reading, skipping)
// goes through: the closing bracket (consumed: `end`), or the next item is due (`item`): a comma before
// it unless it is the first and, in an object, the point then stands at the key's quote. Inlined: it is
// the skim's inner loop.
[[gnu::always_inline]] inline Step next_item(Reader& r, char close, bool first) {
    const bool object = close == '}';
    int c = r.peek();
    // A comma must lead to another item, so "[1,]" fails with trailing comma and "[1," fails at
    // EOF.
    if (!first && c == ',') {
        r.bump();
        c = r.peek();
        if (c == close) return refuse(r, "trailing comma");
        if (c == -1) return refuse(r, "EOF while parsing a value");
    } else {
        if (c == close) {
            r.bump();
            return Step::end;
        }
        if (c == -1) return refuse(r, object ? "EOF while parsing an object" : "EOF while parsing a list");
        // Two items with no comma between them, as in "[1 2]", land here.
        if (!first) return refuse(r, object ? "expected `,` or `}`" : "expected `,` or `]`");
    }
    // The key's quote is left unconsumed so the caller reads the key itself.
    if (object && c != '"') return refuse(r, "key must be a string");
    return Step::item;
}

// The colon after a key.
[[gnu::always_inline]] inline bool colon(Reader& r) {
    int c = r.peek();
    // At the end of the text this reports an unfinished object, not a missing colon.
    if (c != ':') return r.fail_peek(c == -1 ? "EOF while parsing an object" : "expected `:`");
    r.bump();
    return true;
}

}  // namespace

// ---- Reader: values --------------------------------------------------------------------------------------

namespace {

// The items of the containers `read_value` has open, one stack per thread shared by every level: a
// container's items gather on top and move into a vector of their exact size when it closes, so no
// vector of the tree is ever regrown.
struct ValueStacks {
    std::vector<Member> members;
    std::vector<Value> elements;
};
// Nested read_value calls push onto the same stacks above the part that enclosing containers are
// still using.
thread_local ValueStacks value_stacks;

// A stack holds no more than this many items between documents: one huge document keeps no memory.
constexpr std::size_t kKeptStackItems = 1024;

template <class Item>
class Gathered {
  public:
    // base_ marks where this container's items begin. Everything below it belongs to enclosing
    // containers and is never touched here.
    explicit Gathered(std::vector<Item>& stack) : stack_(stack), base_(stack.size()) {}
    Gathered(const Gathered&) = delete;
    Gathered& operator=(const Gathered&) = delete;
    // Also on failure: the stack is left as this container found it.
    ~Gathered() {
        // Cutting back to base_ drops this container's moved-from items, and on failure its
        // partial items, so the enclosing containers see their stacks unchanged.
        stack_.resize(base_);
        // Capacity is released only when the outermost container ends (base 0), so the stack keeps
        // growing memory during one document and drops it afterwards.
        if (base_ == 0 && stack_.capacity() > kKeptStackItems) stack_.shrink_to_fit();
    }

    void push(Item&& item) { stack_.push_back(std::move(item)); }
    void take_into(std::vector<Item>& out) {
        auto first = stack_.begin() + static_cast<std::ptrdiff_t>(base_);
        // assign gives the target vector exactly this container's item count; the moved-from items
        // are then removed by the destructor.
        out.assign(std::make_move_iterator(first), std::make_move_iterator(stack_.end()));
    }

  private:
    std::vector<Item>& stack_;
    std::size_t base_;
};

}  // namespace

bool Reader::read_value(Value& out) {
    // The type of value is chosen by its first byte after whitespace; each container costs one
    // level of budget through enter, which limits how deep the recursion can go.
    int b = peek();
    switch (b) {
        case -1:
            return fail_peek("EOF while parsing a value");
        case 'n':
            out = Value();
            return read_null();
        case 't':
        case 'f': {
            bool v = false;
            if (!read_bool_literal(v)) return false;
            out = Value(v);
            return true;
        }
        case '"': {
            std::string_view s;
            if (!read_string(s)) return false;
            // The view may point into scratch_, which the next string overwrites, so the text is
            // copied into the Value now.
            out.storage().emplace<std::string>(s);
            return true;
        }
        case '[': {
            if (!enter()) return false;
            Gathered<Value> items(value_stacks.elements);
            Cursor cursor;
            bool more = false;
            for (;;) {
                // next_element consumes a comma or the closing bracket; when more is false, the
                // bracket has already been consumed.
                if (!next_element(cursor, more)) return false;
                if (!more) break;
                Value item;
                if (!read_value(item)) return false;
                items.push(std::move(item));
            }
            leave();
            items.take_into(out.storage().emplace<Array>());
            return true;
        }
        case '{': {
            if (!enter()) return false;
            Gathered<Member> members(value_stacks.members);
            Cursor cursor;
            bool more = false;
            std::string_view key;
            for (;;) {
                if (!next_member(cursor, more, key)) return false;
                if (!more) break;
                // The key views the scratch buffer, which the value's own strings reuse.
                Member member{std::string(key), Value()};
                if (!read_value(member.value)) return false;
                members.push(std::move(member));
            }
            leave();
            members.take_into(out.storage().emplace<Object>());
            return true;
        }
        default:
            if (b == '-' || is_digit(b)) {
                Number n;
                if (!scan_number(&n)) return false;
                // The scanned Number is turned into a Value of matching kind: unsigned, negative
                // or floating.
                out = n.to_value();
                return true;
            }
            return fail_peek("expected value");
    }
}

bool Reader::skip_value() {
    // Explicit stack of open brackets: hostile nesting costs memory, never the call stack.
    skip_stack_.clear();
    // For an object, next_item leaves the point at the key's quote, so the key and colon are
    // consumed before the value loop runs.
    auto key_and_colon = [&]() { return skip_string() && colon(*this); };
    for (;;) {
        // A value is due.
        int b = peek();
        switch (b) {
            case -1:
                return fail_peek("EOF while parsing a value");
            case 'n':
                if (!read_null()) return false;
                break;
            case 't':
            case 'f': {
                bool ignored;
                if (!read_bool_literal(ignored)) return false;
                break;
            }
            case '"':
                if (!skip_string()) return false;
                break;
            case '[':
            case '{': {
                // When set, brackets that are skipped count against the budget as well. The test
                // fails just as enter would: with budget_ at 3 and two brackets open, 3 - 2 = 1,
                // so the third bracket fails.
                if (options_.skipped_values_spend_budget &&
                    budget_ - static_cast<int>(skip_stack_.size()) <= 1)
                    return fail_peek("recursion limit exceeded");
                bump();
                const char close = b == '[' ? ']' : '}';
                const Step step = next_item(*this, close, true);
                if (step == Step::failed) return false;
                // An empty "[]" or "{}" is a finished value, so the code goes straight to closing
                // any enclosing brackets.
                if (step == Step::end) break;
                skip_stack_.push_back(close);
                if (close == '}' && !key_and_colon()) return false;
                continue;
            }
            default:
                if (b == '-' || is_digit(b)) {
                    if (!scan_number(nullptr)) return false;
                    break;
                }
                return fail_peek("expected value");
        }
        // A value ended: close brackets until a comma asks for the next value.
        for (;;) {
            // An empty stack means the top-level value is complete; any text after it is left for
            // finish to judge.
            if (skip_stack_.empty()) return true;
            const char close = skip_stack_.back();
            const Step step = next_item(*this, close, false);
            if (step == Step::failed) return false;
            // A closing bracket ends the enclosing value as well, so the loop goes on to check the
            // next enclosing container.
            if (step == Step::end) {
                skip_stack_.pop_back();
                continue;
            }
            if (close == '}' && !key_and_colon()) return false;
            break;
        }
    }
}

// A scalar under the point is consumed so it can be named, and the failure is placed at its end. A
// container is not consumed, and its failure points at its bracket. If the scalar is itself
// malformed, that grammar failure is reported instead.
bool Reader::fail_invalid_type(std::string_view expected) {
    int b = peek();
    switch (b) {
        case -1:
            return fail_peek("EOF while parsing a value");
        case 'n':
            if (!read_null()) return false;
            return fail_at(index_, message::invalid_type("null", expected));
        case 't':
        case 'f': {
            bool v = false;
            if (!read_bool_literal(v)) return false;
            return fail_at(index_, message::invalid_type(v ? "boolean `true`" : "boolean `false`", expected));
        }
        case '"': {
            std::string_view s;
            if (!read_string(s)) return false;
            return fail_at(index_, message::invalid_type(describe_string(s), expected));
        }
        case '[':
            return fail_at(index_, message::invalid_type("sequence", expected));
        case '{':
            return fail_at(index_, message::invalid_type("map", expected));
        default:
            if (b == '-' || is_digit(b)) {
                Number n;
                if (!scan_number(&n)) return false;
                std::string d = n.kind == Kind::unsigned_integer   ? describe_unsigned(n.u)
                                : n.kind == Kind::negative_integer ? describe_negative(n.i)
                                                                   : describe_float(n.d);
                return fail_at(index_, message::invalid_type(d, expected));
            }
            return fail_peek("expected value");
    }
}

bool Reader::fail_invalid_value_here(std::string_view description, std::string_view expected) {
    return fail_at(index_, message::invalid_value(description, expected));
}

// ---- Reader: containers ----------------------------------------------------------------------------------

bool Reader::enter() {
    // budget_ counts the levels still allowed. With 2 left, one level opens (2 to 1) and the next
    // fails (1 to 0); the budget is restored and the bracket is not consumed.
    if (--budget_ == 0) {
        ++budget_;
        return fail_peek("recursion limit exceeded");
    }
    ++index_;
    return true;
}

bool Reader::next_member(Cursor& cursor, bool& more, std::string_view& key) {
    if (!next_key(cursor, more, key)) return false;
    // The colon is expected only when a key was read; after '}' there is nothing more to read.
    return !more || expect_colon();
}

bool Reader::expect_colon() {
    return colon(*this);
}

bool Reader::next_key(Cursor& cursor, bool& more, std::string_view& key) {
    const bool first = cursor.first;
    // first is cleared here, so only the first call may go without a comma.
    cursor.first = false;
    const Step step = next_item(*this, '}', first);
    more = step == Step::item;
    return step != Step::failed && (!more || read_string(key));
}

bool Reader::next_element(Cursor& cursor, bool& more) {
    const bool first = cursor.first;
    cursor.first = false;
    const Step step = next_item(*this, ']', first);
    more = step == Step::item;
    return step != Step::failed;
}

bool Reader::end_fixed_array() {
    int c = peek();
    // After a fixed number of elements only ']' may follow; "[1,2,]" fails as a trailing comma,
    // and a further element fails as trailing characters.
    if (c == ']') {
        bump();
        return true;
    }
    if (c == ',') {
        bump();
        return fail_peek(peek() == ']' ? "trailing comma" : "trailing characters");
    }
    if (c == -1) return fail_peek("EOF while parsing a list");
    return fail_peek("trailing characters");
}

void Reader::close_up_object() {
    // Only a closing brace is consumed; any other byte stays for the caller.
    if (peek() == '}') bump();
}

void Reader::close_up_array() {
    int c = peek();
    if (c == ']') {
        bump();
    } else if (c == ',') {
        bump();
        // After a comma, the peek only moves past whitespace, so the failure point lands on the
        // next token.
        peek();
    }
}

void Reader::place_after_close_up(bool object) {
    // Only a failure that has no point yet is moved past the closing bracket, or past a comma and
    // whitespace, before it is placed.
    if (!failed() || placed()) return;
    if (object)
        close_up_object();
    else
        close_up_array();
    place(index_);
}

// ---- Reader: documents -----------------------------------------------------------------------------------

bool Reader::finish() {
    if (failed()) return false;
    // Only whitespace may follow the value; anything else fails one past its first byte.
    if (peek() != -1) return fail_peek("trailing characters");
    return true;
}

DecodeError Reader::locate(std::string message, std::size_t point) const {
    DecodeError e{std::move(message), 1, 0};
    std::size_t line_start = 0;
    // The line is 1 plus the line feeds before the point. With text "ab", line feed, "cdefg" and
    // point 7, there is one line feed at offset 2, so the line is 2 and the column is 7 - 3 = 4.
    for (std::size_t i = 0; i < point && i < bytes_.size(); ++i) {
        if (bytes_[i] == '\n') {
            ++e.line;
            line_start = i + 1;
        }
    }
    e.column = point - line_start;
    return e;
}

DecodeError Reader::error() {
    // A failure with no point yet gets the current index.
    place(index_);
    return locate(message(), point());
}

std::expected<Value, DecodeError> parse(std::string_view text) {
    Reader r(text);
    Value v;
    // On any failure the result carries its message with a line and column.
    if (!r.read_value(v) || !r.finish()) return std::unexpected(r.error());
    return v;
}

std::expected<void, DecodeError> check(std::string_view text) {
    Reader r(text);
    // check walks the text without building a tree. It does not check UTF-8 or surrogates inside
    // strings, since skip_string never keeps them.
    if (!r.skip_value() || !r.finish()) return std::unexpected(r.error());
    return {};
}

bool is_valid_utf8(std::string_view text) {
    return platform::is_valid_utf8(text);
}

}  // namespace cw::json
