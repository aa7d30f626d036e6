// Compiles code-signing requirement texts into a small tree, and evaluates that tree
// against the identifier and certificate chain of a signature that has verified.
#include "platform/linux/signing/requirement_language.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/linux/signing/certificates.h"
#include "util/openssl_owners.h"

namespace quillfen::platform {

// One node of a compiled requirement. "and" and "or" hold all their operands in one
// node, so a long chain of clauses is flat and only nesting makes the tree deep.
struct Requirement {
    enum class Kind {
        identifier,
        anchor,
        certificateField,
        certificateSubject,
        negation,
        all,
        any
    };
    Kind kind = Kind::anchor;
    std::string value;        // the identifier, or the subject value to compare
    bool valueMatch = false;  // subject clauses: compare `value`, else presence only
    int position = 0;         // certificate clauses: 0 the leaf, -1 the anchor
    int nid = NID_undef;      // subject clauses: the attribute
    Asn1ObjectPtr extension;  // field clauses: the extension's OID
    std::vector<Requirement> operands;
};

void RequirementDeleter::operator()(const Requirement* requirement) const noexcept {
    delete requirement;
}

namespace {

enum class TokenKind {
    word,    // keywords, positions, bracketed keys and unquoted strings
    string,  // "..." with its escapes resolved
    hash,    // H"..."
    open,
    close,
    openBracket,
    closeBracket,
    negation,
    equal,
    ordering,  // < > <= >= ~
    star,
    end,
};

struct Token {
    TokenKind kind;
    std::string text;
};

bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The longest spelling that matches wins, so "<=" is one token.
constexpr std::array<std::pair<std::string_view, TokenKind>, 12> kPunctuation = {{
    {"(", TokenKind::open},
    {")", TokenKind::close},
    {"[", TokenKind::openBracket},
    {"]", TokenKind::closeBracket},
    {"!", TokenKind::negation},
    {"=", TokenKind::equal},
    {"*", TokenKind::star},
    {"~", TokenKind::ordering},
    {"<", TokenKind::ordering},
    {">", TokenKind::ordering},
    {"<=", TokenKind::ordering},
    {">=", TokenKind::ordering},
}};

// Splits the text into tokens, ending with kEnd; nothing for a character outside the
// language or an unterminated string.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (isSpace(c)) {
            ++i;
        } else if (c == '"') {
            std::string value;
            ++i;
            while (i < text.size() && text[i] != '"') {
                if (text[i] == '\\') {
                    ++i;
                    if (i == text.size()) {
                        return std::nullopt;
                    }
                }
                value += text[i++];
            }
            if (i == text.size()) {
                return std::nullopt;
            }
            ++i;
            tokens.push_back({TokenKind::string, std::move(value)});
        } else if (isWordChar(c)) {
            const std::size_t start = i;
            while (i < text.size() && isWordChar(text[i])) {
                ++i;
            }
            std::string word(text.substr(start, i - start));
            if (word == "H" && i < text.size() && text[i] == '"') {
                const std::size_t close = text.find('"', i + 1);
                if (close == std::string_view::npos) {
                    return std::nullopt;
                }
                std::string digits(text.substr(i + 1, close - i - 1));
                for (char d : digits) {
                    if (!isHexDigit(d)) {
                        return std::nullopt;
                    }
                }
                i = close + 1;
                tokens.push_back({TokenKind::hash, std::move(digits)});
            } else {
                tokens.push_back({TokenKind::word, std::move(word)});
            }
        } else {
            std::size_t length = 0;
            TokenKind kind = TokenKind::end;
            for (const auto& [spelling, spelledKind] : kPunctuation) {
                if (spelling.size() > length && text.substr(i, spelling.size()) == spelling) {
                    length = spelling.size();
                    kind = spelledKind;
                }
            }
            if (length == 0) {
                return std::nullopt;
            }
            tokens.push_back({kind, std::string(text.substr(i, length))});
            i += length;
        }
    }
    tokens.push_back({TokenKind::end, {}});
    return tokens;
}

// Words that open or join clauses; as unquoted strings they would make text ambiguous.
constexpr std::array<std::string_view, 18> kReservedWords = {
    "and",         "or",       "exists", "absent",      "identifier", "anchor",
    "certificate", "cert",     "info",   "entitlement", "cdhash",     "notarized",
    "legacy",      "platform", "always", "never",       "true",       "false"};

// Clauses of the language that this layer cannot evaluate.
constexpr std::array<std::string_view, 10> kUnsupportedClauses = {
    "info",     "entitlement", "cdhash", "notarized", "legacy",
    "platform", "always",      "never",  "true",      "false"};

// Certificate keys of the language, other than field. and subject., that are not
// evaluated here.
constexpr std::array<std::string_view, 4> kUnsupportedKeyKinds = {"issuer", "policy", "timestamp",
                                                                  "extension"};

