/*
 * Parses HCL text, in its native or its JSON form, into a Table by recursive descent with one
 * token of lookahead. The constructor picks the form and scans the first token; from then on the
 * parsing methods look at token_, take what they need from it and call advance(), which scans the
 * next one from pos_. The form changes both the tokens and the grammar, so it has to be known
 * before the first scan. A syntax error at any depth is thrown as SyntaxError and becomes a
 * Failure with its position in ParseHcl.
 */
#include <charconv>
#include <limits>
#include <string>

#include "config/readers.h"
#include "config/text.h"

namespace config {

namespace {

// The deepest level checkDepth accepts, the file's own object being level 0. Nested values are
// read by recursion, so without a limit a long run of [ could exhaust the stack.
constexpr int maxDepth = 512;

// Ident and Assign come from the native form only, Null and Colon from the JSON form only. A
// heredoc yields a String, just as a quoted text does.
enum class Kind {
    Ident,
    String,
    Integer,
    Float,
    Bool,
    Null,
    LBrace,
    RBrace,
    LBrack,
    RBrack,
    Assign,
    Colon,
    Comma,
    End,
};

struct Token {
    Kind kind = Kind::End;
    // Byte offset of the token's first character; errors about the token are reported there.
    std::size_t offset = 0;
    std::string text;   // identifier, decoded string, number text
    bool flag = false;  // a boolean's value
};

// Thrown inside the reader only, caught by ParseHcl.
struct SyntaxError {
    std::size_t offset;
    std::string message;
};

// Bytes from 0x80 up count as letters, so UTF-8 names pass byte by byte without being decoded. The
// cast matters where char is signed, as such a byte would compare as negative there.
bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
// Setting bit 0x20 folds upper case to lower: 'F' (0x46) becomes 'f' (0x66).
bool isHex(char c) {
    return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// Reads native HCL v1, or its JSON form when the text starts with "{".
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {
        // Blanks are skipped here but comments are not, so a text with a comment before its "{" is
        // read as native HCL and fails with "expected a key".
        const auto first = text.find_first_not_of(" \t\r\n");
        json_ = first != std::string_view::npos && text[first] == '{';
        // Has to follow the choice of json_, which decides how words and characters such as = and
        // : are scanned.
        advance();
    }

    Table Read() {
        Table table;
        if (json_) {
            expect(Kind::LBrace, "{");
            table = jsonObject(0);
        } else {
            table = objectList(false, 0);
        }
        // The native branch returns only at the end of the text, so this catches JSON texts that
        // go on after the closing brace, such as {} {}.
        if (token_.kind != Kind::End) {
            fail(token_.offset, "unexpected text after the end of the file's object");
        }
        return table;
    }

private:
    [[noreturn]] static void fail(std::size_t offset, std::string message) {
        throw SyntaxError{offset, std::move(message)};
    }

    // Requires the current token to be of the given kind and moves past it; `what` only words the
    // message.
    void expect(Kind kind, std::string_view what) {
        if (token_.kind != kind) {
            fail(token_.offset, "expected " + std::string(what));
        }
        advance();
    }

    static void checkDepth(int depth, std::size_t offset) {
        if (depth > maxDepth) {
            fail(offset, "nesting deeper than " + std::to_string(maxDepth) + " levels");
        }
    }

    // Items up to the end of the file or, inside braces, up to the closing one (consumed).
    Table objectList(bool inBraces, int depth) {
        checkDepth(depth, token_.offset);
        Table table;
        // The comma after an item is optional and line ends mean nothing to the grammar, so a = 1
        // b = 2 on one line gives two entries. Entries are appended in the order of the text, with
        // no check here for repeated keys.
        for (;;) {
            if (token_.kind == Kind::End) {
                if (inBraces) {
                    fail(token_.offset, "object not closed: expected }");
                }
                return table;
            }
            if (inBraces && token_.kind == Kind::RBrace) {
                advance();
                return table;
            }
            table.push_back(objectItem(depth));
            if (token_.kind == Kind::Comma) {
                advance();
            }
        }
    }

    // key = value, or key "label" ... { body }, which nests one table per label.
    Entry objectItem(int depth) {
        std::vector<std::string> keys;
        // An unquoted true or false is a Bool token, so it ends this loop and can serve as a key
        // only in quotes.
        while (token_.kind == Kind::Ident || token_.kind == Kind::String) {
            keys.push_back(std::move(token_.text));
            advance();
        }
        if (keys.empty()) {
            fail(token_.offset, "expected a key");
        }
        Value value;
        if (token_.kind == Kind::Assign) {
            // Labels may come before a body only: a "b" = 1 fails here, with a and b in keys.
            if (keys.size() > 1) {
                fail(token_.offset, "expected { after several keys, found =");
            }
            advance();
            value = nativeValue(depth + 1);
        } else if (token_.kind == Kind::LBrace) {
            const std::size_t at = token_.offset;
            advance();
            checkDepth(depth + static_cast<int>(keys.size()), at);
            value = Value{objectList(true, depth + 1)};
        } else {
            fail(token_.offset, "expected = or { after the key");
        }
        // Wraps from the last label outwards: for a "b" "c" { body } the value becomes {c: body},
        // then {b: {c: body}}, and a is left as the key of the returned entry. keys is not empty
        // here, so size() - 1 cannot wrap around.
        for (std::size_t i = keys.size() - 1; i > 0; --i) {
            value = Value{Table{Entry{std::move(keys[i]), std::move(value)}}};
        }
        return {std::move(keys[0]), std::move(value)};
    }

    // Bare words are no values in this form: in a = null or a = b the word arrives at literal() as
    // an Ident and fails with "expected a value".
    Value nativeValue(int depth) {
        checkDepth(depth, token_.offset);
        switch (token_.kind) {
            case Kind::LBrace: {
                advance();
                return Value{objectList(true, depth)};
            }
            case Kind::LBrack:
                return list(depth, &Reader::nativeValue);
            default:
                return literal();
        }
    }

    Value jsonValue(int depth) {
        checkDepth(depth, token_.offset);
        switch (token_.kind) {
            case Kind::LBrace: {
                advance();
                return Value{jsonObject(depth)};
            }
            case Kind::LBrack:
                return list(depth, &Reader::jsonValue);
            case Kind::Null:
                advance();
                return Value{};
            default:
                return literal();
        }
    }

    // Entered with the opening brace already consumed, as objectList is for a body. The empty
    // object is handled ahead of the loop because the loop demands a key on each pass; for the
    // same reason {"a": 1,} fails at the brace after the comma.
    Table jsonObject(int depth) {
        Table table;
        if (token_.kind == Kind::RBrace) {
            advance();
            return table;
        }
        for (;;) {
            if (token_.kind != Kind::String) {
                fail(token_.offset, "expected a quoted key");
            }
            std::string key = std::move(token_.text);
            advance();
            expect(Kind::Colon, ":");
            table.push_back({std::move(key), jsonValue(depth + 1)});
            if (token_.kind == Kind::Comma) {
                advance();
                continue;
            }
            expect(Kind::RBrace, ", or }");
            return table;
        }
    }

    // [ value, value, ... ] with an optional comma after the last element.
    Value list(int depth, Value (Reader::*element)(int)) {
        // The caller leaves token_ on the [, unlike the object readers, which are entered past
        // their brace.
        advance();
        List items;
        for (;;) {
            if (token_.kind == Kind::RBrack) {
                advance();
                return Value{std::move(items)};
            }
            // The member pointer keeps nested values in the caller's form. A missing element is
            // not skipped: [1,,2] fails because the second comma is not a value, while [1,] is
            // accepted.
            items.push_back((this->*element)(depth + 1));
            if (token_.kind == Kind::Comma) {
                advance();
            } else if (token_.kind != Kind::RBrack) {
                fail(token_.offset, "expected , or ] in a list");
            }
        }
    }

    Value literal() {
        // Taken out before advance() overwrites token_; its text and offset are still needed for
        // the conversion and for messages.
        Token token = std::move(token_);
        switch (token.kind) {
            case Kind::String:
                advance();
                return Value{std::move(token.text)};
            case Kind::Bool:
                advance();
                return Value{token.flag};
            case Kind::Integer: {
                advance();
                return integer(token);
            }
            case Kind::Float: {
                advance();
                double value = 0;
                const char* first = token.text.data();
                // scanNumber has already checked the shape, so only the range is left to fail:
                // 1e999 is refused here.
                const auto [end, ec] = std::from_chars(first, first + token.text.size(), value);
                if (ec == std::errc::result_out_of_range) {
                    fail(token.offset, "number out of range: " + token.text);
                }
                return Value{value};
            }
            case Kind::End:
                fail(token.offset, "expected a value, found the end of the file");
            default:
                fail(token.offset, "expected a value");
        }
    }

    static Value integer(const Token& token) {
        std::string_view digits = token.text;
        const bool negative = digits.starts_with('-');
        if (negative) {
            digits.remove_prefix(1);
        }
        int base = 10;
        // The sign is off by now, so the prefix stands at the front: -0x1F leaves "1F" in base 16,
        // and 0755 leaves "755" in base 8, which is 493. A lone 0 has no second character and
        // stays decimal.
        if (digits.size() > 1 && digits[0] == '0' && (digits[1] | 0x20) == 'x') {
            base = 16;
            digits.remove_prefix(2);
        } else if (digits.size() > 1 && digits[0] == '0') {
            base = 8;
            digits.remove_prefix(1);
            // Checked here so that 089 is reported as a bad octal number and not as one out of
            // range.
            if (digits.find_first_not_of("01234567") != std::string_view::npos) {
                fail(token.offset, "invalid octal number: " + token.text);
            }
        }
        const auto value = ParseInteger(digits, base, negative);
        if (!value) {
            fail(token.offset, "integer out of range: " + token.text);
        }
        return Value{Integer{*value, Format::Hcl}};
    }

    // The lexer: token_ holds the next token.

    char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

    void skipSpaceAndComments() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++pos_;
            } else if (c == '#' || (c == '/' && at(pos_ + 1) == '/')) {
                // A comment on a last line without a line feed runs to the end of the text.
                const auto eol = text_.find('\n', pos_);
                pos_ = eol == std::string_view::npos ? text_.size() : eol + 1;
            } else if (c == '/' && at(pos_ + 1) == '*') {
                const auto close = text_.find("*/", pos_ + 2);
                if (close == std::string_view::npos) {
                    fail(pos_, "comment not terminated");
                }
                pos_ = close + 2;
            } else {
                return;
            }
        }
    }

    // Replaces token_, so a caller that needs the old text must move it out first. At the end of
    // the text the token stays End, and further calls give End again.
    void advance() {
        skipSpaceAndComments();
        token_ = Token{Kind::End, pos_, {}, false};
        if (pos_ >= text_.size()) {
            return;
        }
        const char c = text_[pos_];
        const auto single = [&](Kind kind) {
            token_.kind = kind;
            ++pos_;
        };
        switch (c) {
            case '{':
                return single(Kind::LBrace);
            case '}':
                return single(Kind::RBrace);
            case '[':
                return single(Kind::LBrack);
            case ']':
                return single(Kind::RBrack);
            case ',':
                return single(Kind::Comma);
            // The key separator differs by form: = is native only and : is JSON only. In the other
            // form the break leads to the "unexpected character" failure below.
            case '=':
                if (json_) {
                    break;
                }
                return single(Kind::Assign);
            case ':':
                if (!json_) {
                    break;
                }
                return single(Kind::Colon);
            case '"':
                return scanString();
            case '<':
                if (!json_ && at(pos_ + 1) == '<') {
                    return scanHeredoc();
                }
                break;
            default:
                // A minus sign is accepted only directly in front of a digit; - 5 with a space is
                // an error.
                if (isDigit(c) || (c == '-' && isDigit(at(pos_ + 1)))) {
                    return scanNumber();
                }
                if (isLetter(c)) {
                    return scanIdent();
                }
        }
        fail(pos_, std::string("unexpected character ") + Quote(text_.substr(pos_, 1)));
    }

    void scanIdent() {
        const std::size_t start = pos_;
        // Digits, hyphens and dots may continue a name but not start one. The name a.b-c is a
        // single Ident; the dot does not split it into a path.
        while (pos_ < text_.size() && (isLetter(text_[pos_]) || isDigit(text_[pos_]) ||
                                       text_[pos_] == '-' || text_[pos_] == '.')) {
            ++pos_;
        }
        token_.text = std::string(text_.substr(start, pos_ - start));
        if (token_.text == "true" || token_.text == "false") {
            token_.kind = Kind::Bool;
            token_.flag = token_.text == "true";
        } else if (json_ && token_.text == "null") {
            token_.kind = Kind::Null;
        } else if (json_) {
            fail(start, "unexpected word " + Quote(token_.text));
        } else {
            token_.kind = Kind::Ident;
        }
    }

    // Only finds the extent and the kind of the number; literal() and integer() convert its text
    // later. The scan can look ahead without bounds checks because at() gives '\0' past the end,
    // which is neither a digit nor a letter.
    void scanNumber() {
        const std::size_t start = pos_;
        token_.kind = Kind::Integer;
        if (text_[pos_] == '-') {
            ++pos_;
        }
        // Handled apart from the decimal forms so that the E in 0x1E5 is read as a digit and not
        // as the start of an exponent.
        if (text_[pos_] == '0' && (at(pos_ + 1) | 0x20) == 'x') {
            pos_ += 2;
            const std::size_t digits = pos_;
            while (isHex(at(pos_))) {
                ++pos_;
            }
            if (pos_ == digits) {
                fail(start, "hexadecimal number without digits");
            }
        } else {
            // Leading zeros are kept without judging them: 0755 goes on as Integer text, which
            // integer() reads as octal, while 010.5 becomes a Float and is read as decimal 10.5.
            while (isDigit(at(pos_))) {
                ++pos_;
            }
            if (at(pos_) == '.') {
                token_.kind = Kind::Float;
                ++pos_;
                while (isDigit(at(pos_))) {
                    ++pos_;
                }
            }
            if ((at(pos_) | 0x20) == 'e') {
                token_.kind = Kind::Float;
                ++pos_;
                if (at(pos_) == '+' || at(pos_) == '-') {
                    ++pos_;
                }
                const std::size_t digits = pos_;
                while (isDigit(at(pos_))) {
                    ++pos_;
                }
                if (pos_ == digits) {
                    fail(start, "exponent without digits");
                }
            }
        }
        // Without this check 12abc would be split into the number 12 and the name abc.
        if (isLetter(at(pos_))) {
            fail(start, "malformed number");
        }
        token_.text = std::string(text_.substr(start, pos_ - start));
    }

    // Reads COUNT hexadecimal digits at pos_.
    char32_t hexDigits(int count) {
        // The callers ask for 2, 4 or 8 digits, and 8 are just what 32 bits can hold. For "1F" the
        // value is 1 after the first digit, then 1 * 16 + 15 = 31.
        char32_t value = 0;
        for (int i = 0; i < count; ++i) {
            const char c = at(pos_);
            if (!isHex(c)) {
                fail(pos_, "invalid escape: expected a hexadecimal digit");
            }
            value =
                value * 16 + static_cast<char32_t>(isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
            ++pos_;
        }
        return value;
    }

    // Called with pos_ on the backslash and leaves it behind the escape. The first switch holds
    // what both forms share; JSON adds only \/, native HCL adds \a, \v, \x, \U and three-digit
    // octal. A backslash at the very end of the text yields '\0', which matches no case and fails.
    void escape(std::string& out) {
        const std::size_t start = pos_;
        ++pos_;  // the backslash
        const char c = at(pos_++);
        switch (c) {
            case 'n':
                out.push_back('\n');
                return;
            case 't':
                out.push_back('\t');
                return;
            case 'r':
                out.push_back('\r');
                return;
            case 'b':
                out.push_back('\b');
                return;
            case 'f':
                out.push_back('\f');
                return;
            case '"':
                out.push_back('"');
                return;
            case '\\':
                out.push_back('\\');
                return;
            case 'u': {
                char32_t rune = hexDigits(4);
                if (rune >= 0xD800 && rune <= 0xDBFF && at(pos_) == '\\' && at(pos_ + 1) == 'u') {
                    const std::size_t back = pos_;
                    pos_ += 2;
                    const char32_t low = hexDigits(4);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
                    } else {
                        // The second escape is no low surrogate, so it is put back and read as an
                        // escape of its own on the next pass of scanString.
                        pos_ = back;
                    }
                }
                AppendRune(out, rune);
                return;
            }
            default:
                break;
        }
        if (json_) {
            if (c == '/') {
                out.push_back('/');
                return;
            }
        } else {
            switch (c) {
                case 'a':
                    out.push_back('\a');
                    return;
                case 'v':
                    out.push_back('\v');
                    return;
                case 'x':
                    out.push_back(static_cast<char>(hexDigits(2)));
                    return;
                case 'U': {
                    const char32_t rune = hexDigits(8);
                    if (rune > 0x10FFFF) {
                        fail(start, "invalid escape: code point out of range");
                    }
                    AppendRune(out, rune);
                    return;
                }
                default:
                    // All three digits are required; \1 or \12 alone falls through to the failure
                    // at the end. c is the first digit and pos_ already stands on the second, so
                    // \101 gives 64 + 0 + 1 = 65, the letter A, and \400 gives 256 and is refused.
                    if (c >= '0' && c <= '7' && at(pos_) >= '0' && at(pos_) <= '7' &&
                        at(pos_ + 1) >= '0' && at(pos_ + 1) <= '7') {
                        const int value =
                            (c - '0') * 64 + (at(pos_) - '0') * 8 + (at(pos_ + 1) - '0');
                        if (value > 255) {
                            fail(start, "invalid escape: octal value above 255");
                        }
                        out.push_back(static_cast<char>(value));
                        pos_ += 2;
                        return;
                    }
            }
        }
        fail(start, "invalid escape in a quoted string");
    }

    // "..." with escapes; ${ ... } is kept as written, braces and quotes inside it included.
    void scanString() {
        const std::size_t start = pos_++;
        std::string out;
        // Open braces inside ${ ... }, 0 outside it. In "a${f("x")}b" it is 1 at both inner
        // quotes, so only the last quote ends the string. It stays 0 in the JSON form, where ${
        // has no special meaning.
        int braces = 0;
        for (;;) {
            // A line feed is allowed only inside ${ ... }. The error points at the opening quote,
            // as the place where the closing one is missing cannot be known.
            if (pos_ >= text_.size() || (text_[pos_] == '\n' && braces == 0)) {
                fail(start, "quoted string not terminated");
            }
            const char c = text_[pos_];
            if (braces == 0 && c == '"') {
                ++pos_;
                break;
            }
            // Inside ${ ... } a backslash is copied like other characters, so escapes there stay
            // undecoded in the result.
            if (braces == 0 && c == '\\') {
                escape(out);
                continue;
            }
            // Both characters are consumed at once, so this brace is not counted a second time by
            // the test below.
            if (!json_ && c == '$' && at(pos_ + 1) == '{') {
                ++braces;
                out += "${";
                pos_ += 2;
                continue;
            }
            if (braces > 0 && c == '{') {
                ++braces;
            } else if (braces > 0 && c == '}') {
                --braces;
            }
            out.push_back(c);
            ++pos_;
        }
        token_.kind = Kind::String;
        token_.text = std::move(out);
    }

    // <<ANCHOR or <<-ANCHOR, a line feed, the lines, then a line holding only the anchor.
    // With "-" the indentation of the anchor line is taken off every line that has it all.
    void scanHeredoc() {
        const std::size_t start = pos_;
        pos_ += 2;
        const bool indented = at(pos_) == '-';
        if (indented) {
            ++pos_;
        }
        const std::size_t anchorStart = pos_;
        while (isLetter(at(pos_)) || isDigit(at(pos_)) || at(pos_) == '-') {
            ++pos_;
        }
        const std::string_view anchor = text_.substr(anchorStart, pos_ - anchorStart);
        if (anchor.empty()) {
            fail(start, "heredoc without an anchor");
        }
        // Lets files with CRLF line ends through; the check after it still requires the line feed.
        if (at(pos_) == '\r') {
            ++pos_;
        }
        if (at(pos_) != '\n') {
            fail(start, "heredoc anchor must be followed by a line feed");
        }
        ++pos_;
        // Kept as views until the closing anchor is found, because that line decides how much
        // indentation comes off the lines before it.
        std::vector<std::string_view> lines;
        for (;;) {
            if (pos_ >= text_.size()) {
                fail(start, "heredoc not terminated");
            }
            const auto eol = text_.find('\n', pos_);
            // The last line may lack a line feed, so an anchor can close the heredoc at the very
            // end of the text.
            const std::size_t end = eol == std::string_view::npos ? text_.size() : eol;
            const std::string_view line = text_.substr(pos_, end - pos_);
            pos_ = eol == std::string_view::npos ? text_.size() : eol + 1;
            // The anchor may be indented even without "-", and a trailing carriage return is
            // ignored. Text after the anchor makes the line part of the content.
            const auto first = line.find_first_not_of(" \t");
            const auto last = line.find_last_not_of(" \t\r");
            if (first != std::string_view::npos && line.substr(first, last + 1 - first) == anchor) {
                std::string out;
                const std::string_view prefix =
                    indented ? line.substr(0, first) : std::string_view{};
                // Indentation comes off all lines or none. With a closing line indented by two
                // spaces, the lines "  a" and "    b" become "a" and "  b"; a single line without
                // those two spaces, even an empty one, leaves them all unchanged. Without "-" the
                // prefix is empty and nothing is removed.
                bool all = true;
                for (const auto l : lines) {
                    all = all && l.starts_with(prefix);
                }
                for (auto l : lines) {
                    if (all) {
                        l.remove_prefix(prefix.size());
                    }
                    // Each line gets its line feed back, so content that is not empty ends in one,
                    // and a heredoc without lines gives an empty string. A carriage return before
                    // the line feed is kept.
                    out.append(l);
                    out.push_back('\n');
                }
                token_.kind = Kind::String;
                token_.text = std::move(out);
                return;
            }
            lines.push_back(line);
        }
    }

    // Not owned: the text has to outlive the reader. Token texts are copies, so they do not depend
    // on it.
    std::string_view text_;
    // The next byte to scan, already behind the token held in token_.
    std::size_t pos_ = 0;
    bool json_ = false;
    Token token_;
};

}  // namespace

// The reader is built inside the try because its constructor scans the first token and can throw.
// An empty or blank text is no error and gives an empty table.
Result<Table> ParseHcl(std::string_view text) {
    try {
        Reader reader(text);
        return reader.Read();
    } catch (const SyntaxError& e) {
        return Failure{PositionText(text, e.offset) + ": " + e.message};
    }
}

}  // namespace config
