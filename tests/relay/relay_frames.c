/*
 * relay_frames.c - the C sender and receiver of the relay tests: frames of a
 * known pattern go into a FIFO through the library's send, and come out of
 * another through its receive, checked field by field and byte by byte.
 *
 *   relay_frames send FIFO STREAM COUNT [DELAY_US]
 *   relay_frames recv FIFO STREAMS COUNT TIMEOUT_S [MAX_DUPLICATES [DELAY_US]]
 *   relay_frames persist FIFO STREAM COUNT DELAY_US SECONDS
 *   relay_frames recvgaps FIFO COUNT TIMEOUT_S
 *
 * Frame i (1..COUNT) of stream s carries SrcHandle s, LocalSequenceNumber i
 * and a payload of a size from 0 to 16384 (some frames announce a negative
 * DataLength and carry none); every byte depends on s, i and its offset.
 * The receiver needs each stream's frames in order; a frame it has already
 * had is a duplicate, allowed up to MAX_DUPLICATES (default 0). It prints
 * "frames=N duplicates=D bytes=B" and exits 0 when every frame came.
 *
 * persist is a producer that opens the FIFO once and keeps its descriptor
 * whatever happens to the reader: it sends the frames of at most PIPE_BUF
 * bytes (whole or not at all) and skips the rest, and a send that fails
 * with -114 (a full pipe, or errno EPIPE: nobody reads) is tried again
 * every 10 ms on the same descriptor for up to SECONDS in all; it prints
 * "sent=N epipe=E". recvgaps takes those frames in order, checked byte by
 * byte, allowing frames missing between them (lost with a relay), and
 * ends with the last frame persist sends; it prints "frames=N gaps=G".
 */
#include <signal.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "kwelsp.h"
#include "kwelsptransport.h"

#define MAX_STREAMS 16
#define FRAME_LIMIT_S 200 /* no run of this program takes longer */

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The payload length of frame i of stream s; -1: a header without payload
 * whose DataLength is negative. The first frames are the edge cases. */
static int32_t frame_length(int32_t s, int32_t i) {
    static const int32_t edges[] = {0, LSP_MAX_PAYLOAD, 4096 - LSP_HEADER_SIZE, 4097 - LSP_HEADER_SIZE, 1,
                                    -1};
    uint32_t h;
    if (i >= 1 && i <= (int32_t)(sizeof edges / sizeof edges[0]))
        return edges[i - 1];
    if (i % 97 == 0)
        return -1;
    h = (uint32_t)i * 2654435761u + (uint32_t)s * 40503u;
    h ^= h >> 15;
    return (int32_t)(h % (LSP_MAX_PAYLOAD + 1));
}

static unsigned char pattern(int32_t s, int32_t i, int32_t j) {
    return (unsigned char)(i * 131 + j * 7 + s * 17 + (j >> 8));
}

static void fill_header(LSP_HEADER_PACKET *h, int32_t s, int32_t i) {
    memset(h, 0, sizeof *h);
    h->SrcHandle = s;
    h->LocalSequenceNumber = i;
    h->RemoteSequenceNumber = -i;
    h->opCode = 0xC0DE0000u | (uint32_t)s;
    h->ReturnCode = -(i % 7);
    h->DataLength = frame_length(s, i);
#if UINTPTR_MAX == 0xffffffffu
    h->Data = (void *)(uintptr_t)((uint32_t)i ^ 0x5a5a5a5au);
#else
    h->Data = (uint32_t)i ^ 0x5a5a5a5au;
#endif
}

/* Waits until the pipe behind fd has room for a frame larger than PIPE_BUF,
 * as every sender of such a frame must, so the frame goes in one write.
 * Room here is an empty pipe: the kernel fills the pipe page by page, and
 * pages holding a few bytes each can leave no page free however few bytes
 * FIONREAD counts. */
static int wait_room(int fd, double deadline, long *waits) {
    for (;;) {
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) != 0)
            return -1;
        if (queued == 0)
            return 0;
        if (now_s() > deadline)
            return -1;
        ++*waits;
        usleep(200);
    }
}

