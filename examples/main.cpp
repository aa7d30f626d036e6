// What an application does with the client library: ask the daemon who it runs as, then
// have it run a tool and tell how the tool ended. Sign the program, then install it owned by
// root and set-group-ID to a group of its own (chown root:GROUP, then chmod 02755): the
// daemon serves only the signed client, run as such an install. A child that the program
// starts would give that group up (setresgid to getgid()) between fork and exec.
//   quillfen-example [SOCKET]
#include <quillfen/helper_client.h>

#include <chrono>
#include <iostream>

namespace qc = quillfen::client;

int main(int argc, char** argv) {
    qc::Options options;
    if (argc > 1) {
        options.socketPath = argv[1];
    }

    const qc::Result<qc::Pong> pong = qc::ping(options);
    if (!pong) {
        std::cerr << "ping: " << qc::describe(pong.failure) << '\n';
        return 1;
    }
    std::cout << "the daemon runs as uid " << pong.value->uid << '\n';

    const qc::Result<qc::ExecResult> run =
        qc::exec("/usr/bin/id", {"-u"}, std::chrono::seconds(5), options);
    if (!run) {
        std::cerr << "exec: " << qc::describe(run.failure) << '\n';
        return 1;
    }
    switch (run.value->ending) {
        case qc::Ending::exited:
            std::cout << "id -u exited " << run.value->exitStatus << ": "
                      << run.value->standardOutput;
            return 0;
        case qc::Ending::signaled:
        case qc::Ending::timedOut:
            std::cout << run.value->note << '\n';
            return 1;
    }
    return 1;
}
