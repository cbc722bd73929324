/*
 * Turns a string into an http or https URL by running a state machine over it one byte at a time,
 * and turns the result back into text. Parsing makes a one-shot parser that checks and cleans the
 * input, then steps through it; the states share a cursor, a scratch buffer and a partly built
 * URL, which is handed out only on success. Components are percent-encoded as they are stored, so
 * serialising merely joins them. The query can also be read and replaced as form pairs, which goes
 * through the stored string each time.
 */
#include "support/url.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "support/ascii.hpp"
#include "support/host.hpp"
#include "support/percent_encoding.hpp"
#include "support/text_encoding.hpp"

namespace support {
namespace {

// URL Standard §1.3 percent-encode sets, as byte predicates: every non-ASCII byte of a UTF-8 sequence is
// encoded, which is what encoding the whole code point gives.
bool in_c0_control_set(unsigned char b)
{
    // Catches DEL as well as each byte of a multi-byte sequence. Space (0x20) is not covered, so
    // the sets built on this one add it themselves.
    return b < 0x20 || b > 0x7E;
}

bool in_fragment_set(unsigned char b)
{
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}

bool in_query_set(unsigned char b)
{
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}

bool in_special_query_set(unsigned char b)
{
    return in_query_set(b) || b == '\'';
}

// "%" is in none of these sets, so an escape already in the input passes through unchanged: "%20"
// stays "%20" and does not become "%2520".
bool in_path_set(unsigned char b)
{
    return in_query_set(b) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
}

bool in_userinfo_set(unsigned char b)
{
    // The range from "[" to "^" covers "[", "\", "]" and "^".
    return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') ||
           b == '|';
}

// `c` must be a real byte: eof (-1) would be cast to 0xFF and written out as an escape, so callers
// rule it out first.
void percent_encode(std::string& out, int c, bool (*in_set)(unsigned char))
{
    const auto b = static_cast<unsigned char>(c);
    if (in_set(b)) {
        append_percent_encoded_byte(out, b);
    } else {
        out.push_back(static_cast<char>(b));
    }
}

bool is_single_dot_segment(std::string_view segment)
{
    // The escaped spelling has to be matched here because "%2e" reaches the path buffer undecoded.
    return segment == "." || ascii::equals_ignoring_case(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment)
{
    return segment == ".." || ascii::equals_ignoring_case(segment, ".%2e") ||
           ascii::equals_ignoring_case(segment, "%2e.") || ascii::equals_ignoring_case(segment, "%2e%2e");
}

// Expects a lower-case scheme, which the parser guarantees by lowering each letter as it reads it.
std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http") {
        return 80;
    }
    if (scheme == "https") {
        return 443;
    }
    return std::nullopt;
}

// A state either consumes the current byte or steps `pointer_` back by one, so that the state it
// switches to sees the same byte again.
enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    path_start,
    path,
    query,
    fragment,
};

// Outside the range 0 to 255, so the end of input can't be confused with a NUL byte in it.
constexpr int eof = -1;

} // namespace

// §4.4 "basic URL parser", the states that special URLs go through. `pointer` and `c` are the standard's.
class UrlParser {
public:
    // Borrows both arguments: the text and the base must outlive run(). Use a parser for one run
    // only, since its state is never reset and the result is moved out.
    UrlParser(std::string_view original, const Url* base) : original_(original), base_(base) {}

    Result<Url> run()
    {
        if (!is_valid_utf8(original_)) {
            return std::unexpected(*failure("not valid UTF-8"));
        }
        std::string_view trimmed = original_;
        // The cast matters: where char is signed, bytes of 0x80 and above would compare as
        // negative and be trimmed as if they were controls.
        while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) {
            trimmed.remove_prefix(1);
        }
        while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) {
            trimmed.remove_suffix(1);
        }
        for (const char ch : trimmed) {
            if (ch != '\t' && ch != '\n' && ch != '\r') {
                input_.push_back(ch);
            }
        }
        const auto end = static_cast<std::ptrdiff_t>(input_.size());
        for (pointer_ = 0;; ++pointer_) {
            c_ = pointer_ < end ? static_cast<unsigned char>(input_[static_cast<std::size_t>(pointer_)]) : eof;
            if (std::optional<Error> error = step()) {
                return std::unexpected(std::move(*error));
            }
            if (pointer_ >= end) {
                return std::move(url_);
            }
        }
    }

