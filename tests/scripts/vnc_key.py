#!/usr/bin/env python3
"""Presses a key in a program that shows its windows through Qt's VNC platform
(QT_QPA_PLATFORM=vnc:port=PORT), as a person at that remote display would: the key goes to the
program's active window. Exits 0 once the key was sent, 1 when the program does not listen (yet).
    vnc_key.py PORT [KEYSYM]      (KEYSYM in hex, default ff0d: Return)"""
import socket
import struct
import sys


def receive(connection, count):
    data = b""
    while len(data) < count:
        chunk = connection.recv(count - len(data))
        if not chunk:
            raise ConnectionError("the display closed the connection")
        data += chunk
    return data


def press(port, keysym):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as display:
        # The remote frame buffer protocol: the version the display offers is the one we speak.
        version = receive(display, 12)
        if not version.startswith(b"RFB "):
            raise ConnectionError("not a VNC display: %r" % version)
        display.sendall(version)
        if version >= b"RFB 003.007\n":
            kinds = receive(display, receive(display, 1)[0])
            if 1 not in kinds:
                raise ConnectionError("the display wants a password")
            display.sendall(b"\x01")
            if version >= b"RFB 003.008\n" and struct.unpack(">I", receive(display, 4))[0] != 0:
                raise ConnectionError("the display refused us")
        elif struct.unpack(">I", receive(display, 4))[0] != 1:
            raise ConnectionError("the display wants a password")
        display.sendall(b"\x01")  # shared: other viewers stay
        # Its size, pixel format and name.
        header = receive(display, 24)
        receive(display, struct.unpack(">I", header[20:24])[0])
        for down in (1, 0):
            display.sendall(struct.pack(">BBHI", 4, down, 0, keysym))


if __name__ == "__main__":
    try:
        press(int(sys.argv[1]), int(sys.argv[2], 16) if len(sys.argv) > 2 else 0xFF0D)
    except (OSError, ConnectionError) as error:
        print("vnc_key.py: %s" % error, file=sys.stderr)
        sys.exit(1)