struct SubjectAttribute {
    std::string_view name;
    int nid;
};
constexpr std::array<SubjectAttribute, 9> kSubjectAttributes = {{
    {"CN", NID_commonName},
    {"O", NID_organizationName},
    {"OU", NID_organizationalUnitName},
    {"C", NID_countryName},
    {"L", NID_localityName},
    {"ST", NID_stateOrProvinceName},
    {"STREET", NID_streetAddress},
    {"emailAddress", NID_pkcs9_emailAddress},
    {"email", NID_pkcs9_emailAddress},
}};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view word) {
    for (std::string_view w : words) {
        if (w == word) {
            return true;
        }
    }
    return false;
}

struct Cursor {
    const std::vector<Token>& tokens;
    std::size_t next = 0;
    OSStatus status = kStatusSuccess;  // why parsing stopped
};

const Token& peek(const Cursor& cursor) {
    return cursor.tokens[cursor.next];
}

bool peekIs(const Cursor& cursor, TokenKind kind) {
    return peek(cursor).kind == kind;
}

bool peekWord(const Cursor& cursor, std::string_view word) {
    return peekIs(cursor, TokenKind::word) && peek(cursor).text == word;
}

// kEnd is never consumed, so `next` stays inside the token list.
const Token& take(Cursor& cursor) {
    const Token& token = cursor.tokens[cursor.next];
    if (token.kind != TokenKind::end) {
        ++cursor.next;
    }
    return token;
}

std::nullopt_t fail(Cursor& cursor, OSStatus status) {
    cursor.status = status;
    return std::nullopt;
}

// Dotted decimal with at least two arcs and no empty or zero-padded arc.
bool isDottedDecimal(std::string_view text) {
    int arcs = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
        if (i == start || (text[start] == '0' && i - start > 1)) {
            return false;
        }
        ++arcs;
        if (i == text.size()) {
            return arcs >= 2;
        }
        if (text[i] != '.') {
            return false;
        }
        ++i;
    }
}

// A string operand: quoted, or an unquoted word that is not reserved. Wildcards and
// hashes are constructs of the language that are not evaluated here.
std::optional<std::string> parseString(Cursor& cursor) {
    if (peekIs(cursor, TokenKind::star) || peekIs(cursor, TokenKind::hash)) {
        return fail(cursor, kStatusRequirementUnsupported);
    }
    const Token& token = take(cursor);
    if (token.kind != TokenKind::string &&
        (token.kind != TokenKind::word || contains(kReservedWords, token.text))) {
        return fail(cursor, kStatusRequirementInvalid);
    }
    if (peekIs(cursor, TokenKind::star)) {
        return fail(cursor, kStatusRequirementUnsupported);
    }
    return token.text;
}

// identifier ["="] string
std::optional<Requirement> parseIdentifier(Cursor& cursor) {
    if (peekIs(cursor, TokenKind::ordering)) {
        return fail(cursor, kStatusRequirementUnsupported);
    }
    if (peekIs(cursor, TokenKind::equal)) {
        take(cursor);
    }
    std::optional<std::string> value = parseString(cursor);
    if (!value) {
        return std::nullopt;
    }
    Requirement node;
    node.kind = Requirement::Kind::identifier;
    node.value = std::move(*value);
    return node;
}

// What follows "anchor =" or "certificate POS =": an anchor given by hash or by file is a
// construct of the language that is not evaluated here, anything else is not the language.
std::nullopt_t failAnchorValue(Cursor& cursor) {
    const bool byHashOrFile = peekIs(cursor, TokenKind::hash) || peekIs(cursor, TokenKind::string);
    return fail(cursor, byHashOrFile ? kStatusRequirementUnsupported : kStatusRequirementInvalid);
}

// anchor apple [generic] | anchor trusted; anchors given by hash or by file are not
// evaluated here.
std::optional<Requirement> parseAnchor(Cursor& cursor) {
    if (peekWord(cursor, "apple")) {
        take(cursor);
        if (peekWord(cursor, "generic")) {
            take(cursor);
        }
    } else if (peekWord(cursor, "trusted")) {
        take(cursor);
    } else {
        if (peekIs(cursor, TokenKind::equal)) {
            take(cursor);
        }
        return failAnchorValue(cursor);
    }
    Requirement node;
    node.kind = Requirement::Kind::anchor;
    return node;
}

// leaf, root, anchor, or an index: non-negative from the leaf, negative from the anchor.
std::optional<int> parsePosition(Cursor& cursor) {
    const Token& token = take(cursor);
    if (token.kind != TokenKind::word) {
        return fail(cursor, kStatusRequirementInvalid);
    }
    if (token.text == "leaf") {
        return 0;
    }
    if (token.text == "root" || token.text == "anchor") {
        return -1;
    }
    int position = 0;
    const char* first = token.text.data();
    const char* last = first + token.text.size();
    const auto [end, error] = std::from_chars(first, last, position);
    // "-0" would name the leaf while looking like a count from the anchor.
    if (error != std::errc() || end != last || (position == 0 && token.text[0] == '-')) {
        return fail(cursor, kStatusRequirementInvalid);
    }
    return position;
}