private:
    std::optional<Error> failure(std::string_view reason) const
    {
        return Error(fmt::format("invalid URL {}: {}", quoted(original_), reason));
    }

    [[nodiscard]] bool remaining_starts_with(char expected) const
    {
        const auto next = static_cast<std::size_t>(pointer_ + 1);
        return next < input_.size() && input_[next] == expected;
    }

    // A backslash counts as a slash without a scheme check because only http and https get this
    // far.
    [[nodiscard]] bool is_slash() const { return c_ == '/' || c_ == '\\'; }

    [[nodiscard]] bool ends_authority() const { return c_ == eof || is_slash() || c_ == '?' || c_ == '#'; }

    // One switch over every state of the basic URL parser, in the standard's order, so each case can
    // be read against its section; the longer states are steps of their own below.
    std::optional<Error> step()
    {
        switch (state_) {
            case State::scheme_start:
                if (ascii::is_alpha(c_)) {
                    buffer_.push_back(ascii::to_lower(static_cast<char>(c_)));
                    state_ = State::scheme;
                } else {
                    state_ = State::no_scheme;
                    --pointer_;
                }
                break;
            case State::scheme:
                if (ascii::is_alpha(c_) || ascii::is_digit(c_) || c_ == '+' || c_ == '-' || c_ == '.') {
                    buffer_.push_back(ascii::to_lower(static_cast<char>(c_)));
                } else if (c_ == ':') {
                    // Without a port in mind, "localhost:8080" ends here: "localhost" is read as a
                    // scheme and refused, even when a base is given.
                    if (buffer_ != "http" && buffer_ != "https") {
                        return failure(fmt::format("unsupported scheme \"{}\"", buffer_));
                    }
                    url_.scheme_ = std::exchange(buffer_, {});
                    // With a base of the same scheme, "http:x" is a relative reference to "x";
                    // otherwise "x" becomes the host.
                    state_ = base_ != nullptr && base_->scheme_ == url_.scheme_ ? State::special_relative_or_authority
                                                                                : State::special_authority_slashes;
                } else {
                    buffer_.clear();
                    state_ = State::no_scheme;
                    // No scheme after all, as in "img/a.png": the loop's increment brings this to
                    // 0, so the whole input is read again as a relative reference.
                    pointer_ = -1;
                }
                break;
            case State::no_scheme:
                if (base_ == nullptr) {
                    return failure("relative URL without a base");
                }
                state_ = State::relative;
                --pointer_;
                break;
            case State::special_relative_or_authority:
                if (c_ == '/' && remaining_starts_with('/')) {
                    state_ = State::special_authority_ignore_slashes;
                    ++pointer_;
                } else {
                    state_ = State::relative;
                    --pointer_;
                }
                break;
            case State::relative:
                url_.scheme_ = base_->scheme_;
                if (is_slash()) {
                    state_ = State::relative_slash;
                } else {
                    copy_authority_from_base();
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    if (!begin_query_or_fragment() && c_ != eof) {
                        url_.query_.reset();
                        shorten_path();
                        state_ = State::path;
                        --pointer_;
                    }
                }
                break;
            case State::relative_slash:
                if (is_slash()) {
                    state_ = State::special_authority_ignore_slashes;
                } else {
                    // A single leading slash keeps the base's authority but not its path, which
                    // starts out empty here; a second slash brings a new authority instead.
                    copy_authority_from_base();
                    state_ = State::path;
                    --pointer_;
                }
                break;
            case State::special_authority_slashes:
                state_ = State::special_authority_ignore_slashes;
                if (c_ == '/' && remaining_starts_with('/')) {
                    ++pointer_;
                } else {
                    --pointer_;
                }
                break;
            case State::special_authority_ignore_slashes:
                if (!is_slash()) {
                    state_ = State::authority;
                    --pointer_;
                }
                break;
            case State::authority:
                return authority();
            case State::host:
                return host();
            case State::port:
                return port();
            case State::path_start:
                state_ = State::path;
                // A leading slash is consumed so that it doesn't produce an empty first segment;
                // any other byte is left for the path state.
                if (!is_slash()) {
                    --pointer_;
                }
                break;
            case State::path:
                path();
                break;
            case State::query:
                if (c_ == '#') {
                    url_.fragment_ = "";
                    state_ = State::fragment;
                } else if (c_ != eof) {
                    // The optional is always set here, since the query state is entered only after
                    // an empty query has been stored. The fragment state relies on the same rule.
                    percent_encode(*url_.query_, c_, in_special_query_set);
                }
                break;
            case State::fragment:
                if (c_ != eof) {
                    percent_encode(*url_.fragment_, c_, in_fragment_set);
                }
                break;
        }
        return std::nullopt;
    }

    // At "?" or "#": starts the (empty) query or fragment and says so.
    bool begin_query_or_fragment()
    {
        if (c_ == '?') {
            url_.query_ = "";
            state_ = State::query;
            return true;
        }
        if (c_ == '#') {
            url_.fragment_ = "";
            state_ = State::fragment;
            return true;
        }
        return false;
    }

    void copy_authority_from_base()
    {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }

    void shorten_path()
    {
        // At the root there is nothing to remove, so surplus ".." segments have no effect.
        if (!url_.path_.empty()) {
            url_.path_.pop_back();
        }
    }

    // Whether the buffered bytes are credentials or a host is known only at the next "@" or at the
    // end of the authority, so they are held raw until then.
    std::optional<Error> authority()
    {
        if (c_ == '@') {
            if (at_sign_seen_) {
                buffer_.insert(0, "%40");
            }
            at_sign_seen_ = true;
            for (const char ch : buffer_) {
                // Only the first colon separates username from password; later ones are encoded
                // into the password. The flag outlives this call, so text after a further "@"
                // still goes to the password.
                if (ch == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                percent_encode(password_token_seen_ ? url_.password_ : url_.username_, static_cast<unsigned char>(ch),
                               in_userinfo_set);
            }
            buffer_.clear();
        } else if (ends_authority()) {
            if (at_sign_seen_ && buffer_.empty()) {
                return failure("credentials without a host");
            }
            pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::host;
        } else {
            buffer_.push_back(static_cast<char>(c_));
        }
        return std::nullopt;
    }

    std::optional<Error> host()
    {
        // A colon inside brackets is part of an IPv6 address: in "[::1]:8080" only the last one
        // starts the port.
        const bool port_follows = c_ == ':' && !inside_brackets_;
        if (port_follows || ends_authority()) {
            if (!port_follows) {
                --pointer_;
            }
            if (buffer_.empty()) {
                return failure("missing host");
            }
            Result<std::string> host = parse_host(buffer_);
            if (!host) {
                return failure(host.error().message());
            }
            url_.host_ = std::move(*host);
            buffer_.clear();
            state_ = port_follows ? State::port : State::path_start;
            return std::nullopt;
        }
        if (c_ == '[') {
            inside_brackets_ = true;
        } else if (c_ == ']') {
            inside_brackets_ = false;
        }
        buffer_.push_back(static_cast<char>(c_));
        return std::nullopt;
    }

    std::optional<Error> port()
    {
        if (ascii::is_digit(c_)) {
            buffer_.push_back(static_cast<char>(c_));
            return std::nullopt;
        }
        if (!ends_authority()) {
            return failure("invalid port");
        }
        if (!buffer_.empty()) {
            // Leading zeros don't count towards the length, so "00080" is 80. When all digits are
            // zeros the search finds nothing, and the minimum turns that into an empty view,
            // giving port 0.
            const std::size_t first_significant = std::min(buffer_.find_first_not_of('0'), buffer_.size());
            const std::string_view digits = std::string_view(buffer_).substr(first_significant);
            unsigned value = 0;
            // Reading at most six digits keeps the value below 1,000,000, so it can't overflow;
            // longer numbers are refused by their length below.
            for (const char digit : digits.substr(0, 6)) {
                value = value * 10 + static_cast<unsigned>(digit - '0');
            }
            if (digits.size() > 5 || value > 65535) {
                return failure("port out of range");
            }
            const auto port = static_cast<std::uint16_t>(value);
            url_.port_ = port == default_port(url_.scheme_) ? std::nullopt : std::optional(port);
            buffer_.clear();
        }
        state_ = State::path_start;
        --pointer_;
        return std::nullopt;
    }

    // Collects one segment at a time and resolves dots when it ends: "/a/./b/../c" stores "a",
    // skips ".", stores "b", removes it at ".." and stores "c", giving "/a/c".
    void path()
    {
        if (c_ == eof || is_slash() || c_ == '?' || c_ == '#') {
            const bool slash = is_slash();
            if (is_double_dot_segment(buffer_)) {
                shorten_path();
                if (!slash) {
                    // A dot segment at the end of the path leaves an empty last segment, which
                    // keeps the trailing slash: "/a/b/.." becomes "/a/" and "/a/." does too.
                    url_.path_.emplace_back();
                }
            } else if (is_single_dot_segment(buffer_)) {
                if (!slash) {
                    url_.path_.emplace_back();
                }
            } else {
                url_.path_.push_back(buffer_);
            }
            buffer_.clear();
            // The result isn't needed: after a slash the state stays on path for the next segment,
            // and at eof the loop ends.
            begin_query_or_fragment();
        } else {
            percent_encode(buffer_, c_, in_path_set);
        }
    }

    // Kept untrimmed for error messages, which quote the caller's text and not the cleaned copy.
    std::string_view original_;
    const Url* base_;
    std::string input_;
    Url url_;
    State state_ = State::scheme_start;
    // Holds the scheme, authority, host, port or path segment being read; each state must empty it
    // before handing over to the next.
    std::string buffer_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
    // Signed because stepping back from the first byte, or restarting, sets it to -1 until the
    // loop's increment.
    std::ptrdiff_t pointer_ = 0;
    int c_ = eof;
};

