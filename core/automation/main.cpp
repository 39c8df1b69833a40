// Entry of build/quorvelai-automation, the executable the real-window tests drive. It is the app itself, but the
// speech service's listen address (scheme, host, port and path) comes from QUORVEL_TEST_LISTEN_URL, and without it
// is a closed local port, so a test run never reaches the real service. The query is the one the app ships with, so
// a stand-in that checks it checks the app's own.
#include "src/deepgram.hpp"
#include "src/lib.hpp"

#include <cstdlib>
#include <string>

int main() {
    const char* address = std::getenv("QUORVEL_TEST_LISTEN_URL");
    quorvel::RunOptions options;
    options.listen_endpoint = std::string(address && *address ? address : "ws://127.0.0.1:9/v1/listen") + "?" +
                              std::string(quorvel::deepgram::listen_query());
    quorvel::run(std::move(options));
}
