/*
 * relay_hostile.c - a peer that does not follow the relay protocol: a plain
 * ZeroMQ DEALER (no CURVE, so loopback and --insecure only) that sends the
 * relay malformed messages, frames before announcing itself and frames for
 * a name the relay does not deliver.
 *
 *   relay_hostile ENDPOINT DELIVERED UNDELIVERED
 *   relay_hostile --again ENDPOINT DELIVERED
 *
 * Prints "malformed=M refused=R": how many messages the relay must count as
 * malformed and how many frames as refused. The last message has too many
 * parts, after which the relay closes the connection. With --again it behaves, but
 * sends frames the relay already has: frames 1-2, 1-2 again, then 2-3, each
 * with LocalSequenceNumber set to its sequence; it prints the relay's last
 * acknowledgement ("acked=N", N the next sequence it waits for).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zmq.h>

#include "kwelsp.h"

#define VERSION 2
#define T_HELLO 1
#define T_FRAMES 2
#define T_ACK 3
#define T_REFUSE 5

typedef struct {
    unsigned char b[600];
    size_t n;
} buf_t;

static void put(buf_t *m, uint64_t v, int bytes) {
    int i;
    for (i = 0; i < bytes; ++i)
        m->b[m->n++] = i < 8 ? (unsigned char)(v >> (8 * i)) : 0;
}

static void put_bytes(buf_t *m, const void *p, size_t n) {
    memcpy(m->b + m->n, p, n);
    m->n += n;
}

static void *sock;
static int failed;

static void send_parts(int count, const buf_t *parts) {
    int i;
    for (i = 0; i < count; ++i)
        if (zmq_send(sock, parts[i].b, parts[i].n, i + 1 < count ? ZMQ_SNDMORE : 0) < 0) {
            fprintf(stderr, "relay_hostile: send: %s\n", zmq_strerror(zmq_errno()));
            failed = 1;
        }
}

static buf_t frames_control(const char *name, uint32_t count, uint64_t stream, uint64_t first,
                            uint64_t oldest) {
    buf_t m = {{0}, 0};
    put(&m, VERSION, 1);
    put(&m, T_FRAMES, 1);
    put(&m, strlen(name), 2);
    put(&m, count, 4);
    put(&m, stream, 8);
    put(&m, first, 8);
    put(&m, oldest, 8);
    put(&m, 0, 4); /* no --max-age */
    put_bytes(&m, name, strlen(name));
    put(&m, 0, 4 * (int)count); /* each frame's age */
    return m;
}

/* count frames, the k-th with DataLength lengths[k] and that many bytes. */
static buf_t frames_data(int count, const int32_t *lengths, size_t cut, size_t extra) {
    buf_t m = {{0}, 0};
    int k;
    for (k = 0; k < count; ++k) {
        LSP_HEADER_PACKET h;
        memset(&h, 0, sizeof h);
        h.DataLength = lengths[k];
        put_bytes(&m, &h, sizeof h);
        if (lengths[k] > 0 && lengths[k] <= 64) {
            memset(m.b + m.n, 'x', (size_t)lengths[k]);
            m.n += (size_t)lengths[k];
        }
    }
    m.n -= cut;
    m.n += extra;
    return m;
}

/* Frames 1-2, the same again, then 2-3: the relay must write 1, 2, 3 once
 * each and drop three duplicates. */
