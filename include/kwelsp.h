/*
 * kwelsp.h - shared definitions of the kwelsp transport: the 32-byte message
 * header that opens every frame on a pipe, the result codes every operation
 * returns, the library's exported variables, and the application records that
 * clients and services exchange.
 *
 * This header is C (C99 and later) and compiles unchanged as C++.
 */
#ifndef KWELSP_H
#define KWELSP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's operations never throw; C++ callers may rely on it. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define KWELSP_NOEXCEPT noexcept
#else
#define KWELSP_NOEXCEPT
#endif

/* The records, codes and tables below are aligned by hand in columns that a
 * reader scans; the formatter leaves them as they are. */
/* clang-format off */

/* ------------------------------------------------------------------------ */
/* Message header and framed message                                        */
/* ------------------------------------------------------------------------ */

/*
 * The header that opens every frame. On the wire it is exactly these 32
 * bytes in host byte order; when DataLength is positive and the sender gave a
 * payload, exactly DataLength payload bytes follow it. There is no other
 * marker, length prefix or trailer.
 *
 * Data is never read or followed by the library: it travels with the header
 * and means nothing in the receiving process. On a 32-bit host it is an
 * untyped pointer; where pointers are wider it is a 32-bit word, so the
 * record, its wire form and a 32-byte memcpy agree on every host and a 32-bit
 * and a 64-bit process can share one pipe.
 */
typedef struct _LSP_HEADER_PACKET {
    int32_t  SrcHandle;            /* sender's handle, carried as is */
    int32_t  DestHandle;           /* handle the frame is written to */
    int32_t  LocalSequenceNumber;  /* "LSN", carried as is */
    int32_t  RemoteSequenceNumber; /* "RSN", carried as is */
    uint32_t opCode;               /* operation code, carried as is */
    int32_t  ReturnCode;           /* peer's result; -105 when a frame arrived short */
    int32_t  DataLength;           /* payload bytes after the header; <= 0: none */
#if UINTPTR_MAX == 0xffffffffu
    void    *Data;
#else
    uint32_t Data;
#endif
} LSP_HEADER_PACKET, *PLSP_HEADER_PACKET;

/* Sizes of the frame. */
#define LSP_HEADER_SIZE      32
#define LSP_MAX_PAYLOAD      16384
#define LSP_MAX_FRAME        (LSP_HEADER_SIZE + LSP_MAX_PAYLOAD)
/* Byte offset of the Data word in the header, in memory and on the wire. */
#define LSP_HEADER_DATA_OFFSET 28

/* Longest well-known name, in bytes, without its terminating zero. */
#define LSP_MAX_NAME_LENGTH  255

/* The record must be 32 bytes with Data at offset 28 on every host. */
#if defined(__cplusplus) && __cplusplus >= 201103L
static_assert(sizeof(LSP_HEADER_PACKET) == LSP_HEADER_SIZE,
              "LSP_HEADER_PACKET must be 32 bytes");
static_assert(offsetof(LSP_HEADER_PACKET, Data) == LSP_HEADER_DATA_OFFSET,
              "LSP_HEADER_PACKET.Data must sit at offset 28");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(LSP_HEADER_PACKET) == LSP_HEADER_SIZE,
               "LSP_HEADER_PACKET must be 32 bytes");
_Static_assert(offsetof(LSP_HEADER_PACKET, Data) == LSP_HEADER_DATA_OFFSET,
               "LSP_HEADER_PACKET.Data must sit at offset 28");
#else
typedef char kwelsp_header_size_is_32[
    (sizeof(LSP_HEADER_PACKET) == LSP_HEADER_SIZE) ? 1 : -1];
typedef char kwelsp_header_data_at_28[
    (offsetof(LSP_HEADER_PACKET, Data) == LSP_HEADER_DATA_OFFSET) ? 1 : -1];
#endif

/* ------------------------------------------------------------------------ */
/* Result codes                                                             */
/* ------------------------------------------------------------------------ */

/*
 * Zero means success; a non-negative result of an open is a handle, of a
 * read or receive a byte count. Failures are negative. -1 has no name: it is
 * a failed system call passed through, a read given no buffer, or a receive
 * whose first header read found nothing.
 *
 * The codes are plain macros, so they work in #if as well as in code.
 */
