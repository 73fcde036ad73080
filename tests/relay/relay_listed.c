/*
 * relay_listed.c - a peer that holds a key the relay lists (or, with
 * --insecure, none on loopback) and still does what no relay does. A plain
 * ZeroMQ DEALER speaking just enough of the relay protocol.
 *
 *   relay_listed [--curve SERVER.pub CLIENT.key] MODE ENDPOINT ARGS...
 *
 * Modes:
 *   announce ENDPOINT SECONDS NAME...   announces NAMEs every second for
 *       SECONDS, acknowledges every batch it gets; prints "NAME=N" per name
 *       (frames received for it) and "notbound=K" (names refused as not
 *       bound to its key)
 *   big ENDPOINT PARTS BYTES            one message of PARTS parts of BYTES
 *       each, twice (the second time over a new connection); prints
 *       "answered=A": how many of the two connections the relay answered a
 *       HELLO on afterwards
 *   part ENDPOINT BYTES                 a HELLO, then one part of BYTES; prints
 *       "closed=1" when the relay closed the connection within 3 s
 *   flood ENDPOINT NAME STREAMS FRAMES PAYLOAD  STREAMS streams of FRAMES
 *       frames of PAYLOAD bytes each for NAME; prints "sent=N"
 *   noise ENDPOINT COUNT                COUNT malformed messages and COUNT
 *       HELLOs, each from another relay id, announcing a name with a
 *       newline and a forged log line in it
 *   connections ENDPOINT COUNT SECONDS  COUNT connections at once, each
 *       announcing itself; prints "answered=A": how many the relay answered
 *   huge ENDPOINT PARTS BYTES           one message of PARTS parts of BYTES
 *       (the same buffer each, so this peer holds it once); prints
 *       "closed=1" when the relay closed the connection within 20 s
 *   oldhello ENDPOINT                   a HELLO of protocol version 1 (no
 *       names); prints "answered=V", the version of the first message the
 *       relay answers with within 3 s (0: none)
 *   mute ENDPOINT SECONDS               binds a ROUTER at ENDPOINT (no CURVE)
 *       and reads for SECONDS without ever answering, as a binding relay
 *       of another version would; prints "hellos=N version=V": the HELLOs
 *       it read and the version byte of the last
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <zmq.h>

#include "kwelsp.h"

#define VERSION 2
#define T_HELLO 1
#define T_FRAMES 2
#define T_ACK 3
#define T_REFUSE 5
#define R_NOT_BOUND 4
#define MAX_NAMES 8

static void *ctx;
static char server_key[41], public_key[41], secret_key[41];
static int curve;
/* No high-water marks: what this peer sends never waits in it, and what the
 * relay answers is always read off the wire (so its heartbeats are too). */
static int unbounded;

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The first line of FILE that does not start with '#'. */
static int read_key(const char *file, char *out) {
    char line[256];
    FILE *f = fopen(file, "r");
    if (f == NULL)
        return -1;
    while (fgets(line, sizeof line, f) != NULL) {
        if (line[0] == '#' || strlen(line) < 40)
            continue;
        memcpy(out, line, 40);
        out[40] = 0;
        fclose(f);
        return 0;
    }
    fclose(f);
    return -1;
}

