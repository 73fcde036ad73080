/*
 * relay_flood.c - someone without a key who can reach the relay's port:
 * plain TCP connections that never say a word, from chosen source
 * addresses on loopback (any of 127.0.0.0/8 is this machine's).
 *
 *   relay_flood hold HOST PORT FIRST_SOURCE SOURCES PER_SOURCE SECONDS
 *       opens PER_SOURCE connections from each of SOURCES source addresses
 *       (FIRST_SOURCE, then the next ones), waits SECONDS, and prints
 *       "open=N": how many the relay had not closed by then
 *   relay_flood redial HOST PORT SOURCE COUNT SECONDS
 *       keeps COUNT connections open from SOURCE for SECONDS, dialling
 *       again each one the relay closes; prints "dialled=N"
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static struct sockaddr_in target;

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* A connection from SOURCE, not waited on: -1 when the system refused it. */
static int dial(struct in_addr source) {
    struct sockaddr_in from;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    memset(&from, 0, sizeof from);
    from.sin_family = AF_INET;
    from.sin_addr = source;
    if (bind(fd, (struct sockaddr *)&from, sizeof from) != 0 ||
        (connect(fd, (struct sockaddr *)&target, sizeof target) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Whether the far end has closed FD (end of file, a reset, a failed
 * connect); data, if any came, is read and ignored. */
static int closed(int fd) {
    char buf[256];
    int err = 0;
    socklen_t len = sizeof err;
    ssize_t n;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
        return 1;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        ; /* the relay's greeting: read past it to what follows */
    if (n == 0)
        return 1;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN;
}

static void raise_limit(void) {
    struct rlimit l;
    if (getrlimit(RLIMIT_NOFILE, &l) == 0) {
        l.rlim_cur = l.rlim_max;
        setrlimit(RLIMIT_NOFILE, &l);
    }
}

static int hold(struct in_addr first, int sources, int per, double seconds) {
    int total = sources * per, i, open = 0;
    int *fds = calloc((size_t)total, sizeof *fds);
    if (fds == NULL)
        return 1;
    for (i = 0; i < total; ++i) {
        struct in_addr a;
        a.s_addr = htonl(ntohl(first.s_addr) + (uint32_t)(i / per));
        fds[i] = dial(a);
    }
    {
        double until = now_s() + seconds;
        while (now_s() < until)
            usleep(20000);
    }
    for (i = 0; i < total; ++i) {
        if (fds[i] >= 0 && !closed(fds[i]))
            ++open;
        if (fds[i] >= 0)
            close(fds[i]);
    }
    printf("open=%d\n", open);
    free(fds);
    return 0;
}

static int redial(struct in_addr source, int count, double seconds) {
    int i;
    long dialled = 0;
    double until = now_s() + seconds;
    int *fds = calloc((size_t)count, sizeof *fds);
    if (fds == NULL)
        return 1;
    for (i = 0; i < count; ++i) {
        fds[i] = dial(source);
        dialled += fds[i] >= 0;
    }
    while (now_s() < until) {
        for (i = 0; i < count; ++i) {
            if (fds[i] >= 0 && !closed(fds[i]))
                continue;
            if (fds[i] >= 0)
                close(fds[i]);
            fds[i] = dial(source);
            dialled += fds[i] >= 0;
        }
        usleep(10000);
    }
    for (i = 0; i < count; ++i)
        if (fds[i] >= 0)
            close(fds[i]);
    printf("dialled=%ld\n", dialled);
    free(fds);
    return 0;
}

int main(int argc, char **argv) {
    struct in_addr source;
    if (argc < 5) {
        fprintf(stderr, "relay_flood: bad mode or arguments\n");
        return 2;
    }
    raise_limit();
    memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    target.sin_port = htons((uint16_t)atoi(argv[3]));
    if (inet_pton(AF_INET, argv[2], &target.sin_addr) != 1 || inet_pton(AF_INET, argv[4], &source) != 1) {
        fprintf(stderr, "relay_flood: bad address\n");
        return 2;
    }
    if (strcmp(argv[1], "hold") == 0 && argc == 8)
        return hold(source, atoi(argv[5]), atoi(argv[6]), atof(argv[7]));
    if (strcmp(argv[1], "redial") == 0 && argc == 7)
        return redial(source, atoi(argv[5]), atof(argv[6]));
    fprintf(stderr, "relay_flood: bad mode or arguments\n");
    return 2;
}
