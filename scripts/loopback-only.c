// Preloaded into the test runs by scripts/with-services: a lookup of a host name fails, and is written down so that
// the run fails after its command ends, because no test may reach anything but this computer. Address literals and
// "localhost" are looked up as usual.
//   cc -shared -fPIC -O2 -o loopback-only.so scripts/loopback-only.c -ldl
//   QUORVEL_NAME_LOG=<file> LD_PRELOAD=loopback-only.so COMMAND
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

static int allowed(const char* name) {
    if (!name) return 1;
    if (strcasecmp(name, "localhost") == 0 || strcasecmp(name, "localhost.") == 0) return 1;
    unsigned char addr[16];
    if (inet_pton(AF_INET, name, addr) == 1 || inet_pton(AF_INET6, name, addr) == 1) return 1;
    // "[::1]" as some clients pass it.
    size_t n = strlen(name);
    if (n > 2 && n < 64 && name[0] == '[' && name[n - 1] == ']') {
        char inner[64];
        memcpy(inner, name + 1, n - 2);
        inner[n - 2] = '\0';
        if (inet_pton(AF_INET6, inner, addr) == 1) return 1;
    }
    return 0;
}

// One line per refused name, appended in one write so lines of several processes do not mix.
static void note(const char* name) {
    char line[512];
    int len = snprintf(line, sizeof line, "%d %s\n", (int)getpid(), name);
    if (len < 0) return;
    if ((size_t)len >= sizeof line) len = sizeof line - 1;
    const char* log = getenv("QUORVEL_NAME_LOG");
    if (log && *log) {
        int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ssize_t ignored = write(fd, line, (size_t)len);
            (void)ignored;
            close(fd);
        }
    }
    fprintf(stderr, "loopback-only: refused to look up the host name %s\n", name);
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    static int (*real)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    if (!allowed(node)) {
        note(node);
        return EAI_FAIL;
    }
    if (!real) real = (int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**))dlsym(RTLD_NEXT, "getaddrinfo");
    return real(node, service, hints, res);
}

struct hostent* gethostbyname(const char* name) {
    static struct hostent* (*real)(const char*);
    if (!allowed(name)) {
        note(name);
        h_errno = NO_RECOVERY;
        return NULL;
    }
    if (!real) real = (struct hostent * (*)(const char*)) dlsym(RTLD_NEXT, "gethostbyname");
    return real(name);
}

struct hostent* gethostbyname2(const char* name, int af) {
    static struct hostent* (*real)(const char*, int);
    if (!allowed(name)) {
        note(name);
        h_errno = NO_RECOVERY;
        return NULL;
    }
    if (!real) real = (struct hostent * (*)(const char*, int)) dlsym(RTLD_NEXT, "gethostbyname2");
    return real(name, af);
}

int gethostbyname_r(const char* name, struct hostent* ret, char* buf, size_t len, struct hostent** result,
                    int* err) {
    static int (*real)(const char*, struct hostent*, char*, size_t, struct hostent**, int*);
    if (!allowed(name)) {
        note(name);
        *result = NULL;
        *err = NO_RECOVERY;
        return ENOENT;
    }
    if (!real)
        real = (int (*)(const char*, struct hostent*, char*, size_t, struct hostent**, int*))dlsym(RTLD_NEXT,
                                                                                                  "gethostbyname_r");
    return real(name, ret, buf, len, result, err);
}