static void *open_socket(const char *endpoint) {
    int linger = 0, timeout = 200;
    void *s = zmq_socket(ctx, ZMQ_DEALER);
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(s, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    /* A refused key has no connection to queue into: give up, not block. */
    timeout = 3000;
    zmq_setsockopt(s, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
    if (unbounded) {
        int zero = 0;
        zmq_setsockopt(s, ZMQ_SNDHWM, &zero, sizeof zero);
        zmq_setsockopt(s, ZMQ_RCVHWM, &zero, sizeof zero);
    }
    if (curve) {
        zmq_setsockopt(s, ZMQ_CURVE_SERVERKEY, server_key, 40);
        zmq_setsockopt(s, ZMQ_CURVE_PUBLICKEY, public_key, 40);
        zmq_setsockopt(s, ZMQ_CURVE_SECRETKEY, secret_key, 40);
    }
    if (zmq_connect(s, endpoint) != 0) {
        fprintf(stderr, "relay_listed: connect: %s\n", zmq_strerror(zmq_errno()));
        exit(1);
    }
    return s;
}

static void put(unsigned char *b, size_t *n, uint64_t v, int bytes) {
    int i;
    for (i = 0; i < bytes; ++i)
        b[(*n)++] = (unsigned char)(v >> (8 * i));
}

static uint64_t get(const unsigned char *b, int bytes) {
    uint64_t v = 0;
    int i;
    for (i = bytes - 1; i >= 0; --i)
        v = v * 256 + b[i];
    return v;
}

/* A HELLO: the control part, then the names packed in one part, each as
 * its length (one byte) and its bytes. */
static void send_hello(void *s, uint64_t id, int count, char **names) {
    unsigned char b[18], packed[MAX_NAMES * 256];
    size_t n = 0, p = 0;
    int i;
    put(b, &n, VERSION, 1), put(b, &n, T_HELLO, 1), put(b, &n, 0, 6), put(b, &n, id, 8);
    put(b, &n, (uint64_t)count, 2);
    zmq_send(s, b, n, ZMQ_SNDMORE);
    for (i = 0; i < count && i < MAX_NAMES; ++i) {
        size_t len = strlen(names[i]) & 0xff;
        packed[p++] = (unsigned char)len;
        memcpy(packed + p, names[i], len);
        p += len;
    }
    zmq_send(s, packed, p, 0);
}

static void send_ack(void *s, uint64_t stream, uint64_t next) {
    unsigned char b[24];
    size_t n = 0;
    put(b, &n, VERSION, 1), put(b, &n, T_ACK, 1), put(b, &n, 0, 6), put(b, &n, stream, 8);
    put(b, &n, next, 8);
    zmq_send(s, b, n, 0);
}

/* One message into parts (each at most cap bytes kept); returns the part
 * count, 0 when nothing came within the receive timeout. */
static int recv_message(void *s, unsigned char parts[][512], size_t *sizes, int max) {
    int count = 0, more = 1;
    size_t more_size = sizeof more;
    while (more) {
        unsigned char b[512];
        int n = zmq_recv(s, b, sizeof b, 0);
        if (n < 0)
            return count;
        if (count < max) {
            sizes[count] = (size_t)n < sizeof b ? (size_t)n : sizeof b;
            memcpy(parts[count], b, sizes[count]);
        }
        ++count;
        zmq_getsockopt(s, ZMQ_RCVMORE, &more, &more_size);
    }
    return count;
}

static int run_announce(const char *endpoint, double seconds, int count, char **names) {
    void *s = open_socket(endpoint);
    long received[MAX_NAMES] = {0};
    int notbound = 0, i;
    double next_hello = 0, end = now_s() + seconds;
    unsigned char parts[4][512];
    size_t sizes[4];
    while (now_s() < end) {
        int n;
        if (now_s() >= next_hello) {
            send_hello(s, 0xbad, count, names);
            next_hello = now_s() + 1;
        }
        n = recv_message(s, parts, sizes, 4);
        if (n < 1 || sizes[0] < 2 || parts[0][0] != VERSION)
            continue;
        if (parts[0][1] == T_REFUSE && n == 2 && parts[0][2] == R_NOT_BOUND)
            ++notbound;
        /* FRAMES: the name follows 36 bytes of fields, then one age per
         * frame (cut off here, parts are kept to 512 bytes). */
        if (parts[0][1] == T_FRAMES && sizes[0] >= 36) {
            size_t len = (size_t)get(parts[0] + 2, 2);
            uint64_t frames = get(parts[0] + 4, 4), stream = get(parts[0] + 8, 8),
                     first = get(parts[0] + 16, 8);
            for (i = 0; i < count; ++i)
                if (strlen(names[i]) == len && sizes[0] >= 36 + len &&
                    memcmp(parts[0] + 36, names[i], len) == 0)
                    received[i] += (long)frames;
            send_ack(s, stream, first + frames);
        }
    }
    for (i = 0; i < count; ++i)
        printf("%s=%ld\n", names[i], received[i]);
    printf("notbound=%d\n", notbound);
    zmq_close(s);
    return 0;
}

/* Whether the relay answers a HELLO on s within 2 s. */
static int answers(void *s) {
    unsigned char parts[4][512];
    size_t sizes[4];
    double end = now_s() + 2;
    send_hello(s, 0xb16, 0, NULL);
    while (now_s() < end) {
        int n = recv_message(s, parts, sizes, 4);
        if (n >= 1 && sizes[0] >= 2 && parts[0][1] == T_HELLO)
            return 1;
    }
    return 0;
}

/* Reads what the relay sends until it has been quiet for 3 s (60 s at
 * most): a socket closed with answers unread sends a reset, and the reset
 * throws away what the relay had not read yet of this peer's messages. */
static void drain(void *s) {
    double quiet = now_s() + 3, end = now_s() + 60;
    while (now_s() < quiet && now_s() < end) {
        unsigned char b[64];
        if (zmq_recv(s, b, sizeof b, 0) >= 0)
            quiet = now_s() + 3;
    }
}

static int run_big(const char *endpoint, long parts, long bytes) {
    unsigned char *b = calloc(1, (size_t)bytes);
    int round, answered = 0;
    long i;
    if (b == NULL)
        return 1;
    b[0] = VERSION;
    b[1] = T_FRAMES;
    for (round = 0; round < 2; ++round) {
        void *s = open_socket(endpoint);
        int linger = 5000;
        zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
        answers(s); /* connected and known, so the message goes out now */
        for (i = 0; i < parts; ++i)
            if (zmq_send(s, b, (size_t)bytes, i + 1 < parts ? ZMQ_SNDMORE : 0) < 0)
                break;
        sleep(1);
        zmq_close(s); /* lingers until the message is out */
        s = open_socket(endpoint);
        answered += answers(s);
        zmq_close(s);
    }
    free(b);
    printf("answered=%d\n", answered);
    return 0;
}

static int run_part(const char *endpoint, long bytes) {
    void *s = open_socket(endpoint), *mon;
    unsigned char *b = calloc(1, (size_t)bytes);
    double end;
    int closed = 0;
    if (b == NULL)
        return 1;
    zmq_socket_monitor(s, "inproc://listed-monitor", ZMQ_EVENT_DISCONNECTED);
    mon = zmq_socket(ctx, ZMQ_PAIR);
    zmq_connect(mon, "inproc://listed-monitor");
    {
        int timeout = 200;
        zmq_setsockopt(mon, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    }
    answers(s);
    b[0] = VERSION;
    b[1] = T_HELLO;
    zmq_send(s, b, (size_t)bytes, 0);
    end = now_s() + 3;
    while (now_s() < end && !closed) {
        zmq_msg_t ev;
        zmq_msg_init(&ev);
        if (zmq_msg_recv(&ev, mon, 0) >= 6) {
            uint16_t id;
            memcpy(&id, zmq_msg_data(&ev), 2);
            closed = id == ZMQ_EVENT_DISCONNECTED;
        }
        zmq_msg_close(&ev);
    }
    printf("closed=%d\n", closed);
    zmq_close(mon);
    zmq_close(s);
    free(b);
    return 0;
}

/* Whether the monitor on mon has seen the connection close, waiting at most
 * wait_ms for it. */
static int saw_close(void *mon, int wait_ms) {
    int closed = 0;
    zmq_setsockopt(mon, ZMQ_RCVTIMEO, &wait_ms, sizeof wait_ms);
    for (;;) {
        zmq_msg_t ev;
        int n;
        zmq_msg_init(&ev);
        n = zmq_msg_recv(&ev, mon, 0);
        if (n >= 6) {
            uint16_t id;
            memcpy(&id, zmq_msg_data(&ev), 2);
            closed = closed || id == ZMQ_EVENT_DISCONNECTED;
        }
        zmq_msg_close(&ev);
        if (n < 0 || closed)
            return closed;
    }
}

static void keep_buffer(void *data, void *hint) {
    (void)data;
    (void)hint;
}

static int run_huge(const char *endpoint, long parts, long bytes) {
    void *s = open_socket(endpoint), *mon;
    unsigned char *b = calloc(1, (size_t)bytes);
    long i;
    int closed = 0, forever = -1;
    if (b == NULL)
        return 1;
    zmq_setsockopt(s, ZMQ_SNDTIMEO, &forever, sizeof forever);
    zmq_socket_monitor(s, "inproc://listed-huge", ZMQ_EVENT_DISCONNECTED);
    mon = zmq_socket(ctx, ZMQ_PAIR);
    zmq_connect(mon, "inproc://listed-huge");
    answers(s);
    b[0] = VERSION;
    b[1] = T_FRAMES;
    /* Every part is the same buffer, not a copy: libzmq sends a message
     * only once it is complete, and holds all of it until then. */
    for (i = 0; i < parts && !closed; ++i) {
        zmq_msg_t m;
        zmq_msg_init_data(&m, b, (size_t)bytes, keep_buffer, NULL);
        if (zmq_msg_send(&m, s, i + 1 < parts ? ZMQ_SNDMORE : 0) < 0) {
            zmq_msg_close(&m);
            break;
        }
    }
    closed = saw_close(mon, 20000);
    printf("closed=%d\n", closed);
    zmq_close(s); /* no linger: what is left of the message is dropped */
    zmq_close(mon);
    free(b);
    return 0;
}

static int run_flood(const char *endpoint, char *name, long streams, long frames, long payload) {
    void *s;
    int hwm = 0, linger = 10000;
    long st, sent = 0;
    size_t frame = LSP_HEADER_SIZE + (size_t)payload, per = (256 * 1024) / frame;
    unsigned char *data = calloc(per > 64 ? 64 : per, frame);
    if (per > 64)
        per = 64;
    if (data == NULL || per == 0)
        return 1;
    unbounded = 1;
    s = open_socket(endpoint);
    int forever = -1;
    /* Every message must get there, however slow the relay: wait. */
    zmq_setsockopt(s, ZMQ_SNDTIMEO, &forever, sizeof forever);
    zmq_setsockopt(s, ZMQ_SNDHWM, &hwm, sizeof hwm);
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    answers(s);
    send_hello(s, 0xf100d, 0, NULL);
    {
        size_t k;
        for (k = 0; k < per; ++k) {
            LSP_HEADER_PACKET h;
            memset(&h, 0, sizeof h);
            h.DataLength = (int32_t)payload;
            memcpy(data + k * frame, &h, sizeof h);
        }
    }
    for (st = 0; st < streams; ++st) {
        long seq = 1;
        while (seq <= frames) {
            unsigned char c[600];
            size_t n = 0, k, count = (size_t)(frames - seq + 1) < per ? (size_t)(frames - seq + 1) : per;
            put(c, &n, VERSION, 1), put(c, &n, T_FRAMES, 1), put(c, &n, strlen(name), 2);
            put(c, &n, count, 4), put(c, &n, (uint64_t)(1000 + st), 8);
            put(c, &n, (uint64_t)seq, 8), put(c, &n, 1, 8), put(c, &n, 0, 4);
            memcpy(c + n, name, strlen(name));
            n += strlen(name);
            for (k = 0; k < count; ++k)
                put(c, &n, 0, 4); /* each frame's age */
            zmq_send(s, c, n, ZMQ_SNDMORE);
            zmq_send(s, data, count * frame, 0);
            seq += (long)count;
            sent += (long)count;
        }
    }
    drain(s);
    zmq_close(s);
    free(data);
    printf("sent=%ld\n", sent);
    return 0;
}

static int run_noise(const char *endpoint, long count) {
    void *s;
    int hwm = 0, linger = 10000;
    long i;
    char name[128];
    char *names[1];
    names[0] = name;
    unbounded = 1;
    s = open_socket(endpoint);
    int forever = -1;
    /* Every message must get there, however slow the relay: wait. */
    zmq_setsockopt(s, ZMQ_SNDTIMEO, &forever, sizeof forever);
    zmq_setsockopt(s, ZMQ_SNDHWM, &hwm, sizeof hwm);
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    answers(s);
    for (i = 0; i < count; ++i) {
        unsigned char bad[3] = {VERSION, 9, 0};
        zmq_send(s, bad, sizeof bad, 0);
        /* Another name each time, so every HELLO is news to the relay. */
        snprintf(name, sizeof name, "/x%ld\n2026-12-24T00:00:00.000Z kwelsp relay: FORGED relay 1 connected",
                 i);
        send_hello(s, (uint64_t)(0x10000 + i), 1, names);
    }
    drain(s);
    zmq_close(s);
    printf("sent=%ld\n", 2 * count);
    return 0;
}

static int run_connections(const char *endpoint, int count, double seconds) {
    void *s[64];
    int i, answered = 0, done[64] = {0};
    double end;
    if (count > 64)
        count = 64;
    for (i = 0; i < count; ++i) {
        s[i] = open_socket(endpoint);
        send_hello(s[i], (uint64_t)(0xc0 + i), 0, NULL);
    }
    /* All at once: each relay id its own, as so many relays would be. */
    end = now_s() + 3;
    while (now_s() < end && answered < count)
        for (i = 0; i < count; ++i) {
            unsigned char b[64];
            if (!done[i] && zmq_recv(s[i], b, sizeof b, ZMQ_DONTWAIT) >= 2 && b[1] == T_HELLO) {
                done[i] = 1;
                ++answered;
            }
            usleep(1000);
        }
    printf("answered=%d\n", answered);
    fflush(stdout);
    usleep((useconds_t)(seconds * 1e6));
    for (i = 0; i < count; ++i)
        zmq_close(s[i]);
    return 0;
}

static int run_oldhello(const char *endpoint) {
    void *s = open_socket(endpoint);
    unsigned char b[18], parts[4][512];
    size_t n = 0, sizes[4];
    int answered = 0;
    double end = now_s() + 3;
    put(b, &n, 1, 1), put(b, &n, T_HELLO, 1), put(b, &n, 0, 6), put(b, &n, 0x01d, 8), put(b, &n, 0, 2);
    zmq_send(s, b, n, 0);
    while (now_s() < end && answered == 0)
        if (recv_message(s, parts, sizes, 4) >= 1 && sizes[0] >= 1)
            answered = parts[0][0];
    printf("answered=%d\n", answered);
    zmq_close(s);
    return 0;
}

static int run_mute(const char *endpoint, double seconds) {
    void *s = zmq_socket(ctx, ZMQ_ROUTER);
    int linger = 0, timeout = 200, hellos = 0, version = 0;
    double end = now_s() + seconds;
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(s, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    if (zmq_bind(s, endpoint) != 0) {
        fprintf(stderr, "relay_listed: bind: %s\n", zmq_strerror(zmq_errno()));
        return 1;
    }
    while (now_s() < end) {
        unsigned char parts[4][512];
        size_t sizes[4];
        /* The routing id first, then the relay's own parts. */
        int n = recv_message(s, parts, sizes, 4);
        if (n >= 2 && sizes[1] >= 2 && parts[1][1] == T_HELLO) {
            ++hellos;
            version = parts[1][0];
        }
    }
    printf("hellos=%d version=%d\n", hellos, version);
    zmq_close(s);
    return 0;
}

int main(int argc, char **argv) {
    int a = 1, rc;
    if (argc > 3 && strcmp(argv[1], "--curve") == 0) {
        if (read_key(argv[2], server_key) != 0 || read_key(argv[3], secret_key) != 0 ||
            zmq_curve_public(public_key, secret_key) != 0) {
            fprintf(stderr, "relay_listed: cannot read the keys\n");
            return 1;
        }
        curve = 1;
        a = 4;
    }
    if (argc - a < 2) {
        fprintf(stderr, "usage: relay_listed [--curve SERVER.pub CLIENT.key] MODE ENDPOINT ARGS...\n");
        return 2;
    }
    ctx = zmq_ctx_new();
    if (strcmp(argv[a], "announce") == 0 && argc - a >= 4 && argc - a - 3 <= MAX_NAMES)
        rc = run_announce(argv[a + 1], atof(argv[a + 2]), argc - a - 3, argv + a + 3);
    else if (strcmp(argv[a], "big") == 0 && argc - a == 4)
        rc = run_big(argv[a + 1], atol(argv[a + 2]), atol(argv[a + 3]));
    else if (strcmp(argv[a], "part") == 0 && argc - a == 3)
        rc = run_part(argv[a + 1], atol(argv[a + 2]));
    else if (strcmp(argv[a], "flood") == 0 && argc - a == 6)
        rc = run_flood(argv[a + 1], argv[a + 2], atol(argv[a + 3]), atol(argv[a + 4]), atol(argv[a + 5]));
    else if (strcmp(argv[a], "noise") == 0 && argc - a == 3)
        rc = run_noise(argv[a + 1], atol(argv[a + 2]));
    else if (strcmp(argv[a], "huge") == 0 && argc - a == 4)
        rc = run_huge(argv[a + 1], atol(argv[a + 2]), atol(argv[a + 3]));
    else if (strcmp(argv[a], "mute") == 0 && argc - a == 3)
        rc = run_mute(argv[a + 1], atof(argv[a + 2]));
    else if (strcmp(argv[a], "oldhello") == 0 && argc - a == 2)
        rc = run_oldhello(argv[a + 1]);
    else if (strcmp(argv[a], "connections") == 0 && argc - a == 4)
        rc = run_connections(argv[a + 1], atoi(argv[a + 2]), atof(argv[a + 3]));
    else {
        fprintf(stderr, "relay_listed: bad mode or arguments\n");
        rc = 2;
    }
    zmq_ctx_term(ctx);
    return rc;
}