static int run_again(const char *endpoint, const char *name) {
    void *ctx = zmq_ctx_new();
    int linger = 2000, timeout = 5000, sent, last_ack = 0;
    buf_t p[2];
    const uint64_t batches[][2] = {{1, 2}, {1, 2}, {2, 2}};
    sock = zmq_socket(ctx, ZMQ_DEALER);
    zmq_setsockopt(sock, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(sock, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    if (zmq_connect(sock, endpoint) != 0)
        return 1;
    memset(&p[0], 0, sizeof p[0]);
    put(&p[0], VERSION, 1), put(&p[0], T_HELLO, 1), put(&p[0], 0, 6);
    put(&p[0], 0x5678, 8), put(&p[0], 0, 2);
    p[1].n = 0; /* no names */
    send_parts(2, p);
    for (sent = 0; sent < 3; ++sent) {
        uint64_t first = batches[sent][0], k;
        p[0] = frames_control(name, (uint32_t)batches[sent][1], 900, first, 1);
        p[1].n = 0;
        for (k = 0; k < batches[sent][1]; ++k) {
            LSP_HEADER_PACKET h;
            memset(&h, 0, sizeof h);
            h.LocalSequenceNumber = (int32_t)(first + k);
            put_bytes(&p[1], &h, sizeof h);
        }
        send_parts(2, p);
        usleep(100 * 1000);
    }
    /* Acknowledgements (and the relay's HELLO) until the last one. */
    for (;;) {
        unsigned char b[64];
        int n = zmq_recv(sock, b, sizeof b, 0), more = 0;
        size_t more_size = sizeof more;
        if (n < 0)
            break;
        zmq_getsockopt(sock, ZMQ_RCVMORE, &more, &more_size);
        while (more) {
            zmq_recv(sock, b + 32, 32, 0);
            zmq_getsockopt(sock, ZMQ_RCVMORE, &more, &more_size);
        }
        if (n == 24 && b[0] == VERSION && b[1] == T_ACK) {
            int i;
            last_ack = 0;
            for (i = 7; i >= 0; --i)
                last_ack = last_ack * 256 + b[16 + i];
            if (last_ack == 4)
                break;
        }
    }
    zmq_close(sock);
    zmq_ctx_term(ctx);
    printf("acked=%d\n", last_ack);
    return failed;
}

int main(int argc, char **argv) {
    void *ctx;
    int linger = 2000, malformed = 0, refused = 0;
    buf_t p[300];
    const int32_t ok2[] = {5, 0}, huge[] = {LSP_MAX_PAYLOAD + 1}, one[] = {8};
    if (argc == 4 && strcmp(argv[1], "--again") == 0)
        return run_again(argv[2], argv[3]);
    if (argc != 4) {
        fprintf(stderr, "usage: relay_hostile ENDPOINT DELIVERED UNDELIVERED\n"
                        "       relay_hostile --again ENDPOINT DELIVERED\n");
        return 2;
    }
    ctx = zmq_ctx_new();
    sock = zmq_socket(ctx, ZMQ_DEALER);
    zmq_setsockopt(sock, ZMQ_LINGER, &linger, sizeof linger);
    if (zmq_connect(sock, argv[1]) != 0) {
        fprintf(stderr, "relay_hostile: connect: %s\n", zmq_strerror(zmq_errno()));
        return 1;
    }

    /* Frames before any HELLO: refused, the peer is unknown. */
    p[0] = frames_control(argv[2], 2, 77, 1, 1);
    p[1] = frames_data(2, ok2, 0, 0);
    send_parts(2, p);
    refused += 2;

    /* Now announce ourselves (delivering nothing), then misbehave. */
    memset(&p[0], 0, sizeof p[0]);
    put(&p[0], VERSION, 1);
    put(&p[0], T_HELLO, 1);
    put(&p[0], 0, 6);
    put(&p[0], 0x1234, 8);
    put(&p[0], 0, 2);
    p[1].n = 0;
    send_parts(2, p);

    /* 1: an empty message part */
    p[0].n = 0;
    send_parts(1, p), ++malformed;
    /* 2: another protocol version (the first one's HELLO); 3: an unknown type */
    p[0].n = 0, put(&p[0], 1, 1), put(&p[0], T_HELLO, 1), put(&p[0], 0, 6);
    put(&p[0], 0x99, 8), put(&p[0], 0, 2);
    send_parts(1, p), ++malformed;
    p[0].n = 0, put(&p[0], VERSION, 1), put(&p[0], 9, 1);
    send_parts(1, p), ++malformed;
    /* 4: HELLO too short; 5: HELLO announcing 2 names with one in its
     * names part; 6: a name with a zero byte; 7: a length past the part */
    p[0].n = 0, put(&p[0], VERSION, 1), put(&p[0], T_HELLO, 1), put(&p[0], 0, 3);
    p[1].n = 0;
    send_parts(2, p), ++malformed;
    p[0].n = 0, put(&p[0], VERSION, 1), put(&p[0], T_HELLO, 1), put(&p[0], 0, 6);
    put(&p[0], 99, 8), put(&p[0], 2, 2);
    p[1].n = 0, put_bytes(&p[1], "\1a", 2);
    send_parts(2, p), ++malformed;
    p[0].n = 0, put(&p[0], VERSION, 1), put(&p[0], T_HELLO, 1), put(&p[0], 0, 6);
    put(&p[0], 99, 8), put(&p[0], 1, 2);
    p[1].n = 0, put_bytes(&p[1], "\3a\0b", 4);
    send_parts(2, p), ++malformed;
    p[0].n = 0, put(&p[0], VERSION, 1), put(&p[0], T_HELLO, 1), put(&p[0], 0, 6);
    put(&p[0], 99, 8), put(&p[0], 1, 2);
    p[1].n = 0, put_bytes(&p[1], "\200abc", 4);
    send_parts(2, p), ++malformed;
    /* 8: FRAMES with a short control part; 9: a wrong name length */
    p[0].n = 0, put(&p[0], VERSION, 1), put(&p[0], T_FRAMES, 1), put(&p[0], 0, 10);
    p[1] = frames_data(1, one, 0, 0);
    send_parts(2, p), ++malformed;
    p[0] = frames_control(argv[2], 1, 77, 1, 1);
    p[0].b[2] = 200;
    send_parts(2, p), ++malformed;
    /* 10: zero frames; 11: first before oldest; 12: a payload over 16384;
     * 13: a payload cut short; 14: bytes after the last frame */
    p[0] = frames_control(argv[2], 0, 77, 1, 1);
    send_parts(2, p), ++malformed;
    p[0] = frames_control(argv[2], 1, 77, 3, 5);
    send_parts(2, p), ++malformed;
    p[0] = frames_control(argv[2], 1, 77, 1, 1);
    p[1] = frames_data(1, huge, 0, 0);
    send_parts(2, p), ++malformed;
    p[1] = frames_data(1, one, 3, 0);
    send_parts(2, p), ++malformed;
    p[1] = frames_data(1, one, 0, 5);
    send_parts(2, p), ++malformed;
    /* 15: an ACK of the wrong size; 16: an ACK for a stream nobody sends */
    p[0].n = 0, put(&p[0], VERSION, 1), put(&p[0], T_ACK, 1), put(&p[0], 0, 5);
    send_parts(1, p), ++malformed;
    p[0].n = 0, put(&p[0], VERSION, 1), put(&p[0], T_ACK, 1), put(&p[0], 0, 6);
    put(&p[0], 0xdeadbeef, 8), put(&p[0], 1, 8);
    send_parts(1, p), ++malformed;
    /* 17: REFUSE with an unknown reason */
    p[0].n = 0, put(&p[0], VERSION, 1), put(&p[0], T_REFUSE, 1), put(&p[0], 77, 1);
    put(&p[0], 0, 1);
    send_parts(1, p), ++malformed;
    /* Well-formed frames for a name the relay does not deliver: refused,
     * never written. */
    p[0] = frames_control(argv[3], 2, 78, 1, 1);
    p[1] = frames_data(2, ok2, 0, 0);
    send_parts(2, p);
    refused += 2;

    /* 18, last: far too many parts. The relay counts it, keeps none of it
     * and closes this connection, so nothing may follow it. */
    {
        int i;
        for (i = 0; i < 300; ++i) {
            p[i].n = 0;
            put(&p[i], VERSION, 1), put(&p[i], T_HELLO, 1);
        }
        send_parts(300, p), ++malformed;
    }

    usleep(300 * 1000);
    zmq_close(sock);
    zmq_ctx_term(ctx);
    printf("malformed=%d refused=%d\n", malformed, refused);
    return failed;
}
