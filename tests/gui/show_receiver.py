"""The show's UDP receiver for the window tests and benchmarks, in a process of its own.

A show's datagrams come in bursts as fast as the program sends them; a receive queue of the
system's default size loses some of those bursts before any reader, whatever the program
did. So the queue is made large (as the program's own listener does), the socket binds
127.0.0.1 on a port the system picks, and the process writes the port on a line, then its
count of datagrams on a line whenever it changed, every 20 ms, until its input closes.
"""
import os
import select
import socket
import sys
import time

SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
except OSError:
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
sock.bind(("127.0.0.1", 0))
sock.setblocking(False)
print(sock.getsockname()[1], flush=True)

received = 0
told = -1
next_tell = time.monotonic()
stdin = sys.stdin.fileno()
while True:
    ready, _, _ = select.select([sock, stdin], [], [], 0.02)
    if stdin in ready and not os.read(stdin, 4096):
        break
    if sock in ready:
        while True:
            try:
                sock.recv(65536)
            except BlockingIOError:
                break
            received += 1
    now = time.monotonic()
    if now >= next_tell:
        next_tell = now + 0.02
        if received != told:
            told = received
            print(received, flush=True)