// What follows a certificate key: nothing or "exists" for presence, "=" string for a
// subject value; other match operators are not evaluated here.
std::optional<Requirement> parseKeyMatch(Cursor& cursor, Requirement node) {
    if (peekWord(cursor, "exists")) {
        take(cursor);
        return node;
    }
    if (peekWord(cursor, "absent") || peekIs(cursor, TokenKind::ordering) ||
        (peekIs(cursor, TokenKind::equal) && node.kind != Requirement::Kind::certificateSubject)) {
        return fail(cursor, kStatusRequirementUnsupported);
    }
    if (!peekIs(cursor, TokenKind::equal)) {
        return node;
    }
    take(cursor);
    std::optional<std::string> value = parseString(cursor);
    if (!value) {
        return std::nullopt;
    }
    node.value = std::move(*value);
    node.valueMatch = true;
    return node;
}

// certificate POS [field.OID] | certificate POS [subject.ATTR], then a match.
std::optional<Requirement> parseCertificate(Cursor& cursor) {
    std::optional<int> position = parsePosition(cursor);
    if (!position) {
        return std::nullopt;
    }
    if (peekWord(cursor, "trusted")) {
        return fail(cursor, kStatusRequirementUnsupported);
    }
    if (peekIs(cursor, TokenKind::equal)) {
        take(cursor);
        return failAnchorValue(cursor);
    }
    if (!peekIs(cursor, TokenKind::openBracket)) {
        return fail(cursor, kStatusRequirementInvalid);
    }
    take(cursor);
    const Token& key = take(cursor);
    if ((key.kind != TokenKind::word && key.kind != TokenKind::string) ||
        !peekIs(cursor, TokenKind::closeBracket)) {
        return fail(cursor, kStatusRequirementInvalid);
    }
    take(cursor);

    const std::string_view text = key.text;
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot + 1 == text.size()) {
        return fail(cursor, kStatusRequirementInvalid);
    }
    const std::string_view kind = text.substr(0, dot);
    const std::string_view name = text.substr(dot + 1);
    Requirement node;
    node.position = *position;
    if (kind == "field") {
        if (!isDottedDecimal(name)) {
            return fail(cursor, kStatusRequirementInvalid);
        }
        // OBJ_txt2obj also enforces the first two arcs' ranges (0..2, and below 40). The
        // mark keeps its complaint about a bad OID out of the caller's error queue.
        ERR_set_mark();
        node.extension.reset(OBJ_txt2obj(std::string(name).c_str(), 1));
        ERR_pop_to_mark();
        if (!node.extension) {
            return fail(cursor, kStatusRequirementInvalid);
        }
        node.kind = Requirement::Kind::certificateField;
    } else if (kind == "subject") {
        for (const SubjectAttribute& attribute : kSubjectAttributes) {
            if (attribute.name == name) {
                node.nid = attribute.nid;
            }
        }
        if (node.nid == NID_undef) {
            return fail(cursor, kStatusRequirementUnsupported);
        }
        node.kind = Requirement::Kind::certificateSubject;
    } else if (contains(kUnsupportedKeyKinds, kind)) {
        return fail(cursor, kStatusRequirementUnsupported);
    } else {
        return fail(cursor, kStatusRequirementInvalid);
    }
    return parseKeyMatch(cursor, std::move(node));
}

std::optional<Requirement> parseAlternatives(Cursor& cursor, int depth);

std::optional<Requirement> parsePrimary(Cursor& cursor, int depth) {
    if (peekIs(cursor, TokenKind::open)) {
        take(cursor);
        if (depth >= kMaxRequirementNesting) {
            return fail(cursor, kStatusRequirementInvalid);
        }
        std::optional<Requirement> inner = parseAlternatives(cursor, depth + 1);
        if (!inner) {
            return std::nullopt;
        }
        if (!peekIs(cursor, TokenKind::close)) {
            return fail(cursor, kStatusRequirementInvalid);
        }
        take(cursor);
        return inner;
    }
    const Token& token = take(cursor);
    if (token.kind != TokenKind::word) {
        return fail(cursor, kStatusRequirementInvalid);
    }
    if (token.text == "identifier") {
        return parseIdentifier(cursor);
    }
    if (token.text == "anchor") {
        return parseAnchor(cursor);
    }
    if (token.text == "certificate" || token.text == "cert") {
        return parseCertificate(cursor);
    }
    if (contains(kUnsupportedClauses, token.text)) {
        return fail(cursor, kStatusRequirementUnsupported);
    }
    return fail(cursor, kStatusRequirementInvalid);
}

