// Entry of build/quorvelai-automation, the executable the real-window tests drive. It is the app itself, but it
// reaches no address built into the app, so a test run never reaches a real service:
//   - the speech service's listen address (scheme, host, port and path) comes from QUORVEL_TEST_LISTEN_URL, and
//     without it is a closed local port. The query is the one the app ships with, so a stand-in that checks it
//     checks the app's own;
//   - the update feed's address comes from QUORVEL_TEST_UPDATE_URL, and without it is a closed local port;
//   - the maker's service, when keys.json names none or cannot be read, is a closed local port.
#include "src/deepgram.hpp"
#include "src/lib.hpp"

#include <cstdlib>
#include <string>

int main() {
    const char* address = std::getenv("QUORVEL_TEST_LISTEN_URL");
    quorvel::RunOptions options;
    options.listen_endpoint = std::string(address && *address ? address : "ws://127.0.0.1:9/v1/listen") + "?" +
                              std::string(quorvel::deepgram::listen_query());
    const char* feed = std::getenv("QUORVEL_TEST_UPDATE_URL");
    options.update_endpoint = feed && *feed ? feed : "http://127.0.0.1:9/latest.json";
    options.service_base = "http://127.0.0.1:9";
    quorvel::run(std::move(options));
}
