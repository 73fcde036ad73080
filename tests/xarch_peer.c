/* xarch_peer: one end of a message exchange over a FIFO, built for every
 * architecture so that a 32-bit and a 64-bit process can be set against each
 * other (tests/xarch_exchange.sh).
 *
 *   xarch_peer bits               prints 32 or 64, the width of a pointer
 *   xarch_peer send [-t] FIFO     opens a transport on FIFO, sends the set
 *   xarch_peer recv [-t] FIFO     opens a transport on FIFO, receives the
 *                                 set and checks every field and byte
 *
 * -t turns tracing on (DEBUG_FLAG 1); traces go to standard output, the
 * peer's own reports to standard error. Neither end closes its transport
 * with CloseLSPTransport, which would remove the FIFO's name. Exit status 0
 * when everything matched, 1 on a mismatch or failure, 2 on bad usage. */
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include "kwelsp.h"
#include "kwelsptransport.h"

#define MESSAGES 4

static const int32_t lengths[MESSAGES] = {0, 5, 300, LSP_MAX_PAYLOAD};

static int bits(void) {
    return (int)(sizeof(void *) * 8);
}

/* Data is a pointer on 32-bit hosts and a 32-bit word elsewhere; either way
 * it is the 32-bit word at offset 28. */
static void set_data(LSP_HEADER_PACKET *h, uint32_t word) {
    memcpy((unsigned char *)h + 28, &word, sizeof word);
}
static uint32_t get_data(const LSP_HEADER_PACKET *h) {
    uint32_t word;
    memcpy(&word, (const unsigned char *)h + 28, sizeof word);
    return word;
}

/* Message i as sent from handle h. Every field differs from the others and
 * from message to message; several are negative and opCode has its top bit
 * set, so a field out of place, a sign lost or a byte moved shows. */
static void make_header(int i, int32_t h, LSP_HEADER_PACKET *out) {
    memset(out, 0, sizeof *out);
    out->SrcHandle = -(0x5100 + i);
    out->DestHandle = h;
    out->LocalSequenceNumber = 1000 + i;
    out->RemoteSequenceNumber = -(2000 + i);
    out->opCode = 0xC0DE0000u + (uint32_t)i;
    out->ReturnCode = -2005 + i;
    out->DataLength = lengths[i];
    set_data(out, 0xDA7A0000u + (uint32_t)i);
}

/* The payload carries the sender's handle in its first four bytes, so the
 * receiver can check DestHandle, then a pattern of its own per message. */
static void make_payload(int i, int32_t h, unsigned char *p) {
    int32_t k;
    for (k = 0; k < lengths[i]; ++k)
        p[k] = (unsigned char)(k * 13 + i * 7 + 1);
    if (lengths[i] >= 4)
        memcpy(p, &h, sizeof h);
}

static int do_send(const char *fifo) {
    static unsigned char payload[LSP_MAX_PAYLOAD];
    LSP_HEADER_PACKET hdr;
    int32_t h = OpenLSPTransport(fifo);
    int i;
    if (h < 0) {
        fprintf(stderr, "xarch_peer (%d-bit): cannot open %s: %d\n", bits(), fifo, (int)h);
        return 1;
    }
    for (i = 0; i < MESSAGES; ++i) {
        int32_t rc;
        make_header(i, h, &hdr);
        make_payload(i, h, payload);
        rc = SendLSPDataRaw(&hdr, lengths[i] > 0 ? payload : NULL, "xarch_peer");
        if (rc != 0) {
            fprintf(stderr, "xarch_peer (%d-bit): send of message %d failed: %d\n", bits(), i, (int)rc);
            return 1;
        }
    }
    fflush(stdout);
    KWELSP_ClosePipe(h);
    fprintf(stderr, "xarch_peer (%d-bit): sent %d messages\n", bits(), MESSAGES);
    return 0;
}

#define FIELD(name, fmt, cast)                                                                               \
    do {                                                                                                     \
        if (got.name != want.name) {                                                                         \
            fprintf(stderr, "xarch_peer (%d-bit): message %d: " #name " is " fmt ", sent " fmt "\n", bits(), \
                    i, cast got.name, cast want.name);                                                       \
            ++bad;                                                                                           \
        }                                                                                                    \
    } while (0)