static int run_send(const char *fifo, int32_t s, int32_t count, long delay_us) {
    static unsigned char payload[LSP_MAX_PAYLOAD];
    LSP_HEADER_PACKET h;
    int32_t i, j, rc;
    long waits = 0;
    double deadline = now_s() + FRAME_LIMIT_S;
    /* The relay made the FIFO and reads it: it exists and has a reader. */
    int32_t fd = KWELSP_OpenPipe(fifo, O_WRONLY | O_NONBLOCK | O_CREAT, 0600);
    if (fd < 0) {
        fprintf(stderr, "relay_frames send: cannot open %s: %s\n", fifo, strerror(errno));
        return 1;
    }
    for (i = 1; i <= count; ++i) {
        fill_header(&h, s, i);
        h.DestHandle = fd;
        for (j = 0; j < h.DataLength; ++j)
            payload[j] = pattern(s, i, j);
        if (h.DataLength > 4096 - LSP_HEADER_SIZE && wait_room(fd, deadline, &waits) != 0) {
            fprintf(stderr, "relay_frames send: frame %ld: no room in %s\n", (long)i, fifo);
            return 1;
        }
        /* A frame of at most PIPE_BUF bytes goes in whole or not at all:
         * a full pipe (-114 after the library's retries) wrote nothing of it. */
        while ((rc = SendLSPDataRaw(&h, h.DataLength > 0 ? payload : NULL, "relay_frames")) ==
               LSP_ERROR_SEND_RETRIES) {
            struct pollfd p;
            if (h.DataLength > 4096 - LSP_HEADER_SIZE || now_s() > deadline) {
                fprintf(stderr, "relay_frames send: frame %ld: send result %ld\n", (long)i, (long)rc);
                return 1;
            }
            ++waits;
            p.fd = fd;
            p.events = POLLOUT;
            p.revents = 0;
            poll(&p, 1, 10);
        }
        if (rc != 0) {
            fprintf(stderr, "relay_frames send: frame %ld: send result %ld\n", (long)i, (long)rc);
            return 1;
        }
        if (delay_us > 0)
            usleep((useconds_t)delay_us);
    }
    printf("sent=%ld waits=%ld\n", (long)count, waits);
    return 0;
}

static int small(int32_t s, int32_t i) {
    return frame_length(s, i) <= 4096 - LSP_HEADER_SIZE;
}

static int run_persist(const char *fifo, int32_t s, int32_t count, long delay_us, double seconds) {
    static unsigned char payload[LSP_MAX_PAYLOAD];
    LSP_HEADER_PACKET h;
    int32_t i, j, rc, sent = 0;
    long epipe = 0;
    double deadline = now_s() + seconds;
    int32_t fd;
    /* Nobody reading is an error of the send (EPIPE), not a signal. */
    signal(SIGPIPE, SIG_IGN);
    fd = KWELSP_OpenPipe(fifo, O_WRONLY | O_NONBLOCK | O_CREAT, 0600);
    if (fd < 0) {
        fprintf(stderr, "relay_frames persist: cannot open %s: %s\n", fifo, strerror(errno));
        return 1;
    }
    for (i = 1; i <= count; ++i) {
        if (!small(s, i))
            continue;
        fill_header(&h, s, i);
        h.DestHandle = fd;
        for (j = 0; j < h.DataLength; ++j)
            payload[j] = pattern(s, i, j);
        errno = 0;
        while ((rc = SendLSPDataRaw(&h, h.DataLength > 0 ? payload : NULL, "relay_frames")) ==
               LSP_ERROR_SEND_RETRIES) {
            epipe += errno == EPIPE;
            if (now_s() > deadline) {
                fprintf(stderr, "relay_frames persist: frame %ld: still -114 (%s) after %.0f s\n", (long)i,
                        strerror(errno), seconds);
                return 1;
            }
            usleep(10000);
            errno = 0;
        }
        if (rc != 0) {
            fprintf(stderr, "relay_frames persist: frame %ld: send result %ld\n", (long)i, (long)rc);
            return 1;
        }
        ++sent;
        if (delay_us > 0)
            usleep((useconds_t)delay_us);
    }
    printf("sent=%ld epipe=%ld\n", (long)sent, epipe);
    return 0;
}

static int check_frame(const LSP_HEADER_PACKET *got, const unsigned char *payload, int32_t rc) {
    LSP_HEADER_PACKET want;
    int32_t j;
    fill_header(&want, got->SrcHandle, got->LocalSequenceNumber);
    want.DestHandle = got->DestHandle; /* the sender's descriptor: means nothing here */
    if (memcmp(&want, got, sizeof want) != 0)
        return 0;
    if (rc != (want.DataLength > 0 ? want.DataLength : LSP_HEADER_SIZE))
        return 0;
    for (j = 0; j < want.DataLength; ++j)
        if (payload[j] != pattern(got->SrcHandle, got->LocalSequenceNumber, j))
            return 0;
    return 1;
}

/* recvgaps: frames may be missing between those that come. */
static int gaps_allowed;

