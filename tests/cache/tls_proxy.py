#!/usr/bin/env python3
"""A TLS front for a plain HTTP proxy, for tests: an HTTPS proxy on 127.0.0.1.

Accepts TLS with the given certificate and key, and relays the bytes inside each connection to
the target port on 127.0.0.1 (the local endpoint's CONNECT proxy). Writes its port to the port
file once it listens. Exits when its stdin reaches end of file or its lifetime runs out.
Standard library only.
"""

import argparse
import os
import select
import socket
import ssl
import threading


def serve(connection, context, target):
    """Relays one connection in this one thread: an SSL socket must not be read and written
    from two threads at once."""
    connection.settimeout(30)
    try:
        tls = context.wrap_socket(connection, server_side=True)
        upstream = socket.create_connection(("127.0.0.1", target), timeout=30)
    except (OSError, ssl.SSLError):
        connection.close()
        return
    try:
        while True:
            # Bytes already decrypted inside the TLS layer do not show up in select.
            readable = [tls] if tls.pending() else select.select([tls, upstream], [], [], 30)[0]
            if not readable:
                return
            for source in readable:
                data = source.recv(65536)
                if not data:
                    return
                (upstream if source is tls else tls).sendall(data)
    except (OSError, ssl.SSLError):
        pass
    finally:
        for end in (tls, upstream):
            try:
                end.close()
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--target", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--lifetime", type=float, default=300.0)
    args = parser.parse_args()

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.5)
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.replace(temporary, args.port_file)

    stopping = threading.Event()

    def watch_stdin():
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        stopping.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Timer(args.lifetime, stopping.set).start()
    while not stopping.is_set():
        try:
            connection, _ = listener.accept()
        except socket.timeout:
            continue
        except OSError:
            break
        threading.Thread(target=serve, args=(connection, context, args.target),
                         daemon=True).start()
    listener.close()
    os._exit(0)


if __name__ == "__main__":
    main()