#define NP_ERROR_NO_MODE              (-2)
#define NP_ERROR_MODE_NOT_READ_WRITE  (-3)
#define NP_ERROR_NOT_NONBLOCKING      (-4)
#define NP_ERROR_NOT_CREATE           (-5)
#define NP_ERROR_NO_NAME              (-6)
#define NP_ERROR_NO_BUFFER            (-8)
#define LSP_ERROR_BAD_DATA            (-105)
/* -114 from a send: with errno EAGAIN the pipe is full and the frame (of at
 * most PIPE_BUF bytes) may be sent again later on the same handle; with
 * errno EPIPE nobody reads the FIFO any more (its reader went away, a relay
 * or service stopped): close the handle and open the name again. */
#define LSP_ERROR_SEND_RETRIES        (-114)
#define LSP_ERROR_INVALID_HANDLE      (-2005)
#define LSP_ERROR_OPEN_FAILED         (-2609)
#define LSP_ERROR_READ_ONLY           (-2613)
#define LSP_ERROR_BUSY                (-2614)
#define LSP_ERROR_BAD_ADDRESS         (-2615)
#define LSP_ERROR_NO_SPACE            (-2617)
#define LSP_ERROR_NO_MEMORY           (-2618)
#define LSP_ERROR_TOO_MANY_HANDLES    (-2619)
#define LSP_ERROR_SYSTEM_HANDLES      (-2620)
#define LSP_ERROR_NOT_FOUND           (-3001)
#define LSP_ERROR_NO_DEVICE           (-3003)
#define LSP_ERROR_NAME_TOO_LONG       (-3004)
#define LSP_ERROR_NO_NAME             (-3013)

/*
 * Every named result code once, for programs that show a code with its name
 * and meaning: X(NAME, VALUE, TEXT) with NAME the macro above (a token, so
 * #NAME is its name as text), VALUE its number and TEXT what it means to a
 * person. The library checks at build time that each VALUE equals its macro.
 *
 *   #define ROW(NAME, VALUE, TEXT) case VALUE: return TEXT;
 *   switch (Code) { KWELSP_RESULT_CODES(ROW) }
 */
#define KWELSP_RESULT_CODES(X)                                                    \
    X(NP_ERROR_NO_MODE, -2, "no permission mode was given")                       \
    X(NP_ERROR_MODE_NOT_READ_WRITE, -3,                                           \
      "the permission mode lacks owner read or owner write")                      \
    X(NP_ERROR_NOT_NONBLOCKING, -4, "the open flags lack O_NONBLOCK")             \
    X(NP_ERROR_NOT_CREATE, -5, "the open flags lack O_CREAT")                     \
    X(NP_ERROR_NO_NAME, -6, "no pipe name was given")                             \
    X(NP_ERROR_NO_BUFFER, -8,                                                     \
      "no data buffer was given")                                                 \
    X(LSP_ERROR_BAD_DATA, -105, "a frame or argument is malformed")               \
    X(LSP_ERROR_SEND_RETRIES, -114,                                               \
      "the frame was still incomplete after 100 further writes")                  \
    X(LSP_ERROR_INVALID_HANDLE, -2005,                                            \
      "the handle is negative or not registered")                                 \
    X(LSP_ERROR_OPEN_FAILED, -2609, "opening the name failed")                    \
    X(LSP_ERROR_READ_ONLY, -2613, "the file system is read-only")                 \
    X(LSP_ERROR_BUSY, -2614, "the file is busy")                                  \
    X(LSP_ERROR_BAD_ADDRESS, -2615, "the name lies outside the address space")    \
    X(LSP_ERROR_NO_SPACE, -2617, "no space left on the device")                   \
    X(LSP_ERROR_NO_MEMORY, -2618, "out of memory")                                \
    X(LSP_ERROR_TOO_MANY_HANDLES, -2619,                                          \
      "the process has too many files open")                                      \
    X(LSP_ERROR_SYSTEM_HANDLES, -2620, "the system has too many files open")      \
    X(LSP_ERROR_NOT_FOUND, -3001,                                                 \
      "no such file or directory, or the name is a directory or a symlink loop")  \
    X(LSP_ERROR_NO_DEVICE, -3003, "no such device or address")                    \
    X(LSP_ERROR_NAME_TOO_LONG, -3004, "the name is too long")                     \
    X(LSP_ERROR_NO_NAME, -3013, "no name was given")