static int run_recv(const char *fifo, int32_t streams, int32_t count, double timeout_s, long max_dups,
                    long delay_us) {
    static unsigned char payload[LSP_MAX_PAYLOAD];
    int32_t next[MAX_STREAMS];
    int32_t s, done = 0, fd;
    long frames = 0, dups = 0, gaps = 0;
    long long bytes = 0;
    double last = now_s(), linger_until = 0;
    if (streams < 1 || streams > MAX_STREAMS)
        return 2;
    for (s = 0; s < streams; ++s)
        next[s] = 1;
    if (mkfifo(fifo, 0600) != 0 && errno != EEXIST) {
        fprintf(stderr, "relay_frames recv: mkfifo %s: %s\n", fifo, strerror(errno));
        return 1;
    }
    fd = KWELSP_OpenPipe(fifo, O_RDWR | O_NONBLOCK | O_CREAT, 0600);
    if (fd < 0) {
        fprintf(stderr, "relay_frames recv: cannot open %s\n", fifo);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        struct pollfd p;
        LSP_HEADER_PACKET h;
        int32_t rc;
        double t = now_s();
        if (done == streams && linger_until == 0)
            linger_until = t + 0.5; /* late duplicates would come now */
        if (linger_until != 0 && t > linger_until)
            break;
        if (t - last > timeout_s) {
            fprintf(stderr, "relay_frames recv: nothing for %.0f s after %ld frames;", timeout_s, frames);
            for (s = 0; s < streams; ++s)
                fprintf(stderr, " stream %ld waits for %ld", (long)s, (long)next[s]);
            fprintf(stderr, "\n");
            return 1;
        }
        p.fd = fd;
        p.events = POLLIN;
        p.revents = 0;
        if (poll(&p, 1, 100) <= 0)
            continue;
        rc = ReceiveLSPDataAsyncRaw(fd, &h, payload, "relay_frames");
        if (rc < 0 && rc != LSP_ERROR_BAD_DATA)
            continue;
        last = now_s();
        s = h.SrcHandle;
        if (s < 0 || s >= streams || !check_frame(&h, payload, rc)) {
            fprintf(stderr,
                    "relay_frames recv: frame %ld of stream %ld differs from what was "
                    "sent\n",
                    (long)h.LocalSequenceNumber, (long)s);
            return 1;
        }
        if (h.LocalSequenceNumber < next[s]) {
            if (++dups > max_dups) {
                fprintf(stderr, "relay_frames recv: frame %ld of stream %ld came twice\n",
                        (long)h.LocalSequenceNumber, (long)s);
                return 1;
            }
            continue;
        }
        if (gaps_allowed && h.LocalSequenceNumber > next[s]) {
            gaps += h.LocalSequenceNumber - next[s];
            next[s] = h.LocalSequenceNumber;
        }
        if (h.LocalSequenceNumber != next[s]) {
            fprintf(stderr, "relay_frames recv: stream %ld: frame %ld came where %ld was due\n", (long)s,
                    (long)h.LocalSequenceNumber, (long)next[s]);
            return 1;
        }
        ++frames;
        bytes += h.DataLength > 0 ? h.DataLength : 0;
        if (++next[s] > count)
            ++done;
        if (delay_us > 0)
            usleep((useconds_t)delay_us);
    }
    KWELSP_ClosePipe(fd);
    unlink(fifo);
    if (gaps_allowed)
        printf("frames=%ld gaps=%ld\n", frames, gaps);
    else
        printf("frames=%ld duplicates=%ld bytes=%lld\n", frames, dups, bytes);
    return 0;
}

int main(int argc, char **argv) {
    if (argc >= 5 && strcmp(argv[1], "send") == 0)
        return run_send(argv[2], atoi(argv[3]), atoi(argv[4]), argc > 5 ? atol(argv[5]) : 0);
    if (argc == 7 && strcmp(argv[1], "persist") == 0)
        return run_persist(argv[2], atoi(argv[3]), atoi(argv[4]), atol(argv[5]), atof(argv[6]));
    if (argc == 5 && strcmp(argv[1], "recvgaps") == 0) {
        /* Stream 0, ending with the last frame persist sends. */
        int32_t last = atoi(argv[3]);
        while (last > 1 && !small(0, last))
            --last;
        gaps_allowed = 1;
        return run_recv(argv[2], 1, last, atof(argv[4]), 0, 0);
    }
    if (argc >= 6 && strcmp(argv[1], "recv") == 0)
        return run_recv(argv[2], atoi(argv[3]), atoi(argv[4]), atof(argv[5]), argc > 6 ? atol(argv[6]) : 0,
                        argc > 7 ? atol(argv[7]) : 0);
    fprintf(stderr, "usage: relay_frames send FIFO STREAM COUNT [DELAY_US]\n"
                    "       relay_frames recv FIFO STREAMS COUNT TIMEOUT_S [MAX_DUPS [DELAY_US]]\n");
    return 2;
}
