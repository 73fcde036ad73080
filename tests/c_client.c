/* A client written in plain C99: the public headers compile as C, the record
 * layout is the one every host shares, and the library links and runs.
 * Usage: c_client DIR (a directory it may create a pipe in). */
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kwelsp.h"
#include "kwelsptransport.h"

/* A failed check only raises this count and the run goes on, so one run reports each broken check
   it reaches; the exit status is taken from it at the end. */
static int failures = 0;

/* The two tables expand in C too: a code's name, a directive's field kind. */
static const char *code_name(int32_t code) {
/* The operand of # is not macro-expanded, so #NAME yields the code's spelling even though the code
   is itself a macro for a number. */
#define ROW(NAME, VALUE, TEXT)                                                                               \
    if (code == (VALUE))                                                                                     \
        return #NAME;
    KWELSP_RESULT_CODES(ROW)
#undef ROW
    return NULL;
}

/* Returns 0 for a letter without a row, which is what the check on 'D' relies on. */
static int directive_kind(char letter) {
#define ROW(LETTER, KIND, ENCODE_TYPE, DECODE_TYPE, DESCRIPTION)                                             \
    if (letter == (LETTER))                                                                                  \
        return KIND;
    KWELSP_FIELD_DIRECTIVES(ROW)
#undef ROW
    return 0;
}

#if LSP_ERROR_INVALID_HANDLE != -2005 || LSP_SEND_RETRIES != 100
#error "result codes and constants must work in #if"
#endif

/* The do/while(0) makes the macro one statement. It evaluates cond exactly once, so calls with
   side effects, such as a write or a close, can stand inside it. */
#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            fprintf(stderr, "c_client: check failed: %s (line %d)\n", #cond, __LINE__);                      \
            ++failures;                                                                                      \
        }                                                                                                    \
    } while (0)

int main(int argc, char **argv) {
    char path[512];
    char got[8];
    int32_t h;
    LSP_HEADER_PACKET out, in;
    struct pollfd ready;

    /* DataLength at 24 plus 4 bytes gives Data at 28, and the total of 32 leaves Data 4 bytes
       whatever the host's pointer width. */
    CHECK(sizeof(LSP_HEADER_PACKET) == 32);
    CHECK(offsetof(LSP_HEADER_PACKET, DataLength) == 24);
    CHECK(offsetof(LSP_HEADER_PACKET, Data) == 28);
    /* Must run before the first open, which would raise the count and fill the list. */
    CHECK(DEBUG_FLAG == 0 && NumberOfLibraryUsers == 0);
    CHECK(HandleMapperPtr == NULL && COMPLETED == 0);
    CHECK(strcmp(code_name(LSP_ERROR_BAD_DATA), "LSP_ERROR_BAD_DATA") == 0);
    CHECK(code_name(-1) == NULL);
    CHECK(directive_kind('B') == LSP_FIELD_BYTE && directive_kind('S') == LSP_FIELD_TEXT);
    CHECK(directive_kind('D') == 0);
    CHECK(LSP_TRANSPORT_OPEN_FLAGS == (O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_DSYNC));

    if (argc < 2) {
        fprintf(stderr, "usage: c_client DIR\n");
        return 2;
    }
    snprintf(path, sizeof path, "%s/c_client.%ld.fifo", argv[1], (long)getpid());
    /* A name left over under the same process id would make mkfifo fail. */
    unlink(path);
    CHECK(mkfifo(path, 0600) == 0);

    /* O_RDWR lets one descriptor read back what it wrote; KWELSP_OpenPipe refuses flags without
       O_CREAT or O_NONBLOCK. */
    h = KWELSP_OpenPipe(path, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
    CHECK(h >= 0);
    CHECK(KWELSP_WritePipe(h, "abc", 3) == 3);
    memset(got, 0, sizeof got);
    CHECK(KWELSP_ReadPipe(h, got, sizeof got) == 3);
    CHECK(memcmp(got, "abc", 3) == 0);
    CHECK(KWELSP_ClosePipe(h) == 0);
    CHECK(KWELSP_DeletePipe(path) == 0);
    CHECK(access(path, F_OK) != 0);

    /* One frame through a transport and back: every header field and the
     * payload as sent; closing removes the name and the registry entry. */
    snprintf(path, sizeof path, "%s/c_client.%ld.transport", argv[1], (long)getpid());
    unlink(path);
    /* The FIFO has to exist before the open, since OpenLSPTransport would otherwise create an
       ordinary file. */
    CHECK(mkfifo(path, 0600) == 0);
    h = OpenLSPTransport(path);
    CHECK(h >= 0);
    CHECK(NumberOfLibraryUsers == 1 && ValidateHandle(h) == 0);
    CHECK(HandleMapperPtr != NULL && HandleMapperPtr->HandleAllocated == h);
    memset(&out, 0, sizeof out);
    out.SrcHandle = h;
    out.DestHandle = h;
    out.LocalSequenceNumber = 1;
    /* This value and opCode both have the top bit set, so a change of sign or width on the way
       would show. */
    out.RemoteSequenceNumber = -2;
    out.opCode = 0x90000003u;
    out.ReturnCode = 7;
    out.DataLength = 5;
    CHECK(SendLSPDataRaw(&out, "hello", "c_client") == 0);
    ready.fd = h;
    ready.events = POLLIN;
    ready.revents = 0;
    CHECK(poll(&ready, 1, 5000) == 1);
    /* The non-zero fill exposes header bytes the receive fails to write. */
    memset(&in, 0x5a, sizeof in);
    memset(got, 0, sizeof got);
    /* The frame is 32 + 5 = 37 bytes, but the result counts the payload alone. */
    CHECK(ReceiveLSPDataAsyncRaw(h, &in, got, "c_client") == 5);
    CHECK(memcmp(&in, &out, sizeof out) == 0);
    CHECK(memcmp(got, "hello", 5) == 0 && got[5] == 0);
    CHECK(CloseLSPTransport(h) == 0);
    CHECK(access(path, F_OK) != 0);
    CHECK(NumberOfLibraryUsers == 0 && HandleMapperPtr == NULL);

    if (failures == 0)
        printf("c_client: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