/* ------------------------------------------------------------------------ */
/* Transport constants                                                      */
/* ------------------------------------------------------------------------ */

/* How a transport opens its name: O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK |
 * O_DSYNC as Linux numbers them, and mode 0600 (owner read and write). As
 * numbers so that this header needs no <fcntl.h>; the library checks them
 * against the system's macros when it is built. */
#define LSP_TRANSPORT_OPEN_FLAGS  0x1c42
#define LSP_TRANSPORT_OPEN_MODE   0600

/* A send makes one attempt and at most this many further ones, at once, for
 * a frame (a larger frame: until its first byte is out; its rest is then
 * waited for, kwelsptransport.h). */
#define LSP_SEND_RETRIES          100
/* A receive makes at most this many further reads, at once, for the rest of
 * a header, and as many for a payload that has not come whole with its
 * first read (nothing of it at first included), before it waits in poll(2)
 * for the rest. */
#define LSP_RECEIVE_RETRIES       10000

/* A pipe takes a write of at most this many bytes whole or not at all (the
 * system's PIPE_BUF). A send of a larger frame holds the frame lock on the
 * destination while it writes (kwelsptransport.h). */
#define LSP_PIPE_BUF              4096

/* ------------------------------------------------------------------------ */
/* Field directives of the codec                                            */
/* ------------------------------------------------------------------------ */

/* How a directive's field looks in a field string. */
#define LSP_FIELD_BYTE     1 /* the value's low byte, then a zero byte: 2 bytes */
#define LSP_FIELD_DECIMAL  2 /* "%8d" text, then a zero byte */
#define LSP_FIELD_HEX      3 /* "%8x" text, then a zero byte */
#define LSP_FIELD_TEXT     4 /* the text, then a zero byte */

/*
 * The six directives of a format, in order: X(LETTER, KIND, ENCODE_TYPE,
 * DECODE_TYPE, DESCRIPTION). LETTER is the character after '%'; KIND one of
 * the LSP_FIELD_ values; ENCODE_TYPE the type Tokenize takes from its
 * arguments; DECODE_TYPE the type a decoder stores into, through a pointer
 * to it (for %S, a char buffer that holds the text and its zero byte);
 * DESCRIPTION what the field holds, for help texts. Any other character
 * after '%' is skipped and takes no argument.
 */
#define KWELSP_FIELD_DIRECTIVES(X)                                                     \
    X('B', LSP_FIELD_BYTE, int, int8_t, "a boolean, one byte")                         \
    X('C', LSP_FIELD_BYTE, int, char, "one byte")                                      \
    X('X', LSP_FIELD_BYTE, int, uint8_t, "an unsigned byte")                           \
    X('L', LSP_FIELD_DECIMAL, int32_t, int32_t, "a signed 32-bit number, as decimal text") \
    X('U', LSP_FIELD_HEX, uint32_t, uint32_t,                                          \
      "an unsigned 32-bit number, as hexadecimal text")                                \
    X('S', LSP_FIELD_TEXT, const char *, char, "a zero-terminated text")

/* ------------------------------------------------------------------------ */
/* Exported variables (process-wide, defined once in the library)           */
/* ------------------------------------------------------------------------ */

/* One entry of the handle registry: which handle belongs to which name. */
typedef struct _HandleMapper {
    int32_t HandleAllocated;      /* the transport's pipe handle */
    char *WellKnownName;          /* the registry's own copy of the name */
    struct _HandleMapper *Next;   /* next entry, null at the end */
} HANDLEMAPPER, *PHANDLEMAPPER;

/*
 * Messages. The library prints two kinds of line: messages, printed
 * whatever DEBUG_FLAG says (a failed pipe read, a failed header read, a
 * codec refusal), and traces, printed only while DEBUG_FLAG equals exactly
 * 1. Both go where the environment variable KWELSP_MESSAGES says, read
 * once, when the library prints its first line, by whichever thread gets
 * there first (changing it later has no effect):
 *   unset, "stdout" or any other value   standard output, as printf does
 *   "stderr"                             standard error
 *   "off"                                nowhere; nothing is even formatted
 * Lines go through the stdio stream, so they keep their order with the
 * client's own output on it. Within one call of the library a line
 * identical to the one before it is not printed again: when the call ends,
 * or before a different line, one line says how often it came again,
 * "(last message repeated N more times)". A receive whose header stops
 * short prints its read-error message once and that line, not 10000
 * times. Printing leaves errno as it was.
 */
