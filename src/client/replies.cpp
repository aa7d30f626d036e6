// The reply parser: strict, because the only peer is the daemon, and a reply that is not
// one of its own shapes must never be read as a tool's result.
#include "client/replies.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/constants.h"
#include "text/utf8.h"

namespace quillfen::client {

namespace {

// The daemon's fixed replies and the notes it appends to a tool's stderr: recognised
// here, written by the daemon.
constexpr std::string_view kUnauthorizedReply = "ERROR unauthorized";
constexpr std::string_view kInvalidRequestReply = "ERROR invalid request";
constexpr std::string_view kUnknownRequestReply = "ERROR unknown request";
constexpr std::string_view kPongPrefix = "PONG uid=";
constexpr std::string_view kVersionPrefix = "OK ";
constexpr std::string_view kRestartReply = "OK";
constexpr std::string_view kTimeoutNotePrefix = "[QuillfenHelper] délai de ";
constexpr std::string_view kTimeoutNoteSuffix = " s dépassé : commande arrêtée";
constexpr std::string_view kSignalNotePrefix =
    "[QuillfenHelper] commande interrompue par le signal ";
constexpr std::string_view kSpawnFailedPrefix = "lancement impossible : ";

// The status of a tool that exited; -1 is the daemon's for every other outcome.
constexpr std::int64_t kMaxExitStatus = 255;
constexpr std::int64_t kDaemonStatus = -1;
// Signal numbers fit in the low 7 bits of a wait status.
constexpr int kMaxSignal = 127;

Failure protocolFailure(std::string text) {
    return makeFailure(FailureKind::protocol, "réponse non conforme du démon : " + text);
}

// Which fixed rejection the daemon's message is; the texts are the daemon's own.
RejectionKind rejectionOf(std::string_view text) {
    if (text == kInvalidJsonRejection) {
        return RejectionKind::invalidJson;
    }
    if (text == kBadPathRejection) {
        return RejectionKind::badPath;
    }
    if (text.starts_with(kMissingExecutablePrefix)) {
        return RejectionKind::executableNotFound;
    }
    if (text == kBadArgsRejection) {
        return RejectionKind::badArgs;
    }
    return RejectionKind::none;
}

// A refusal that any request can get in place of its own reply.
std::optional<Failure> fixedRefusal(std::string_view line) {
    if (line == kUnauthorizedReply) {
        return makeFailure(FailureKind::unauthorized);
    }
    if (line == kInvalidRequestReply) {
        return makeFailure(FailureKind::invalidRequest);
    }
    if (line == kUnknownRequestReply) {
        return makeFailure(FailureKind::unknownRequest);
    }
    return std::nullopt;
}

// Plain decimal digits only, no sign, no leading zero but for 0 itself.
template <typename Int>
std::optional<Int> parseDecimal(std::string_view digits) {
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0') ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    Int value{};
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// Splits the daemon's note off the end of a killed or signalled tool's stderr. The note is
// the text after the last line feed: it holds none itself, and the daemon writes it last,
// so whatever the tool wrote, even a note of its own, stays in front of it.
bool splitNote(const std::string& text, ExecResult& result) {
    const std::size_t lineFeed = text.rfind('\n');
    if (lineFeed == std::string::npos) {
        return false;
    }
    const std::string_view note = std::string_view(text).substr(lineFeed + 1);
    if (note.starts_with(kTimeoutNotePrefix) && note.ends_with(kTimeoutNoteSuffix) &&
        note.size() > kTimeoutNotePrefix.size() + kTimeoutNoteSuffix.size()) {
        const std::optional<int> seconds = parseDecimal<int>(
            note.substr(kTimeoutNotePrefix.size(),
                        note.size() - kTimeoutNotePrefix.size() - kTimeoutNoteSuffix.size()));
        if (!seconds || *seconds < kMinToolTimeout || *seconds > kMaxToolTimeout) {
            return false;
        }
        result.ending = Ending::timedOut;
        result.timeoutSeconds = *seconds;
    } else if (note.starts_with(kSignalNotePrefix)) {
        const std::optional<int> signal = parseDecimal<int>(note.substr(kSignalNotePrefix.size()));
        if (!signal || *signal < 1 || *signal > kMaxSignal) {
            return false;
        }
        result.ending = Ending::signaled;
        result.signal = *signal;
    } else {
        return false;
    }
    result.note = std::string(note);
    result.standardError = text.substr(0, lineFeed);
    return true;
}

}  // namespace

Failure makeFailure(FailureKind kind, std::string text, int error) {
    Failure failure;
    failure.kind = kind;
    failure.text = std::move(text);
    failure.error = error;
    return failure;
}

Result<std::string> takeReplyLine(std::string_view bytes) {
    const std::size_t lineFeed = bytes.find('\n');
    if (lineFeed == std::string_view::npos) {
        if (bytes.empty()) {
            return failed<std::string>(makeFailure(
                FailureKind::transport, "le démon a fermé la connexion sans répondre", ECONNRESET));
        }
        return failed<std::string>(protocolFailure(bytes.size() > kMaxResponseLength
                                                       ? "réponse trop longue"
                                                       : "réponse sans fin de ligne"));
    }
    if (lineFeed > kMaxResponseLength) {
        return failed<std::string>(protocolFailure("réponse trop longue"));
    }
    if (lineFeed + 1 != bytes.size()) {
        return failed<std::string>(protocolFailure("réponse de plus d'une ligne"));
    }
    const std::string_view line = bytes.substr(0, lineFeed);
    if (!isValidUtf8(line)) {
        return failed<std::string>(protocolFailure("réponse en UTF-8 invalide"));
    }
    return succeeded(std::string(line));
}

Result<Pong> parsePingReply(std::string_view line) {
    if (std::optional<Failure> refusal = fixedRefusal(line)) {
        return failed<Pong>(std::move(*refusal));
    }
    if (line.starts_with(kPongPrefix)) {
        if (const std::optional<std::uint32_t> uid =
                parseDecimal<std::uint32_t>(line.substr(kPongPrefix.size()))) {
            return succeeded(Pong{*uid});
        }
    }
    return failed<Pong>(protocolFailure("réponse inattendue à PING"));
}

Result<std::string> parseVersionReply(std::string_view line) {
    if (std::optional<Failure> refusal = fixedRefusal(line)) {
        return failed<std::string>(std::move(*refusal));
    }
    if (line.starts_with(kVersionPrefix) && line.size() > kVersionPrefix.size()) {
        return succeeded(std::string(line.substr(kVersionPrefix.size())));
    }
    return failed<std::string>(protocolFailure("réponse inattendue à VERSION"));
}

Result<Restarted> parseRestartReply(std::string_view line) {
    if (std::optional<Failure> refusal = fixedRefusal(line)) {
        return failed<Restarted>(std::move(*refusal));
    }
    if (line == kRestartReply) {
        return succeeded(Restarted{});
    }
    return failed<Restarted>(protocolFailure("réponse inattendue à RESTART"));
}

Result<ExecResult> parseExecReply(std::string_view line) {
    if (std::optional<Failure> refusal = fixedRefusal(line)) {
        return failed<ExecResult>(std::move(*refusal));
    }
    // The library keeps the last of two equal names; the daemon never writes two, so a
    // reply that does is not the daemon's, whichever value would win.
    std::vector<std::string> names;
    bool duplicate = false;
    const nlohmann::json::parser_callback_t noteNames =
        [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            if (event == nlohmann::json::parse_event_t::key && depth == 1) {
                const std::string& name = parsed.get_ref<const std::string&>();
                for (const std::string& seen : names) {
                    duplicate = duplicate || seen == name;
                }
                names.push_back(name);
            }
            return true;
        };
    // The JSON library takes a NUL byte for the end of its input, whatever follows, and no
    // JSON text holds one raw: refused here, so text after the object always fails.
    if (line.find('\0') != std::string_view::npos) {
        return failed<ExecResult>(protocolFailure("réponse JSON invalide"));
    }
    const nlohmann::json object =
        nlohmann::json::parse(line.begin(), line.end(), noteNames, /*allow_exceptions=*/false);
    if (object.is_discarded() || !object.is_object()) {
        return failed<ExecResult>(protocolFailure("réponse JSON invalide"));
    }
    if (duplicate) {
        return failed<ExecResult>(protocolFailure("membre en double dans la réponse"));
    }
    const auto status = object.find("status");
    const auto out = object.find("stdout");
    const auto err = object.find("stderr");
    if (status == object.end() || out == object.end() || err == object.end()) {
        return failed<ExecResult>(protocolFailure("membre absent de la réponse"));
    }
    if (object.size() != 3) {
        return failed<ExecResult>(protocolFailure("membre inconnu dans la réponse"));
    }
    // A fraction or an exponent makes a float, which no status is.
    if (!status->is_number_integer() || !out->is_string() || !err->is_string()) {
        return failed<ExecResult>(protocolFailure("membre de type inattendu dans la réponse"));
    }
    const std::int64_t code =
        status->is_number_unsigned() && status->get<std::uint64_t>() > kMaxExitStatus
            ? kMaxExitStatus + 1
            : status->get<std::int64_t>();

    ExecResult result;
    result.standardOutput = out->get<std::string>();
    const std::string& errText = err->get_ref<const std::string&>();
    if (code >= 0 && code <= kMaxExitStatus) {
        result.ending = Ending::exited;
        result.exitStatus = static_cast<int>(code);
        result.standardError = errText;
        return succeeded(std::move(result));
    }
    if (code != kDaemonStatus) {
        return failed<ExecResult>(protocolFailure("statut hors limites dans la réponse"));
    }
    if (splitNote(errText, result)) {
        return succeeded(std::move(result));
    }
    // Status -1 without a note: the daemon's own message, and no run.
    const bool notRunnable =
        errText.starts_with(kMissingExecutablePrefix) || errText.starts_with(kSpawnFailedPrefix);
    Failure failure =
        makeFailure(notRunnable ? FailureKind::notRunnable : FailureKind::rejected, errText);
    failure.rejection = rejectionOf(errText);
    return failed<ExecResult>(std::move(failure));
}

}  // namespace quillfen::client
