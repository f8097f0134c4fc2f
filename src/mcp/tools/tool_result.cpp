/*
 * Rewrites compact writer output so every object's members are in ascending key order. Default
 * members are added to the outermost object when they are missing. The file also builds the
 * internal errors for a mismatch or a failed serialization. `MemberSorter` keeps one output buffer
 * and a stack of member spans shared by nested objects, so each object can be reordered in place
 * once its closing brace is reached.
 */
#include "mcp/tools/tool_result.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/writer.h"

namespace cw::mcp::tools {

McpError mismatch_error() {
    return McpError::internal(std::string(kMismatchMessage));
}

McpError serialize_error(std::string_view writer_text) {
    return McpError::internal(fmt::format("serialize response: {}", writer_text));
}

namespace {

/// One pass over the text: values are copied as they are, objects member by member; an object whose
/// keys are out of order is rebuilt from its members' copies in key order.
class MemberSorter {
  public:
    explicit MemberSorter(std::string_view text) : in_(text) { out_.reserve(text.size() + 32); }

    std::expected<std::string, std::string> run(std::span<const DefaultMember> defaults) {
        // A read failure, or a failure in the reader's final check, returns the reader's message
        // and drops the partial output.
        if (!value(defaults) || !in_.finish()) return std::unexpected(in_.error().message);
        return std::move(out_);
    }

  private:
    struct Member {
        std::size_t begin = 0;  ///< the member's `"key":value` in out_
        std::size_t end = 0;
        std::size_t key_begin = 0;  ///< the key's bytes between its quotes in out_
        std::size_t key_end = 0;
        std::string unescaped;  ///< the key itself, kept only when its text has an escape
        bool escaped = false;
    };

    // Escaped keys compare by their unescaped text; all others compare by their raw bytes in out_,
    // with no copy.
    std::string_view key_of(const Member& m) const {
        if (m.escaped) return m.unescaped;
        return std::string_view(out_).substr(m.key_begin, m.key_end - m.key_begin);
    }

    bool value(std::span<const DefaultMember> defaults) {
        const int next = in_.peek();
        if (next == '{') return object(defaults);
        if (next == '[') return array();
        const std::size_t start = in_.index();
        if (!in_.skip_value()) return false;
        out_.append(in_.bytes().substr(start, in_.index() - start));
        return true;
    }

    bool array() {
        if (!in_.enter()) return false;
        out_.push_back('[');
        json::Cursor cursor;
        bool more = false;
        bool first = true;
        while (in_.next_element(cursor, more) && more) {
            if (!first) out_.push_back(',');
            first = false;
            // Elements get no defaults, so only the outermost object receives them.
            if (!value({})) return false;
        }
        if (in_.failed()) return false;
        in_.leave();
        out_.push_back(']');
        return true;
    }

    bool object(std::span<const DefaultMember> defaults) {
        if (!in_.enter()) return false;
        out_.push_back('{');
        const std::size_t start = out_.size();
        // `base` marks where this object's member records start. Nested objects push theirs above
        // it and cut back to their own base, so on return the stack again ends with this object's
        // members.
        const std::size_t base = members_.size();
        json::Cursor cursor;
        bool more = false;
        std::string_view key;
        for (;;) {
            const std::size_t before = in_.index();
            if (!in_.next_member(cursor, more, key)) return false;
            if (!more) break;
            // The writer's text has no whitespace: what was read is `,"key":` or `"key":`.
            std::string_view head = in_.bytes().substr(before, in_.index() - before);
            if (head.front() == ',') head.remove_prefix(1);
            Member member;
            member.escaped = head.find('\\') != std::string_view::npos;
            if (member.escaped) member.unescaped = std::string(key);
            if (members_.size() > base) out_.push_back(',');
            member.begin = out_.size();
            out_.append(head);
            // Once `"key":` has been appended, the key runs from after the opening quote to before
            // the closing quote and colon. For example, head `"ab":` at begin 1 gives key_begin 2
            // and key_end 4.
            member.key_begin = member.begin + 1;
            member.key_end = out_.size() - 2;
            if (!value({})) return false;
            member.end = out_.size();
            members_.push_back(std::move(member));
        }
        for (const DefaultMember& fallback : defaults) {
            const bool present =
                std::any_of(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end(),
                            [&](const Member& m) { return key_of(m) == fallback.key; });
            if (present) continue;
            if (members_.size() > base) out_.push_back(',');
            Member member;
            member.begin = out_.size();
            json::append_quoted(out_, fallback.key);
            member.key_begin = member.begin + 1;
            member.key_end = out_.size() - 1;
            out_.push_back(':');
            out_.append(fallback.json);
            member.end = out_.size();
            members_.push_back(std::move(member));
        }
        const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
        const auto by_key = [this](const Member& a, const Member& b) { return key_of(a) < key_of(b); };
        // An object already in order is left as written. Otherwise the stable sort keeps duplicate
        // keys in their original order, and members are re-emitted from a copy, because their
        // offsets point into the text being overwritten.
        if (!std::is_sorted(first, members_.end(), by_key)) {
            std::stable_sort(first, members_.end(), by_key);
            scratch_.assign(out_, start, std::string::npos);
            out_.resize(start);
            for (auto it = first; it != members_.end(); ++it) {
                if (it != first) out_.push_back(',');
                // Offsets in out_ are shifted by `start`, the body's start, which is where
                // scratch_ begins.
                out_.append(scratch_, it->begin - start, it->end - it->begin);
            }
        }
        members_.resize(base);
        in_.leave();
        out_.push_back('}');
        return true;
    }

    json::Reader in_;
    std::string out_;
    std::vector<Member> members_;
    std::string scratch_;
};

}  // namespace

std::expected<std::string, std::string> sort_members(std::string_view compact,
                                                     std::span<const DefaultMember> defaults) {
    return MemberSorter(compact).run(defaults);
}

}  // namespace cw::mcp::tools
