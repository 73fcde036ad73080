/*
 * rpc_c_client.c - a client of the request convention in plain C, with
 * nothing but the C API: Tokenize builds the request (its reply FIFO's name
 * first, as a %S field, then the fields), SendLSPDataRaw sends it,
 * ReceiveLSPDataAsyncRaw takes the reply, DeTokenizeWithOffset reads it.
 *
 *   rpc_c_client NAME COUNT TIMEOUT_MS DIR [PACE_US]
 *
 * makes its reply FIFO in DIR (named reply-PID-0-1, so that a Client of the
 * binding recognises it as stale once this process is gone), makes COUNT
 * calls of "%L%S" to the service at NAME, each answered "%L%S" with
 * (3n+1, text + "!"), and prints the same summary line as rpc_peer's
 * client. A call whose service went away (POLLERR on the service's FIFO)
 * fails at once; the next call opens the name again.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "kwelsp.h"
#include "kwelsptransport.h"

static long long now_ms(void) {
    struct timespec T;
    clock_gettime(CLOCK_MONOTONIC, &T);
    return (long long)T.tv_sec * 1000 + T.tv_nsec / 1000000;
}

/* The service's FIFO opened for writing only (a reader would keep the FIFO
 * alive for a restarted service's publish to refuse), waiting for it to
 * appear and be read until Deadline. */
static int open_service(const char *Name, long long Deadline) {
    for (;;) {
        int Fd = open(Name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (Fd >= 0)
            return Fd;
        if ((errno != ENXIO && errno != ENOENT) || now_ms() >= Deadline)
            return -1;
        {
            struct timespec Pause = {0, 2000000};
            nanosleep(&Pause, NULL);
        }
    }
}

enum outcome { OK, GONE, TIMED_OUT, BAD };

static enum outcome one_call(int *Service, const char *Name, int32_t Reply, const char *ReplyName,
                             int32_t Number, const char *Text, long TimeoutMs) {
    static char Payload[LSP_MAX_PAYLOAD + 1];
    static char In[LSP_MAX_PAYLOAD + 1];
    const long long Deadline = now_ms() + TimeoutMs;
    LSP_HEADER_PACKET H;
    int32_t Length, Got, Value = 0, Offset;
    char Echo[256];
    char Want[256];

    if (*Service < 0)
        *Service = open_service(Name, Deadline);
    if (*Service < 0)
        return TIMED_OUT;
    Length = Tokenize(Payload, "%S%L%S", ReplyName, Number, Text);
    memset(&H, 0, sizeof H);
    H.DestHandle = *Service;
    H.LocalSequenceNumber = Number;
    H.DataLength = Length;
    if (SendLSPDataRaw(&H, Payload, "rpc_c_client") != 0) {
        close(*Service);
        *Service = -1;
        return GONE;
    }
    for (;;) {
        struct pollfd P[2];
        long long Left = Deadline - now_ms();
        if (Left <= 0)
            return TIMED_OUT;
        P[0].fd = Reply;
        P[0].events = POLLIN;
        P[1].fd = *Service;
        P[1].events = 0;
        if (poll(P, 2, (int)Left) < 0 && errno != EINTR)
            return BAD;
        if (P[0].revents & POLLIN) {
            memset(In, 0, sizeof In);
            Got = ReceiveLSPDataAsyncRaw(Reply, &H, In, "rpc_c_client");
            if (Got <= 0 || H.RemoteSequenceNumber != Number)
                continue; /* a late reply to an earlier call */
            Offset = DeTokenizeWithOffset(In, "%L", 0, &Value);
            if (Offset < 0 || DeTokenizeWithOffset(In, "%S", Offset, Echo) < 0)
                return BAD;
            snprintf(Want, sizeof Want, "%s!", Text);
            return Value == 3 * Number + 1 && strcmp(Echo, Want) == 0 ? OK : BAD;
        }
        if (P[1].revents & POLLERR) {
            close(*Service);
            *Service = -1;
            return GONE;
        }
    }
}

int main(int argc, char **argv) {
    char ReplyName[512], Text[64];
    long I, Count, TimeoutMs, Ok = 0, Gone = 0, TimedOut = 0, Bad = 0, Overdue = 0;
    int32_t Reply;
    int Service = -1;
    sigset_t Pipe;

    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: rpc_c_client NAME COUNT TIMEOUT_MS DIR [PACE_US]\n");
        return 2;
    }
    Count = atol(argv[2]);
    TimeoutMs = atol(argv[3]);
    /* A write to a service that just died must fail, not end the program. */
    sigemptyset(&Pipe);
    sigaddset(&Pipe, SIGPIPE);
    sigprocmask(SIG_BLOCK, &Pipe, NULL);

    snprintf(ReplyName, sizeof ReplyName, "%s/reply-%ld-0-1", argv[4], (long)getpid());
    if (mkfifo(ReplyName, 0600) != 0) {
        perror("mkfifo");
        return 1;
    }
    Reply = OpenLSPTransport(ReplyName);
    if (Reply < 0) {
        unlink(ReplyName);
        return 1;
    }
    for (I = 0; I < Count; ++I) {
        const long long Start = now_ms();
        enum outcome R;
        if (argc == 6 && atol(argv[5]) > 0) {
            struct timespec Pause;
            Pause.tv_sec = 0;
            Pause.tv_nsec = atol(argv[5]) * 1000L;
            nanosleep(&Pause, NULL);
        }
        snprintf(Text, sizeof Text, "c%ld-%ld", (long)getpid(), I);
        R = one_call(&Service, argv[1], Reply, ReplyName, (int32_t)I, Text, TimeoutMs);
        if (R != OK && now_ms() - Start > TimeoutMs + 500)
            ++Overdue;
        Ok += R == OK;
        Gone += R == GONE;
        TimedOut += R == TIMED_OUT;
        Bad += R == BAD;
    }
    CloseLSPTransport(Reply); /* removes the reply FIFO */
    printf("ok=%ld gone=%ld timedout=%ld bad=%ld overdue=%ld late=0\n", Ok, Gone, TimedOut, Bad, Overdue);
    return Bad == 0 && Overdue == 0 ? 0 : 1;
}