/* Trace switch: traces are printed only while it equals exactly 1. */
extern int32_t DEBUG_FLAG;
/* Count of open transports: +1 per successful open, -1 per close of a
 * registered transport. */
extern int32_t NumberOfLibraryUsers;
/* Head of the handle registry, null when empty. The library changes the list
 * and the count under a lock of its own that clients cannot take: walking
 * the list, or reading the count, is NOT safe while another thread opens or
 * closes a transport or adds or deletes a handle. */
extern PHANDLEMAPPER HandleMapperPtr;
/* Completion flag for clients; the library never reads or writes it. */
extern int8_t COMPLETED;

/* ------------------------------------------------------------------------ */
/* Application records                                                      */
/* ------------------------------------------------------------------------ */

/*
 * Records that clients and services exchange. The library declares them so
 * every program compiles against one definition; it never reads, writes or
 * assigns them. Each value field is preceded by two descriptor words, its
 * type word first, whose values the applications agree on.
 */

typedef struct _LSP_REGISTER_PACKET {
    uint32_t opCodeVarType;
    uint32_t opCodeVarLength;
    uint32_t opCode;
    uint32_t OverrideExistingVarType;
    uint32_t OverrideExistingVarLength;
    int8_t   OverrideExisting;
    uint32_t AllowOverrideVarType;
    uint32_t AllowOverrideVarLength;
    int8_t   AllowOverride;
    uint32_t SubServiceNameVarType;
    uint32_t SubServiceNameVarLength;
    unsigned char *SubServiceName;
    uint32_t SendConnectionNameVarType;
    uint32_t SendConnectionNameVarLength;
    unsigned char *SendConnectionName;
    uint32_t ReceiveConnectionNameVarType;
    uint32_t ReceiveConnectionNameVarLength;
    unsigned char *ReceiveConnectionName;
} LSP_REGISTER_PACKET, *PLSP_REGISTER_PACKET;

typedef struct _LSP_INSTALL_PACKET {
    uint32_t HasPrerequisitesType;
    uint32_t HasPrerequisitesLength;
    int8_t   HasPrerequisites;
    uint32_t RequiresPreConfigurationType;
    uint32_t RequiresPreConfigurationLength;
    int8_t   RequiresPreConfiguration;
    uint32_t RequiresPreCompilationType;
    uint32_t RequiresPreCompilationLength;
    int8_t   RequiresPreCompilation;
    uint32_t RequiresPostConfigurationType;
    uint32_t RequiresPostConfigurationLength;
    int8_t   RequiresPostConfiguration;
    uint32_t RequiresPostCompilationType;
    uint32_t RequiresPostCompilationLength;
    int8_t   RequiresPostCompilation;
    uint32_t HasPostrequisitesType;
    uint32_t HasPostrequisitesLength;
    int8_t   HasPostrequisites;
    uint32_t ComponentRequiresRebootType;
    uint32_t ComponentRequiresRebootLength;
    int8_t   ComponentRequiresReboot;
    uint32_t FailureReasonType;
    uint32_t FailureReasonLength;
    int32_t  FailureReason;
    uint32_t FailureReasonStringType;
    uint32_t FailureReasonStringLength;
    unsigned char *FailureReasonString;
    uint32_t ComponentFileNameType;
    uint32_t ComponentFileNameLength;
    unsigned char *ComponentFileName;
    uint32_t ComponentNameType;
    uint32_t ComponentNameLength;
    unsigned char *ComponentName;
    uint32_t ComponentDescriptionType;
    uint32_t ComponentDescriptionLength;
    unsigned char *ComponentDescription;
    uint32_t ComponentVersionType;
    uint32_t ComponentVersionLength;
    unsigned char *ComponentVersion;
    uint32_t InstallCommandType;
    uint32_t InstallCommandLength;
    unsigned char *InstallCommand;
    uint32_t ConfigurationInputFileNameType;
    uint32_t ConfigurationInputFileNameLength;
    unsigned char *ConfigurationInputFileName;
    uint32_t ConfigurationOutputFileNameType;
    uint32_t ConfigurationOutputFileNameLength;
    unsigned char *ConfigurationOutputFileName;
} LSP_INSTALL_PACKET, *PLSP_INSTALL_PACKET;

