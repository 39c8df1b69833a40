/*
 * Runs a job to completion on a new named thread with a chosen stack size, blocking the caller
 * until the job ends. Thread spawn failures reported to spawn_failed end the process.
 */
#include "thread.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace platform {

namespace {

struct StackJob {
    const char* name;
    const std::function<void()>* job;
};

void* run_stack_job(void* p) {
    auto* j = static_cast<StackJob*>(p);
    pthread_setname_np(pthread_self(), j->name);
    (*j->job)();
    return nullptr;
}

}  // namespace

shell::Result<void> run_with_stack(std::size_t stack_bytes, const char* name, const std::function<void()>& job) {
    // j and job live in this frame, which stays alive until pthread_join returns, so the thread's
    // pointers to them stay valid.
    StackJob j{name, &job};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t tid;
    const int rc = pthread_create(&tid, &attr, run_stack_job, &j);
    pthread_attr_destroy(&attr);
    // The text is the strerror of pthread_create's code, and the job never ran.
    if (rc != 0) return shell::err(std::strerror(rc));
    pthread_join(tid, nullptr);
    return {};
}

// Logs the failure to stderr and aborts, so the function never returns.
void spawn_failed(const std::system_error& e) {
    std::cerr << "failed to spawn thread: " << e.what() << std::endl;
    std::abort();
}

}  // namespace platform
