/* messages_client.c - a C client whose calls print each kind of library
 * message: an empty poll, a header cut short, traces of one frame, a codec
 * refusal. Its own lines start with "client:" and go to standard output
 * like the library's, so a test can tell where each went under
 * KWELSP_MESSAGES and in which order.
 *
 * usage: messages_client DIR   (makes the FIFO DIR/messages) */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kwelsptransport.h"

int main(int argc, char **argv) {
    char Name[512];
    LSP_HEADER_PACKET Header, Got;
    char Buffer[64];
    int32_t Handle;
    int Kept;

    if (argc != 2 || strlen(argv[1]) > sizeof Name - 16)
        return 2;
    snprintf(Name, sizeof Name, "%s/messages", argv[1]);
    if (mkfifo(Name, 0600) != 0)
        return 1;
    Handle = OpenLSPTransport(Name);
    if (Handle < 0)
        return 1;
    printf("client: handle %d\n", (int)Handle);

    /* Nothing to read: two messages, and errno as the read left it. */
    printf("client: empty poll\n");
    errno = 0;
    ReceiveLSPDataAsyncRaw(Handle, &Got, Buffer, "client");
    Kept = errno == EAGAIN;
    printf("client: errno %s\n", Kept ? "kept" : "changed");

    /* 20 bytes of a header and then nothing: 10000 failing reads. */
    memset(&Header, 0, sizeof Header);
    Header.DestHandle = Handle;
    if (write(Handle, &Header, 20) != 20)
        return 1;
    printf("client: cut header\n");
    ReceiveLSPDataAsyncRaw(Handle, &Got, Buffer, "client");

    /* One frame with the traces on. */
    printf("client: traces\n");
    DEBUG_FLAG = 1;
    Header.DataLength = 0;
    SendLSPDataRaw(&Header, NULL, "client");
    ReceiveLSPDataAsyncRaw(Handle, &Got, Buffer, "client");
    DEBUG_FLAG = 0;

    printf("client: codec\n");
    Tokenize(Buffer, "L");

    printf("client: done\n");
    CloseLSPTransport(Handle);
    return 0;
}
