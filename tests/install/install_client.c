/* A client of an installed libkwelsptransport, in plain C: it publishes a
 * FIFO, opens a transport on it, sends a typed message, waits for it with
 * poll(2), receives and decodes it, and closes the transport, which removes
 * the name. Usage: install_client DIR (a directory to make the FIFO in). */
#define _POSIX_C_SOURCE 200809L
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kwelsptransport.h>

int main(int argc, char **argv) {
    char name[256], payload[LSP_MAX_PAYLOAD + 1], text[64];
    LSP_HEADER_PACKET header;
    struct pollfd ready;
    int32_t handle, length, number = 0, got;
    int8_t flag = 0;

    if (argc != 2) {
        fprintf(stderr, "usage: install_client DIR\n");
        return 2;
    }
    snprintf(name, sizeof name, "%s/service", argv[1]);
    if (mkfifo(name, 0600) != 0) { /* publishing the name is the service's job */
        perror("mkfifo");
        return 1;
    }
    handle = OpenLSPTransport(name);
    if (handle < 0) {
        fprintf(stderr, "OpenLSPTransport: %d\n", (int)handle);
        return 1;
    }

    /* Send: the payload is a field string, its length the DataLength. */
    length = Tokenize(payload, "%L%S%B", (int32_t)42, "hello", 1);
    memset(&header, 0, sizeof header);
    header.SrcHandle = handle;
    header.DestHandle = handle; /* the handle the frame is written to */
    header.LocalSequenceNumber = 1;
    header.opCode = 7;
    header.DataLength = length;
    if (SendLSPDataRaw(&header, payload, "install_client") != 0) {
        fprintf(stderr, "SendLSPDataRaw failed\n");
        CloseLSPTransport(handle);
        return 1;
    }

    /* Receive: wait with poll first; a receive on an empty pipe prints a
     * read-error message. The buffer is one byte larger than any payload
     * and zeroed, so the decoder always meets a zero byte. */
    ready.fd = handle;
    ready.events = POLLIN;
    memset(payload, 0, sizeof payload);
    if (poll(&ready, 1, 5000) != 1 ||
        ReceiveLSPDataAsyncRaw(handle, &header, payload, "install_client") != length) {
        fprintf(stderr, "no message\n");
        CloseLSPTransport(handle);
        return 1;
    }
    got = DeTokenize(payload, "%L%S%B", &number, text, &flag);
    printf("opCode %lu, %ld bytes: %ld \"%s\" %d\n", (unsigned long)header.opCode, (long)got, (long)number,
           text, (int)flag);

    CloseLSPTransport(handle); /* also removes the name, for every process */
    if (access(name, F_OK) == 0 || got != length || number != 42 || strcmp(text, "hello") != 0 || flag != 1) {
        fprintf(stderr, "install_client: unexpected result\n");
        return 1;
    }
    return 0;
}
