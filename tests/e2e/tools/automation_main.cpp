// Entry of build/quorvelai-automation, the executable the real-window tests drive. It is the app itself, but the
// speech service's listen endpoint comes from QUORVEL_TEST_LISTEN_URL, and without it points at a closed local
// port, so a test run never reaches the real service.
#include "src/lib.hpp"

#include <cstdlib>

int main() {
    const char* url = std::getenv("QUORVEL_TEST_LISTEN_URL");
    quorvel::RunOptions options;
    options.listen_endpoint =
        url && *url ? url
                    : "ws://127.0.0.1:9/v1/listen?model=nova-2&encoding=linear16&sample_rate=16000&channels=1"
                      "&interim_results=true&smart_format=true&diarize=true";
    quorvel::run(std::move(options));
}
