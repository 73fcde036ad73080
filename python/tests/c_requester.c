/* A client in plain C for the Python service of the interop tests: it
 * publishes its reply FIFO, sends COUNT typed requests (%L%S%B) to the
 * service's FIFO, waits for each reply with poll(2), and checks that the
 * service answered with the number negated, the text in capitals and the
 * flag inverted, under the request's sequence number and opCode 2.
 * Usage: c_requester SERVICE REPLIES COUNT. Prints one line per reply and
 * exits 0 when every reply matched. */
#define _POSIX_C_SOURCE 200809L
#include <ctype.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kwelsptransport.h"

int main(int argc, char **argv) {
    char payload[LSP_MAX_PAYLOAD + 1], text[64], want[64];
    LSP_HEADER_PACKET header;
    struct pollfd ready;
    int32_t service, replies, count, i, number, length;
    int8_t flag;
    int matched = 0;
    size_t k;

    if (argc != 4) {
        fprintf(stderr, "usage: c_requester SERVICE REPLIES COUNT\n");
        return 2;
    }
    count = (int32_t)atoi(argv[3]);
    if (mkfifo(argv[2], 0600) != 0) {
        perror("c_requester: mkfifo");
        return 1;
    }
    replies = OpenLSPTransport(argv[2]);
    /* The service's name is not ours: opened through the pipe layer, so
     * closing it does not remove it. */
    service = KWELSP_OpenPipe(argv[1], O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK, 0600);
    if (replies < 0 || service < 0) {
        fprintf(stderr, "c_requester: cannot open the names (%d, %d)\n", (int)replies, (int)service);
        return 1;
    }
    for (i = 1; i <= count; ++i) {
        snprintf(text, sizeof text, "request %d", (int)i);
        length = Tokenize(payload, "%L%S%B", (int32_t)(1000 * i - 2500), text, (int)(i % 2));
        memset(&header, 0, sizeof header);
        header.SrcHandle = replies;
        header.DestHandle = service;
        header.LocalSequenceNumber = i;
        header.opCode = 1;
        header.DataLength = length;
        if (SendLSPDataRaw(&header, payload, "c_requester") != 0) {
            fprintf(stderr, "c_requester: request %d not sent\n", (int)i);
            break;
        }
        ready.fd = replies;
        ready.events = POLLIN;
        ready.revents = 0;
        memset(payload, 0, sizeof payload);
        if (poll(&ready, 1, 10000) != 1 ||
            ReceiveLSPDataAsyncRaw(replies, &header, payload, "c_requester") <= 0) {
            fprintf(stderr, "c_requester: no reply to request %d\n", (int)i);
            break;
        }
        number = 0;
        flag = -1;
        text[0] = '\0';
        if (DeTokenize(payload, "%L%S%B", &number, text, &flag) != header.DataLength) {
            fprintf(stderr, "c_requester: reply %d does not decode\n", (int)i);
            break;
        }
        snprintf(want, sizeof want, "request %d", (int)i);
        for (k = 0; want[k] != '\0'; ++k)
            want[k] = (char)toupper((unsigned char)want[k]);
        if (header.LocalSequenceNumber == i && header.opCode == 2 && number == -(1000 * i - 2500) &&
            strcmp(text, want) == 0 && flag == !(i % 2))
            ++matched;
        printf("#%d lsn=%d op=%lu L=%d S=\"%s\" B=%d\n", (int)i, (int)header.LocalSequenceNumber,
               (unsigned long)header.opCode, (int)number, text, (int)flag);
    }
    printf("%d of %d replies matched (%d-bit client)\n", matched, (int)count, (int)(sizeof(void *) * 8));
    KWELSP_ClosePipe(service);
    CloseLSPTransport(replies); /* removes the reply FIFO */
    fflush(stdout);
    return matched == count ? 0 : 1;
}