Result<Url> Url::parse(std::string_view input, const Url* base)
{
    return UrlParser(input, base).run();
}

std::string Url::href() const
{
    std::string out = scheme_ + "://";
    // A password without a username still needs the userinfo part, written as ":p@".
    if (!username_.empty() || !password_.empty()) {
        out += username_;
        if (!password_.empty()) {
            out += ':';
            out += password_;
        }
        out += '@';
    }
    out += host_;
    if (port_) {
        out += fmt::format(":{}", *port_);
    }
    out += path();
    // Tests for presence, not for content, so an empty query still writes its "?"; the fragment
    // works the same way.
    if (query_) {
        out += '?';
        out += *query_;
    }
    if (fragment_) {
        out += '#';
        out += *fragment_;
    }
    return out;
}

std::uint16_t Url::port_or_default() const noexcept
{
    // The final 0 is reached only for a scheme other than http and https, which parsing doesn't
    // accept.
    return port_.value_or(default_port(scheme_).value_or(0));
}

std::string Url::path() const
{
    std::string out;
    // A single empty segment gives "/", while no segments at all would give an empty string.
    for (const std::string& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

QueryPairs Url::query_pairs() const
{
    // An absent query and an empty one both read as the same pairs.
    return form_urlencoded_parse(query_.value_or(""));
}

void Url::set_query_pairs(const QueryPairs& pairs)
{
    std::string serialized = form_urlencoded_serialize(pairs);
    // An empty serialisation removes the query altogether, so href() writes no bare "?".
    query_ = serialized.empty() ? std::nullopt : std::optional(std::move(serialized));
}

void Url::append_query_pair(std::string_view name, std::string_view value)
{
    QueryPairs pairs = query_pairs();
    // Added at the end without looking for the name, so an existing pair of the same name stays
    // and both are written.
    pairs.emplace_back(name, value);
    set_query_pairs(pairs);
}

} // namespace support