static int do_recv(const char *fifo) {
    static unsigned char buf[LSP_MAX_PAYLOAD + 1];
    static unsigned char expect[LSP_MAX_PAYLOAD];
    LSP_HEADER_PACKET got, want;
    struct pollfd ready;
    int32_t h = OpenLSPTransport(fifo);
    int32_t sender = -1, dest[MESSAGES];
    int i, bad = 0;
    if (h < 0) {
        fprintf(stderr, "xarch_peer (%d-bit): cannot open %s: %d\n", bits(), fifo, (int)h);
        return 1;
    }
    ready.fd = h;
    ready.events = POLLIN;
    for (i = 0; i < MESSAGES; ++i) {
        int32_t rc, expect_rc = lengths[i] > 0 ? lengths[i] : LSP_HEADER_SIZE;
        ready.revents = 0;
        if (poll(&ready, 1, 10000) != 1) {
            fprintf(stderr, "xarch_peer (%d-bit): message %d never came\n", bits(), i);
            return 1;
        }
        memset(&got, 0xA5, sizeof got);
        memset(buf, 0, sizeof buf);
        rc = ReceiveLSPDataAsyncRaw(h, &got, buf, "xarch_peer");
        if (rc != expect_rc) {
            fprintf(stderr, "xarch_peer (%d-bit): message %d: receive gave %d, expected %d\n", bits(), i,
                    (int)rc, (int)expect_rc);
            ++bad;
        }
        if (lengths[i] >= 4)
            memcpy(&sender, buf, sizeof sender);
        make_header(i, got.DestHandle, &want);
        FIELD(SrcHandle, "%ld", (long));
        FIELD(LocalSequenceNumber, "%ld", (long));
        FIELD(RemoteSequenceNumber, "%ld", (long));
        FIELD(opCode, "%lu", (unsigned long));
        FIELD(ReturnCode, "%ld", (long));
        FIELD(DataLength, "%ld", (long));
        if (get_data(&got) != get_data(&want)) {
            fprintf(stderr, "xarch_peer (%d-bit): message %d: Data is %08lx, sent %08lx\n", bits(), i,
                    (unsigned long)get_data(&got), (unsigned long)get_data(&want));
            ++bad;
        }
        dest[i] = got.DestHandle;
        make_payload(i, got.DestHandle, expect);
        if (memcmp(buf, expect, (size_t)lengths[i]) != 0 || buf[lengths[i]] != 0) {
            fprintf(stderr, "xarch_peer (%d-bit): message %d: payload of %ld bytes differs\n", bits(), i,
                    (long)lengths[i]);
            ++bad;
        }
    }
    if (sender < 0) {
        fprintf(stderr, "xarch_peer (%d-bit): no payload named the sender's handle\n", bits());
        ++bad;
    }
    for (i = 0; i < MESSAGES; ++i) {
        if (dest[i] != sender) {
            fprintf(stderr, "xarch_peer (%d-bit): message %d: DestHandle is %ld, sender's handle %ld\n",
                    bits(), i, (long)dest[i], (long)sender);
            ++bad;
        }
    }
    ready.revents = 0;
    if (poll(&ready, 1, 0) != 0) {
        fprintf(stderr, "xarch_peer (%d-bit): bytes left in the FIFO after the last message\n", bits());
        ++bad;
    }
    fflush(stdout);
    KWELSP_ClosePipe(h);
    if (bad != 0)
        return 1;
    fprintf(stderr, "xarch_peer (%d-bit): received %d messages, all fields and bytes as sent\n", bits(),
            MESSAGES);
    return 0;
}

int main(int argc, char **argv) {
    int arg = 2;
    if (argc == 2 && strcmp(argv[1], "bits") == 0) {
        printf("%d\n", bits());
        return 0;
    }
    if (argc >= 3 && strcmp(argv[2], "-t") == 0) {
        DEBUG_FLAG = 1;
        arg = 3;
    }
    if (argc != arg + 1) {
        fprintf(stderr, "usage: xarch_peer bits | send [-t] FIFO | recv [-t] FIFO\n");
        return 2;
    }
    if (strcmp(argv[1], "send") == 0)
        return do_send(argv[arg]);
    if (strcmp(argv[1], "recv") == 0)
        return do_recv(argv[arg]);
    fprintf(stderr, "usage: xarch_peer bits | send [-t] FIFO | recv [-t] FIFO\n");
    return 2;
}