// "!" binds tighter than "and", which binds tighter than "or".
std::optional<Requirement> parseNegation(Cursor& cursor, int depth) {
    if (!peekIs(cursor, TokenKind::negation)) {
        return parsePrimary(cursor, depth);
    }
    take(cursor);
    if (depth >= kMaxRequirementNesting) {
        return fail(cursor, kStatusRequirementInvalid);
    }
    std::optional<Requirement> operand = parseNegation(cursor, depth + 1);
    if (!operand) {
        return std::nullopt;
    }
    Requirement node;
    node.kind = Requirement::Kind::negation;
    node.operands.push_back(std::move(*operand));
    return node;
}

// operand (word operand)*, kept flat in one node of the given kind when the word occurs.
std::optional<Requirement> parseChain(Cursor& cursor, int depth, std::string_view word,
                                      Requirement::Kind kind,
                                      std::optional<Requirement> (*parseOperand)(Cursor&, int)) {
    std::optional<Requirement> first = parseOperand(cursor, depth);
    if (!first || !peekWord(cursor, word)) {
        return first;
    }
    Requirement node;
    node.kind = kind;
    node.operands.push_back(std::move(*first));
    while (peekWord(cursor, word)) {
        take(cursor);
        std::optional<Requirement> operand = parseOperand(cursor, depth);
        if (!operand) {
            return std::nullopt;
        }
        node.operands.push_back(std::move(*operand));
    }
    return node;
}

std::optional<Requirement> parseConjunction(Cursor& cursor, int depth) {
    return parseChain(cursor, depth, "and", Requirement::Kind::all, parseNegation);
}

std::optional<Requirement> parseAlternatives(Cursor& cursor, int depth) {
    return parseChain(cursor, depth, "or", Requirement::Kind::any, parseConjunction);
}

// The certificate at a position, or null when the chain is too short for it.
const X509* certificateAt(const std::vector<X509*>& chain, int position) {
    const auto size = static_cast<std::int64_t>(chain.size());
    const std::int64_t index = position >= 0 ? position : size + position;
    if (index < 0 || index >= size) {
        return nullptr;
    }
    return chain[static_cast<std::size_t>(index)];
}

bool subjectMatches(const X509* certificate, const Requirement& clause) {
    const std::vector<std::optional<std::string>> values =
        subjectAttributeValues(certificate, clause.nid);
    if (!clause.valueMatch) {
        return !values.empty();
    }
    for (const std::optional<std::string>& value : values) {
        if (value == clause.value) {
            return true;
        }
    }
    return false;
}

}  // namespace

OSStatus createRequirementWithString(std::string_view text, RequirementRef* requirement) {
    if (requirement == nullptr || text.empty() || text.size() > kMaxRequirementTextLength ||
        text.find('\0') != std::string_view::npos) {
        return kStatusRequirementInvalid;
    }
    std::optional<std::vector<Token>> tokens = tokenize(text);
    if (!tokens) {
        return kStatusRequirementInvalid;
    }
    Cursor cursor{*tokens};
    std::optional<Requirement> parsed = parseAlternatives(cursor, 0);
    if (!parsed) {
        return cursor.status;
    }
    if (!peekIs(cursor, TokenKind::end)) {
        return kStatusRequirementInvalid;
    }
    requirement->reset(new Requirement(std::move(*parsed)));
    return kStatusSuccess;
}

bool requirementHolds(const Requirement& requirement, const SigningFacts& facts) {
    switch (requirement.kind) {
        case Requirement::Kind::identifier:
            return facts.identifier == requirement.value;
        case Requirement::Kind::anchor:
            // The verifier hands over only chains that end in one of the build's anchors.
            return !facts.chain.empty();
        case Requirement::Kind::certificateField: {
            const X509* certificate = certificateAt(facts.chain, requirement.position);
            return certificate != nullptr &&
                   X509_get_ext_by_OBJ(certificate, requirement.extension.get(), -1) >= 0;
        }
        case Requirement::Kind::certificateSubject: {
            const X509* certificate = certificateAt(facts.chain, requirement.position);
            return certificate != nullptr && subjectMatches(certificate, requirement);
        }
        case Requirement::Kind::negation:
            return !requirementHolds(requirement.operands.front(), facts);
        case Requirement::Kind::all:
            for (const Requirement& operand : requirement.operands) {
                if (!requirementHolds(operand, facts)) {
                    return false;
                }
            }
            return true;
        case Requirement::Kind::any:
            for (const Requirement& operand : requirement.operands) {
                if (requirementHolds(operand, facts)) {
                    return true;
                }
            }
            return false;
    }
    return false;
}

}  // namespace quillfen::platform
