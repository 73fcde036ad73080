"""A Python client process for the mixed request-and-reply runs
(tests/rpc_mixed.sh): rpc_client.py NAME COUNT TIMEOUT_MS [--resend] makes
COUNT calls of "%L%S" to a service answering (3n+1, text + "!") and prints
the summary line of tests/rpc_peer.cpp's client; exit 0 when every reply
was right and every failed call failed with ReaderGone or a time out within
its deadline."""

import os
import sys
import time

import kwelsp


def main(argv):
    name, count, timeout = argv[1], int(argv[2]), int(argv[3]) / 1000
    ok = gone = timed_out = bad = overdue = 0
    with kwelsp.Client(name, resend_after_restart="--resend" in argv) as client:
        for i in range(count):
            text = f"py{os.getpid()}-{i}"
            start = time.monotonic()
            try:
                got = client.call("%L%S", i, text, reply="%L%S", timeout=timeout)
                ok += got == (3 * i + 1, text + "!")
                bad += got != (3 * i + 1, text + "!")
                continue
            except kwelsp.ReaderGone:
                gone += 1
            except kwelsp.Timeout:
                timed_out += 1
            except kwelsp.Error as e:
                print(f"call {i}: {e}", file=sys.stderr)
                bad += 1
            overdue += time.monotonic() - start > timeout + 0.5
        late = client.late_replies
    print(f"ok={ok} gone={gone} timedout={timed_out} bad={bad} overdue={overdue} late={late}")
    return 0 if bad == 0 and overdue == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