/* The requisite records carry no type word. */
typedef struct _PREREQUISITE {
    int32_t  SubType;
    uint32_t PrerequisiteLength;
    unsigned char *Prerequisite;
} PREREQUISITE, *PPREQUISITE;

typedef struct _POSTREQUISITE {
    int32_t  SubType;
    uint32_t PostrequisiteLength;
    unsigned char *Postrequisite;
} POSTREQUISITE, *PPOSTQUISITE;

/* Pre- and post-configuration steps share one layout. */
#define KWELSP_CONFIGURATION_FIELDS                \
    uint32_t IsVariableRequiredType;               \
    uint32_t IsVariableRequiredLength;             \
    int8_t   IsVariableRequired;                   \
    uint32_t MinimumLengthType;                    \
    uint32_t MinimumLengthLength;                  \
    uint32_t MinimumLength;                        \
    uint32_t MaximumLengthType;                    \
    uint32_t MaximumLengthLength;                  \
    uint32_t MaximumLength;                        \
    uint32_t PromptType;                           \
    uint32_t PromptLength;                         \
    unsigned char *Prompt;                         \
    uint32_t AcceptableCharactersType;             \
    uint32_t AcceptableCharactersLength;           \
    unsigned char *AcceptableCharacters;           \
    uint32_t RequiredFormatType;                   \
    uint32_t RequiredFormatLength;                 \
    unsigned char *RequiredFormat;                 \
    uint32_t OutputTypeType;                       \
    uint32_t OutputTypeLength;                     \
    uint32_t OutputType;                           \
    uint32_t OutputNameType;                       \
    uint32_t OutputNameLength;                     \
    unsigned char *OutputName;                     \
    uint32_t DefaultValueType;                     \
    uint32_t DefaultValueLength;                   \
    unsigned char *DefaultValue;                   \
    uint32_t ActualValueType;                      \
    uint32_t ActualValueLength;                    \
    unsigned char *ActualValue;                    \
    uint32_t OutputFileNameType;                   \
    uint32_t OutputFileNameLength;                 \
    unsigned char *OutputFileName;                 \
    uint32_t AttributesType;                       \
    uint32_t AttributesLength;                     \
    uint32_t Attributes;

typedef struct _PRECONFIGURATION {
    KWELSP_CONFIGURATION_FIELDS
} PRECONFIGURATION, *PPRECONFIGURATION;

typedef struct _POSTCONFIGURATION {
    KWELSP_CONFIGURATION_FIELDS
} POSTCONFIGURATION, *PPOSTCONFIGURATION;

#undef KWELSP_CONFIGURATION_FIELDS

/* A remote file server; the SAMBA record begins with the NFS fields. */
#define KWELSP_REMOTE_SERVER_FIELDS                \
    uint32_t RemoteServerTypeType;                 \
    uint32_t RemoteServerTypeLength;               \
    uint32_t RemoteServerType;                     \
    uint32_t RemoteServerNameType;                 \
    uint32_t RemoteServerNameLength;               \
    unsigned char *RemoteServerName;               \
    uint32_t RemoteMountPointType;                 \
    uint32_t RemoteMountPointLength;               \
    unsigned char *RemoteMountPoint;

typedef struct _RemoteServerTypeNFSStruct {
    KWELSP_REMOTE_SERVER_FIELDS
} REMOTE_SERVER_NFS, *PREMOTE_SERVER_NFS;

typedef struct _RemoteServerTypeSAMBAStruct {
    KWELSP_REMOTE_SERVER_FIELDS
    uint32_t RemoteUserNameType;
    uint32_t RemoteUserNameLength;
    unsigned char *RemoteUserName;
    uint32_t RemotePasswordType;
    uint32_t RemotePasswordLength;
    unsigned char *RemotePassword;
    uint32_t RemoteWorkgroupType;
    uint32_t RemoteWorkgroupLength;
    unsigned char *RemoteWorkgroup;
} REMOTE_SERVER_SAMBA, *PREMOTE_SERVER_SAMBA;

#undef KWELSP_REMOTE_SERVER_FIELDS

/* One configuration variable: its name and its value. */
typedef struct _ConfigTable {
    char *ConfigVar;
    char *ConfigValue;
} CONFIGTBL, *PCONFIGTBL;

/* clang-format on */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KWELSP_H */
