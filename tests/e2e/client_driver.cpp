// A program built on the library, signed by the tests and run as the daemon's caller: it
// makes one call and prints what the call returned as one JSON object, so a test checks
// every field of the typed result.
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quillfen/helper_client.h"

namespace {

namespace qc = quillfen::client;
using nlohmann::json;

const char* kindName(qc::FailureKind kind) {
    switch (kind) {
        case qc::FailureKind::transport:
            return "transport";
        case qc::FailureKind::protocol:
            return "protocol";
        case qc::FailureKind::unauthorized:
            return "unauthorized";
        case qc::FailureKind::invalidRequest:
            return "invalidRequest";
        case qc::FailureKind::unknownRequest:
            return "unknownRequest";
        case qc::FailureKind::rejected:
            return "rejected";
        case qc::FailureKind::notRunnable:
            return "notRunnable";
    }
    return "?";
}

const char* rejectionName(qc::RejectionKind rejection) {
    switch (rejection) {
        case qc::RejectionKind::none:
            return "none";
        case qc::RejectionKind::invalidJson:
            return "invalidJson";
        case qc::RejectionKind::badPath:
            return "badPath";
        case qc::RejectionKind::executableNotFound:
            return "executableNotFound";
        case qc::RejectionKind::badArgs:
            return "badArgs";
    }
    return "?";
}

const char* endingName(qc::Ending ending) {
    switch (ending) {
        case qc::Ending::exited:
            return "exited";
        case qc::Ending::signaled:
            return "signaled";
        case qc::Ending::timedOut:
            return "timedOut";
    }
    return "?";
}

template <typename T>
json describeResult(const qc::Result<T>& result, json value) {
    if (!result) {
        return {{"kind", kindName(result.failure.kind)},
                {"error", result.failure.error},
                {"text", result.failure.text},
                {"describe", qc::describe(result.failure)},
                {"rejection", rejectionName(result.failure.rejection)}};
    }
    return value;
}

}  // namespace

// client-driver [--socket PATH] ping | version | restart | exec [--timeout N] PATH [ARG...]
int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    qc::Options options;
    std::size_t i = 0;
    if (words.size() >= 2 && words[0] == "--socket") {
        options.socketPath = words[1];
        i = 2;
    }
    if (i >= words.size()) {
        return 2;
    }
    const std::string call = words[i++];
    json out;
    if (call == "ping") {
        const auto result = qc::ping(options);
        out = describeResult(result, result ? json{{"uid", result.value->uid}} : json{});
    } else if (call == "version") {
        const auto result = qc::version(options);
        out = describeResult(result, result ? json{{"version", *result.value}} : json{});
    } else if (call == "restart") {
        const auto result = qc::restart(options);
        out = describeResult(result, json{{"restarted", true}});
    } else if (call == "exec" && i < words.size()) {
        std::optional<std::chrono::seconds> timeout;
        if (words[i] == "--timeout" && i + 2 < words.size()) {
            timeout = std::chrono::seconds(std::stoll(words[i + 1]));
            i += 2;
        }
        const std::string path = words[i++];
        const std::vector<std::string> args(words.begin() + static_cast<long>(i), words.end());
        const auto result = qc::exec(path, args, timeout, options);
        json value;
        if (result) {
            const qc::ExecResult& run = *result.value;
            value = {{"ending", endingName(run.ending)},
                     {"exitStatus", run.exitStatus},
                     {"signal", run.signal},
                     {"timeoutSeconds", run.timeoutSeconds},
                     {"stdout", run.standardOutput},
                     {"stderr", run.standardError},
                     {"note", run.note}};
        }
        out = describeResult(result, value);
    } else {
        return 2;
    }
    std::puts(out.dump().c_str());
    return 0;
}
