// `DaemonConfig::to_toml`: the resolved configuration as one TOML document in a fixed layout that
// reads back to the same record. Each text takes the first of five string forms that can hold it, so
// paths with backslashes stay readable (literal strings) and nothing needs an escape it can avoid.

#include <fmt/format.h>

#include "daemon/host/config.h"
#include "platform/utf8.h"

namespace cw::daemon {

namespace {

// Tab and LF count as plain text because some string forms can hold them. CR, the other C0 bytes
// and DEL count as control and force escaping.
bool is_control(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F;
}

// What toml_string needs to know about a text to choose a string form.
struct TextFacts {
    bool double_quote = false;
    bool single_quote = false;
    bool backslash = false;
    bool line_feed = false;
    bool control = false;
    bool triple_double = false;
    bool triple_single = false;
};

// Each run counter resets on any other byte, so the triple flags mean three or more quotes in a
// row anywhere in the text.
TextFacts facts_of(std::string_view text) {
    TextFacts facts;
    std::size_t double_run = 0;
    std::size_t single_run = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        double_run = c == '"' ? double_run + 1 : 0;
        single_run = c == '\'' ? single_run + 1 : 0;
        facts.double_quote |= c == '"';
        facts.single_quote |= c == '\'';
        facts.backslash |= c == '\\';
        facts.line_feed |= c == '\n';
        facts.control |= is_control(c);
        facts.triple_double |= double_run >= 3;
        facts.triple_single |= single_run >= 3;
    }
    return facts;
}

/// The escaped body of a basic string (`multi_line`: LF kept, every third quote of a run escaped).
std::string escaped(std::string_view text, bool multi_line) {
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t quote_run = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"') {
            ++quote_run;
            if (!multi_line || quote_run % 3 == 0) {
                out += "\\\"";
            } else {
                out += '"';
            }
            continue;
        }
        quote_run = 0;
        switch (c) {
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += multi_line ? "\n" : "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (is_control(c)) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

// The only escape used in the forms that hold no backslash, so no other byte needs changing.
std::string tab_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    return out;
}

// The first form whose limits the text meets wins. Examples: C:\dir has a backslash, so it becomes
// the literal 'C:\dir'; say "hi" it's has both quote kinds, so it becomes """say "hi" it's""". A
// control byte always ends in one of the fully escaped forms.
std::string toml_string(std::string_view text) {
    const TextFacts f = facts_of(text);
    // TOML drops a newline that directly follows an opening triple delimiter, so one is added
    // whenever the text has an LF. A text that starts with LF then keeps it.
    const std::string_view lead = f.line_feed ? "\n" : "";
    if (!f.double_quote && !f.backslash && !f.line_feed && !f.control) return "\"" + tab_escaped(text) + "\"";
    if (!f.single_quote && !f.line_feed && !f.control) return "'" + std::string(text) + "'";
    if (!f.backslash && !f.control && !f.triple_double) {
        return "\"\"\"" + std::string(lead) + tab_escaped(text) + "\"\"\"";
    }
    if (!f.control && !f.triple_single) return "'''" + std::string(lead) + std::string(text) + "'''";
    if (f.line_feed) return "\"\"\"\n" + escaped(text, true) + "\"\"\"";
    return "\"" + escaped(text, false) + "\"";
}

std::string toml_list(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ", ";
        out += toml_string(list[i]);
    }
    return out + "]";
}

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

class Document {
  public:
    // A blank line separates tables, with none before the first.
    void table(std::string_view header) {
        if (!out_.empty()) out_ += '\n';
        out_ += fmt::format("[{}]\n", header);
    }
    void raw(std::string_view key, std::string_view value) { out_ += fmt::format("{} = {}\n", key, value); }
    void text(std::string_view key, std::string_view value) { raw(key, toml_string(value)); }
    void number(std::string_view key, std::uint64_t value) { raw(key, fmt::format("{}", value)); }
    void list(std::string_view key, const std::vector<std::string>& value) { raw(key, toml_list(value)); }
    // Text that is not valid UTF-8 is left out and marks the whole document as failed, since TOML
    // can only carry UTF-8.
    void path(std::string_view key, std::string_view value) {
        if (!platform::is_valid_utf8(value)) {
            failed_ = true;
            return;
        }
        text(key, value);
    }

    bool failed() const { return failed_; }
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
    bool failed_ = false;
};

}  // namespace

// Tables and keys come out in a fixed order. Optional keys and sub-tables are written only when
// present, so absent and empty still differ when the document is read back.
std::string DaemonConfig::to_toml() const {
    Document doc;
    doc.table("daemon");
    doc.path("data_dir", daemon.data_dir);
    if (daemon.socket_path) doc.path("socket_path", *daemon.socket_path);
    doc.text("runtime_mode", runtime_mode_word(daemon.runtime_mode));
    doc.number("idle_ttl_secs", daemon.idle_ttl_secs);

    doc.table("policy");
    doc.text("profile", profile_config_word(policy.profile));
    doc.text("profile_version", policy.profile_version);
    if (policy.repo_root) doc.path("repo_root", *policy.repo_root);
    if (policy.commands) {
        doc.table("policy.commands");
        doc.list("allow_roots", policy.commands->allow_roots);
    }
    if (policy.paths) {
        doc.table("policy.paths");
        doc.list("read_allow", policy.paths->read_allow);
        doc.list("write_allow", policy.paths->write_allow);
        doc.list("watch_allow", policy.paths->watch_allow);
        doc.list("deny_extra", policy.paths->deny_extra);
    }
    if (policy.probes) {
        doc.table("policy.probes");
        doc.list("allow_kinds", policy.probes->allow_kinds);
        doc.list("deny_kinds", policy.probes->deny_kinds);
    }

    doc.table("retention");
    doc.number("max_events", retention.max_events);
    doc.number("ttl_seconds", retention.ttl_seconds);
    doc.table("audit");
    // The u32 is widened to u64 for writing, and the number reads back the same.
    doc.number("retention_days", audit.retention_days);
    doc.table("limits");
    doc.number("file_window_bytes", limits.file_window_bytes);
    doc.number("bucket_read_limit", limits.bucket_read_limit);

    // Any path that could not be written replaces the whole document with this one comment line,
    // so a partial document is never returned.
    if (doc.failed()) return fmt::format("# serialization error: {}\n", kInvalidPath);
    return doc.take();
}

}  // namespace cw::daemon
